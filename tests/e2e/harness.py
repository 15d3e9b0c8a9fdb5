"""Runs Windows programs under Wine the way the end-to-end tests need.

Every run goes through spawn.exe, which gives the program exactly the
environment, TEMP, current directory, standard handles and command line the
test asks for, and reports the full 32-bit exit code (a Linux caller of Wine
sees only its low 8 bits).
"""
import dataclasses
import os
import pathlib
import re
import shutil
import struct
import subprocess
import tempfile

ROOT = pathlib.Path(os.environ.get("ROOT", pathlib.Path(__file__).resolve().parents[2]))
BUILD_WIN = pathlib.Path(os.environ.get("BUILD_WIN", ROOT / "out" / "win"))
TOOLS = BUILD_WIN / "tests"
SPAWN = TOOLS / "spawn.exe"
PROBE = TOOLS / "probe.exe"

os.environ.setdefault("WINEPREFIX", str(ROOT / ".wine"))
os.environ.setdefault("WINEDEBUG", "-all")
os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")

# Variables of the launcher's contract: never inherited from the caller.
CONTRACT = ["QELTRA_ONEFILE_PARENT", "QELTRA_ONEFILE_START", "QELTRA_ONEFILE_TIME_US",
            "QELTRA_ONEFILE_RANDOM", "QELTRA_ONEFILE_DIRECTORY", "QELTRA_ORIGINAL_ARGV0"]


# Arguments that a rebuilt command line must pass on intact: name, arguments
# after any of the test program's own, what the program receives.
ARGUMENT_CASES = [
    ("none", [], []),
    ("a blank", ["a b"], ["a b"]),
    ("backslash and quote", ['a\\"b'], ['a\\"b']),
    ("blank and trailing backslash", ["a b\\"], ["a b\\"]),
    ("directory with trailing backslash", ["C:\\dir\\"], ["C:\\dir\\"]),
    ("carriage return", ["a\rb"], ["a\rb"]),
    # Left out, an empty argument would move every later one up a place.
    ("empty argument", ["x", "", "y"], ["x", "", "y"]),
    ("empty before an option", ["--label", "", "--exit", "0"], ["--label", "", "--exit", "0"]),
    ("tab, line feed, vertical tab", ["t\tl\nv\v"], ["t\tl\nv\v"]),
    ("quotes and backslash runs", ['\\\\"x\\\\', '""'], ['\\\\"x\\\\', '""']),
    ("non-ASCII", ["\u00e9t\u00e9 \u65e5\u672c \U0001f600"], ["\u00e9t\u00e9 \u65e5\u672c \U0001f600"]),
]


def win_path(path) -> str:
    """The Windows name of a Linux path (drive Z: maps the Linux root)."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def linux_path(win: str) -> pathlib.Path:
    """The Linux path of a Windows path on drive Z: or in the prefix's drive C:."""
    if win[:2].upper() == "Z:":
        return pathlib.Path(win[2:].replace("\\", "/"))
    if win[:2].upper() == "C:":
        return pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / win[3:].replace("\\", "/")
    raise ValueError(win)


@dataclasses.dataclass
class Result:
    code: int          # full 32-bit exit code, or None after a timeout
    stdout: bytes
    stderr: bytes
    timed_out: bool = False


# Glibc's loader sometimes asserts while a Wine process ends (dl-fini.c,
# "Inconsistency detected by ld.so: ...") and writes that line to the
# stderr the test reads. It is the Linux side's, never the program's.
LINUX_LOADER_NOISE = re.compile(rb"^Inconsistency detected by ld\.so: [^\n]*\n?", re.M)


def run(program, args=(), env=None, unset=(), temp=None, cwd=None, no_std=False,
        cmdline=None, timeout_ms=60000, stdin=subprocess.DEVNULL, pid_file=None) -> Result:
    """Runs `program` (a Linux path or a Windows path) under Wine.

    env: variables to set (a value of None unsets). temp: a Linux directory
    given to the program as TEMP and TMP. The caller's QELTRA_ variables are
    always removed first unless env sets them.
    """
    prog = program if isinstance(program, str) and ":" in program[:3] else win_path(program)
    opts = []
    for name in CONTRACT:
        opts += ["--unset", name]
    for name in unset:
        opts += ["--unset", name]
    if temp is not None:
        opts += ["--env", "TEMP=" + win_path(temp), "--env", "TMP=" + win_path(temp)]
    for name, value in (env or {}).items():
        opts += ["--unset", name] if value is None else ["--env", f"{name}={value}"]
    if cwd is not None:
        opts += ["--cwd", cwd if ":" in str(cwd)[:3] else win_path(cwd)]
    if no_std:
        opts += ["--no-std"]
    if cmdline is not None:
        opts += ["--cmdline", cmdline]
    if pid_file is not None:
        opts += ["--pid-file", win_path(pid_file)]
    with tempfile.TemporaryDirectory() as work:
        exit_file = pathlib.Path(work) / "exit.txt"
        opts += ["--exit-file", win_path(exit_file), "--timeout", str(timeout_ms)]
        proc = subprocess.run(["wine", str(SPAWN), *opts, "--", prog, *args],
                              stdin=stdin, capture_output=True, timeout=timeout_ms / 1000 + 60)
        text = exit_file.read_text() if exit_file.exists() else ""
    stderr = LINUX_LOADER_NOISE.sub(b"", proc.stderr)
    if text == "timeout":
        return Result(None, proc.stdout, stderr, True)
    if not text:
        raise RuntimeError(f"spawn.exe did not run {prog}: {proc.stderr!r}")
    return Result(int(text), proc.stdout, stderr)


def start_wineserver():
    """Keeps one Wine server alive so that each run costs tens of milliseconds."""
    subprocess.run(["wineserver", "-p"], check=False)
    # Wine's background services start with the first program; started here,
    # with no pipes of ours, they never hold a test's output pipe open.
    subprocess.run(["wine", "cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def link_launcher(blob, out, product="Testapp", **config) -> pathlib.Path:
    """Links a launcher executable around `blob` with build/link-launcher."""
    cmd = [str(ROOT / "build" / "link-launcher"), "--blob", str(blob), "--out", str(out),
           "--product", product, "--build-dir", str(BUILD_WIN)]
    for key, value in config.items():
        cmd += ["--" + key.replace("_", "-"), value]
    subprocess.run(cmd, check=True)
    return pathlib.Path(out)


def pack(app_dir, main, out, level=3) -> pathlib.Path:
    """Packs a folder into a blob with the project's packer."""
    subprocess.run([str(ROOT / "tools" / "bundle"), "pack", "--app", str(app_dir), "--main", main,
                    "--out", str(out), "--level", str(level)], check=True, stdout=subprocess.DEVNULL)
    return pathlib.Path(out)


def write_blob(out, records) -> pathlib.Path:
    """Writes a blob of `records` ([(name, bytes)], in this order) to `out`,
    compressed by the zstd command line tool: for blobs the packer would
    refuse to make."""
    stream = b"".join(name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(content)) + content
                      for name, content in records) + b"\0\0"
    frame = subprocess.run(["zstd", "-q", "-c", "--no-check"], input=stream, capture_output=True,
                           check=True).stdout
    front = b"QVJ" + frame + b"\0\0"
    out = pathlib.Path(out)
    out.write_bytes(front + struct.pack("<Q", len(front)))
    return out


def fnv1a64(data) -> int:
    """FNV-1a 64 of bytes: the digest the test application reports files by."""
    value = 0xcbf29ce484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def fresh_dir(parent, name) -> pathlib.Path:
    path = pathlib.Path(parent) / name
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path
