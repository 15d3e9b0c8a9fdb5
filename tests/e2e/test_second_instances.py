"""An application that starts the launcher again: the second instance runs
from the same folder without unpacking, and the folder goes only when every
instance has ended, however the first one ends (by itself, at once or later,
or on Ctrl+C). The first launcher's exit code stays its own application's."""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

import harness
from harness import fnv1a64, run, win_path

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
from launchers import FOLDER, launcher, left_in  # noqa: E402

STATUS_CONTROL_C_EXIT = 0xC000013A
EVENT = harness.TOOLS / "console_event.exe"


@pytest.fixture(scope="module")
def app():
    return launcher("app")


def bundled_files():
    return {str(p.relative_to(FOLDER)).replace("/", "\\"): [p.stat().st_size, fnv1a64(p.read_bytes())]
            for p in FOLDER.rglob("*") if p.is_file()}


def folder_of(report):
    return report["library_path"].rsplit("\\", 1)[0]


# (case, the first application's arguments before --restart). The second
# instance waits 3 s, then reads every file of its folder.
RESTARTS = [
    # The first ends 1.5 s after starting the second, as an application that
    # restarts itself and closes its window does: the second runs from the
    # first's folder and must find it whole after that.
    ("the first ends later", ["--sleep", "1500"]),
    # Ended at once: the second finds the first's folder, or, when its
    # creator has ended before it looked, takes the Parent role and unpacks
    # its own. Either way it finds its files.
    ("the first ends at once", []),
]


@pytest.mark.parametrize("case,first", RESTARTS, ids=[r[0] for r in RESTARTS])
def test_restart_keeps_the_files_until_every_instance_ended(app, temp, tmp_path, case, first):
    outer, inner = tmp_path / "outer.json", tmp_path / "inner.json"
    result = run(app, ["--report", win_path(outer), "--exit", "3", *first,
                       "--restart", "--sleep", "3000", "--list", "--report", win_path(inner), "--exit", "5"],
                 temp=temp, timeout_ms=90000)
    assert result.code == 3, "the first launcher's code is its own application's"
    assert (result.stdout, result.stderr) == (b"", b"")
    second = json.loads(inner.read_text())
    assert second["files"] == bundled_files()
    if first:
        assert folder_of(second) == folder_of(json.loads(outer.read_text()))
    assert left_in(temp) == [], "the folder is gone once both ended"


def test_second_instance_ends_while_the_first_keeps_running(app, temp, tmp_path):
    outer, inner = tmp_path / "outer.json", tmp_path / "inner.json"
    result = run(app, ["--list", "--report", win_path(outer), "--exit", "3", "--sleep", "3000",
                       "--restart", "--report", win_path(inner), "--exit", "5"], temp=temp, timeout_ms=90000)
    assert result.code == 3
    first, second = json.loads(outer.read_text()), json.loads(inner.read_text())
    assert folder_of(second) == folder_of(first), "no unpack: the same folder"
    assert second["env"]["QELTRA_ONEFILE_PARENT"] == first["env"]["QELTRA_ONEFILE_PARENT"]
    assert first["files"] == bundled_files(), "the second's end deletes nothing"
    assert left_in(temp) == []


@pytest.fixture(scope="module")
def console_launcher(tmp_path_factory):
    # A name of its own, to find its processes on the Linux side: one this
    # test run alone uses, so that another run's instances are never taken
    # for (or ended as) this one's.
    out = tmp_path_factory.mktemp("instances") / ("Twoinstances%d.exe" % os.getpid())
    subprocess.run([str(harness.ROOT / "tools" / "bundle"), "exe", "--quiet", "--console", "--level", "1",
                    "--app", str(FOLDER), "--main", "testapp.dll", "--product", "Twoinstances", "--out", str(out)],
                   check=True)
    return out


def processes_of(exe):
    """Linux ids of the Wine processes that run `exe`."""
    found = []
    for cmdline in pathlib.Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if exe.name.encode() in cmdline.read_bytes():
                found.append(int(cmdline.parent.name))
        except OSError:
            pass
    return found


CONSOLE_CASES = [
    # (case, the second instance's arguments after it reports ready, whether
    #  it writes its report)
    ("the second outlives 5 s", ["--sleep", "600000"], False),
    ("the second ends in time", ["--sleep", "2000"], True),
]


@pytest.mark.parametrize("case,second,reported", CONSOLE_CASES, ids=[c[0] for c in CONSOLE_CASES])
def test_ctrl_c_with_two_instances(console_launcher, temp, tmp_path, case, second, reported):
    """Both applications ignore Ctrl+C. The first outlives its 5 s; the second
    gets the same 5 s, and is ended after them like the first. Then the
    folder goes."""
    ready, report, exit_file = tmp_path / "ready.json", tmp_path / "inner.json", tmp_path / "exit.txt"
    try:
        result = run(EVENT, ["--event", "ctrl-c", "--ready", win_path(ready), "--exit-file", win_path(exit_file), "--",
                             win_path(console_launcher), "--ignore-ctrl-c", "--sleep", "600000",
                             "--restart", "--ignore-ctrl-c", "--ready", win_path(ready), *second,
                             "--report", win_path(report)],
                     temp=temp, timeout_ms=90000)
        assert result.code == 0, (result, exit_file.read_text() if exit_file.exists() else None)
        assert exit_file.read_text() == str(STATUS_CONTROL_C_EXIT)
        assert report.exists() == reported
        for _ in range(100):   # Wine reaps an ended process a moment later
            if not processes_of(console_launcher):
                break
            time.sleep(0.1)
        assert processes_of(console_launcher) == [], "an instance outlived the cleanup"
        assert left_in(temp) == []
    finally:
        for pid in processes_of(console_launcher):
            subprocess.run(["kill", "-9", str(pid)], check=False)
