"""`bundle exe --spec`: templates the launcher could not expand, or whose
folder could already exist (the launcher deletes it after every run), are
refused before any work."""
import pytest

DEFAULT = "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"

TEMPLATES = [
    # (template, fragment of the reason, or None when accepted)
    ("{TEMP}", "no per-run value"),
    ("{HOME}", "no per-run value"),
    ("{CACHE_DIR}", "no per-run value"),
    ("{PROGRAM_DIR}", "no per-run value"),
    ("{TEMP}\\..", "no per-run value"),
    ("{TEMP}\\x_{PID}\\..", "no per-run value"),
    ("{TEMP}\\x_{RANDOM}\\.\\", None),
    ("C:\\Users", "no per-run value"),
    ("{TEMP}\\{PRODUCT}", "no per-run value"),
    ("{TEMP}\\{PID}{PROGRAM}", "a path of its own"),
    ("{TEMP}\\{BOGUS}\\x", "unknown placeholder '{BOGUS}'"),
    ("{TEMP}\\{}_{PID}", "unknown placeholder '{}'"),
    ("{TEMP", "'{TEMP' at character 1 is not closed"),
    ("{TEMP}\\{AB{PID}", "'{AB' at character 8 is not closed"),
    ("a}b", "'}' at character 2 closes no placeholder"),
    ("{TEMP}\\x_{PID}", None),
    ("{temp}/x/{Time}", None),
    ("C:\\Data\\{PRODUCT}_{TIME_US}", None),
    (DEFAULT, None),
]


@pytest.mark.parametrize("template, reason", TEMPLATES, ids=[t for t, _ in TEMPLATES])
def test_templates(tool, tmp_path, template, reason):
    # The folder is missing: an accepted template gets as far as the packing.
    result = tool("exe", "--app", tmp_path / "missing", "--main", "a.dll", "--product", "P",
                  "--out", tmp_path / "P.exe", "--spec", template, check=1)
    if reason is None:
        assert "--spec" not in result.stderr and "missing" in result.stderr, result.stderr
    else:
        assert result.stderr.startswith("bundle exe: --spec '%s' refused: " % template), result.stderr
        assert reason in result.stderr
        assert result.stderr.count("\n") == 1
    if reason and "per-run" in reason:
        # Says why, and what a safe template looks like.
        assert "deletes that folder" in result.stderr and DEFAULT in result.stderr
