"""Generators of hostile inputs for the readers, at any size, and a way to
run the tool and see what it cost.

Each generator takes a scale and returns the bytes of one file; the tests
run a command on two scales and compare what the runs cost, so that work
which grows faster than the file shows as a ratio, whatever the machine's
speed.
"""
import os
import signal
import struct
import subprocess
import tempfile
import threading
import time

import blobs

SECTION_ALIGNMENT = 0x1000


def pe(sections, exports=None):
    """A PE32+ image (x86-64, console) with `sections`: (name, data) or
    (name, data, copies) in this order, each at its own RVA and file offset;
    empty data gives an empty section, and `copies` headers all describe
    the same data. `exports` (RVA, size) sets the export directory."""
    sections = [s if len(s) == 3 else s + (1,) for s in sections]
    count = sum(s[2] for s in sections)
    table = 0x80 + 24 + 0xF0
    headers = (table + 40 * count + 0x1FF) & ~0x1FF
    out = bytearray(headers)
    out[0:2] = b"MZ"
    struct.pack_into("<I", out, 0x3C, 0x80)
    struct.pack_into("<4sHHIIIHH", out, 0x80, b"PE\0\0", 0x8664, count, 0, 0, 0, 0xF0, 0x22)
    optional = 0x98
    struct.pack_into("<HIIHI", out, optional, 0x20B, 0, 0, 0, 0)
    struct.pack_into("<II", out, optional + 32, SECTION_ALIGNMENT, 0x200)
    struct.pack_into("<H", out, optional + 68, 3)
    struct.pack_into("<I", out, optional + 108, 16)
    if exports:
        struct.pack_into("<II", out, optional + 112, *exports)
    rva = SECTION_ALIGNMENT
    header = table
    for name, data, copies in sections:
        raw = len(out) if data else 0
        for _ in range(copies):
            struct.pack_into("<8sIIII", out, header, name, len(data), rva if data else 0, len(data), raw)
            header += 40
        out += data + b"\0" * (-len(data) % 0x200)
        rva += (len(data) + SECTION_ALIGNMENT - 1) & ~(SECTION_ALIGNMENT - 1)
    return bytes(out)


def small_blob():
    return blobs.make_blob([("app.dll", b"MZ"), ("data.bin", b"x" * 100)])


def stepped_frames(size):
    """`size` bytes where every 16-byte step starts with the magic and a zstd
    frame header, followed by raw blocks of 13 bytes that never end: the
    blocks of each step run on into the next step's, and so on to the end."""
    unit = blobs.MAGIC + blobs.FRAME_HEADER + (13 << 3).to_bytes(3, "little") + bytes(4)
    assert len(unit) == 16
    return unit * (size // 16)


def stepped_launcher(size):
    """A launcher whose .rdata holds `size` bytes of stepped frames, then the
    blob: every try runs over all the steps after it and then over the
    blob's own blocks."""
    return pe([(b".text", b"\xcc" * 0x200), (b".rdata", stepped_frames(size) + small_blob())])


def many_rdata(count, size=64 * 1024):
    """`count` sections named .rdata over the same `size` bytes of stepped
    frames, then one more that holds the blob."""
    return pe([(b".text", b"\xcc" * 0x200), (b".rdata", stepped_frames(size), count), (b".rdata", small_blob())])


def exports_behind_empty_sections(exports, empty_sections):
    """`exports` export names (all pointing at one short name) in the one
    .rdata, which the section table lists after `empty_sections` sections
    without data."""
    base_rva = SECTION_ALIGNMENT  # the .rdata is the first section with data
    data = bytearray(40)
    name_at = len(data)
    data += b"f\0"
    data += b"\0" * (-len(data) % 4)
    table = len(data)
    data += struct.pack("<I", base_rva + name_at) * exports
    struct.pack_into("<I", data, 24, exports)
    struct.pack_into("<I", data, 32, base_rva + table)
    data += b"\0" * (-len(data) % 16) + small_blob()
    sections = [(b".bss", b"")] * empty_sections + [(b".rdata", bytes(data))]
    return pe(sections, exports=(base_rva, 40))


def name_bomb(records, distinct):
    """A blob of `records` records of empty files with 1023-unit names, all
    one name or each its own, compressed by the zstd tool (no checksum, so
    that verify reads it as far as the names)."""
    def stream():
        yield "app.dll".encode("utf-16-le") + b"\0\0" + struct.pack("<Q", 0)
        for first in range(0, records, 1024):
            yield b"".join(("d" * 1014 + "\\" + "%08d" % (i if distinct else 0)).encode("utf-16-le") +
                           b"\0\0" + struct.pack("<Q", 0) for i in range(first, min(records, first + 1024)))
        yield b"\0\0"
    zstd = subprocess.Popen(["zstd", "-q", "-1", "--no-check", "-c"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    def feed():
        for record in stream():
            zstd.stdin.write(record)
        zstd.stdin.close()
    writer = threading.Thread(target=feed)
    writer.start()
    frame = zstd.stdout.read()
    writer.join()
    assert zstd.wait() == 0
    return blobs.blob_from_frame(frame)


class Cost:
    """Runs `args` and keeps what that child alone cost: its status (None
    when it was killed past `timeout` wall seconds), output, CPU seconds and
    peak memory in KiB. `address_space` limits the child's, in bytes.

    GNU time measures it: a child that Python starts takes on the peak of
    this process, whose memory it shares until it runs the program, and so
    does everything that child runs in its place; one that time forks does
    not."""

    def __init__(self, args, timeout=None, address_space=None):
        args = [str(a) for a in args]
        if address_space:
            args = ["prlimit", "--as=%d" % address_space, "--"] + args
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
                tempfile.NamedTemporaryFile("r") as report:
            child = subprocess.Popen(["time", "-q", "-f", "%U %S %M", "-o", report.name, "--"] + args,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
            try:
                child.wait(timeout)
                self.killed = False
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
                self.killed = True
            out.seek(0)
            err.seek(0)
            self.stdout = out.read().decode(errors="replace")
            self.stderr = err.read().decode(errors="replace")
            measured = report.read().split()
        self.status = None if self.killed else child.returncode
        self.cpu = float(measured[0]) + float(measured[1]) if len(measured) == 3 else float("inf")
        self.peak_kib = int(measured[2]) if len(measured) == 3 else 0

    def __repr__(self):
        return "status %s, %.3f s CPU, %d KiB; stderr %r" % (self.status, self.cpu, self.peak_kib, self.stderr[-300:])
