"""The cleanup deletes the folder the Parent made and nothing outside it: not
the current folder's files when a name is too long for the shell, and not
what a link inside the tree points to. (A folder that existed before is
never the Parent's: test_own_folder.py.)"""
import contextlib
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import harness
from harness import run, win_path

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
from launchers import launcher, left_in  # noqa: E402

# The mark a Parent writes into its folder.
MARK = ".qeltra-onefile-run"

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


def wait_until(condition, what):
    for _ in range(3000):
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError(what)


@pytest.fixture(scope="module")
def waiting_app():
    return launcher("app")


class WaitingRun:
    """The waiting application under a launcher: `tree` is its folder while
    it waits; `release` lets it end; `result` is the launcher's, once ended."""

    def __init__(self, exe, temp, tmp_path):
        ready, self.go = tmp_path / "ready.json", tmp_path / "go"
        self.outcome = {}
        self.worker = threading.Thread(target=lambda: self.outcome.update(result=run(
            exe, ["--ready", win_path(ready), "--wait-for", win_path(self.go)], temp=temp, cwd=tmp_path)))
        self.worker.start()
        try:
            self.tree = harness.linux_path(wait_for_report(ready)["library_path"]).parent
        except BaseException:
            self.end()
            raise

    def release(self):
        self.go.write_text("go")

    def end(self):
        self.release()
        self.worker.join()
        return self.outcome["result"]


@contextlib.contextmanager
def folder_held_open(path, tmp_path):
    """Another process holds the folder `path` open for 8 s, sharing all but
    deletion: its entries can go, the folder cannot."""
    ready = tmp_path / "held"
    holder = harness.start(harness.TOOLS / "unpack_case.exe", ["hold-folder", win_path(path), "8000", win_path(ready)],
                           stdout=None, stderr=None)
    try:
        wait_until(ready.exists, "the holder did not open the file")
        yield
    finally:
        holder.wait(60)


def test_links_inside_the_tree_are_not_followed(waiting_app, short_temp, tmp_path):
    """The application's tree holds, when it ends: a link to a folder of
    canaries, a link to an empty folder, a link to a file, a deep path over
    MAX_PATH and a read-only file. Nothing outside the tree is touched; the
    rest of the tree goes.

    Under Wine (8) a Unix symbolic link opens as its target, and every call
    that deletes it deletes the target when it can (an empty folder, a file);
    a link to a file does not even show as a reparse point. The cleanup
    replaces a link to a file by a file of its own (a rename, which Wine
    makes on the entry itself) and deletes that; Wine refuses that for a
    link to a folder, so those links and the folders above them stay in
    TEMP. On Windows the cleanup deletes a link itself (through a handle
    opened on the link, as RemoveDirectoryW and DeleteFileW would), without
    following it, and nothing would stay."""
    canary_dir = tmp_path / "canary"
    before = canaries(canary_dir)
    empty_dir = tmp_path / "empty"
    empty_dir.mkdir()
    canary_file = tmp_path / "file.txt"
    canary_file.write_text("canary file")

    app = WaitingRun(waiting_app, short_temp, tmp_path)
    try:
        tree = app.tree
        os.symlink(canary_dir, tree / "link")
        os.symlink(empty_dir, tree / "data" / "empty-link")
        os.symlink(canary_file, tree / "file-link")
        deep = tree / ("d" * 150) / ("e" * 150)
        deep.mkdir(parents=True)
        (deep / "f.txt").write_text("deep")
        (tree / "read-only.txt").write_text("ro")
        (tree / "read-only.txt").chmod(0o444)
    finally:
        result = app.end()
    assert (result.code, result.stderr) == (0, b"")

    assert snapshot(canary_dir) == before, "the cleanup followed a link out of its tree"
    assert empty_dir.is_dir() and canary_file.read_text() == "canary file"
    left = sorted(os.path.relpath(os.path.join(top, name), short_temp)
                  for top, dirs, files in os.walk(short_temp) for name in dirs + files)
    name = tree.name
    # What resists keeps its mark, for a later start's sweep.
    assert left == [name, f"{name}/{MARK}", f"{name}/data", f"{name}/data/empty-link", f"{name}/link"]
    for link in ("link", "data/empty-link", MARK):
        (tree / link).unlink()
    (tree / "data").rmdir()
    tree.rmdir()


# Links whose targets Wine names exactly, or but for case, as the path the
# cleanup walked: Wine opens a Unix link as its target and names the handle
# by the target's real path, with a backslash inside a Unix name shown as a
# separator. (name of the link in the tree, where its target lies: "case"
# the TEMP folder's name in other case, "folder-case" a folder in TEMP of
# the run's folder's name in other case, "backslash" TEMP itself, as one
# name "<run's folder>\<name>"; whether the target is a folder)
OUTSIDE_SHAPES = [
    ("v1.txt", "temp-case", False),
    ("v2.txt", "folder-case", False),
    ("v3.txt", "backslash", False),
    ("v4", "backslash", True),
]


def test_links_to_targets_named_as_the_walked_path_are_not_followed(waiting_app, temp, tmp_path):
    """Links placed from the Linux side while the application runs, each to
    a target outside the tree whose path Wine reports as the walked one, or
    as one differing only in case: every target survives with its content.
    The links to files go (replaced, never followed); the link to a folder
    stays, with the run's folder and its mark (Wine refuses to replace it)."""
    app = WaitingRun(waiting_app, temp, tmp_path)
    targets = {}
    try:
        folder = app.tree.name
        places = {"temp-case": tmp_path / temp.name.upper() / folder,
                  "folder-case": temp / folder.swapcase(),
                  "backslash": temp}
        for name, place, is_folder in OUTSIDE_SHAPES:
            places[place].mkdir(parents=True, exist_ok=True)
            target = places[place] / (folder + "\\" + name if place == "backslash" else name)
            if is_folder:
                target.mkdir()
            else:
                target.write_text("someone else's " + name)
            targets[target] = None if is_folder else "someone else's " + name
            os.symlink(target, app.tree / name)
    finally:
        result = app.end()
    assert (result.code, result.stderr) == (0, b"")
    gone = [target.name for target, content in targets.items()
            if not (target.is_dir() if content is None else target.is_file() and target.read_text() == content)]
    assert gone == [], "the cleanup deleted these through links"
    assert sorted(os.listdir(app.tree)) == [MARK, "v4"]


def folder_chain(top, names):
    """Folders `names` one inside the other under `top`, a file at the
    bottom, made through descriptors (no path grows); returns the length in
    bytes of the bottom file's path."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for name in names:
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(os.open("f.txt", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    os.close(fd)
    return len(os.fsencode(top)) + sum(len(name.encode()) + 1 for name in names) + len("/f.txt")


def test_deep_trees_are_removed(waiting_app, temp, tmp_path):
    """A chain of 1,000 one-letter folders, and one of CJK names whose Unix
    path passes the 4,096 bytes Wine's server can open, made in the tree
    while the application runs: the cleanup removes both, and the launcher
    ends (under Wine it moves each folder up into the run's folder before
    entering it, so no open goes deep)."""
    app = WaitingRun(waiting_app, temp, tmp_path)
    try:
        folder_chain(app.tree, ["d"] * 1000)
        cjk = folder_chain(app.tree, ["\u6df1" * 80] * 18)
    finally:
        result = app.end()
    try:
        assert cjk > 4096
        assert (result.code, result.stderr) == (0, b"")
        assert left_in(temp) == []
    finally:
        # What stays would defeat pytest's own removal (one recursion a level).
        subprocess.run(["rm", "-rf", str(temp)], check=False)


def test_a_link_made_while_the_cleanup_retries_is_not_followed(waiting_app, temp, tmp_path):
    """A helper of the application still holds the folder open when the
    application ends, so the first pass empties it but leaves it, and the
    cleanup tries again for about two seconds. A link to a folder of canaries
    made inside meanwhile is never followed: every attempt checks each entry
    anew. (Under Wine the link stays, as in the test above.)"""
    canary_dir = tmp_path / "canary"
    before = canaries(canary_dir)
    app = WaitingRun(waiting_app, temp, tmp_path)
    try:
        with folder_held_open(app.tree, tmp_path):
            app.release()
            # The library goes in the first pass; the retries follow.
            wait_until(lambda: not (app.tree / "testapp.dll").exists(), "the first pass never ran")
            os.symlink(canary_dir, app.tree / "link")
            result = app.end()
    finally:
        app.end()
    assert (result.code, result.stderr) == (0, b"")
    assert snapshot(canary_dir) == before, "an attempt after the first pass followed the link"
    assert os.listdir(app.tree) == ["link"]
    (app.tree / "link").unlink()
    app.tree.rmdir()


def test_attributes_outside_the_tree_are_left_alone(waiting_app, temp, tmp_path):
    """A read-only file outside the tree with a hard link inside shares its
    attributes with that link: the cleanup deletes the link's name without
    clearing read-only, or leaves it. A read-only folder inside, with a file,
    goes: its read-only flag is cleared through a handle on the folder.

    Under Wine read-only is a Unix mode without write permission (a folder
    of mode 555 keeps its files from anyone but root until write permission
    is back), and a hard-linked read-only name cannot go without clearing
    it: it stays."""
    outside = tmp_path / "outside.txt"
    outside.write_text("the user's")
    outside.chmod(0o444)
    app = WaitingRun(waiting_app, temp, tmp_path)
    try:
        os.link(outside, app.tree / "hard-link.txt")
        (app.tree / "ro" / "sub").mkdir(parents=True)
        (app.tree / "ro" / "sub" / "f.txt").write_text("inside")
        for folder in (app.tree / "ro" / "sub", app.tree / "ro"):
            folder.chmod(0o555)
    finally:
        result = app.end()
    assert (result.code, result.stderr) == (0, b"")
    assert stat.S_IMODE(outside.stat().st_mode) == 0o444, "read-only was cleared through the hard link"
    assert outside.read_text() == "the user's"
    if app.tree.exists():
        # The name could not be deleted without clearing read-only.
        print("seen: the hard link stayed")
        assert sorted(os.listdir(app.tree)) == [MARK, "hard-link.txt"]
        (app.tree / "hard-link.txt").unlink()
        (app.tree / MARK).unlink()
        app.tree.rmdir()
    else:
        print("seen: the hard link's name was deleted, read-only left as it was")
    assert left_in(temp) == []


RACER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
folder, link, stop = (a.encode() for a in sys.argv[1:4])
open(sys.argv[4], "w").close()
swaps = 0
while not os.path.exists(stop):
    for _ in range(200):
        if libc.renameat2(-100, folder, -100, link, 2) == 0:
            swaps += 1
if os.path.islink(folder):
    libc.renameat2(-100, folder, -100, link, 2)
print(swaps)
"""


# Every check the cleanup makes passes only for the folder's own entries
# (listings go through the held handles; an entry opened through the link
# has another id or another name). Under Wine the deletion itself is left to
# Wine's server at the handle's close: it checks that the Unix path still
# leads to the file, then unlinks that path, and an exchange between the two
# deletes the link's file. That window is Wine's, not the launcher's; the
# test is kept to show its size (Windows deletes through the handle itself).
@pytest.mark.xfail(strict=False, reason="Wine's server deletes by Unix path after its own check: a window inside Wine")
def test_a_racer_swapping_the_folder_for_a_link_gets_nothing_else_deleted(tmp_path):
    """A process of the same user keeps exchanging the folder with a link to
    another folder (renameat2 with RENAME_EXCHANGE, on the Linux side, where
    the Parent's hold binds no one) while the Parent cleans up: every file
    of the other folder survives, although it has the very names of the
    application's files."""
    names = [f"data/f{i:03}.txt" for i in range(300)]
    exe = launcher("racer", extra={name: b"app" for name in names})
    for round in range(2):
        temp = tmp_path / f"temp{round}"
        temp.mkdir()
        other = tmp_path / f"other{round}"
        for name in names + ["testapp.dll"]:
            (other / name).parent.mkdir(parents=True, exist_ok=True)
            (other / name).write_text("someone else's")
        ready, go, racing, stop = (tmp_path / f"{n}{round}" for n in ("ready", "go", "racing", "stop"))
        results = []
        thread = threading.Thread(target=lambda: results.append(
            run(exe, ["--ready", win_path(ready), "--wait-for", win_path(go)], temp=temp, timeout_ms=90000)))
        thread.start()
        for _ in range(1200):
            if ready.exists():
                break
            time.sleep(0.05)
        (folder,) = left_in(temp)
        link = temp / "link"
        link.symlink_to(other)
        racer = subprocess.Popen([sys.executable, "-c", RACER, str(temp / folder), str(link), str(stop),
                                  str(racing)], stdout=subprocess.PIPE, text=True)
        while not racing.exists():
            time.sleep(0.01)
        go.write_text("go")
        thread.join(120)
        stop.write_text("stop")
        swaps = int(racer.communicate(timeout=60)[0])
        assert results and results[0].code == 0
        assert swaps > 0
        gone = [name for name in names + ["testapp.dll"] if not (other / name).is_file()]
        assert gone == [], f"round {round}: {len(gone)} of the other folder's files deleted"
