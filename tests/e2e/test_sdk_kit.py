"""The application kit (sdk/onefile_app.h) inside real launchers: a C
program's main gets the user's arguments converted once, in the ANSI code
page (ONEFILE_MAIN), in UTF-8 (ONEFILE_MAIN_UTF8) or as they are
(ONEFILE_WMAIN); its buffered output arrives whether main returns or calls
exit(); exit()'s code is the launcher's exit code in both modes; and the
arguments outlive main, for atexit handlers (tests/apps/kitapp.c)."""
import codecs
import subprocess

import pytest

import harness

TESTAPPS = harness.BUILD_WIN / "testapps"

# Arguments that tell the encodings apart: ASCII, a letter of the usual ANSI
# code pages, letters of none of them, a full-width quote (whose "best fit"
# in the ANSI code page would be a real quote), and an empty one.
SAMPLES = ["plain", "caf\u00e9", "\u65e5\u672c", "\uff02quoted\uff02", ""]


@pytest.fixture(scope="module")
def launchers(tmp_path_factory):
    out = tmp_path_factory.mktemp("kit")
    made = {}
    for variant, mode in [("acp", "default"), ("utf8", "default"), ("wide", "default"), ("acp", "cached")]:
        exe = out / mode / f"kit_{variant}.exe"
        exe.parent.mkdir(exist_ok=True)
        subprocess.run([str(harness.ROOT / "tools" / "bundle"), "exe", "--quiet", "--console", "--level", "1",
                        "--app", str(TESTAPPS / f"kit_{variant}"), "--main", f"kit_{variant}.dll",
                        "--product", f"Kit{variant}{mode}", "--out", str(exe),
                        *(["--cache"] if mode == "cached" else [])], check=True)
        made[variant, mode] = exe
    return made


def expected_bytes(variant, text, acp):
    if variant == "wide":
        return "".join("%04x" % unit for unit in memoryview(text.encode("utf-16-le")).cast("H"))
    encoded = text.encode("utf-8") if variant == "utf8" else text.encode(codecs.lookup(f"cp{acp}").name, "replace")
    return encoded.hex()


def lines(result):
    return result.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()


@pytest.mark.parametrize("variant", ["acp", "utf8", "wide"])
@pytest.mark.parametrize("end, code", [("return", 5), ("exit", 9)])
def test_arguments_output_and_exit_code(launchers, temp, variant, end, code):
    result = harness.run(launchers[variant, "default"], [end, str(code), *SAMPLES], temp=temp)
    assert result.code == code, result
    out = lines(result)
    acp = int(out[0].split()[1])
    assert out[0] == f"acp {acp}"
    arguments = [end, str(code), *SAMPLES]
    assert out[2:2 + len(arguments)] == [f"arg {i + 1} {expected_bytes(variant, a, acp)}"
                                         for i, a in enumerate(arguments)], out
    assert out[2 + len(arguments)] == "argv[argc] null"
    # The handler ran after main, with the arguments still in place.
    assert out[-1] == f"atexit argv[1]={end}"
    assert list(temp.iterdir()) == []


def test_exit_inside_a_cached_launcher(launchers, temp):
    result = harness.run(launchers["acp", "cached"], ["exit", "65536", "x"], temp=temp)
    assert result.code == 65536
    out = lines(result)
    assert out[-1] == "atexit argv[1]=exit"
