"""The headers of a linked launcher, for the build's scripts (build/pe-fixup,
build/record-launcher-images): the one place they read PE headers. The
packer's own reader is tools/exe/bundle_pe.cpp."""
import struct


class PeHeaders:
    """The COFF and optional headers and the section table of `data`.
    Raises ValueError for a file that is no PE image."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("not an MZ image")
        pe, = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.coff = pe + 4
        (self.machine, count, self.time_stamp, self.symbols_at, self.symbols, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, self.coff)
        self.optional = self.coff + 20
        self.magic, = struct.unpack_from("<H", data, self.optional)
        self.file_alignment, = struct.unpack_from("<I", data, self.optional + 36)
        self.checksum_at = self.optional + 64
        self.subsystem, = struct.unpack_from("<H", data, self.optional + 68)
        table = self.optional + optional_size
        # In file order: (name, header offset, virtual size, rva, raw size, raw offset).
        self.sections = []
        for i in range(count):
            at = table + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode()
            self.sections.append((name, at) + struct.unpack_from("<IIII", data, at + 8))

    def directory_at(self, index):
        """The offset of data directory `index` (PE32+)."""
        return self.optional + 112 + 8 * index
