"""Hostile paths: blanks and non-ASCII letters (Cyrillic, CJK, outside the
BMP) in TEMP and in the executable's folder, a TEMP too long for the buffers,
long executable paths, a start through a symbolic link."""
import json
import os
import pathlib
import shutil
import sys

import pytest

import harness
from harness import run, win_path

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
from launchers import launcher, left_in  # noqa: E402

HOSTILE = "bl a nk Кириллица 中文 \U0001F600"


@pytest.fixture(scope="module")
def app():
    return launcher("app")


def test_non_ascii_and_blanks_in_temp_and_in_the_executables_folder(app, tmp_path):
    temp = tmp_path / f"temp {HOSTILE}"
    temp.mkdir()
    folder = tmp_path / f"folder {HOSTILE}"
    folder.mkdir()
    exe = folder / f"tl {HOSTILE}.exe"
    shutil.copyfile(app, exe)
    report = tmp_path / "r.json"
    result = run(exe, ["--report", win_path(report), "--list", HOSTILE], temp=temp)
    assert (result.code, result.stdout, result.stderr) == (0, b"", b"")
    seen = json.loads(report.read_text())
    assert seen["library_path"].startswith(win_path(temp) + "\\onefile_")
    assert seen["env"]["QELTRA_ONEFILE_DIRECTORY"] == win_path(folder)
    assert seen["argv"][1:] == ["--report", win_path(report), "--list", HOSTILE]
    assert "data\\nested\\deeper\\leaf.txt" in seen["files"]
    assert left_in(temp) == []


LONG_TEMPS = (259, 260, 4000, 4083, 4084, 4095, 4096, 6000)


def run_with_temp_of_length(app, tmp_path, length):
    """Runs the launcher with a TEMP (not existing) of `length` characters;
    returns the result and the folder the library was unpacked under (None
    when it did not run)."""
    value = win_path(tmp_path) + "\\"
    while len(value) + 201 < length:
        value += "t" * 200 + "\\"
    value += "u" * (length - len(value))
    assert len(value) == length
    report = tmp_path / "r.json"
    report.unlink(missing_ok=True)
    result = run(app, ["--report", win_path(report), "--exit", "5"], env={"TEMP": value, "TMP": value},
                 cwd=tmp_path / "cwd")
    library = json.loads(report.read_text())["library_path"] if report.exists() else None
    report.unlink(missing_ok=True)
    return value, result, library and library.rsplit("\\", 2)[0]


def test_temp_too_long_for_the_buffers(app, tmp_path):
    """Wine's GetTempPathW passes over a TEMP longer than MAX_PATH, so such a
    TEMP never reaches the buffer limits here (they are met through stored
    values in test_reliability_environment.py). Whatever the length, the run
    ends cleanly and nothing stays behind under a shortened name: not in the
    current directory, not at the drive's root, not beside TEMP."""
    (tmp_path / "cwd").mkdir()
    root_before = set(os.listdir("/"))
    for length in LONG_TEMPS:
        value, result, folder = run_with_temp_of_length(app, tmp_path, length)
        if result.code == 5:
            # Never under a part of TEMP cut short (the drive's root is
            # where a TEMP the system does not return leads, see below).
            assert folder and (len(folder) <= 2 or not value.startswith(folder) or folder == value), (length, folder)
        else:
            assert (result.code, result.stdout, result.stderr) == (2, b"", b""), length
        assert os.listdir(tmp_path / "cwd") == [] and set(os.listdir("/")) == root_before
        assert sorted(os.listdir(tmp_path)) == ["cwd"]


def test_temp_the_system_does_not_return_adds_nothing(app, tmp_path):
    """{TEMP} adds nothing when the system gives no temporary path (Wine's
    GetTempPathW passes over a TEMP longer than MAX_PATH; Windows falls back
    to other folders first). The folder name is then made absolute against
    the current drive, so the run unpacks at that drive's root, under its own
    fresh name, and removes it again at the end."""
    (tmp_path / "cwd").mkdir()
    root_before = set(os.listdir("/"))
    for length in (260, 4000):
        value, result, folder = run_with_temp_of_length(app, tmp_path, length)
        assert (result.code, folder) == (5, "Z:"), length
        assert set(os.listdir("/")) == root_before


def long_path_launcher(app, base, length):
    """A copy of the launcher at a Windows path of exactly `length` characters."""
    head = win_path(base) + "\\"
    parts = []
    while len(head) + sum(len(p) + 1 for p in parts) + len("tl.exe") + 201 < length:
        parts.append("p" * 200)
    parts.append("q" * (length - len(head) - sum(len(p) + 1 for p in parts) - len("\\tl.exe")))
    folder = base.joinpath(*parts)
    folder.mkdir(parents=True)
    shutil.copyfile(app, folder / "tl.exe")
    path = head + "\\".join(parts) + "\\tl.exe"
    assert len(path) == length
    return path


def test_longest_executable_path_wine_starts(app, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    result = run(long_path_launcher(app, tmp_path / "x", 259), ["--exit", "7"], temp=temp)
    assert result.code == 7 and left_in(temp) == []


@pytest.mark.parametrize("length", [2043, 2044, 2048, 2100])
def test_executable_path_beyond_role_selection(app, tmp_path, length):
    """The Child resolves its Parent's path, long-path prefix included, within
    2048 characters: from 2044 characters on it could never recognise its
    Parent, so the Parent refuses before unpacking ("couldn't launch child",
    error 206)."""
    temp = tmp_path / "temp"
    temp.mkdir()
    exe = long_path_launcher(app, tmp_path / "x", length)
    try:
        result = run(exe, ["--exit", "7"], temp=temp, timeout_ms=30000)
    except RuntimeError as error:
        pytest.skip("Wine 8 cannot start an executable whose path has 260 characters or more "
                    f"(CreateProcessW fails with error 2, from about 1500 Wine itself faults): {str(error)[-90:]}")
    if length < 2044:
        assert result.code == 7
    else:
        assert result.code == 2 and result.stdout == b""
        assert result.stderr.startswith(b"Error, couldn't launch child ([Error 206] ")
    assert left_in(temp) == []


@pytest.mark.parametrize("kind", ["file", "folder"])
def test_started_through_a_symbolic_link(app, tmp_path, kind):
    temp = tmp_path / "temp"
    temp.mkdir()
    real = tmp_path / "real"
    real.mkdir()
    shutil.copyfile(app, real / "tl.exe")
    links = tmp_path / "links"
    links.mkdir()
    if kind == "file":
        (links / "link.exe").symlink_to(real / "tl.exe")
        exe = links / "link.exe"
    else:
        (links / "dir").symlink_to(real, target_is_directory=True)
        exe = links / "dir" / "tl.exe"
    report = tmp_path / "r.json"
    # Through the link: a Child that failed to recognise its Parent would
    # unpack again and start a third process, and so on: the time limit ends
    # that.
    result = run(harness.win_path(exe.parent) + "\\" + exe.name, ["--report", win_path(report), "--exit", "3"],
                 temp=temp, timeout_ms=30000)
    assert not result.timed_out and result.code == 3
    seen = json.loads(report.read_text())
    assert seen["env"]["QELTRA_ONEFILE_PARENT"] != str(seen["pid"])
    assert left_in(temp) == []
