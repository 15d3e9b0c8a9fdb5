"""The harness's starts: a start that Wine refused before the program ran is
made again, a bounded number of times; a program that ran is never started
twice, whatever its status; every other failed start says what wine returned.
Wine's refusal (status 1 before any code ran) comes rarely, so a wrapper in
front of `wine` plays it: the first N starts end with status 1 at once."""
import warnings

import pytest

import harness
from harness import win_path

CMD = "C:\\windows\\system32\\cmd.exe"

REFUSING_WINE = """#!/bin/sh
# refusing-wine COUNTER REFUSALS wine ARGS...
count=$(( $(cat "$1" 2>/dev/null || echo 0) + 1 ))
echo $count > "$1"
[ $count -le "$2" ] && exit 1
shift 2
exec "$@"
"""


@pytest.fixture
def refusing(tmp_path, monkeypatch):
    # Played refusals are not Wine's: kept out of a stress run's count.
    monkeypatch.setattr(harness, "START_LOG", None)
    script = tmp_path / "refusing-wine"
    script.write_text(REFUSING_WINE)
    script.chmod(0o755)
    counter = tmp_path / "starts"
    return lambda refusals: ([str(script), str(counter), str(refusals)], counter)


# (case, refusals played, the program's own status, starts of wine, runs of
#  the program, what the caller gets)
CASES = [
    ("started at once", 0, 0, 1, 1, 0),
    ("refused twice, then started", 2, 0, 3, 1, 0),
    ("refused every time", 5, 0, harness.START_ATTEMPTS, 0, "StartError"),
    # Status 1 from the program itself: it ran, so it is never run again.
    ("ran and ended with status 1", 0, 1, 1, 1, 1),
    ("refused once, then ran and ended with status 1", 1, 1, 2, 1, 1),
]


@pytest.mark.parametrize("case,refusals,status,starts,runs,outcome", CASES, ids=[c[0] for c in CASES])
def test_only_refused_starts_are_made_again(refusing, tmp_path, case, refusals, status, starts, runs, outcome):
    wrapper, counter = refusing(refusals)
    ran = tmp_path / "ran.txt"
    cmdline = f'cmd /c "echo ran>>{win_path(ran)}& exit {status}"'
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        if outcome == "StartError":
            with pytest.raises(harness.StartError, match=r"wine's status 1.*Wine ended spawn\.exe with status 1"):
                harness.run(CMD, cmdline=cmdline, wrapper=wrapper)
        else:
            assert harness.run(CMD, cmdline=cmdline, wrapper=wrapper).code == outcome
    assert int(counter.read_text()) == starts
    assert (ran.read_text().count("ran") if ran.exists() else 0) == runs
    retried = [w for w in told if issubclass(w.category, harness.StartRetried)]
    assert len(retried) == min(refusals, harness.START_ATTEMPTS - 1)


def test_a_background_start_returns_once_the_program_exists(refusing, tmp_path):
    """harness.start waits through a refusal and hands back the running program."""
    wrapper, counter = refusing(1)
    go = tmp_path / "go"
    script = tmp_path / "wait.cmd"
    script.write_text(f"@echo off\r\n:wait\r\nif not exist {win_path(go)} goto wait\r\nexit 3\r\n")
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        started = harness.start(CMD, cmdline=f"cmd /c {win_path(script)}", wrapper=wrapper)
    assert started.poll() is None and int(counter.read_text()) == 2
    go.write_text("go")
    assert started.wait(120).code == 3


def test_a_start_that_fails_otherwise_says_what_wine_returned(refusing):
    """A program that cannot be created is no refusal of Wine's: one start,
    and the error names the step, wine's status and its standard error."""
    wrapper, counter = refusing(0)
    with pytest.raises(harness.StartError, match=r"spawn\.exe ran but did not create the program .*'refused', '3'.*"
                                                 r"wine's status 121, stderr b'spawn: CreateProcessW failed with 3"):
        harness.run("Z:\\no\\such\\program.exe", wrapper=wrapper)
    assert counter.read_text().strip() == "1"
