"""Role selection and the launcher's own path, with real processes."""
import pathlib
import shutil
import subprocess
import time

import pytest

import harness
from harness import PROBE, run, win_path


def start_sleeper(program, tmp_path, name):
    """Starts `program sleep` in the background; returns (process, Windows
    pid). It sleeps long enough for a slow, loaded machine to run every case;
    stop_sleeper ends it."""
    pid_file = tmp_path / f"{name}.pid"
    proc = harness.start(program, ["sleep", "300000", win_path(pid_file)], timeout_ms=None,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if pid_file.exists() and pid_file.read_text():
            return proc, int(pid_file.read_text())
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("sleeper did not start")


def stop_sleeper(proc, pid):
    """Ends the sleeper itself, not only the Linux process that started it."""
    harness.taskkill(pid)
    proc.kill()


@pytest.fixture(scope="module")
def sleepers(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("role")
    copy = tmp / "copy" / "probe.exe"
    copy.parent.mkdir()
    shutil.copy(PROBE, copy)
    same, same_pid = start_sleeper(PROBE, tmp, "same")
    other, other_pid = start_sleeper(copy, tmp, "other")
    # A process that has ended: its id names nothing alive any more.
    dead_file = tmp / "dead.pid"
    run(PROBE, ["sleep", "0", win_path(dead_file)])
    yield {"same": same_pid, "other": other_pid, "dead": int(dead_file.read_text()), "copy": copy}
    for proc, pid in ((same, same_pid), (other, other_pid)):
        stop_sleeper(proc, pid)


ROLE_CASES = [
    ("unset", None, "Parent"),
    ("empty", "", "Parent"),
    ("letters", "abc", "Parent"),
    ("digits then a letter", "{same}x", "Parent"),
    ("digits then a blank", "{same} ", "Parent"),
    ("beyond 32 bits", "99999999999", "Parent"),
    ("dead process", "{dead}", "Parent"),
    ("live process of another executable file", "{other}", "Parent"),
    # The variable alone proves nothing: whoever started this process wrote it.
    ("live process of the same executable that did not start it", "{same}", "Parent"),
]


@pytest.mark.parametrize("name,value,role", ROLE_CASES, ids=[c[0] for c in ROLE_CASES])
def test_role_selection(sleepers, name, value, role):
    env = {} if value is None else {"QELTRA_ONEFILE_PARENT": value.format(**sleepers)}
    result = run(PROBE, ["role"], env=env)
    assert (result.code, result.stdout) == (0, role.encode() + b"\r\n")


# Started through `probe start`: the first program of the chain names itself
# in the variable ("%" is its id), each later one starts the next, the last
# one is `probe role`. "copy" is the probe under another file name.
ANCESTRY_CASES = [
    ("created by a process of the same executable", "%", ["probe"], "Child"),
    ("leading blanks", "   %", ["probe"], "Child"),
    ("leading sign", "+%", ["probe"], "Child"),
    # A restart through a shell or helper of the application.
    ("through a process of another executable", "%", ["probe", "copy"], "Child"),
    ("through two processes", "%", ["probe", "copy", "probe"], "Child"),
    ("created by a process of another executable", "%", ["copy"], "Parent"),
]


def ancestry_args(sleepers, value, chain):
    programs = {"probe": win_path(PROBE), "copy": win_path(sleepers["copy"])}
    args = ["start", value]
    for program in chain[1:]:
        args += [programs[program], "start", "-"]
    return programs[chain[0]], args + [win_path(PROBE), "role"]


@pytest.mark.parametrize("name,value,chain,role", ANCESTRY_CASES, ids=[c[0] for c in ANCESTRY_CASES])
def test_role_selection_through_ancestry(sleepers, name, value, chain, role):
    first, args = ancestry_args(sleepers, value, chain)
    result = run(first, args)
    assert (result.code, result.stdout) == (0, role.encode() + b"\r\n")


def test_role_selection_when_a_tracer_holds_the_parent(sleepers, tmp_path):
    """Its module list cannot be read, but the system still names its image:
    the Child must not take the Parent role and start yet another launcher."""
    first, args = ancestry_args(sleepers, "%", ["probe"])
    result = run(first, args, wrapper=["strace", "-f", "-o", "/dev/null"])
    assert (result.code, result.stdout) == (0, b"Child\r\n")


@pytest.fixture
def short_tmp():
    """A folder whose Windows path has only 8.3 components, so that its short
    form is itself."""
    import tempfile
    path = pathlib.Path(tempfile.mkdtemp(prefix="", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def own_paths(program):
    result = run(program, ["ownpath"])
    assert result.code == 0, "the own path must be cached: same slot, same text"
    raw, resolved, _ = result.stdout.decode("utf-16-le").split("\n")
    return raw, resolved


def test_own_path_raw_and_resolved(short_tmp):
    folder = short_tmp / "Long Directory Name"
    folder.mkdir()
    exe = folder / "Long Probe Name.exe"
    shutil.copy(PROBE, exe)
    raw, resolved = own_paths(exe)
    assert raw == win_path(exe)
    # The directory part is written in its short form, the file name never.
    directory, _, name = resolved.rpartition("\\")
    assert name == "Long Probe Name.exe"
    assert directory != win_path(folder) and "~" in directory.rpartition("\\")[2]
    assert directory.rpartition("\\")[0] == win_path(short_tmp)


def test_own_path_through_a_symbolic_link(short_tmp):
    real = short_tmp / "real" / "probe.exe"
    real.parent.mkdir()
    shutil.copy(PROBE, real)
    link = short_tmp / "link.exe"
    link.symlink_to(real)
    raw, resolved = own_paths(link)
    assert resolved == win_path(real)
    # Wine differs from Windows here: its loader follows the Linux link before
    # the process starts, so even the raw path names the target. On Windows
    # the raw path keeps the link's name and only the resolved one follows it.
    assert raw == win_path(real)
