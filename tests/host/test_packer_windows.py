"""The packer for Windows users (bundle.exe of the packer-windows preset, which
scripts/release copies to dist/packer), run under Wine against the Linux tool
on the same folder: names outside the ANSI code page, spaces, a path deeper
than 260 characters, relative and \\\\?\\ spellings, and refusals that leave
nothing behind. Output is read through pipes, where it is UTF-8."""
import filecmp
import os
import shutil
import subprocess

import pytest

import folders
from conftest import ROOT
from test_launcher_identity import icon_file

BUILT = os.path.join(ROOT, "out", "packer-windows", "tools", "bundle.exe")
RELEASED = os.path.join(ROOT, "dist", "packer", "bundle.exe")
PACKER = os.environ.get("BUNDLE_EXE") or (BUILT if os.path.exists(BUILT) else RELEASED)
APP_DLL = os.path.join(os.environ.get("BUILD_WIN", os.path.join(ROOT, "out", "win")), "apps", "halvaren.dll")
IMAGES = os.path.join(os.environ.get("BUILD_WIN", os.path.join(ROOT, "out", "win")), "launcher-images")

pytestmark = [
    pytest.mark.skipif(not os.path.exists(PACKER), reason="bundle.exe is built by the packer-windows preset"),
    pytest.mark.skipif(not shutil.which("wine"), reason="needs Wine"),
]

# Wine reads the arguments and names in the locale's character set: UTF-8.
ENV = dict(os.environ, SOURCE_DATE_EPOCH="1700000000", WINEDEBUG="-all", LC_ALL="C.UTF-8",
           WINEPREFIX=os.environ.get("WINEPREFIX", os.path.join(ROOT, ".wine")))
# One component of 60 characters, four deep: with the temporary folder
# above it, every path below it is longer than 260 characters.
DEEP = "/".join(["d%d" % i + "x" * 58 for i in range(4)])


def windows(path):
    """A Linux path as Wine's drive Z: shows it."""
    return "Z:" + str(path).replace("/", "\\")


def wine(*args, cwd=None, program=PACKER):
    return subprocess.run(["wine", program, *map(str, args)], capture_output=True, env=ENV, cwd=cwd)


def text(result):
    """stdout and stderr: UTF-8, with Windows' line ends, as a pipe gets them."""
    out, err = result.stdout.decode("utf-8"), result.stderr.decode("utf-8")
    assert "\n" not in out.replace("\r\n", "") and "\n" not in err.replace("\r\n", "")
    return out.replace("\r\n", "\n"), err.replace("\r\n", "\n")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    base = tmp_path_factory.mktemp("winpacker")
    app = base / "my app"
    folders.make_app(str(app))
    folders.write(str(app), "\u00fc/\u65e5\u672c.txt", "\u00fc\u65e5\u672c\n".encode())
    folders.write(str(app), "with space/a b.txt", b"spaces\n")
    folders.write(str(app), DEEP + "/deep \u00fc.txt", b"deep\n" * 100)
    folders.write(str(app), "halvaren.dll", open(APP_DLL, "rb").read())
    assert len(str(app / DEEP / "deep \u00fc.txt")) > 260
    icon_file(base / "a.ico")
    return base


VARIANTS = [("Tool.exe", ["--console", "--icon", "a.ico", "--main", "halvaren.dll"]),
            ("Cached \u00fc.exe", ["--cache", "--main", "app.dll", "--company", "\u65e5\u672c"])]


@pytest.mark.skipif(not os.path.exists(APP_DLL), reason="needs the cross build's halvaren.dll")
@pytest.mark.parametrize("name,options", VARIANTS)
def test_same_bytes_as_the_linux_packer_and_the_launcher_runs(tool, tree, name, options):
    product = ["--product", os.path.splitext(name)[0].split()[0], "--level", "3", "--quiet"]
    expected = tree / ("linux " + name)
    linux = subprocess.run([os.environ.get("BUNDLE_TOOL") or os.path.join(ROOT, "tools", "bundle"), "exe", "--app",
                            "my app", "--out", expected, *product, *options], capture_output=True, env=ENV, cwd=tree)
    assert linux.returncode == 0, linux
    # The folder by a relative path, then by its \\?\ path (out too).
    for app, out in [("my app", "rel " + name),
                     ("\\\\?\\" + windows(tree / "my app"), "\\\\?\\" + windows(tree / ("long " + name)))]:
        result = wine("exe", "--app", app, "--out", out, *product, *options, cwd=tree)
        assert result.returncode == 0, text(result)
        written = tree / out.split("\\")[-1]
        assert written.read_bytes() == expected.read_bytes(), out
    if "--console" in options:
        ran = subprocess.run(["wine", str(tree / ("rel " + name)), "--exit", "7"], capture_output=True, env=ENV)
        assert ran.returncode == 7, ran


@pytest.mark.skipif(not os.path.exists(APP_DLL), reason="needs the cross build's halvaren.dll")
def test_list_extract_verify_info_agree_with_the_linux_tool(tool, tree):
    exe = tree / "inspect.exe"
    tool("exe", "--app", tree / "my app", "--main", "app.dll", "--product", "Inspect", "--out", exe, "--level", "1",
         "--quiet", check=0)
    for command in (["list"], ["verify"], ["info"], ["verify", "--against"]):
        args = [*command, exe] if command[-1] != "--against" else ["verify", exe, "--against", tree / "my app"]
        linux = tool(*args, check=0)
        args = [windows(a) if isinstance(a, type(tree)) else a for a in args]
        result = wine(*args)
        assert result.returncode == linux.returncode, (command, result)
        out, err = text(result)
        if command[-1] == "--against":  # the folder as each tool was given it
            out = out.replace(windows(tree / "my app"), str(tree / "my app"))
        assert (out, err) == (linux.stdout, linux.stderr), command
    # Extracted below a deep folder, through both spellings of the target.
    for to in ["out/" + DEEP, "\\\\?\\" + windows(tree / "long out" / DEEP)]:
        result = wine("extract", exe, "--to", to, cwd=tree)
        assert result.returncode == 0, text(result)
        target = tree / ("out" if to.startswith("out") else "long out") / DEEP
        comparison = filecmp.dircmp(tree / "my app", target)
        missing = []

        def walk(c, prefix=""):
            missing.extend(prefix + n for n in c.left_only + c.right_only + c.diff_files)
            for sub, inner in c.subdirs.items():
                walk(inner, prefix + sub + "/")
        walk(comparison)
        assert missing == [], to
        assert not [n for n in os.listdir(target) if n.startswith(".bundle-extract")]


def test_help_and_usage_name_the_program_as_called(tree):
    out, _ = text(wine("--help"))
    assert out.startswith("usage: bundle.exe COMMAND") and "`bundle.exe COMMAND --help`" in out
    result = wine("pack", "--app")
    assert result.returncode == 2
    assert text(result)[1].startswith("bundle.exe pack: --app needs a value\nRun `bundle.exe --help`")


def damaged_copy(tree):
    """bundle.exe with one bit of its embedded default GUI image flipped, as
    tests/host/damage_image.py does to the Linux tool's copy."""
    data = bytearray(open(PACKER, "rb").read())
    image = open(os.path.join(IMAGES, "default-gui.img"), "rb").read()
    at = data.find(image)
    assert at > 0 and data.find(image, at + 1) < 0
    data[at + 2000] ^= 0x40
    path = tree / "damaged" / "bundle.exe"
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("case", ["missing folder", "file as folder", "device name", "trailing dot", "damaged",
                                  "too large"])
def test_bad_output_is_refused_and_leaves_nothing(tree, case):
    dist = tree / ("dist " + case)
    dist.mkdir()
    (dist / "plain file").write_bytes(b"x")
    out, program, expected, extra = dist / "App.exe", PACKER, None, []
    if case == "missing folder":
        out, expected = dist / "nowhere" / "App.exe", "does not exist; create that first"
    elif case == "file as folder":
        out, expected = dist / "plain file" / "App.exe", "is not a folder"
    elif case == "device name":
        out, expected = dist / "CON.exe", "Windows cannot use 'CON.exe' as a file name"
    elif case == "trailing dot":
        out, expected = dist / "App.", "Windows cannot use 'App.' as a file name"
    elif case == "damaged":
        program, expected = damaged_copy(tree), "launcher image is damaged"
    else:
        # Over the image limit (lowered by the test switch): the existing
        # output is not replaced.
        out, expected, extra = dist / "plain file", "an image must stay below 4096 bytes", ["--test-image-limit", 4096]
    result = wine("exe", "--app", "my app", "--main", "app.dll", "--product", "App", "--out", windows(out),
                  "--level", "1", "--quiet", *extra, cwd=tree, program=program)
    err = text(result)[1]
    assert result.returncode == 1, err
    assert err.startswith("bundle.exe exe: ") and expected in err, err
    assert sorted(os.listdir(dist)) == ["plain file"]
    assert (dist / "plain file").read_bytes() == b"x"
