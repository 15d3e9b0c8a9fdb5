"""What a program sees inside a launcher, through its own C library, in
both modes (tests/apps/viewapp.c, built against msvcrt and against the UCRT):
every contract variable through getenv, _wgetenv and GetEnvironmentVariableW
alike, set exactly when docs/dll-contract.md says; and GetCommandLineW(), split again,
giving the arguments the program received."""
import codecs
import re
import shutil
import subprocess

import pytest

from harness import ARGUMENT_CASES, BUILD_WIN, CONTRACT, ROOT, run, win_path

TESTAPPS = BUILD_WIN / "testapps"

# Templates of the default mode: the default one, and one whose per-run
# values are {TIME} and {PID} only.
TIME_SPEC = "{TEMP}\\view_{TIME}_{PID}"

# Every run starts with stale values of all six: none may reach the program.
STALE = {name: "stale" for name in CONTRACT}


def pack(out, crt, mode, *options):
    exe = out / f"{crt}-{mode}" / "view.exe"
    exe.parent.mkdir()
    subprocess.run([str(ROOT / "tools" / "bundle"), "exe", "--quiet", "--console", "--level", "1",
                    "--app", str(TESTAPPS / f"view_{crt}"), "--main", "viewapp.dll",
                    "--product", f"View{crt}{mode}", "--out", str(exe), *options], check=True)
    return exe


@pytest.fixture(scope="module")
def launchers(tmp_path_factory):
    out = tmp_path_factory.mktemp("view")
    made = {}
    for crt in ["msvcrt", "ucrt"]:
        made[crt, "default"] = pack(out, crt, "default")
        made[crt, "time"] = pack(out, crt, "time", "--spec", TIME_SPEC)
        made[crt, "cached"] = pack(out, crt, "cached", "--cache")
    return made


def test_the_two_builds_use_the_c_library_they_name():
    pefile = pytest.importorskip("pefile")
    imports = {}
    for crt in ["msvcrt", "ucrt"]:
        pe = pefile.PE(str(TESTAPPS / f"view_{crt}" / "viewapp.dll"))
        imports[crt] = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert "msvcrt.dll" in imports["msvcrt"] and not any("api-ms-win-crt" in n for n in imports["msvcrt"])
    assert "api-ms-win-crt-environment-l1-1-0.dll" in imports["ucrt"] and "msvcrt.dll" not in imports["ucrt"]


def hex_wide(text):
    return bytes.fromhex(text).decode("utf-16-be") if text else ""


def seen(result):
    """(pid, {variable: (getenv, _wgetenv, system) or None parts}, argv, cmdline) as the program printed them."""
    out = result.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
    acp = int(out[0].split()[1])
    pid = int(out[1].split()[1])
    env, argv, cmdline = {}, [], []
    for line in out[2:]:
        kind, _, rest = line.partition(" ")
        if kind == "env":
            match = re.fullmatch(r"(\S+) getenv(-|=[0-9a-f]*) wgetenv(-|=[0-9a-f]*) system(-|=[0-9a-f]*)", rest)
            name, narrow, wide, system = match.groups()
            env[name] = (None if narrow == "-" else bytes.fromhex(narrow[1:]).decode(codecs.lookup(f"cp{acp}").name),
                         None if wide == "-" else hex_wide(wide[1:]),
                         None if system == "-" else hex_wide(system[1:]))
        elif kind in ("argv", "cmdline"):
            index, _, value = rest.partition(" ")
            (argv if kind == "argv" else cmdline).append(hex_wide(value[1:]))
    return pid, env, argv, cmdline


# Which variables the program sees, per launcher and run: PARENT, DIRECTORY
# and ARGV0 always; TIME_US and RANDOM when the template uses them (the
# default one does), START only with {TIME}; in the cached mode none of the
# three, its template holds no per-run value.
ALWAYS = {"QELTRA_ONEFILE_PARENT", "QELTRA_ONEFILE_DIRECTORY", "QELTRA_ORIGINAL_ARGV0"}
RUNS = [
    ("default", "default template", ALWAYS | {"QELTRA_ONEFILE_TIME_US", "QELTRA_ONEFILE_RANDOM"}),
    ("time", "{TIME} template", ALWAYS | {"QELTRA_ONEFILE_START"}),
    ("cached", "cold", ALWAYS),
    ("cached", "warm", ALWAYS),
]


@pytest.mark.parametrize("crt", ["msvcrt", "ucrt"])
def test_every_variable_reaches_the_c_library(launchers, temp, crt):
    # The cached launcher's two runs share one folder: its first run is the
    # cold one, its second the warm one.
    for mode, run_name, expected in RUNS:
        exe = launchers[crt, mode]
        result = run(exe, [], env=STALE, temp=temp)
        assert result.code == 0, (run_name, result)
        pid, env, argv, _ = seen(result)
        assert set(env) == set(CONTRACT)
        present = {name for name, views in env.items() if views[2] is not None}
        assert present == expected, run_name
        for name, (narrow, wide, system) in env.items():
            assert narrow == wide == system, (run_name, name, env[name])
        values = {name: env[name][2] for name in present}
        assert values["QELTRA_ONEFILE_DIRECTORY"] == win_path(exe.parent)
        assert values["QELTRA_ORIGINAL_ARGV0"] == win_path(exe)
        parent = int(values["QELTRA_ONEFILE_PARENT"])
        # One process in the cached mode; the default mode's program runs in
        # the second.
        assert (parent == pid) == (mode == "cached"), run_name
        if "QELTRA_ONEFILE_TIME_US" in values:
            assert re.fullmatch(r"[0-9]{6}", values["QELTRA_ONEFILE_TIME_US"])
            assert re.fullmatch(r"[A-Za-z0-9_-]{11}", values["QELTRA_ONEFILE_RANDOM"])
        if "QELTRA_ONEFILE_START" in values:
            assert re.fullmatch(r"[1-9][0-9]*", values["QELTRA_ONEFILE_START"])
    assert [p.name for p in temp.iterdir()] == [], "the default mode's folders are gone"


@pytest.mark.parametrize("mode", ["default", "cached"])
@pytest.mark.parametrize("name,args,received", ARGUMENT_CASES, ids=[c[0] for c in ARGUMENT_CASES])
def test_the_command_line_splits_into_the_arguments_received(launchers, temp, mode, name, args, received):
    exe = launchers["msvcrt", mode]
    result = run(exe, ["return", "0", *args], temp=temp)
    assert result.code == 0
    _, env, argv, cmdline = seen(result)
    assert argv == [win_path(exe), "return", "0", *received]
    assert cmdline[1:] == argv[1:]
    assert cmdline[0] == argv[0]


# Raw lines after the program's name, as a user's shell hands them over, and
# what CommandLineToArgvW makes of them: a packed program receives exactly
# that in both modes.
RAW_LINES = [
    ("doubled quote inside quotes", '"a""b" c', ['a"b c']),
    ("tripled quotes", '"""a""" b', ['"a"', "b"]),
    ("lone trailing quote", 'a "', ["a", ""]),
    ("backslashes before quotes", 'a\\\\"b c" d\\\\\\"e', ['a\\b c', 'd\\"e']),
    ("tabs", 'a\t"b\tc"\t', ["a", "b\tc"]),
]


@pytest.mark.parametrize("name,tail,received", RAW_LINES, ids=[c[0] for c in RAW_LINES])
def test_both_modes_give_the_systems_split_of_the_raw_line(launchers, temp, name, tail, received):
    seen_by = {}
    for mode in ["default", "cached"]:
        exe = launchers["msvcrt", mode]
        result = run(win_path(exe), cmdline=f'"{win_path(exe)}" return 0 {tail}', temp=temp)
        assert result.code == 0, (mode, result)
        _, _, argv, cmdline = seen(result)
        seen_by[mode] = argv[3:]
        if mode == "cached":
            # The one process has the user's line: the system's split of it.
            assert cmdline[3:] == received
    assert seen_by == {"default": received, "cached": received}


@pytest.mark.parametrize("mode", ["default", "cached"])
def test_element_zero_of_the_command_line(launchers, temp, tmp_path, mode):
    """Started by a relative name: the program's argv[0] is the module path
    in both modes. The default mode's second process has the rebuilt line,
    which starts with that path; the cached mode's one process has the
    user's line, which starts with the name as typed."""
    exe = shutil.copyfile(launchers["msvcrt", mode], tmp_path / "v.exe")
    result = run(win_path(exe), cmdline='.\\V "return" 0', cwd=tmp_path, temp=temp)
    assert result.code == 0
    _, env, argv, cmdline = seen(result)
    assert argv == [win_path(exe), "return", "0"]
    assert env["QELTRA_ORIGINAL_ARGV0"][2] == ".\\V"
    assert cmdline == [win_path(exe) if mode == "default" else ".\\V", "return", "0"]


# --- The program's own end, plain and packed

PLAIN = TESTAPPS / "view_plain" / "viewapp.exe"
# The program's own lines that do not depend on how it was started.
OWN_LINES = re.compile(r"^(depth|exiting)\b.*$", re.M)
# What Wine's debugger says about an unhandled exception is Wine's, not the
# program's: its register dump on stdout, its one line on stderr.
WINE_CRASH_LINE = re.compile(r"^wine: Unhandled .*\n?", re.M)

ENDS = [
    # name, arguments, the program's own lines, exit status
    # About 1.5 MiB of stack: within the 2 MiB the DLL (and the plain
    # program) were linked with, beyond the launcher's own 1 MiB.
    ("recursion within the DLL's reserve", ["recurse", "1500"], ["depth 1500"], 0),
    ("null write", ["null"], [], 0xC0000005),
    ("abort", ["abort"], [], 3),
    ("exit(0)", ["exit", "0"], ["exiting"], 0),
    ("exit(3)", ["exit", "3"], ["exiting"], 3),
]


def own_end(result):
    """The program's own lines, and its stderr without Wine's crash line."""
    text = result.stdout.decode("latin-1").replace("\r\n", "\n")
    return ([m.group(0) for m in OWN_LINES.finditer(text)],
            WINE_CRASH_LINE.sub("", result.stderr.decode("latin-1").replace("\r\n", "\n")))


@pytest.mark.parametrize("name,args,lines,status", ENDS, ids=[e[0] for e in ENDS])
def test_the_program_ends_alike_plain_and_packed(launchers, temp, name, args, lines, status):
    ends = {}
    for how, exe in [("plain", PLAIN), ("default", launchers["msvcrt", "default"]),
                     ("cached", launchers["msvcrt", "cached"])]:
        result = run(exe, args, temp=temp)
        ends[how] = (result.code, *own_end(result))
    assert ends["plain"] == (status, lines, ""), ends
    assert ends["default"] == ends["plain"] and ends["cached"] == ends["plain"], ends


def test_a_stack_overflow_ends_alike_plain_and_packed(launchers, temp):
    """Windows ends such a process with 0xC00000FD, and the default mode's
    first process passes that on; Wine 8's GetExitCodeProcess gives 0 for
    it, the plain program's too."""
    codes = {how: run(exe, ["overflow"], temp=temp) for how, exe in
             [("plain", PLAIN), ("default", launchers["msvcrt", "default"]),
              ("cached", launchers["msvcrt", "cached"])]}
    assert {how: (r.code, own_end(r)[0]) for how, r in codes.items()} == \
        {how: (codes["plain"].code, []) for how in codes}
    assert codes["plain"].code in (0, 0xC00000FD)
