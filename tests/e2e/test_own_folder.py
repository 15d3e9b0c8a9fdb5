"""The default mode's folder is the Parent's own: it creates it new, closed
to other users, and holds it; a name someone else took first (a folder, or a
link by that name) is never unpacked into, loaded from or deleted, and a
Child loads nothing from a folder that is not plain.

Planted links are Linux symbolic links, which Wine shows as links."""
import json
import os
import re
import shutil
import sys
import threading
import time

import pytest

import harness
from harness import linux_path, run, win_path

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
from launchers import DECOYS, launcher, left_in  # noqa: E402


def system_error(message, code):
    return re.compile(re.escape(message.encode()) + rb" \(\[Error " + str(code).encode() + rb"\] [^\r\n]+\)\r\n")


def snapshot(folder):
    return sorted((str(p.relative_to(folder)), p.read_bytes() if p.is_file() else None)
                  for p in folder.rglob("*"))


@pytest.fixture(scope="module")
def fixed():
    """A launcher whose folder has a name known in advance (the packing tool
    refuses such a template; the test links one directly)."""
    return launcher("fixed", spec="{TEMP}\\fixed")


@pytest.mark.parametrize("planted_as", ["folder", "link"])
def test_a_name_taken_before_the_parent_is_never_used(fixed, temp, tmp_path, planted_as):
    """The planted folder holds a library the application would load by name
    (--load) and one named like the application's. Nothing is written into
    it, nothing deleted from it, nothing loaded from it."""
    planted = temp / "fixed" if planted_as == "folder" else tmp_path / "elsewhere"
    planted.mkdir()
    shutil.copyfile(DECOYS / "plugin.dll", planted / "planted.dll")
    (planted / "testapp.dll").write_bytes(b"not the application")
    before = snapshot(planted)
    if planted_as == "link":
        os.symlink(planted, temp / "fixed")

    report = tmp_path / "r.json"
    result = run(fixed, ["--report", win_path(report), "--load", "planted.dll", "--exit", "4"], temp=temp)

    assert (result.code, result.stdout) == (2, b"")
    assert system_error("Error, couldn't create target directory.", 183).fullmatch(result.stderr), result.stderr
    assert not report.exists(), "the application ran"
    assert snapshot(planted) == before
    assert left_in(temp) == ["fixed"]
    assert (temp / "fixed").is_symlink() == (planted_as == "link")


def test_the_same_launcher_on_a_free_name_runs_and_removes_its_folder(fixed, temp, tmp_path):
    report = tmp_path / "r.json"
    result = run(fixed, ["--report", win_path(report), "--exit", "4"], temp=temp)
    assert (result.code, result.stdout, result.stderr) == (4, b"", b"")
    assert json.loads(report.read_text())["library_path"] == win_path(temp) + "\\fixed\\testapp.dll"
    assert left_in(temp) == []


# Windows keeps the descriptor the Parent gives: a protected DACL, full
# control for SYSTEM, Administrators and the owner (OWNER RIGHTS). Wine (8)
# keeps none: it turns it into Unix permissions and reads back a DACL made
# from them, not protected, naming the owner's own SID. There the check is
# that nobody but SYSTEM and the owner got anything; a folder made without
# the descriptor grants Everyone (WD) read.
PRIVATE_ACES = {"(A;OICI;FA;;;SY)", "(A;OICI;FA;;;BA)", "(A;OICI;FA;;;OW)"}


def test_the_application_finds_its_folder_closed_to_other_users(temp, tmp_path):
    report = tmp_path / "r.json"
    result = run(launcher("app"), ["--report", win_path(report), "--folder-sddl"], temp=temp)
    assert (result.code, result.stderr) == (0, b"")
    sddl = json.loads(report.read_text())["folder_sddl"]
    owner, flags, aces = re.fullmatch(r"O:([^D]+)D:([A-Z]*)((?:\([^)]*\))+)", sddl).groups()
    aces = set(re.findall(r"\([^)]*\)", aces))
    if "P" in flags:
        assert aces == PRIVATE_ACES, sddl
    else:
        trustees = {ace.rstrip(")").rsplit(";", 1)[1] for ace in aces}
        assert trustees == {"SY", owner}, sddl
    assert left_in(temp) == []


def wait_for(path, seconds=60):
    deadline = time.time() + seconds
    while not (path.exists() and path.stat().st_size):
        assert time.time() < deadline, f"{path} did not appear"
        time.sleep(0.05)


def test_a_child_loads_nothing_from_a_folder_that_is_now_a_link(temp, tmp_path):
    """While a Parent's application runs, its folder is moved aside (from
    Linux, which Wine's share modes do not stop) and a link by its name
    leads to it. The launcher the application then starts takes the Child
    role and refuses the link instead of loading from it."""
    exe = launcher("app")
    ready, release, steps, outer = (tmp_path / "ready.json", tmp_path / "release", tmp_path / "steps.txt",
                                    tmp_path / "outer.json")
    outcome = {}
    parent = threading.Thread(target=lambda: outcome.update(result=run(
        exe, ["--ready", win_path(ready), "--wait-for", win_path(release), "--relaunch-file", win_path(steps),
              "--report", win_path(outer)], temp=temp)))
    parent.start()
    try:
        wait_for(ready)
        first = json.loads(ready.read_text())
        folder = linux_path(first["library_path"]).parent
        aside = tmp_path / "aside"
        os.rename(folder, aside)
        os.symlink(aside, folder)
        steps.write_text(f"run\t--report\t{win_path(tmp_path / 'second.json')}\n")
        release.touch()
        parent.join(90)
        # The Parent removed its own folder through its hold, wherever it
        # was moved; the link by its name is the test's to remove.
        assert not aside.exists()
        os.unlink(folder)
    finally:
        release.touch()
        parent.join(90)
    result = outcome["result"]
    assert result.code == 0 and json.loads(outer.read_text())["relaunch_exits"] == [2]
    assert result.stdout == b""
    assert system_error("Error, load DLL.", 267).fullmatch(result.stderr), result.stderr
    assert not (tmp_path / "second.json").exists(), "the application was loaded through the link"
