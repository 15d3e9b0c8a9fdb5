"""The kit's recipe for an autotools program (sdk/onefile_app.mk), as the
documentation gives it: a small automake project (tests/autotools_consumer,
shaped like many real programs: configure's results on the command line
instead of a config header, a per-program flag, a library of its own built
with libtool or as a plain archive, a system library only LIBS names) is
configured for Windows and built as usual, then made a run_code DLL with
the fragment, packed, and run under Wine beside the plain program."""
import os
import shlex
import shutil
import subprocess

import pytest

from conftest import ROOT, tool_path
from test_bundle_exe import pytestmark as needs_cross_build

KIT = os.path.join(ROOT, "sdk", "onefile_app.mk")
PROJECT = os.path.join(ROOT, "tests", "autotools_consumer")

pytestmark = [
    needs_cross_build,
    pytest.mark.skipif(not shutil.which("autoreconf") or not shutil.which("libtoolize"),
                       reason="needs autoconf, automake and libtool (scripts/setup)"),
    pytest.mark.skipif(not shutil.which("x86_64-w64-mingw32-gcc"), reason="needs the mingw-w64 cross compilers"),
    pytest.mark.skipif(not shutil.which("wine"), reason="needs Wine"),
]


def run(args, cwd, **kwargs):
    result = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True, errors="replace",
                            **kwargs)
    assert result.returncode == 0, (args, result.stdout, result.stderr)
    return result.stdout


def wine(program, *args, stdin=b""):
    # Standard input is an empty pipe, never a character device: the program
    # asks isatty().
    env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=os.environ.get("WINEPREFIX", os.path.join(ROOT, ".wine")))
    result = subprocess.run(["wine", str(program), *map(str, args)], capture_output=True, env=env, input=stdin,
                            timeout=120)
    return result.returncode, result.stdout.decode("latin-1").replace("\r\n", "\n"), \
        result.stderr.decode("latin-1").replace("\r\n", "\n")


def kit(build, *goals, **variables):
    return run(["make", "-f", "Makefile", "-f", KIT, *goals] + ["%s=%s" % kv for kv in variables.items()], build)


# The project as it is, with its library a plain archive (the link is then
# automake's own, not libtool's), and with main in C++ (compiled and linked
# by the C++ driver): (file, text, text instead).
VARIANTS = {
    "libtool": [],
    "automake alone": [("configure.ac", "LT_INIT([disable-shared])", "AM_PROG_AR\nAC_PROG_RANLIB"),
                       ("Makefile.am", "noinst_LTLIBRARIES", "noinst_LIBRARIES"),
                       ("Makefile.am", "libcore.la", "libcore.a"), ("Makefile.am", "lib_libcore_la_", "lib_libcore_a_")],
    "C++ main": [("configure.ac", "AC_PROG_CC", "AC_PROG_CC\nAC_PROG_CXX"), ("Makefile.am", "src/main.c", "src/main.cpp"),
                 ("src/main.c", "int usage(void);", 'extern "C" int usage(void);')],
}


@pytest.fixture(scope="module", params=list(VARIANTS))
def built(tmp_path_factory, request):
    build = tmp_path_factory.mktemp("autotools") / "count"
    shutil.copytree(PROJECT, build)
    for name, old, new in VARIANTS[request.param]:
        text = (build / name).read_text()
        assert old in text
        (build / name).write_text(text.replace(old, new))
    main = "src/main.cpp" if request.param == "C++ main" else "src/main.c"
    if main != "src/main.c":
        os.rename(build / "src" / "main.c", build / main)
    run(["autoreconf", "-fi"], build)
    run(["./configure", "-q", "--host=x86_64-w64-mingw32"], build)
    run(["nice", "make", "-j2"], build)
    kit(build, "onefile-dll", ONEFILE_PROGRAM="count", ONEFILE_MAIN=main, ONEFILE_DLL="app/count.dll")
    run([tool_path(), "exe", "--console", "--quiet", "--level", "1", "--app", build / "app", "--main", "count.dll",
         "--product", "Count", "--out", build / "Count.exe"], build)
    return build, main


def test_the_dll_is_compiled_as_make_compiles_the_program(built):
    built, main = built
    # What make runs for main.c, and what the fragment runs before its own
    # -Dmain=app_main -c -o ...: the same words.
    os.remove(built / "src" / "count-main.o")
    ours = run(["make", "V=1", "src/count-main.o"], built)
    line = next(l for l in ours.splitlines() if " -c -o src/count-main.o" in l)
    theirs = kit(built, "-n", "onefile-print-compile", ONEFILE_PROGRAM="count", ONEFILE_MAIN=main)
    printed = next(l for l in theirs.splitlines() if l.startswith("echo "))
    assert shlex.split(printed)[1:] == shlex.split(line.split(" -MT ")[0])
    assert "-DHAVE_ISATTY=1" in line and "-DUNIT='\"lines\"'" in line
    # Only the packed folder's DLL is there: libtool's .libs stays in the work folder.
    assert sorted(os.listdir(built / "app")) == ["count.dll"]


def test_the_wrapped_program_behaves_as_the_plain_one(built, tmp_path):
    built, _ = built
    (tmp_path / "in.txt").write_bytes(b"one\ntwo\nthree\n")
    text = "Z:" + str(tmp_path / "in.txt").replace("/", "\\")
    cases = [((), b""), ((), b"a\nb\n"), ((text,), b""), (("Z:\\no\\such\\file.txt",), b"")]
    for args, stdin in cases:
        plain = wine(built / "count.exe", *args, stdin=stdin)
        packed = wine(built / "Count.exe", *args, stdin=stdin)
        assert packed == plain, args
    # Standard input is read (configure's HAVE_ISATTY reached main.c), the
    # per-program UNIT too, and LIBS' shlwapi was linked.
    assert wine(built / "Count.exe", stdin=b"a\nb\n") == (0, "2 lines\n", "")
    assert wine(built / "Count.exe", text) == (0, "3 lines in in.txt\n", "")
    assert wine(built / "Count.exe", "Z:\\no\\such\\file.txt")[2] == "count: cannot open 'file.txt'\n"


def test_the_fragment_refuses_what_it_cannot_find(built):
    built, main = built
    for variables, said in (({"ONEFILE_MAIN": main}, "give ONEFILE_PROGRAM"),
                            ({"ONEFILE_PROGRAM": "count", "ONEFILE_MAIN": "src/other.c"}, "is not one of the sources"),
                            ({"ONEFILE_PROGRAM": "nothere", "ONEFILE_MAIN": main}, "builds no program"),
                            ({"ONEFILE_PROGRAM": "count", "ONEFILE_MAIN": main, "ONEFILE_ENTRY": "MAINN"},
                             "ONEFILE_ENTRY must be")):
        result = subprocess.run(["make", "-f", "Makefile", "-f", KIT, "onefile-dll"] +
                                ["%s=%s" % kv for kv in variables.items()], cwd=built, capture_output=True, text=True)
        assert result.returncode != 0 and said in result.stderr, (variables, result.stderr)
