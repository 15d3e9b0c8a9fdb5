"""Damaged bundles for the launcher's UnpackBundle: the case generator and the
oracle that says what must come of each case.

Every case is a blob and a TargetDirectory. The oracle replays the blob the
way the launcher reads it (the same zstd library, the same 128 KiB output
buffer and refill rule, the same record parsing) and predicts the exact end:
the message and its stream, an unreported end, or a complete unpack, and the
bytes each file holds when the process ends. The one thing it cannot predict
is whether the file system accepts a damaged name; a case may therefore end
with "failed to open" at any record the replay reaches, and then everything
before that record must be on disk exactly as predicted.

Run by tests/e2e/test_reliability_unpack.py (bounded) and scripts/reliability
(full): `python3 damaged_bundles.py --scale full --work DIR`.
"""
import argparse
import ctypes
import dataclasses
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import time

SEED = 0x51A7E
OUT_CAPACITY = 131072
WRITE_CHUNK = 32768
NAME_CAPACITY = 1024
PATH_CAPACITY = 4096
UNPACKED = 77          # unpack_case's status when UnpackBundle returned
FAILED = 2

HEADER_MESSAGE = b"Error, couldn't find attached data header.\r\n"
DECODE_MESSAGE = b"Error, couldn't decode attached data.\r\n"

# ---- zstd through the host's library (the same version the launcher links) ---

_zstd = ctypes.CDLL("libzstd.so.1")
_zstd.ZSTD_createDCtx.restype = ctypes.c_void_p
_zstd.ZSTD_freeDCtx.argtypes = [ctypes.c_void_p]
_zstd.ZSTD_createCCtx.restype = ctypes.c_void_p
_zstd.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
_zstd.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_zstd.ZSTD_CCtx_setParameter.restype = ctypes.c_size_t
_zstd.ZSTD_isError.argtypes = [ctypes.c_size_t]
_zstd.ZSTD_isError.restype = ctypes.c_uint


class _InBuffer(ctypes.Structure):
    _fields_ = [("src", ctypes.c_void_p), ("size", ctypes.c_size_t), ("pos", ctypes.c_size_t)]


class _OutBuffer(ctypes.Structure):
    _fields_ = [("dst", ctypes.c_void_p), ("size", ctypes.c_size_t), ("pos", ctypes.c_size_t)]


_zstd.ZSTD_decompressStream.argtypes = [ctypes.c_void_p, ctypes.POINTER(_OutBuffer),
                                        ctypes.POINTER(_InBuffer)]
_zstd.ZSTD_decompressStream.restype = ctypes.c_size_t
_zstd.ZSTD_compressStream2.argtypes = [ctypes.c_void_p, ctypes.POINTER(_OutBuffer),
                                       ctypes.POINTER(_InBuffer), ctypes.c_int]
_zstd.ZSTD_compressStream2.restype = ctypes.c_size_t


def compress_frame(content: bytes, level=3) -> bytes:
    """One frame as the deliverables write it: window 2^27, no size, no checksum."""
    cctx = _zstd.ZSTD_createCCtx()
    for param, value in ((100, level), (101, 27), (200, 0), (201, 0)):
        assert not _zstd.ZSTD_isError(_zstd.ZSTD_CCtx_setParameter(cctx, param, value))
    src = ctypes.create_string_buffer(content, len(content))
    inb = _InBuffer(ctypes.cast(src, ctypes.c_void_p), len(content), 0)
    dst = ctypes.create_string_buffer(len(content) + 65536)
    outb = _OutBuffer(ctypes.cast(dst, ctypes.c_void_p), len(dst), 0)
    while True:
        left = _zstd.ZSTD_compressStream2(cctx, ctypes.byref(outb), ctypes.byref(inb), 2)
        assert not _zstd.ZSTD_isError(left)
        if left == 0:
            break
    _zstd.ZSTD_freeCCtx(cctx)
    return dst.raw[:outb.pos]


class DecodeFailure(Exception):
    pass


class Stream:
    """The launcher's ReadBundleBytes, step for step."""

    def __init__(self, blob: bytes):
        self._src = ctypes.create_string_buffer(blob[3:], max(len(blob) - 3, 1))
        self._in = _InBuffer(ctypes.cast(self._src, ctypes.c_void_p), len(blob) - 3, 0)
        self._out = ctypes.create_string_buffer(OUT_CAPACITY)
        self._dctx = _zstd.ZSTD_createDCtx()
        self._data = b""
        self._cursor = 0

    def close(self):
        _zstd.ZSTD_freeDCtx(self._dctx)

    def read(self, count: int) -> bytes:
        got = bytearray()
        filled = False
        while count > 0:
            if self._cursor < len(self._data):
                k = min(count, len(self._data) - self._cursor)
                got += self._data[self._cursor:self._cursor + k]
                self._cursor += k
                count -= k
            elif self._in.pos < self._in.size or filled:
                outb = _OutBuffer(ctypes.cast(self._out, ctypes.c_void_p), OUT_CAPACITY, 0)
                result = _zstd.ZSTD_decompressStream(self._dctx, ctypes.byref(outb), ctypes.byref(self._in))
                filled = outb.pos == OUT_CAPACITY
                if _zstd.ZSTD_isError(result):
                    raise DecodeFailure()
                self._data = self._out.raw[:outb.pos]
                self._cursor = 0
            else:
                raise DecodeFailure()
        return bytes(got)


# ---- blobs ----------------------------------------------------------------------

FRAME_HEADER = bytes([0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x88])
RAW_BLOCK_MAX = 128 * 1024


def encode_name(name) -> bytes:
    """A name as str, or as a list of UTF-16 code units (lone surrogates too)."""
    if isinstance(name, str):
        return name.encode("utf-16-le", "surrogatepass")
    return b"".join(struct.pack("<H", u) for u in name)


def record(name, content: bytes, size=None) -> bytes:
    return encode_name(name) + b"\0\0" + struct.pack("<Q", len(content) if size is None else size) + content


def raw_frame(content: bytes, block=RAW_BLOCK_MAX) -> bytes:
    out = bytearray(FRAME_HEADER)
    chunks = [content[i:i + block] for i in range(0, len(content), block)] or [b""]
    for i, chunk in enumerate(chunks):
        out += ((1 if i == len(chunks) - 1 else 0) | (len(chunk) << 3)).to_bytes(3, "little") + chunk
    return bytes(out)


def blob(frame: bytes) -> bytes:
    body = b"QVJ" + frame + b"\0\0"
    return body + struct.pack("<Q", len(body))


def pattern(size, seed, text=False) -> bytes:
    rng = random.Random(seed)
    if text:
        words = [b"alpha", b"beta", b"gamma", b"delta", b"\n", b"def", b"return", b"(x)", b";"]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words) + b" "
        return bytes(out[:size])
    return rng.randbytes(size)


BASE_ENTRIES = [
    ("app.dll", pattern(3001, 1)),
    ("lib\\core\\mod.pyd", pattern(40000, 2)),          # two chunks
    ("empty.txt", b""),
    ("res\\a\\b\\c\\odd.bin", pattern(33, 3)),          # the next name starts at an odd offset
    ("res\\a\\x.txt", pattern(70000, 4, text=True)),
    ("data\\big.dat", pattern(131500, 5)),              # crosses the 128 KiB output buffer
    ("Lib\\Core\\second.txt", pattern(500, 6, text=True)),
]


def base_stream(entries=BASE_ENTRIES) -> bytes:
    return b"".join(record(n, c) for n, c in entries) + b"\0\0"


def sized_name(units, fill="n"):
    """A name of exactly `units` code units: components of 100, never a
    separator at the end."""
    name = ["\\" if i % 101 == 100 else fill for i in range(units)]
    name[-1] = fill
    return "".join(name)


def record_offsets(entries=BASE_ENTRIES):
    """(name start, size start, content start, content end) of every record."""
    out, at = [], 0
    for name, content in entries:
        size_at = at + len(encode_name(name)) + 2
        out.append((at, size_at, size_at + 8, size_at + 8 + len(content)))
        at = size_at + 8 + len(content)
    return out, at


# ---- the oracle -------------------------------------------------------------------


def narrow(path: str) -> bytes:
    """%ls as the launcher's runtime writes it: ASCII as is, anything else one
    '?', a surrogate pair one '?'; text mode turns "\\n" into "\\r\\n"."""
    units = struct.unpack(f"<{len(path.encode('utf-16-le', 'surrogatepass')) // 2}H",
                          path.encode("utf-16-le", "surrogatepass"))
    out, i = bytearray(), 0
    while i < len(units):
        u = units[i]
        if 0xD800 <= u < 0xDC00 and i + 1 < len(units) and 0xDC00 <= units[i + 1] < 0xE000:
            i += 1
        out += bytes([u]) if u < 0x80 else b"?"
        i += 1
    return bytes(out).replace(b"\n", b"\r\n")


def open_failure(path: str) -> bytes:
    return b"Error, failed to open '" + narrow(path) + b"' for writing.\r\n"


def leaves_target(name: str) -> bool:
    """The launcher's one name rule (EntryNameAllowed): "/" or ":" anywhere,
    or a component that is empty (a leading, trailing or doubled separator)
    or of dots and blanks alone, which the system may read as "..": such a
    name is a damaged record, never written."""
    return "/" in name or ":" in name or any(set(part) <= {".", " "} for part in name.split("\\"))


@dataclasses.dataclass
class Written:
    name: str
    path: str
    size: int
    data: bytes          # what the file holds when the process ends


@dataclasses.dataclass
class Prediction:
    code: int
    stdout: bytes
    stderr: bytes
    files: list          # Written, in the order the launcher opens them


def predict(blob_bytes: bytes, target: str) -> Prediction:
    if blob_bytes[:3] != b"QVJ":
        return Prediction(FAILED, HEADER_MESSAGE, b"", [])
    stream = Stream(blob_bytes)
    files = []
    try:
        while True:
            units = []
            for _ in range(NAME_CAPACITY):
                (u,) = struct.unpack("<H", stream.read(2))
                if u == 0:
                    break
                units.append(u)
            else:
                raise DecodeFailure()
            if not units:
                return Prediction(UNPACKED, b"", b"", files)
            name = struct.pack(f"<{len(units)}H", *units).decode("utf-16-le", "surrogatepass")
            if leaves_target(name):
                raise DecodeFailure()
            path = target + "\\" + name
            if len(units) + len(target) + 1 > PATH_CAPACITY - 1:
                return Prediction(FAILED, b"", b"", files)   # unreported end
            (size,) = struct.unpack("<Q", stream.read(8))
            entry = Written(name, path, size, b"")
            files.append(entry)
            left = size
            while left > 0:
                chunk = min(left, WRITE_CHUNK)
                entry.data += stream.read(chunk)
                left -= chunk
    except DecodeFailure:
        return Prediction(FAILED, DECODE_MESSAGE, b"", files)
    finally:
        stream.close()


# ---- cases --------------------------------------------------------------------------


@dataclasses.dataclass
class Case:
    group: str
    label: str
    blob: bytes
    target_parts: tuple = ()    # directories between the sandbox and the TargetDirectory


def _flips(rng, base: bytes, count, group, focus_end):
    for i in range(count):
        data = bytearray(base)
        # Half the flips land in the magic, frame header, names and sizes of the
        # first records, where a flip changes the most.
        at = rng.randrange(min(focus_end, len(data))) if i % 2 == 0 else rng.randrange(len(data))
        data[at] ^= rng.randrange(1, 256)
        yield Case(group, f"byte {at}", bytes(data))


def generate(scale: str):
    full = scale == "full"
    rng = random.Random(SEED)
    stream = base_stream()
    offsets, end_at = record_offsets()
    raw_blob = blob(raw_frame(stream))
    zstd_frame = compress_frame(stream)
    zstd_blob = blob(zstd_frame)
    cases = [Case("intact", "raw blocks", raw_blob), Case("intact", "compressed", zstd_blob)]

    # 1. Byte flips across the whole blob, in raw and in compressed frames.
    cases += _flips(rng, raw_blob, 1500 if full else 60, "flip raw", 400)
    cases += _flips(rng, zstd_blob, 1500 if full else 60, "flip compressed", 300)

    # 2. Truncation: record streams that stop at and inside every record, in
    # well-formed frames; and blobs cut short anywhere.
    cuts = set()
    for name_at, size_at, content_at, content_end in offsets:
        cuts |= {name_at, name_at + 1, name_at + 2, size_at - 2, size_at - 1, size_at, size_at + 1,
                 size_at + 7, content_at, content_at + 1, (content_at + content_end) // 2,
                 content_end - 1}
        if full:
            cuts |= set(range(name_at, content_at + 1))
            cuts |= {rng.randrange(content_at, max(content_end, content_at + 1)) for _ in range(40)}
    cuts |= {end_at, end_at + 1}
    for cut in sorted(c for c in cuts if 0 <= c < len(stream)):
        cases.append(Case("truncated stream", f"stream cut at {cut}", blob(raw_frame(stream[:cut]))))
    blob_cuts = {0, 1, 2, 3, 4, 8, 9, len(zstd_blob) - 10, len(zstd_blob) - 9, len(zstd_blob) - 1}
    blob_cuts |= {rng.randrange(len(zstd_blob)) for _ in range(300 if full else 15)}
    for cut in sorted(blob_cuts):
        cases.append(Case("truncated blob", f"blob cut at {cut}", zstd_blob[:cut]))

    # 3. Sizes that claim more (or less) than the frame holds.
    deltas = [1, 2, WRITE_CHUNK, OUT_CAPACITY, 1 << 31, 1 << 32]
    for index, (name, content) in enumerate(BASE_ENTRIES):
        for make in [lambda n: n + d for d in deltas] + [lambda n: (1 << 63), lambda n: (1 << 64) - 1,
                                                         lambda n: max(n - 1, 0)]:
            entries = [record(n, c) for n, c in BASE_ENTRIES]
            size = make(len(content))
            entries[index] = record(name, content, size=size)
            frame = raw_frame(b"".join(entries) + b"\0\0")
            cases.append(Case("size", f"record {index} claims {size}", blob(frame)))
            if index == len(BASE_ENTRIES) - 1 and size > len(content):
                cases.append(Case("size", f"record {index} claims {size}, compressed",
                                  blob(compress_frame(b"".join(entries) + b"\0\0"))))

    # 4. Names without a terminator within the name buffer, and the longest
    # name that has one. Components stay short enough for the file system.
    long_name = sized_name
    app = record("app.dll", b"MZ")
    for units, place, tail in [(1023, "first", True), (1023, "second", True), (1024, "second", True),
                               (1024, "first", False), (1025, "second", True), (4000, "second", True),
                               (600, "second", False), (1022, "second", True)]:
        name = long_name(units)
        assert len(name) == units and not name.endswith("\\")
        terminated = units <= 1023 and tail
        body = encode_name(name) + (b"\0\0" + struct.pack("<Q", 5) + b"hello" if terminated else
                                    (encode_name("more") + b"\0\0" + struct.pack("<Q", 1) + b"x" if tail else b""))
        stream_ = (app if place == "second" else b"") + body + b"\0\0"
        cases.append(Case("long name", f"{units} units, {place} record, {'with' if tail else 'no'} tail",
                          blob(raw_frame(stream_))))

    # 5. Entry paths at the path buffer's limit: a TargetDirectory nested deep
    # enough that TargetDirectory, "\" and the name reach 4095 and 4096.
    for total in (4094, 4095, 4096, 4200):
        parts = tuple("d" * 200 for _ in range(16))  # the sandbox adds its own prefix
        cases.append(Case("path limit", f"entry path of {total}", b"", target_parts=parts + (f"total={total}",)))

    # 6. A first record that is the end record.
    cases.append(Case("first is end", "end record only", blob(raw_frame(b"\0\0"))))
    cases.append(Case("first is end", "end record, then records", blob(raw_frame(b"\0\0" + stream))))
    cases.append(Case("first is end", "end record, compressed", blob(compress_frame(b"\0\0"))))

    # 7. Names that a writer must never produce: separators, dots, drives,
    # devices, wildcards, non-BMP and lone surrogates.
    hostile = ["..\\escape-dotdot.txt", "sub\\..\\..\\escape-inner.txt", "a/../../escape-slash.txt",
               "\\leading.txt", "a\\\\double.txt", ".\\dot.txt", "trailing\\", "C:\\drive.txt",
               "x:stream.txt", "con", "nul.txt", "aux\\in-device.txt", "wild*.txt", "what?.txt",
               "pipe|.txt", "quote\".txt", "ctl\x01.txt", "newline\n.txt", "Кириллица\\файл.txt",
               "中文\\文件.txt", "outside-bmp-\U0001F600.txt", [0x6C, 0xD800, 0x2E, 0x74], "trail-dot.",
               "trail-blank ", "..", "...", ".. \\esc.txt", ". .\\esc.txt", "sub\\.. .\\..\\esc.txt",
               "..\t\\esc.txt"]
    for name in hostile:
        stream_ = record("app.dll", b"MZ") + record(name, b"hostile") + record("after.txt", b"after") + b"\0\0"
        cases.append(Case("hostile name", repr(name), blob(raw_frame(stream_))))
    return cases


# ---- running and checking -----------------------------------------------------------


def win_path(path) -> str:
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def _target_for(case: Case, sandbox: pathlib.Path):
    """(Windows TargetDirectory, Linux path of it); the path-limit cases get a
    nested one and a name sized to reach their total."""
    parts = [p for p in case.target_parts if not p.startswith("total=")]
    target = sandbox.joinpath(*parts, "target") if parts else sandbox / "target"
    return win_path(sandbox) + "".join("\\" + p for p in parts) + "\\target", target


def _path_limit_blob(case: Case, target_win: str) -> bytes:
    total = int(case.target_parts[-1].split("=")[1])
    units = total - len(target_win) - 1
    assert 0 < units <= 1023, (units, len(target_win))
    name = sized_name(units, "m")
    return blob(raw_frame(record("app.dll", b"MZ") + record(name, b"limit") + b"\0\0"))


def _fold(rel: str) -> str:
    return rel.casefold()


def _normalise(name: str):
    """Where Windows puts a name under the TargetDirectory, as components;
    None when it leaves it. Trailing dots and blanks go, as Win32 drops them."""
    parts = []
    for part in name.replace("/", "\\").split("\\"):
        if part in ("", "."):
            continue
        if part == "..":
            if not parts:
                return None
            parts.pop()
            continue
        parts.append(part)
    if parts:
        parts[-1] = parts[-1].rstrip(". ")   # Win32 drops them from the file name
    return parts


# A file named after a device (also with an extension) is the device: what is
# written there is gone, and no file may appear.
_DEVICES = {"con", "prn", "aux", "nul"} | {f"com{i}" for i in range(1, 10)} | {f"lpt{i}" for i in range(1, 10)}
_PLAIN = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+ \\")


def check(case: Case, casedir: pathlib.Path, prediction: Prediction):
    """Returns (ending, problems): how the case ended and what broke a rule."""
    problems = []
    exit_text = (casedir / "exit").read_text() if (casedir / "exit").exists() else ""
    stdout = (casedir / "stdout").read_bytes()
    stderr = (casedir / "stderr").read_bytes()
    if exit_text == "timeout":
        return "hang", ["no end within the time limit"]
    code = int(exit_text)
    if code >= 0xC0000000:
        return "crash", [f"exception exit code {code:#x}"]
    target_win, target = _target_for(case, casedir / "sandbox")
    files = prediction.files
    if (code, stdout, stderr) == (prediction.code, prediction.stdout, prediction.stderr):
        ending = {UNPACKED: "unpacked", FAILED: "unreported end"}.get(code) if not stdout + stderr else \
            (stdout + stderr).decode("latin-1").strip()[:40]
    else:
        reached = [i for i, f in enumerate(files) if (FAILED, b"", open_failure(f.path)) == (code, stdout, stderr)]
        if not reached:
            problems.append(f"ended {code} {stdout!r} {stderr!r}; expected {prediction.code} "
                            f"{prediction.stdout!r} {prediction.stderr!r}")
            return "unexpected", problems
        files = files[:reached[0]]
        ending = "failed to open"

    # Nothing but the TargetDirectory (and the folders that lead to it) in the
    # sandbox; nothing besides the case's own files next to it.
    expected_case = {"blob", "target", "stdout", "stderr", "exit", "sandbox"}
    extra = {p.name for p in casedir.iterdir()} - expected_case
    if extra:
        problems.append(f"written next to the sandbox: {sorted(extra)}")
    lead = [casedir / "sandbox"]
    for p in target.relative_to(casedir / "sandbox").parts[:-1]:
        lead.append(lead[-1] / p)
    for root, dirs, names in os.walk(casedir / "sandbox"):
        here = pathlib.Path(root)
        if here == target or target in here.parents:
            continue
        for d in dirs:
            if here / d not in lead and here / d != target:
                problems.append(f"directory outside the TargetDirectory: {here / d}")
        for n in names:
            problems.append(f"file outside the TargetDirectory: {here / n}")

    # The files: every one written, each holding exactly what its record gave
    # (the last one as far as the process got). A later record of the same
    # name replaces the earlier file.
    expect, loose = {}, []
    for f in files:
        parts = _normalise(f.name)
        if parts is None:
            problems.append(f"record {f.name!r} leads outside the TargetDirectory")
            continue
        device = parts and parts[-1].split(".")[0].lower() in _DEVICES
        if set(f.name) <= _PLAIN and parts and not f.name.endswith("\\") and not device:
            expect[_fold("/".join(parts))] = f.data
        else:
            loose.append(f)
    actual = {}
    if target.exists():
        for root, _, names in os.walk(target):
            for n in names:
                full = pathlib.Path(root) / n
                actual[_fold(str(full.relative_to(target)))] = full.read_bytes()
    for rel, data in expect.items():
        if rel not in actual:
            problems.append(f"missing file {rel}")
        elif actual.pop(rel) != data:
            problems.append(f"file {rel} differs from its record")
    for rel, data in actual.items():
        # Names the file system may spell its own way: the content still has
        # to be exactly that of one of those records.
        match = [f for f in loose if f.data == data]
        if not match:
            problems.append(f"unexplained file {rel!r} ({len(data)} bytes)")
        else:
            loose.remove(match[0])
    return ending, problems


def run_cases(cases, work: pathlib.Path, harness: pathlib.Path, parallel=8, timeout_ms=20000,
              batch=250, log=None):
    """Runs and checks every case; returns {group: {ending: count}} and the
    list of (case, problems) that broke a rule."""
    summary, failures = {}, []
    # A copy of its own: a rebuild of the harness meanwhile does not disturb the run.
    work.parent.mkdir(parents=True, exist_ok=True)
    own = work.parent / (work.name + "-unpack_case.exe")
    shutil.copyfile(harness, own)
    harness = own
    for start in range(0, len(cases), batch):
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        predictions = []
        chunk = cases[start:start + batch]
        for i, case in enumerate(chunk):
            casedir = work / str(i)
            (casedir / "sandbox").mkdir(parents=True)
            target_win, _ = _target_for(case, casedir / "sandbox")
            if case.group == "path limit":
                case = chunk[i] = dataclasses.replace(case, blob=_path_limit_blob(case, target_win))
            (casedir / "blob").write_bytes(case.blob)
            (casedir / "target").write_bytes(target_win.encode("utf-16-le"))
            predictions.append(predict(case.blob, target_win))
        subprocess.run(["wine", str(harness), "batch", win_path(work), "0", str(len(chunk)),
                        str(parallel), str(timeout_ms)], check=True,
                       timeout=len(chunk) * timeout_ms / 1000 + 120)
        for i, case in enumerate(chunk):
            ending, problems = check(case, work / str(i), predictions[i])
            group = summary.setdefault(case.group, {})
            group[ending] = group.get(ending, 0) + 1
            if problems:
                failures.append((case, problems))
        if log:
            log(f"{start + len(chunk)}/{len(cases)} cases, {len(failures)} broke a rule")
    shutil.rmtree(work, ignore_errors=True)
    own.unlink()
    return summary, failures


def report(summary, failures, out=sys.stdout):
    for group, endings in summary.items():
        total = sum(endings.values())
        parts = ", ".join(f"{n} {e}" for e, n in sorted(endings.items(), key=lambda x: -x[1]))
        print(f"  {group:18} {total:5} cases: {parts}", file=out)
    for case, problems in failures[:40]:
        print(f"  FAULT [{case.group}] {case.label}: {'; '.join(problems)[:400]}", file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", choices=["ci", "full"], default="full")
    parser.add_argument("--work", required=True)
    parser.add_argument("--harness", required=True)
    parser.add_argument("--parallel", type=int, default=8)
    args = parser.parse_args()
    began = time.time()
    cases = generate(args.scale)
    summary, failures = run_cases(cases, pathlib.Path(args.work), pathlib.Path(args.harness),
                                  parallel=args.parallel, log=lambda m: print(m, flush=True))
    print(f"damaged bundles: {len(cases)} cases in {time.time() - began:.0f} s")
    report(summary, failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
