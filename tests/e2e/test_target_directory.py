"""The directory a launcher unpacks into: the Parent and its Child compute the
same one, and Parents running side by side never share one.

The application inside is Halvaren's (small file set): run without arguments
it names the directory it was loaded from and checks every file there. The
Child never writes into that directory, so a Child that finds all files
intact in it has found the Parent's directory; the Parent deleting it at the
end shows it was the Parent's own.
"""
import re
import subprocess
import threading

import pytest

from harness import ROOT, fresh_dir, linux_path, run

DIRECTORY_LINE = re.compile(r"  directory: (.*\\onefile_(\d+)_(\d{6})_([A-Za-z0-9_-]{11}))\r\n")


@pytest.fixture(scope="module")
def launcher(tmp_path_factory):
    base = tmp_path_factory.mktemp("target_directory")
    folder = base / "app"
    subprocess.run([str(ROOT / "apps" / "make-bundle-dir"), "Halvaren", "small", str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    exe = base / "Halvaren.exe"
    subprocess.run([str(ROOT / "tools" / "bundle"), "exe", "--app", str(folder), "--main", "halvaren.dll",
                    "--product", "Halvaren", "--out", str(exe), "--level", "3"], check=True,
                   stdout=subprocess.DEVNULL)
    return exe


def run_parent(exe, temp, pid_file, env=None):
    """Runs one Parent; returns its process id and what its Child reported."""
    result = run(exe, [], temp=temp, pid_file=pid_file, env=env)
    out = result.stdout.decode(errors="replace")
    assert result.code == 0, (out, result.stderr)
    assert out.endswith(": OK\r\n"), out
    match = DIRECTORY_LINE.search(out)
    assert match, out
    return int(pid_file.read_text()), match


def test_child_finds_the_directory_its_parent_unpacked(launcher, tmp_path):
    temp = fresh_dir(tmp_path, "temp")
    parent_pid, match = run_parent(launcher, temp, tmp_path / "pid.txt")
    directory, pid = match.group(1), int(match.group(2))
    assert pid == parent_pid  # the Child took {PID} from the Parent
    assert linux_path(directory).parent.resolve() == temp.resolve()
    assert not linux_path(directory).exists()
    assert list(temp.iterdir()) == []


def test_inherited_values_never_steer_a_parent(launcher, tmp_path):
    # Left over from an earlier launcher, or set by whoever starts this one:
    # a Parent draws its own values, so none of these reach the path.
    temp = fresh_dir(tmp_path, "temp")
    stale = {"QELTRA_ONEFILE_PARENT": "1", "QELTRA_ONEFILE_TIME_US": "..\\..\\x",
             "QELTRA_ONEFILE_RANDOM": "staleTokenX", "QELTRA_ONEFILE_START": "C:x"}
    parent_pid, match = run_parent(launcher, temp, tmp_path / "pid.txt", env=stale)
    assert int(match.group(2)) == parent_pid
    assert match.group(4) != "staleTokenX"
    assert list(temp.iterdir()) == []


def test_parents_side_by_side_never_share_a_directory(launcher, tmp_path):
    temp = fresh_dir(tmp_path, "temp")
    count = 4
    results, errors = [None] * count, []

    def one(i):
        try:
            results[i] = run_parent(launcher, temp, tmp_path / f"pid{i}.txt")
        except BaseException as error:  # reported below, with the others
            errors.append(error)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    directories = {match.group(1) for _, match in results}
    assert len(directories) == count
    tokens = {match.group(4) for _, match in results}
    assert len(tokens) == count
    for parent_pid, match in results:
        assert int(match.group(2)) == parent_pid
    assert list(temp.iterdir()) == []
