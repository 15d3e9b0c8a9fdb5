"""Hostile environments: a QELTRA_ONEFILE_PARENT that names a foreign or dead
process; stored TIME_US, RANDOM and TIME values that try to move a Child's
directory or overrun its buffers; DLLs of the application's import names in
the current directory and on PATH."""
import json
import os
import re
import shutil
import sys
import threading
import time

import pytest

import harness
from harness import run, win_path

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
from launchers import DECOYS, FOLDER, launcher, left_in  # noqa: E402

SPEC_WITH_TIME = "{TEMP}\\onefile_{PID}_{TIME}"


@pytest.fixture(scope="module")
def app():
    return launcher("app")


class Waiting:
    """A Parent whose application waits until released, then starts the
    launcher again as the steps given to `relaunch` say (testapp
    --relaunch-file): those launchers descend from the Parent, as a restart
    from inside the application does, and may take the Child role."""

    def __init__(self, exe, temp, tmp_path):
        self.work = tmp_path / "waiting"
        self.work.mkdir()
        self.release, self.steps = self.work / "release", self.work / "steps.txt"
        self.outer = self.work / "outer.json"
        ready, pid_file = self.work / "ready.json", self.work / "parent.pid"
        self.results = []
        self.thread = threading.Thread(target=lambda: self.results.append(run(
            exe, ["--ready", win_path(ready), "--wait-for", win_path(self.release),
                  "--relaunch-file", win_path(self.steps), "--report", win_path(self.outer)], temp=temp,
            pid_file=pid_file, timeout_ms=90000)))
        self.thread.start()
        for _ in range(600):
            try:
                self.report = json.loads(ready.read_text())
                self.pid = int(pid_file.read_text())
                break
            except (OSError, ValueError):
                time.sleep(0.05)
        else:
            raise AssertionError("the waiting application never reported ready")
        self.directory = left_in(temp)

    def relaunch(self, *steps):
        """Each step: (variables to set, None to remove; the arguments). Returns
        the Parent's result and the exit codes of the launchers started."""
        lines = []
        for env, args in steps:
            lines += [f"{name}={'' if value is None else value}" for name, value in env.items()]
            lines.append("run" + "".join("\t" + a for a in args))
        self.steps.write_text("\n".join(lines) + "\n", encoding="utf-8")
        self.release.write_text("go")
        self.thread.join(120)
        assert self.results and self.results[0].code == 0
        return self.results[0], json.loads(self.outer.read_text())["relaunch_exits"]

    def finish(self):
        if self.thread.is_alive():
            self.steps.write_text("")
            self.release.write_text("go")
            self.thread.join(60)


def snapshot(root, *leave_out):
    return {str(p) for p in root.rglob("*") if not any(p == x or x in p.parents for x in leave_out)}


# Stored values that would move the directory, each in a launcher that the
# application starts with them, so that it takes the Child role. Where they
# lead, a copy of the application waits: it must never be loaded.
MOVES = [
    ("TIME_US with ..", {"QELTRA_ONEFILE_TIME_US": "1\\..\\..\\moved", "QELTRA_ONEFILE_RANDOM": "AAAAAAAAAAA"},
     "moved_AAAAAAAAAAA"),
    ("RANDOM with ..", {"QELTRA_ONEFILE_RANDOM": "..\\..\\moved"}, "moved"),
    ("RANDOM with a slash", {"QELTRA_ONEFILE_RANDOM": "../../moved"}, "moved"),
    ("RANDOM with a drive", {"QELTRA_ONEFILE_RANDOM": "x\\Z:\\tmp\\moved"}, None),
    ("TIME_US with a drive", {"QELTRA_ONEFILE_TIME_US": "Z:\\moved"}, None),
    ("TIME_US not digits", {"QELTRA_ONEFILE_TIME_US": "12 34"}, None),
]


@pytest.mark.parametrize("name,values,lands", MOVES, ids=[m[0] for m in MOVES])
def test_stored_values_never_move_a_childs_directory(app, temp, tmp_path, name, values, lands):
    if lands:
        shutil.copytree(FOLDER, tmp_path / lands)   # temp's parent is tmp_path
    parent = Waiting(app, temp, tmp_path)
    try:
        before = snapshot(tmp_path, temp, parent.work)
        report = tmp_path / "moved-report.json"
        result, codes = parent.relaunch((values, ["--report", win_path(report)]))
        assert (codes, result.stdout, result.stderr) == ([2], b"", b""), "an unreported end"
        assert not report.exists(), "nothing loaded from where the values lead"
        assert snapshot(tmp_path, temp, parent.work) == before, "nothing created or removed"
    finally:
        parent.finish()
    assert left_in(temp) == []


def test_stored_time_never_moves_a_childs_directory(temp, tmp_path):
    exe = launcher("timespec", spec=SPEC_WITH_TIME)
    shutil.copytree(FOLDER, tmp_path / "moved")
    parent = Waiting(exe, temp, tmp_path)
    try:
        before = snapshot(tmp_path, temp, parent.work)
        report = tmp_path / "moved-report.json"
        result, codes = parent.relaunch(({"QELTRA_ONEFILE_START": "1\\..\\..\\moved"},
                                         ["--report", win_path(report)]))
        assert (codes, result.stdout, result.stderr) == ([2], b"", b"")
        assert not report.exists() and snapshot(tmp_path, temp, parent.work) == before
    finally:
        parent.finish()
    assert left_in(temp) == []


def test_stored_random_that_overruns_the_path_buffers(app, temp, tmp_path):
    """A Child given a long (well-formed) RANDOM: where the TargetDirectory or
    the library's path would pass 4095 characters the Child ends unreported,
    never with a path cut short; where the library's path just fits, the load
    is attempted at that exact path (Wine cannot load it: "Error, load DLL.")."""
    parent = Waiting(app, temp, tmp_path)
    try:
        head = len(win_path(temp) + f"\\onefile_{parent.pid}_123456_")
        before = snapshot(tmp_path, temp, parent.work)
        lengths = (4083, 4084, 4095, 4096, 6000)
        result, codes = parent.relaunch(*[({"QELTRA_ONEFILE_TIME_US": "123456",
                                            "QELTRA_ONEFILE_RANDOM": "R" * (length - head)}, []) for length in lengths])
        assert codes == [2] * len(lengths) and result.stdout == b""
        loads = sum(length + len("\\testapp.dll") <= 4095 for length in lengths)
        # Only the runs whose library path fits report, each with the load's error.
        assert re.fullmatch(rb"(Error, load DLL\. \(\[Error \d+\] [^\r\n]*\)\r\n){%d}" % loads,
                            result.stderr), result.stderr
        assert snapshot(tmp_path, temp, parent.work) == before
    finally:
        parent.finish()


def test_forged_environment_naming_a_running_launcher_gives_a_parent(app, temp, tmp_path):
    """A copy of the launcher runs (the decoy Parent); someone plants a folder
    by the name its environment would compute, holding another DLL under the
    application library's name, and starts the launcher with that
    environment. The launcher did not descend from the decoy: it takes the
    Parent role, unpacks into a folder of its own and runs the real
    application."""
    decoy = Waiting(app, temp, tmp_path)
    try:
        planted = temp / f"onefile_{decoy.pid}_123456_AAAAAAAAAAA"
        shutil.copytree(FOLDER, planted, copy_function=shutil.copyfile)
        shutil.copyfile(DECOYS / "helper.dll", planted / "helper.dll")
        os.utime(planted)   # fresh: no stale-folder sweep takes it
        report = tmp_path / "forged.json"
        result = run(app, ["--report", win_path(report), "--exit", "7"], temp=temp,
                     env={"QELTRA_ONEFILE_PARENT": str(decoy.pid), "QELTRA_ONEFILE_TIME_US": "123456",
                          "QELTRA_ONEFILE_RANDOM": "AAAAAAAAAAA"})
        assert result.code == 7, result
        seen = json.loads(report.read_text())
        own = seen["env"]["QELTRA_ONEFILE_PARENT"]
        assert own not in (str(decoy.pid), None)
        assert seen["env"]["QELTRA_ONEFILE_RANDOM"] != "AAAAAAAAAAA"
        folder = seen["library_path"].rsplit("\\", 1)[0]
        assert folder.rsplit("\\", 1)[1].startswith(f"onefile_{own}_")
        assert seen["helper"]["tag"] == "bundled"
        assert sorted(left_in(temp)) == sorted(decoy.directory + [planted.name]), "its own folder is gone"
    finally:
        decoy.finish()


def test_parent_id_of_a_foreign_or_dead_process_gives_a_parent(app, temp, tmp_path):
    pid_file = tmp_path / "probe.pid"
    sleeper = threading.Thread(target=lambda: run(harness.PROBE, ["sleep", "4000", win_path(pid_file)]))
    sleeper.start()
    for _ in range(200):
        if pid_file.exists() and pid_file.read_text():
            break
        time.sleep(0.05)
    foreign = int(pid_file.read_text())
    for label, pid in (("foreign", foreign), ("dead", None)):
        if pid is None:
            sleeper.join(30)
            pid = foreign   # the probe has ended by now
        report = tmp_path / f"{label}.json"
        result = run(app, ["--report", win_path(report)], temp=temp,
                     env={"QELTRA_ONEFILE_PARENT": str(pid), "QELTRA_ONEFILE_TIME_US": "000001",
                          "QELTRA_ONEFILE_RANDOM": "stalestale0"})
        assert result.code == 0, label
        seen = json.loads(report.read_text())
        # Parent role: fresh values, its own id, and a directory it removed.
        assert seen["env"]["QELTRA_ONEFILE_PARENT"] not in (str(pid), None)
        assert seen["env"]["QELTRA_ONEFILE_RANDOM"] != "stalestale0"
        assert f"onefile_{seen['env']['QELTRA_ONEFILE_PARENT']}_" in seen["library_path"]
        assert left_in(temp) == []


def test_import_names_on_path_and_in_the_current_directory_are_never_loaded(app, temp, tmp_path):
    decoys = tmp_path / "on path"
    decoys.mkdir()
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    for dll in DECOYS.glob("*.dll"):
        shutil.copyfile(dll, decoys / dll.name)
        shutil.copyfile(dll, cwd / dll.name)
    path = f"{win_path(decoys)};C:\\windows\\system32;C:\\windows"
    report = tmp_path / "r.json"
    result = run(app, ["--report", win_path(report), "--load-default", "plugin.dll"], temp=temp, cwd=cwd,
                 env={"PATH": path})
    assert result.code == 0
    seen = json.loads(report.read_text())
    target = seen["library_path"].rsplit("\\", 1)[0]
    assert seen["helper"] == {"tag": "bundled", "path": target + "\\helper.dll"}
    assert seen["load_default_dirs"] == {"path": target + "\\plugin.dll", "tag": "bundled"}
    # Without helper.dll in the bundle, the import is missing: the decoys on
    # PATH and in the current directory are not taken instead.
    without = tmp_path / "without-helper"
    shutil.copytree(FOLDER, without)
    (without / "helper.dll").unlink()
    result = run(launcher("nohelper", folder=without), [], temp=temp, cwd=cwd, env={"PATH": path})
    assert (result.code, result.stdout) == (2, b"")
    assert result.stderr.startswith(b"Error, load DLL. ([Error 126] ")
    assert left_in(temp) == []
