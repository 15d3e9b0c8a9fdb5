"""Complete runs of launchers built around the test application
(tests/apps): Parent and Child as real processes under Wine.

Console control events are not covered here: Wine does not deliver them to a
GUI-subsystem process without a console, so the handler is driven directly,
with real child processes, in the unit tests (cleanup_test.cpp,
child_launch_test.cpp).
"""
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
from harness import (ARGUMENT_CASES, BUILD_WIN, ROOT, SPAWN, fnv1a64, link_launcher, linux_path, pack, run, win_path,
                     write_blob)

TESTAPPS = BUILD_WIN / "testapps"
FOLDER = TESTAPPS / "bundle"
DECOYS = TESTAPPS / "decoy"
CACHE = TESTAPPS / "launchers"
LAUNCHER_INPUTS = [ROOT / "build" / "link-launcher", ROOT / "launcher" / "main.cpp",
                   ROOT / "launcher" / "shell_on_demand.cpp", ROOT / "launcher" / "own_split.cpp",
                   BUILD_WIN / "launcher" / "liblauncher_core.a", BUILD_WIN / "runtime" / "libruntime_core.a",
                   BUILD_WIN / "runtime" / "libruntime_crt.a", BUILD_WIN / "libzstd_decoder.a"]


def empty_blob(out):
    """A blob whose first record is the end record."""
    return write_blob(out, [])


def launcher(name, blob):
    """Links a launcher around `blob`, or reuses the one linked from the same
    inputs before."""
    digest = hashlib.sha256(blob.read_bytes())
    for path in LAUNCHER_INPUTS:
        digest.update(path.read_bytes())
    exe = CACHE / f"{name}-{digest.hexdigest()[:16]}" / "tl.exe"
    if not exe.exists():
        for old in CACHE.glob(f"{name}-*"):
            shutil.rmtree(old, ignore_errors=True)
        link_launcher(blob, exe.with_suffix(".part.exe"))
        exe.with_suffix(".part.exe").rename(exe)
    return exe


@pytest.fixture(scope="module")
def exes(tmp_path_factory):
    work = tmp_path_factory.mktemp("blobs")
    without_helper = work / "without-helper"
    shutil.copytree(FOLDER, without_helper)
    (without_helper / "helper.dll").unlink()
    blobs = {
        "app": pack(FOLDER, "testapp.dll", work / "app.blob", level=1),
        "nohelper": pack(without_helper, "testapp.dll", work / "nohelper.blob", level=1),
        "noentry": pack(FOLDER, "plugin.dll", work / "noentry.blob", level=1),
        "empty": empty_blob(work / "empty.blob"),
    }
    CACHE.mkdir(exist_ok=True)
    with ThreadPoolExecutor(4) as pool:
        built = {name: pool.submit(launcher, name, blob) for name, blob in blobs.items()}
        return {name: future.result() for name, future in built.items()}


def left_in(temp):
    return sorted(p.name for p in temp.iterdir())


def report_of(path):
    return json.loads(pathlib.Path(path).read_text())


def system_error(message, code):
    """The line of a reported failure with a system error code. The system's
    text is not compared: Wine's texts differ from Windows' (for 126 Wine says
    "Module not found.", Windows "The specified module could not be found.")."""
    return re.compile(re.escape(message.encode()) + rb" \(\[Error " + str(code).encode() + rb"\] [^\r\n]+\)\r\n")


def run_app(exe, args, temp, tmp_path, **kwargs):
    """Runs the launcher with `args` after "--report FILE"; returns the
    result and the report (None when the application wrote none)."""
    report = tmp_path / "report.json"
    result = run(exe, ["--report", win_path(report), *args], temp=temp, **kwargs)
    return result, (report_of(report) if report.exists() else None)


# --- Arguments, element 0 and the environment contract

@pytest.mark.parametrize("name,args,received", ARGUMENT_CASES, ids=[c[0] for c in ARGUMENT_CASES])
def test_arguments_arrive_intact(exes, temp, tmp_path, name, args, received):
    result, report = run_app(exes["app"], args, temp, tmp_path)
    assert (result.code, result.stdout, result.stderr) == (0, b"", b"")
    assert report["argv"] == [win_path(exes["app"]), "--report", win_path(tmp_path / "report.json"), *received]
    assert left_in(temp) == []


@pytest.mark.parametrize("typed", ["tl.exe", ".\\TL", "..\\" + "x\\..\\tl"])
def test_relative_start_gives_module_path_as_element_zero(exes, temp, tmp_path, typed):
    exe = exes["app"]
    report = tmp_path / "report.json"
    cwd = exe.parent if typed.startswith((".\\", "tl")) else exe.parent / "x"
    cwd.mkdir(exist_ok=True)
    result = run(win_path(exe), cmdline=f"{typed} --report {win_path(report)} a", cwd=cwd, temp=temp)
    assert result.code == 0
    got = report_of(report)
    assert got["argv"] == [win_path(exe), "--report", win_path(report), "a"]
    assert got["env"]["QELTRA_ORIGINAL_ARGV0"] == typed


def test_environment_contract_seen_by_the_application(exes, temp, tmp_path):
    result, report = run_app(exes["app"], [], temp, tmp_path, cwd=tmp_path)
    assert result.code == 0
    env = report["env"]
    assert env["QELTRA_ONEFILE_DIRECTORY"] == win_path(exes["app"].parent)
    assert env["QELTRA_ORIGINAL_ARGV0"] == win_path(exes["app"])
    assert re.fullmatch(r"[1-9][0-9]*", env["QELTRA_ONEFILE_PARENT"])
    assert re.fullmatch(r"[0-9]{6}", env["QELTRA_ONEFILE_TIME_US"])
    assert re.fullmatch(r"[A-Za-z0-9_-]{11}", env["QELTRA_ONEFILE_RANDOM"])
    assert env["QELTRA_ONEFILE_PARENT"] != report["pid"]
    target = f"{win_path(temp)}\\onefile_{env['QELTRA_ONEFILE_PARENT']}_{env['QELTRA_ONEFILE_TIME_US']}_" \
             f"{env['QELTRA_ONEFILE_RANDOM']}"
    assert report["library_path"] == target + "\\testapp.dll"
    assert report["image"] == win_path(exes["app"])
    assert report["cwd"] == win_path(tmp_path), "the Child inherits the current directory"


def test_launcher_in_a_drive_root_publishes_the_drive(exes, temp, tmp_path):
    drive_c = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c"
    exe = drive_c / f"tl_root_{os.getpid()}.exe"
    shutil.copyfile(exes["app"], exe)
    try:
        result, report = run_app(f"C:\\{exe.name}", [], temp, tmp_path)
    finally:
        exe.unlink()
    assert result.code == 0
    assert report["env"]["QELTRA_ONEFILE_DIRECTORY"] == "C:"


# --- Exit codes

@pytest.mark.parametrize("code", [0, 3, 7, 255, 256, 259, 0x7FFFFFFF, 0x80000000, 0xC0000135, 0xFFFFFFFE])
def test_exit_code_passes_through_whole(exes, temp, tmp_path, code):
    result, _ = run_app(exes["app"], ["--exit", hex(code)], temp, tmp_path)
    assert result.code == code
    assert left_in(temp) == []


def test_crashing_application(exes, temp, tmp_path):
    result, report = run_app(exes["app"], ["--crash"], temp, tmp_path)
    assert report is not None
    assert result.code == 0xC0000005
    assert left_in(temp) == []


def test_child_writes_to_the_parents_standard_handles(exes, temp, tmp_path):
    result, _ = run_app(exes["app"], ["--print", "one", "--print", "two"], temp, tmp_path)
    assert (result.code, result.stdout, result.stderr) == (0, b"out:one\nout:two\n", b"err:one\nerr:two\n")


# --- Files and library search

def test_application_sees_every_file_byte_for_byte(exes, temp, tmp_path):
    result, report = run_app(exes["app"], ["--list"], temp, tmp_path)
    assert result.code == 0
    expected = {str(p.relative_to(FOLDER)).replace("/", "\\"): [p.stat().st_size, fnv1a64(p.read_bytes())]
                for p in FOLDER.rglob("*") if p.is_file()}
    assert report["files"] == expected
    assert left_in(temp) == [], "the TargetDirectory is gone after a normal end"


@pytest.fixture
def decoy_cwd(tmp_path):
    """A current directory with libraries of the bundled names that say
    "decoy"."""
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    for decoy in DECOYS.glob("*.dll"):
        shutil.copyfile(decoy, cwd / decoy.name)
    return cwd


def test_libraries_come_from_the_target_directory(exes, temp, tmp_path, decoy_cwd):
    result, report = run_app(exes["app"], ["--load-default", "plugin.dll"], temp, tmp_path, cwd=decoy_cwd)
    assert result.code == 0
    target = report["library_path"].rsplit("\\", 1)[0]
    # An import that is only in the TargetDirectory is found there.
    assert report["helper"] == {"tag": "bundled", "path": target + "\\helper.dll"}
    # The default search directories of a load at run time include it too.
    assert report["load_default_dirs"] == {"path": target + "\\plugin.dll", "tag": "bundled"}


@pytest.mark.xfail(strict=True, reason="Wine 8 keeps the current directory in the plain search order "
                                       "after SetDllDirectoryW(\"\"); Windows drops it")
def test_plain_load_by_name_skips_the_current_directory(exes, temp, tmp_path, decoy_cwd):
    result, report = run_app(exes["app"], ["--load", "plugin.dll"], temp, tmp_path, cwd=decoy_cwd)
    assert result.code == 0
    assert report["load_plain"] == {"path": None, "error": 126}


def test_import_missing_from_the_bundle_is_not_taken_from_the_current_directory(exes, temp, tmp_path, decoy_cwd):
    result, report = run_app(exes["nohelper"], [], temp, tmp_path, cwd=decoy_cwd)
    assert report is None
    # The Child's report on the Parent's standard error, 2 from both.
    assert result.code == 2
    assert result.stdout == b""
    assert system_error("Error, load DLL.", 126).fullmatch(result.stderr)
    assert left_in(temp) == []


def test_library_without_run_code(exes, temp, tmp_path):
    result, report = run_app(exes["noentry"], [], temp, tmp_path)
    assert (result.code, result.stdout, result.stderr) == (2, b"Error, DLL entry point not found.\r\n", b"")
    assert left_in(temp) == []


def test_bundle_without_records(exes, temp, tmp_path):
    """The Child has nothing to load; it ends as for a bundle it cannot
    decode, and the Parent with it. No further launcher is started."""
    result, report = run_app(exes["empty"], [], temp, tmp_path)
    assert (result.code, result.stdout, result.stderr) == (2, b"Error, couldn't decode attached data.\r\n", b"")
    assert left_in(temp) == []


def test_launch_refused_when_the_rebuilt_command_line_does_not_fit(exes, temp, tmp_path):
    exe = exes["app"]
    # About 28,000 characters as typed; each a<VT>b must be quoted when the
    # line is rebuilt, which takes it to about 42,000.
    cmdline = "tl.exe" + " a\vb" * 7000
    result = run(win_path(exe), cmdline=cmdline, cwd=exe.parent, temp=temp)
    assert result.code == 2
    assert result.stdout == b""
    assert system_error("Error, couldn't launch child", 206).fullmatch(result.stderr)
    # Ended like every reported failure: the unpacked directory stays.
    [left] = left_in(temp)
    assert (temp / left / "testapp.dll").exists()


@pytest.mark.parametrize("spec", ["{TMEP}\\x", "ab{NOPE}", "{TEMP}\\{BOGUS}\\x"])
def test_template_that_cannot_be_expanded(tmp_path, temp, spec):
    """Whether the unknown placeholder comes first or later, the report is the
    same and the status that of an abnormal end; nothing is unpacked."""
    exe = link_launcher(pack(FOLDER, "testapp.dll", tmp_path / "a.blob", level=1), tmp_path / "tl.exe", spec=spec)
    result = run(exe, [], temp=temp, cwd=tmp_path)
    assert (result.code, result.stdout) == (3, b"")
    assert result.stderr == f"Error, couldn't runtime expand spec '{spec}'.\r\n".encode()
    assert left_in(temp) == []


# --- Running alongside a Parent: the Child role without unpacking

def start_in_background(exe, args, temp):
    return harness.start(exe, args, temp=temp)


def wait_for(path, seconds=60):
    deadline = time.time() + seconds
    while not path.exists():
        assert time.time() < deadline, f"{path} did not appear"
        time.sleep(0.05)


def test_deleted_library_in_a_second_child(exes, temp, tmp_path):
    """The Parent has unpacked and its Child runs; the library is deleted; the
    application starts the launcher again, which takes the Child role and
    cannot load it."""
    ready, release, steps, outer = (tmp_path / "ready.json", tmp_path / "release", tmp_path / "steps.txt",
                                    tmp_path / "outer.json")
    parent = start_in_background(
        exes["app"], ["--ready", win_path(ready), "--wait-for", win_path(release), "--relaunch-file", win_path(steps),
                      "--report", win_path(outer)], temp)
    try:
        wait_for(ready)
        library = linux_path(report_of(ready)["library_path"])
        library.unlink()
        steps.write_text(f"run\t--report\t{win_path(tmp_path / 'second.json')}\n")
    finally:
        release.touch()
        done = parent.wait(timeout=60)
    out, err = done.stdout, done.stderr
    assert done.code == 0
    assert report_of(outer)["relaunch_exits"] == [2]
    assert out == b""
    assert system_error("Error, load DLL.", 126).fullmatch(err), err
    assert not (tmp_path / "second.json").exists()
    assert left_in(temp) == []


def test_launcher_started_again_by_the_application_runs_from_the_same_directory(exes, temp, tmp_path):
    outer, inner = tmp_path / "outer.json", tmp_path / "inner.json"
    result = run(exes["app"], ["--report", win_path(outer), "--list", "--write", "data\\sample.txt", "changed",
                               "--relaunch", "--report", win_path(inner), "--list", "--exit", "5"], temp=temp)
    assert result.code == 0
    outer_report, inner_report = report_of(outer), report_of(inner)
    assert outer_report["relaunch_exit"] == 5
    assert inner_report["library_path"] == outer_report["library_path"]
    assert inner_report["env"] == {**outer_report["env"], "QELTRA_ORIGINAL_ARGV0": outer_report["env"][
        "QELTRA_ORIGINAL_ARGV0"]}
    assert inner_report["pid"] != outer_report["pid"]
    # Not unpacked again: the file the application changed stays changed.
    assert inner_report["files"]["data\\sample.txt"] == [7, fnv1a64(b"changed")]
    assert inner_report["files"] == outer_report["files"]
    assert left_in(temp) == []
