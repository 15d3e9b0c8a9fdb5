"""Faults met by real launcher processes under Wine: a full disk, a TEMP that
cannot be written, a Child killed from outside, a Parent killed, a file held
open at cleanup. (A crashing Child is covered by test_run_launcher.py, the
count of deletion attempts by the cleanup unit tests.)"""
import json
import os
import pathlib
import random
import subprocess
import sys
import threading
import time

import pytest

import harness
from harness import run, win_path

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
from launchers import launcher, left_in  # noqa: E402


@pytest.fixture(scope="module")
def app():
    return launcher("app")


def mounted(kind, where, *options):
    """Mounts, or skips the test with the reason when this system does not let us."""
    where.mkdir(exist_ok=True)
    done = subprocess.run(["mount", *options, where], capture_output=True, text=True) if kind == "raw" else \
        subprocess.run(["mount", "-t", kind, *options, kind, where], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"mounting is not permitted here: {done.stderr.strip()}")


def unmount(where):
    subprocess.run(["umount", "-l", where], capture_output=True)


def test_full_disk_ends_with_error_112_and_status_2(tmp_path):
    big = random.Random(7).randbytes(3 << 20)   # more than the disk holds
    exe = launcher("fulldisk", extra={"data/big.bin": big})
    temp = tmp_path / "small"
    mounted("tmpfs", temp, "-o", "size=1m")
    try:
        result = run(exe, [], temp=temp)
        assert result.code == 2
        assert result.stdout == b""
        assert result.stderr.startswith(b"Error, couldn't unpack file to target path. ([Error 112] ")
        assert result.stderr.endswith(b")\r\n") and result.stderr.count(b"\n") == 1
        # A fatal end cleans nothing up: what was written stays.
        (target,) = temp.iterdir()
        assert target.name.startswith("onefile_") and (target / "testapp.dll").exists()
    finally:
        unmount(temp)


def test_temp_that_names_a_file(tmp_path):
    exe = launcher("app")
    temp = tmp_path / "not-a-folder"
    temp.write_bytes(b"a file")
    result = run(exe, [], temp=temp)
    assert result.code == 2 and result.stdout == b""
    assert result.stderr.startswith(b"Error, couldn't create target directory. ([Error 3] ")
    assert temp.read_bytes() == b"a file"


def test_read_only_temp(tmp_path):
    exe = launcher("app")
    temp = tmp_path / "ro"
    temp.mkdir()
    mounted("raw", temp, "--bind", str(temp))
    try:
        done = subprocess.run(["mount", "-o", "remount,ro,bind", temp], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"remounting read-only is not permitted here: {done.stderr.strip()}")
        result = run(exe, [], temp=temp)
        assert result.code == 2 and result.stdout == b""
        assert result.stderr.startswith(b"Error, couldn't create target directory. ([Error 5] ")
        assert left_in(temp) == []
    finally:
        unmount(temp)


def start_waiting(exe, temp, tmp_path, results, extra=()):
    """Starts the launcher with an application that reports, then waits for a
    file that never comes (60 s); returns the thread and the ready report."""
    ready = tmp_path / "ready.json"
    pid_file = tmp_path / "parent.pid"
    thread = threading.Thread(target=lambda: results.append(run(
        exe, ["--ready", win_path(ready), "--wait-for", win_path(tmp_path / "never"), *extra],
        temp=temp, pid_file=pid_file, timeout_ms=90000)))
    thread.start()
    for _ in range(600):
        if ready.exists() and ready.stat().st_size and pid_file.exists() and pid_file.read_text().strip():
            try:
                return thread, json.loads(ready.read_text()), int(pid_file.read_text())
            except ValueError:
                pass
        time.sleep(0.05)
    raise AssertionError("the application never reported ready")


def taskkill(pid):
    done = harness.taskkill(pid)
    assert done.code == 0, done


def test_child_killed_from_outside(app, temp, tmp_path):
    results = []
    thread, report, parent = start_waiting(app, temp, tmp_path, results)
    assert report["pid"] != parent and len(left_in(temp)) == 1
    taskkill(report["pid"])
    thread.join(60)
    assert results, "the Parent did not end when its Child was killed"
    # Wine's taskkill /F ends the process with status 0 (TerminateProcess with
    # 0); the Parent passes on whatever the Child's end gave.
    assert results[0].code == 0
    assert (results[0].stdout, results[0].stderr) == (b"", b"")
    assert left_in(temp) == [], "the Parent removes the directory after its Child's death"


def test_parent_killed_takes_its_application_along(app, temp, tmp_path):
    """The Child runs in a job that dies with the Parent. The run's output
    pipes close once every process holding them is gone, the Child among
    them: without the job it would wait 60 s for a file that never comes."""
    results = []
    thread, report, parent = start_waiting(app, temp, tmp_path, results)
    taskkill(parent)
    thread.join(30)
    assert not thread.is_alive(), "the Child outlived its killed Parent"
    assert results and results[0].code == 0
    stale = left_in(temp)
    assert len(stale) == 1, "no cleanup without the Parent: the directory stays, as documented"
    # A later run takes the Parent role and cleans up after itself.
    later = run(app, ["--exit", "9"], temp=temp)
    assert later.code == 9
    assert left_in(temp) == stale
    # A later run given the dead Parent's id, as an application would pass it
    # on, is a Parent too: fresh directory, removed at its end.
    again = run(app, ["--exit", "4"], temp=temp, env={"QELTRA_ONEFILE_PARENT": str(parent)})
    assert again.code == 4 and left_in(temp) == stale


def run_with_output_to_files(exe, args, temp, work):
    """As harness.run, with the launcher's output going to files: Wine hands a
    new process the Unix descriptors of its creator even when it inherits no
    handles, so a process the application leaves running keeps a pipe open
    and harness.run would wait for it. Returns the code and standard error."""
    with open(work / "launcher.out", "wb") as out, open(work / "launcher.err", "wb") as err:
        result = harness.start(exe, args, temp=temp, stdout=out, stderr=err).wait(timeout=120)
    return result.code, (work / "launcher.err").read_bytes()


def test_what_the_application_leaves_running_outlives_a_normal_end(app, temp, tmp_path):
    """The application starts a process (spawn.exe running probe.exe, which
    sleeps) and ends; the launcher ends normally. That process runs on: the
    job's kill limit was lifted before the Parent ended."""
    pid_file, exit_file = tmp_path / "sleeper.pid", tmp_path / "sleeper.exit"
    sleeper = subprocess.list2cmdline([win_path(harness.SPAWN), "--exit-file", win_path(exit_file), "--",
                                       win_path(harness.PROBE), "sleep", "120000", win_path(pid_file)])
    report = tmp_path / "r.json"
    code, stderr = run_with_output_to_files(app, ["--report", win_path(report), "--spawn-detached", sleeper], temp,
                                            tmp_path)
    assert (code, stderr) == (0, b"")
    assert json.loads(report.read_text())["spawned"] is True
    for _ in range(600):
        if pid_file.exists() and pid_file.read_text().strip():
            break
        time.sleep(0.05)
    assert pid_file.exists(), "the sleeper never ran"
    # Alive after the launcher's end: ended here, and its wrapper sees it end.
    taskkill(int(pid_file.read_text()))
    for _ in range(600):
        if exit_file.exists():
            break
        time.sleep(0.05)
    assert exit_file.exists(), "the sleeper's wrapper did not outlive the launcher"
    assert left_in(temp) == []


def test_file_held_open_at_cleanup(app, temp, tmp_path):
    """Another process holds a file of the directory open, sharing nothing:
    the cleanup gives up after its attempts (about two seconds) rather than
    wait for the file, silently, with the Child's code; the directory stays."""
    results = []
    thread, report, parent = start_waiting(app, temp, tmp_path, results)
    held = report["library_path"].rsplit("\\", 1)[0] + "\\data\\sample.txt"
    holder_ready = tmp_path / "held"
    holder = harness.start(harness.TOOLS / "unpack_case.exe", ["hold", held, "8000", win_path(holder_ready)],
                           stdout=None, stderr=None)
    try:
        for _ in range(400):
            if holder_ready.exists():
                break
            time.sleep(0.05)
        assert holder_ready.exists(), "the holder did not open the file"
        began = time.time()
        (tmp_path / "never").write_text("go")
        thread.join(60)
        took = time.time() - began
        print(f"\ncleanup with a held file ended after {took:.1f} s")
        assert results and (results[0].code, results[0].stdout, results[0].stderr) == (0, b"", b"")
        assert holder.poll() is None, "the Parent gave up while the file was still held"
        # The directory stays with the held file (and, every pass deleting
        # what it can, nothing else).
        (directory,) = left_in(temp)
        assert (temp / directory / "data" / "sample.txt").read_bytes() == b"sample\r\n"
        assert sorted(str(p.relative_to(temp / directory)) for p in (temp / directory).rglob("*")) == \
            [".qeltra-onefile-run", "data", "data/sample.txt"]
    finally:
        holder.wait(60)
