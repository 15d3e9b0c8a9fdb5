"""`bundle exe --spec`: templates the launcher could not expand, or whose
folder could already exist (the launcher deletes it after every run), are
refused before any work."""
import pytest

import folders

DEFAULT = "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"

WARNS = "no {RANDOM}"  # accepted, with a warning that the folder can be guessed

TEMPLATES = [
    # (template, fragment of the reason, WARNS, or None when accepted silently)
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
    ("{TEMP}\\x_{PID}", WARNS),
    ("{temp}/x/{Time}", WARNS),
    ("C:\\Data\\{PRODUCT}_{TIME_US}", WARNS),
    ("{TEMP}\\{RANDOM}\\x_{PID}", WARNS),
    ("{TEMP}\\x_{random}", None),
    (DEFAULT, None),
]


@pytest.mark.parametrize("template, reason", TEMPLATES, ids=[t for t, _ in TEMPLATES])
def test_templates(tool, tmp_path, template, reason):
    # The folder is missing: an accepted template gets as far as the packing.
    result = tool("exe", "--app", tmp_path / "missing", "--main", "a.dll", "--product", "P",
                  "--out", tmp_path / "P.exe", "--spec", template, check=1)
    if reason in (None, WARNS):
        lines = result.stderr.splitlines()
        assert "refused" not in result.stderr and "missing" in lines[-1], result.stderr
        warnings = [line for line in lines[:-1] if ": note: " not in line]
        assert warnings == ([] if reason is None else [
            "bundle exe: warning: --spec '%s': the last folder of the template holds no {RANDOM}, so others can "
            "guess its name and create it first; the launcher then refuses to use it and the program does not "
            "start. Add {RANDOM} to the last folder, as the default does: %s" % (template, DEFAULT)])
    else:
        assert result.stderr.startswith("bundle exe: --spec '%s' refused: " % template), result.stderr
        assert reason in result.stderr
        assert result.stderr.count("\n") == 1
    if reason and "per-run" in reason:
        # Says why, and what a safe template looks like.
        assert "deletes that folder" in result.stderr and DEFAULT in result.stderr


# What the sweep of a later start does with a killed run's folder, said for
# every accepted template: the launcher's own rule (only per-run values in
# the last folder, none above it).
SWEPT, KEPT = "later starts remove", "later starts never remove"
SWEEPS = [
    (DEFAULT, SWEPT),
    ("{TEMP}\\{PID}", SWEPT),
    ("{HOME}\\{TIME}", SWEPT),
    ("{TEMP}\\app_{PID}", SWEPT),
    ("{TEMP}\\x_{RANDOM}\\.\\", KEPT),  # no last folder as written
    ("C:\\Data\\{PRODUCT}_{TIME_US}", KEPT),
    ("{TEMP}\\{RANDOM}\\x_{PID}", KEPT),
]


@pytest.mark.parametrize("template, says", SWEEPS, ids=[t for t, _ in SWEEPS])
def test_the_tool_says_what_the_sweep_does(tool, tmp_path, template, says):
    """`exe` says it where the user has to clear such folders by hand,
    `info` always."""
    app = tmp_path / "app"
    folders.make_app(str(app))
    out = tmp_path / "P.exe"
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "P", "--level", "1", "--quiet",
                  "--out", out, "--spec", template, check=0)
    notes = [line for line in result.stderr.splitlines() if ": note: " in line]
    assert notes == ([] if says == SWEPT else
                     ["bundle exe: note: --spec '%s': %s" % (template, notes[0].split("': ", 1)[1])])
    info = tool("info", out, check=0).stdout
    (line,) = [line for line in info.splitlines() if line.startswith("killed runs:")]
    assert line.split(":", 1)[1].strip().startswith(says), line
    if says == SWEPT:
        assert "launcher's mark" in line
    else:
        assert notes[0].endswith(line.split(":", 1)[1].strip())


# The build's texts go into the folder's path unchanged where the template
# uses them; each must stay one folder name.
NOT_ONE_FOLDER = [
    ("..", "it is '..'"), (".", "it is '.'"), ("a/b", "folder separator"), ("a\\b", "folder separator"),
    ("CON", "device name"), ("nul.txt", "device name"), ("x.", "ends with '.' or ' '"),
    ("x ", "ends with '.' or ' '"), ("a:b", "contains ':'"), ("a?b", "forbids"), ("c" * 256, "longer than 255"),
]
TEXT_TEMPLATES = [
    # (options that make the template, the template the message names)
    (["--spec", "{TEMP}\\{COMPANY}\\run_{RANDOM}"], "{TEMP}\\{COMPANY}\\run_{RANDOM}"),
    (["--cache", "--spec", "{TEMP}\\{Company}\\{COMPANY}\\{COMPANY}"], "{TEMP}\\{Company}\\{COMPANY}\\{COMPANY}\\<id>"),
    (["--cache"], "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}-<id>"),
]
# Every rule in a default-mode template; ".." in each kind of template.
COMPANY_CASES = [(c, r) + TEXT_TEMPLATES[0] for c, r in NOT_ONE_FOLDER] + \
                [NOT_ONE_FOLDER[0] + t for t in TEXT_TEMPLATES[1:]]


@pytest.mark.parametrize("company, rule, options, template", COMPANY_CASES,
                         ids=["%s in %s" % (c[:8], " ".join(o)) for c, _, o, _ in COMPANY_CASES])
def test_company_that_is_not_one_folder_name_is_refused(tool, tmp_path, company, rule, options, template):
    result = tool("exe", "--app", tmp_path / "missing", "--main", "a.dll", "--product", "P", "--company", company,
                  "--out", tmp_path / "P.exe", *options, check=1)
    assert result.stderr.startswith("bundle exe: --company '%s' refused: the template '%s' puts it into the "
                                    "folder's path as {COMPANY}, making '" % (company, template)), result.stderr
    assert rule in result.stderr and "give another --company" in result.stderr
    assert result.stderr.count("\n") == 1


@pytest.mark.parametrize("options", [[], ["--spec", "{TEMP}\\run_{RANDOM}"]], ids=["default", "own spec"])
def test_company_that_the_template_does_not_use_is_not_checked(tool, tmp_path, options):
    result = tool("exe", "--app", tmp_path / "missing", "--main", "a.dll", "--product", "P", "--company", "a/..",
                  "--out", tmp_path / "P.exe", *options, check=1)
    assert "is not a folder" in result.stderr and "--company" not in result.stderr


# Product names and versions are refused on their own rules (they name the
# file and fill the version block), so none that passes them can move the
# folder; sensible ones pass as the template's texts too.
@pytest.mark.parametrize("option, value, status", [
    ("--product", "..", 2), ("--product", "a\\b", 2), ("--product", "CON", 2), ("--product", "x.", 2),
    ("--product", "My App 2.0", 1), ("--product", "Caf\u00e9 \u65e5\u672c", 1),
    ("--version", "..", 2), ("--version", "1.0.", 2), ("--version", "1/0/0", 2), ("--version", "10.0.65535", 1),
    ("--company", "Acme Inc", 1), ("--company", "My Co 2.0", 1),
])
def test_product_and_version_in_templates(tool, tmp_path, option, value, status):
    args = {"--product": "P", "--version": "1.0.0", "--company": "C"}
    args[option] = value
    spec = "{TEMP}\\{COMPANY}\\{PRODUCT}\\{VERSION}_{FILE_VERSION}_{PRODUCT_VERSION}_{RANDOM}"
    result = tool("exe", "--app", tmp_path / "missing", "--main", "a.dll", "--out", tmp_path / "P.exe",
                  "--spec", spec, *[x for pair in args.items() for x in pair], check=status)
    if status == 2:
        assert result.stderr.startswith("bundle exe: %s " % option), result.stderr
    else:
        lines = [line for line in result.stderr.splitlines() if ": note: " not in line]
        assert lines == ["bundle exe: '%s' is not a folder (--app names the application folder)" % (tmp_path / "missing")]
