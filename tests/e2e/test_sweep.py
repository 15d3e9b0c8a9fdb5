"""A default-mode Parent removes, at its start, the folders that killed runs
left in its TEMP: older than a minute and held by no process. The tests make
a folder old by setting its modification time from Linux, which Wine reports
as both its creation and its last-write time."""
import getpass
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

import harness
from harness import run, win_path

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
from launchers import launcher, left_in  # noqa: E402

HOUR = 3600


@pytest.fixture(scope="module")
def app():
    return launcher("app")


def make_old(folder):
    then = time.time() - HOUR
    os.utime(folder, (then, then))


def wait_for(path):
    for _ in range(1200):
        if path.exists() and path.stat().st_size:
            try:
                return json.loads(path.read_text())
            except ValueError:
                pass
        time.sleep(0.05)
    raise AssertionError(f"{path} never came")


def start_waiting(exe, temp, tmp_path, results, name):
    """Starts the launcher with an application that reports once it runs,
    then waits for the file `go` (up to 60 s); returns the report, the
    Parent's process id and the `go` file."""
    ready, go, pid_file = tmp_path / f"{name}.json", tmp_path / f"{name}.go", tmp_path / f"{name}.pid"
    thread = threading.Thread(target=lambda: results.append(run(
        exe, ["--ready", win_path(ready), "--wait-for", win_path(go)], temp=temp, pid_file=pid_file,
        timeout_ms=90000)))
    thread.start()
    report = wait_for(ready)
    for _ in range(200):
        if pid_file.exists() and pid_file.read_text().strip():
            break
        time.sleep(0.05)
    return thread, report, int(pid_file.read_text()), go


def taskkill(pid):
    done = harness.taskkill(pid)
    assert done.code == 0, done


def test_a_later_start_removes_a_killed_runs_folder(app, temp, tmp_path):
    results = []
    thread, report, parent, go = start_waiting(app, temp, tmp_path, results, "killed")
    taskkill(parent)
    go.write_text("go")  # the orphaned Child ends by itself
    thread.join(60)
    (stale,) = left_in(temp)
    assert (temp / stale / "testapp.dll").is_file()

    # Young, it stays: the age protects a folder its launcher has only just made.
    assert run(app, ["--exit", "5"], temp=temp).code == 5
    assert left_in(temp) == [stale]

    make_old(temp / stale)
    (temp / "unrelated").mkdir()
    make_old(temp / "unrelated")
    assert run(app, ["--exit", "6"], temp=temp).code == 6
    assert left_in(temp) == ["unrelated"]


def test_a_held_folder_is_never_swept(app, temp, tmp_path):
    """A process that holds a folder of the right name, as a running
    launcher holds its own, keeps it, however old; released, it goes."""
    folder = temp / "onefile_4242_123456_mNjhGfVrYqc"
    (folder / "lib").mkdir(parents=True)
    (folder / "lib" / "data.txt").write_text("in use")
    make_old(folder)
    ready, go = tmp_path / "held", tmp_path / "release"
    holder = harness.start(harness.PROBE, ["hold", win_path(folder), win_path(ready), win_path(go)],
                           stdout=None, stderr=None)
    try:
        for _ in range(600):
            if ready.exists() or holder.poll() is not None:
                break
            time.sleep(0.05)
        assert ready.exists(), f"the holder did not hold the folder (exit {holder.poll()})"
        assert run(app, ["--exit", "0"], temp=temp).code == 0
        assert (folder / "lib" / "data.txt").read_text() == "in use"
        assert left_in(temp) == [folder.name]
    finally:
        go.write_text("go")
        assert holder.wait(60).code == 0
    make_old(folder)
    assert run(app, ["--exit", "0"], temp=temp).code == 0
    assert left_in(temp) == []


def test_a_running_launchers_folder_is_never_swept(app, temp, tmp_path):
    """Two launchers at once: the first one's folder, made old, survives the
    second one's start because the first one holds it (without that hold
    the second one renames it aside and removes what it can)."""
    results = []
    thread, report, _, go = start_waiting(app, temp, tmp_path, results, "first")
    try:
        (folder,) = left_in(temp)
        make_old(temp / folder)
        assert run(app, ["--exit", "3"], temp=temp).code == 3
        assert left_in(temp) == [folder]
        assert (temp / folder / "testapp.dll").is_file()
    finally:
        go.write_text("go")
        thread.join(60)
    assert results and results[0].code == 0
    assert left_in(temp) == []


# Templates whose names ordinary folders have too: each such folder, however
# old, survives a start; a killed run's folder of the same template, aged as
# much, goes. {HOME} is the prefix's profile: the default mode asks the
# shell, which under Wine does not read USERPROFILE.
TEMPLATES = [
    ("pid", r"{TEMP}\{PID}", ["2023", "20231231"]),
    ("time", r"{TEMP}\{TIME}", ["1700000000"]),
    ("random", r"{TEMP}\{RANDOM}", ["Screenshots", "MyProject_1"]),
    ("app_pid", r"{TEMP}\app_{PID}", ["app_1"]),
    ("home_time", r"{HOME}\{TIME}", ["2023"]),
]


@pytest.mark.parametrize("name,spec,folders", TEMPLATES, ids=[t[0] for t in TEMPLATES])
def test_only_folders_a_launcher_made_are_swept(name, spec, folders, temp, tmp_path):
    exe = launcher("sweep-" + name, spec=spec)
    base = temp
    if spec.startswith("{HOME}"):
        base = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / "users" / getpass.getuser()
        for folder in folders:
            assert not (base / folder).exists(), f"{folder} in the profile before the test"
    before = set(left_in(base))
    try:
        check_template(exe, base, folders, before, temp, tmp_path)
    finally:
        if base != temp:
            for name in set(left_in(base)) - before:
                shutil.rmtree(base / name, ignore_errors=True)


def check_template(exe, base, folders, before, temp, tmp_path):
    for folder in folders:
        (base / folder / "sub").mkdir(parents=True)
        (base / folder / "sub" / "notes.txt").write_text("the user's")
        make_old(base / folder)

    results = []
    thread, _, parent, go = start_waiting(exe, temp, tmp_path, results, "killed")
    taskkill(parent)
    go.write_text("go")  # the orphaned Child ends by itself
    thread.join(60)
    (killed,) = set(left_in(base)) - set(folders) - before
    assert (base / killed / "testapp.dll").is_file()
    make_old(base / killed)

    assert run(exe, ["--exit", "4"], temp=temp).code == 4
    for folder in folders:
        assert (base / folder / "sub" / "notes.txt").read_text() == "the user's", folder
    assert sorted(set(left_in(base)) - before) == sorted(folders)
