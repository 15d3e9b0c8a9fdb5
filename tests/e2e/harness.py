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
import sys
import tempfile
import time
import warnings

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

# Under load Wine 8 now and then refuses to start a process: its loader
# cannot map the shared user data page and the process ends with status 1
# before any of its code runs (once in a few thousand starts here). Such a
# start, and only such a start, is made again, at most this many times in
# all. spawn.exe's state file proves how far a start got; the err+virtual
# channel, on for spawn.exe alone, names Wine's reason.
START_ATTEMPTS = 3
WINE_LOADER_STATUS = 1
SPAWN_WINEDEBUG = "-all,err+virtual"
# CreateProcessW's error when the new process ended before its
# initialisation was done (Wine's loader gave up on it).
ERROR_INTERNAL_ERROR = 1359
# A file every start is noted in, for stress runs (scripts/test --repeat).
START_LOG = os.environ.get("E2E_START_LOG")


class StartError(RuntimeError):
    """spawn.exe did not run the program, or ended without saying how it ended."""


class StartRetried(UserWarning):
    """A start Wine refused, made again."""


def _note(line):
    if START_LOG:
        test = os.environ.get("PYTEST_CURRENT_TEST", "").split(" ")[0]
        with open(START_LOG, "a") as log:
            log.write(f"{line}\t{test}\n")


def _tell(text):
    """Into the test's output: stderr, which pytest shows with a failure, and
    a warning, which its summary lists for passing tests too."""
    sys.stderr.write(f"harness: {text}\n")
    warnings.warn(f"harness: {text}", StartRetried, stacklevel=3)


def _refusal(status, state):
    """Why Wine provably never ran the program under test, or None.
    `state` is spawn.exe's state file (None when it never wrote one)."""
    if state is None:
        if status == WINE_LOADER_STATUS:
            return f"Wine ended spawn.exe with status {status} before its code ran"
        return None
    steps = state.split()
    if steps[-2:] == ["refused", str(ERROR_INTERNAL_ERROR)] and "created" not in steps:
        return f"Wine's loader ended the program before its initialisation (CreateProcessW error {steps[-1]})"
    return None


def _diagnosis(prog, status, state, stdout, stderr):
    if state is None:
        step = "spawn.exe never ran (no state file)"
    elif "created" not in state.split():
        step = f"spawn.exe ran but did not create the program (state {state.split()!r})"
    else:
        step = f"the program was created (state {state.split()!r}) but spawn.exe wrote no exit code"
    return (f"spawn.exe did not run {prog}: {step}; wine's status {status}, "
            f"stderr {stderr!r}, stdout {stdout[-400:]!r}")


def _options(env, unset, temp, cwd, no_std, cmdline, pid_file):
    opts = []
    for name in CONTRACT:
        opts += ["--unset", name]
    for name in unset:
        opts += ["--unset", name]
    # The program keeps the test's own Wine debug channels; spawn.exe alone
    # reports the loader's errors.
    opts += ["--env", "WINEDEBUG=" + os.environ.get("WINEDEBUG", "-all")]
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
    return opts


class Started:
    """A program that spawn.exe has created, running in the background
    (harness.start). `proc` is the Popen of `wine spawn.exe`; wait() gives
    the Result once it ends."""

    def __init__(self, prog, proc, work):
        self.prog, self.proc, self._work = prog, proc, work
        self.exit_file = work / "exit.txt"

    @property
    def pid(self):
        return self.proc.pid

    @property
    def returncode(self):
        return self.proc.returncode

    def poll(self):
        return self.proc.poll()

    def kill(self):
        self.proc.kill()

    def communicate(self, input=None, timeout=None):
        return self.proc.communicate(input, timeout)

    def wait(self, timeout=None) -> "Result":
        """Waits for the end (reading any pipes) and gives the program's Result."""
        stdout, stderr = self.proc.communicate(timeout=timeout)
        return self.result(stdout or b"", stderr or b"")

    def result(self, stdout=b"", stderr=b""):
        text = self.exit_file.read_text() if self.exit_file.exists() else ""
        state = _read_state(self._work)
        shutil.rmtree(self._work, ignore_errors=True)
        stderr = LINUX_LOADER_NOISE.sub(b"", stderr)
        if text == "timeout":
            return Result(None, stdout, stderr, True)
        if not text:
            raise StartError(_diagnosis(self.prog, self.proc.returncode, state, stdout, stderr))
        return Result(int(text), stdout, stderr)


def _read_state(work):
    path = work / "state.txt"
    return path.read_text() if path.exists() else None


def _rewind(stream):
    """A refused attempt may have written Wine's message into a file the
    test gave; the next attempt starts it afresh."""
    if hasattr(stream, "seek") and hasattr(stream, "truncate"):
        stream.seek(0)
        stream.truncate()


def start(program, args=(), env=None, unset=(), temp=None, cwd=None, no_std=False, cmdline=None,
          timeout_ms=60000, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
          pid_file=None, wrapper=(), linux_env=None) -> Started:
    """Starts `program` under Wine through spawn.exe, as run() does, and
    returns once the program exists (Started), with Wine's refusals retried.
    stdout/stderr as for Popen. wrapper: a Linux command put before `wine`
    (strace, ...). linux_env: variables for the Linux side of `wine`.
    timeout_ms None: spawn.exe waits as long as the program runs."""
    prog = program if isinstance(program, str) and ":" in program[:3] else win_path(program)
    opts = _options(env, unset, temp, cwd, no_std, cmdline, pid_file)
    base = dict(os.environ, **(linux_env or {}))
    base["WINEDEBUG"] = SPAWN_WINEDEBUG
    for attempt in range(1, START_ATTEMPTS + 1):
        work = pathlib.Path(tempfile.mkdtemp(prefix="spawn-"))
        state_file, exit_file = work / "state.txt", work / "exit.txt"
        limit = [] if timeout_ms is None else ["--timeout", str(timeout_ms)]
        command = [*wrapper, "wine", str(SPAWN), "--state-file", win_path(state_file),
                   "--exit-file", win_path(exit_file), *limit, *opts, "--", prog, *args]
        proc = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=stderr, env=base)
        # Until the program exists, only spawn.exe and Wine run: nothing of
        # the program's output can fill a pipe meanwhile.
        deadline = time.time() + (timeout_ms or 60000) / 1000 + 60
        while proc.poll() is None and time.time() < deadline:
            state = _read_state(work)
            if state and "created" in state.split():
                _note("started")
                return Started(prog, proc, work)
            time.sleep(0.01)
        if proc.poll() is None:
            proc.kill()
        out, err = proc.communicate()
        state = _read_state(work)
        if state and "created" in state.split():
            _note("started")
            return Started(prog, proc, work)
        why = _refusal(proc.returncode, state)
        if why is None or attempt == START_ATTEMPTS:
            _note(f"failed {prog}: status {proc.returncode}, state {state!r}, stderr {err!r}" if why is None else
                  f"refused {prog}: {why}; stderr {err!r} (the last attempt)")
            # What the caller waits on ends at once and raises with everything
            # that is known about the start.
            raise StartError(_diagnosis(prog, proc.returncode, state, out or b"", err or b"") +
                             (f"; {why}, {attempt} times" if why else ""))
        _note(f"refused {prog}: {why}; stderr {err!r}")
        shutil.rmtree(work, ignore_errors=True)
        _tell(f"start {attempt} of {prog} refused: {why}; stderr {err!r}; trying again")
        for stream in (stdout, stderr):
            _rewind(stream)
        if hasattr(stdin, "seek"):
            stdin.seek(0)
    raise AssertionError("unreachable")


def run(program, args=(), env=None, unset=(), temp=None, cwd=None, no_std=False,
        cmdline=None, timeout_ms=60000, stdin=subprocess.DEVNULL, pid_file=None, wrapper=()) -> Result:
    """Runs `program` (a Linux path or a Windows path) under Wine.

    env: variables to set (a value of None unsets). temp: a Linux directory
    given to the program as TEMP and TMP. The caller's QELTRA_ variables are
    always removed first unless env sets them. A start that Wine refused
    before the program ran is made again (START_ATTEMPTS); a program that ran
    is never run twice.
    """
    started = start(program, args, env=env, unset=unset, temp=temp, cwd=cwd, no_std=no_std, cmdline=cmdline,
                    timeout_ms=timeout_ms, stdin=stdin, pid_file=pid_file, wrapper=wrapper)
    try:
        return started.wait(timeout=None if timeout_ms is None else timeout_ms / 1000 + 60)
    except subprocess.TimeoutExpired:
        started.kill()
        started.proc.communicate()
        raise


def taskkill(pid) -> Result:
    """Ends a Windows process as TerminateProcess does (Wine's taskkill /F)."""
    return run("C:\\windows\\system32\\taskkill.exe", ["/F", "/PID", str(pid)])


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
