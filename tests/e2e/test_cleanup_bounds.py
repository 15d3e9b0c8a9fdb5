"""The cleanup deletes the folder the Parent made and nothing outside it: not
the current folder's files when a name is too long for the shell, and not
what a link inside the tree points to. (A folder that existed before is
never the Parent's: test_own_folder.py.)"""
import json
import os
import pathlib
import shutil
import sys
import tempfile
import threading
import time

import pytest

import harness
from harness import run, win_path

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
from launchers import launcher, left_in  # noqa: E402

# A single file whose whole path, with a short TEMP, is well over MAX_PATH.
LONG_NAME = "rt/" + "p" * 100 + "/" + "q" * 130 + "/f.txt"


@pytest.fixture
def short_temp():
    """A TEMP of about 20 characters (Z:\\tmp\\cq_XXXXXXXX): with it, the long
    name lands in the range where the shell's delete worked on the current
    folder instead of the tree."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="cq_", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def canaries(folder):
    """Fills `folder` with files and a sub-folder; returns what it holds."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("a.txt", "b.dat", "keep me.doc"):
        (folder / name).write_text("canary " + name)
    (folder / "sub").mkdir(exist_ok=True)
    (folder / "sub" / "c.txt").write_text("canary c")
    return snapshot(folder)


def snapshot(folder):
    return sorted((str(p.relative_to(folder)), p.read_bytes() if p.is_file() else None)
                  for p in pathlib.Path(folder).rglob("*"))


def test_long_name_run_from_a_folder_of_canaries(short_temp, tmp_path):
    exe = launcher("longname", extra={LONG_NAME: b"far down"})
    cwd = tmp_path / "cwd"
    before = canaries(cwd)
    report = tmp_path / "r.json"
    result = run(exe, ["--report", win_path(report), "--list", "--exit", "7"], temp=short_temp, cwd=cwd)
    assert (result.code, result.stdout, result.stderr) == (7, b"", b"")
    seen = json.loads(report.read_text())
    unpacked = seen["library_path"].rsplit("\\", 1)[0] + "\\" + LONG_NAME.replace("/", "\\")
    assert len(unpacked) > 260 and LONG_NAME.replace("/", "\\") in seen["files"]
    assert snapshot(cwd) == before, "files of the current folder were deleted"
    assert left_in(short_temp) == [], "the tree stayed"


def wait_for_report(path):
    for _ in range(600):
        try:
            return json.loads(path.read_text())
        except (OSError, ValueError):
            time.sleep(0.05)
    raise AssertionError("the application never reported")


@pytest.fixture(scope="module")
def waiting_app():
    return launcher("app")


def test_links_inside_the_tree_are_not_followed(waiting_app, short_temp, tmp_path):
    """The application's tree holds, when it ends: a link to a folder of
    canaries, a link to an empty folder, a link to a file, a deep path over
    MAX_PATH and a read-only file. Nothing outside the tree is touched; the
    rest of the tree goes.

    Under Wine (8) a Unix symbolic link opens as its target, and every call
    that deletes it deletes the target when it can (an empty folder, a file);
    a link to a file does not even show as a reparse point. So the links and
    the folders above them stay in TEMP. On Windows the cleanup deletes a link
    itself (through a handle opened on the link, as RemoveDirectoryW and
    DeleteFileW would), without following it, and nothing would stay."""
    canary_dir = tmp_path / "canary"
    before = canaries(canary_dir)
    empty_dir = tmp_path / "empty"
    empty_dir.mkdir()
    canary_file = tmp_path / "file.txt"
    canary_file.write_text("canary file")
    ready, go = tmp_path / "ready.json", tmp_path / "go"

    outcome = {}
    worker = threading.Thread(target=lambda: outcome.update(result=run(
        waiting_app, ["--ready", win_path(ready), "--wait-for", win_path(go)], temp=short_temp,
        cwd=tmp_path)))
    worker.start()
    try:
        tree = harness.linux_path(wait_for_report(ready)["library_path"]).parent
        os.symlink(canary_dir, tree / "link")
        os.symlink(empty_dir, tree / "data" / "empty-link")
        os.symlink(canary_file, tree / "file-link")
        deep = tree / ("d" * 150) / ("e" * 150)
        deep.mkdir(parents=True)
        (deep / "f.txt").write_text("deep")
        (tree / "read-only.txt").write_text("ro")
        (tree / "read-only.txt").chmod(0o444)
    finally:
        go.write_text("go")
        worker.join()
    assert (outcome["result"].code, outcome["result"].stderr) == (0, b"")

    assert snapshot(canary_dir) == before, "the cleanup followed a link out of its tree"
    assert empty_dir.is_dir() and canary_file.read_text() == "canary file"
    left = sorted(os.path.relpath(os.path.join(top, name), short_temp)
                  for top, dirs, files in os.walk(short_temp) for name in dirs + files)
    name = tree.name
    assert left == [name, f"{name}/data", f"{name}/data/empty-link", f"{name}/file-link", f"{name}/link"]
    for link in ("link", "file-link", "data/empty-link"):
        (tree / link).unlink()
    (tree / "data").rmdir()
    tree.rmdir()
