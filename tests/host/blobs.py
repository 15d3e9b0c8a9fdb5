"""An independent writer and reader of bundle blobs, for checking the tool.

The writer builds frames by hand from raw blocks, so that tests can make
blobs the packer would refuse to write (escaping names, broken streams).
The reader decodes with the zstd command line tool.
"""
import struct
import subprocess

MAGIC = b"QVJ"
# The packer's frame header: no content size, no checksum, then the window
# descriptor; FRAME_HEADER is the deliverables' one, window 2^27.
FRAME_START = bytes([0x28, 0xB5, 0x2F, 0xFD, 0x00])
FRAME_HEADER = FRAME_START + bytes([0x88])
RAW_BLOCK_MAX = 128 * 1024


def fitted_window(stream_length):
    """The smallest window that holds the whole stream: a power of two from
    2^10 to 2^27."""
    return min(1 << 27, max(1 << 10, 1 << (stream_length - 1).bit_length()))


def window_of(descriptor):
    """The window size a frame's window descriptor declares (RFC 8878)."""
    base = 1 << (10 + (descriptor >> 3))
    return base + base // 8 * (descriptor & 7)


def record_stream(entries, end=True):
    """entries: list of (name str, content bytes). Names are encoded as given."""
    out = bytearray()
    for name, content in entries:
        out += name.encode("utf-16-le") + b"\0\0"
        out += struct.pack("<Q", len(content)) + content
    if end:
        out += b"\0\0"
    return bytes(out)


def raw_frame(content, descriptor=0x88):
    """One zstd frame of raw blocks with the packer's header; the window
    descriptor is the deliverables' unless given."""
    out = bytearray(FRAME_START + bytes([descriptor]))
    block = min(RAW_BLOCK_MAX, window_of(descriptor))
    chunks = [content[i:i + block] for i in range(0, len(content), block)] or [b""]
    for i, chunk in enumerate(chunks):
        last = 1 if i == len(chunks) - 1 else 0
        header = last | (0 << 1) | (len(chunk) << 3)
        out += header.to_bytes(3, "little") + chunk
    return bytes(out)


def blob_from_frame(frame):
    body = MAGIC + frame + b"\0\0"
    return body + struct.pack("<Q", len(body))


def make_blob(entries, end=True):
    return blob_from_frame(raw_frame(record_stream(entries, end)))


def decode_frame(frame):
    """Decodes one frame with the zstd CLI."""
    result = subprocess.run(["zstd", "-d", "-c", "-q"], input=frame, capture_output=True, check=True)
    return result.stdout


def parse_records(stream):
    """Returns [(name, content)] and checks the end record ends the stream."""
    entries, pos = [], 0
    while True:
        end = pos
        while stream[end:end + 2] != b"\0\0":
            end += 2
        name = stream[pos:end].decode("utf-16-le")
        pos = end + 2
        if not name:
            assert pos == len(stream), "data after the end record"
            return entries
        (size,) = struct.unpack_from("<Q", stream, pos)
        pos += 8
        entries.append((name, stream[pos:pos + size]))
        assert len(stream) >= pos + size, "stream ends inside content"
        pos += size


def split_blob(blob):
    """Checks the framing; returns the frame bytes."""
    assert blob[:3] == MAGIC
    (trailer,) = struct.unpack_from("<Q", blob, len(blob) - 8)
    assert trailer == len(blob) - 8
    assert blob[-10:-8] == b"\0\0"
    return blob[3:-10]


def fake_pe(payload_at_16, decoys=()):
    """A minimal PE image whose .rdata holds `decoys` and then the payload,
    each at a 16-byte aligned offset; an unrelated .text comes first."""
    text = b"\xcc" * 0x200
    rdata = bytearray()
    for d in list(decoys) + [payload_at_16]:
        rdata += d
        rdata += b"\0" * (-len(rdata) % 16)
    rdata += b"\0" * (-len(rdata) % 0x200)
    headers = bytearray(0x400)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, 0x80)
    headers[0x80:0x84] = b"PE\0\0"
    optional_size = 0xF0
    struct.pack_into("<HHIIIHH", headers, 0x84, 0x8664, 2, 0, 0, 0, optional_size, 0x22)
    table = 0x80 + 24 + optional_size
    sections = [(b".text\0\0\0", 0x1000, len(text), 0x400), (b".rdata\0\0", 0x2000, len(rdata), 0x400 + len(text))]
    for i, (name, va, size, raw) in enumerate(sections):
        struct.pack_into("<8sIIII", headers, table + 40 * i, name, size, va, size, raw)
    return bytes(headers) + text + bytes(rdata)
