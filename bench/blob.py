#!/usr/bin/python3
"""Finds the bundle blob in a launcher executable and measures the image.

    bench/blob.py EXE OUT_DIR

Writes OUT_DIR/bundle.blob (the blob as the launcher sees it) and
OUT_DIR/frame.zst (the zstd frame alone: the blob without the 3-byte magic,
the 2 separator bytes and the 8-byte trailer), and prints key=value lines:
blob_bytes, frame_bytes, image_file_bytes, rsrc_bytes, text_bytes,
launcher_code_bytes (the file without blob and .rsrc)."""
import os
import struct
import sys

import pefile

MAGIC = b"QVJ"
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def frame_length(data, start):
    """Length of the zstd frame at `start`, from its header and block headers,
    or None when it is not a well-formed frame."""
    if data[start:start + 4] != ZSTD_MAGIC:
        return None
    fhd = data[start + 4]
    single_segment = (fhd >> 5) & 1
    pos = start + 5 + (0 if single_segment else 1)
    pos += (0, 1, 2, 4)[fhd & 3]                               # dictionary id
    fcs = fhd >> 6
    pos += (1 if single_segment else 0, 2, 4, 8)[fcs]          # content size
    while pos + 3 <= len(data):
        header = int.from_bytes(data[pos:pos + 3], "little")
        last, kind, size = header & 1, (header >> 1) & 3, header >> 3
        if kind == 3:
            return None
        pos += 3 + (1 if kind == 1 else size)
        if last:
            if (fhd >> 2) & 1:
                pos += 4                                        # checksum
            return pos - start
    return None


def locate(data):
    """(offset, length) of the blob: in a launcher's .rdata, or the file itself."""
    if data[:3] == MAGIC:
        return 0, len(data)
    pe = pefile.PE(data=data, fast_load=True)
    for s in pe.sections:
        if s.Name.rstrip(b"\0") != b".rdata":
            continue
        lo, hi = s.PointerToRawData, s.PointerToRawData + s.SizeOfRawData
        at = data.find(MAGIC + ZSTD_MAGIC, lo, hi)
        while at >= 0:
            n = frame_length(data, at + 3)
            if n is not None:
                trailer = at + 3 + n + 2
                if data[trailer - 2:trailer] == b"\0\0" and \
                        struct.unpack_from("<Q", data, trailer)[0] == trailer - at:
                    return at, trailer + 8 - at
            at = data.find(MAGIC + ZSTD_MAGIC, at + 1, hi)
    raise SystemExit("no bundle blob found")


def main():
    exe, out = sys.argv[1], sys.argv[2]
    data = open(exe, "rb").read()
    offset, length = locate(data)
    blob = data[offset:offset + length]
    os.makedirs(out, exist_ok=True)
    open(os.path.join(out, "bundle.blob"), "wb").write(blob)
    open(os.path.join(out, "frame.zst"), "wb").write(blob[3:-10])
    rsrc = text = 0
    if data[:2] == b"MZ":
        pe = pefile.PE(data=data, fast_load=True)
        for s in pe.sections:
            name = s.Name.rstrip(b"\0")
            if name == b".rsrc":
                rsrc += s.SizeOfRawData
            elif name == b".text":
                text += s.SizeOfRawData
    print("blob_bytes=%d" % length)
    print("frame_bytes=%d" % (length - 13))
    print("image_file_bytes=%d" % len(data))
    print("rsrc_bytes=%d" % rsrc)
    print("text_bytes=%d" % text)
    print("launcher_code_bytes=%d" % (len(data) - length - rsrc))


if __name__ == "__main__":
    main()
