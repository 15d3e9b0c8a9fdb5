"""A console launcher (`bundle exe --console`) receiving real console events
under Wine: on Ctrl+C the application keeps running until it ends by itself
within 5 s, and the launcher ends with its exit code; or it is ended after
5 s, and the launcher ends with STATUS_CONTROL_C_EXIT, as a console program
ended by Ctrl+C does. Either way the folder is gone.

Ctrl+Break is not among the cases: under Wine 8 it does not reach the
launcher (see tests/tools/console_event.cpp)."""
import subprocess

import pytest

import harness

EVENT = harness.TOOLS / "console_event.exe"


@pytest.fixture(scope="module")
def console_launcher(tmp_path_factory):
    out = tmp_path_factory.mktemp("console") / "Cons.exe"
    subprocess.run([str(harness.ROOT / "tools" / "bundle"), "exe", "--quiet", "--console", "--level", "1",
                    "--app", str(harness.BUILD_WIN / "testapps" / "bundle"), "--main", "testapp.dll",
                    "--product", "Cons", "--out", str(out)], check=True)
    return out


STATUS_CONTROL_C_EXIT = 0xC000013A

CASES = [
    # (case, event, application arguments, the application writes its report,
    #  the launcher's exit code)
    ("ctrl-c, the application ends in time", "ctrl-c", ["--ignore-ctrl-c", "--sleep", "2000", "--exit", "2"], True,
     2),
    ("ctrl-c, the application outlives 5 s", "ctrl-c", ["--ignore-ctrl-c", "--sleep", "600000"], False,
     STATUS_CONTROL_C_EXIT),
]


@pytest.mark.parametrize("case, event, app_args, reported, code", CASES, ids=[c[0] for c in CASES])
def test_console_event(console_launcher, temp, tmp_path, case, event, app_args, reported, code):
    ready, report, exit_file = tmp_path / "ready.json", tmp_path / "report.json", tmp_path / "exit.txt"
    result = harness.run(EVENT, ["--event", event, "--ready", harness.win_path(ready),
                                 "--exit-file", harness.win_path(exit_file), "--",
                                 harness.win_path(console_launcher), "--ready", harness.win_path(ready),
                                 "--report", harness.win_path(report), *app_args],
                         temp=temp, timeout_ms=90000)
    assert result.code == 0, (result, exit_file.read_text() if exit_file.exists() else None)
    assert exit_file.read_text() == str(code)
    assert report.exists() == reported
    assert list(temp.iterdir()) == []
