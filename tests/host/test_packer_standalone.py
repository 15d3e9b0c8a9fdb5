"""The packer that writes executables itself: the standalone build that
scripts/release makes, and a tool whose embedded image is damaged."""
import os
import shutil
import subprocess

import pytest

import folders
from conftest import ROOT
from test_launcher_identity import icon_file

PACKER = os.path.join(ROOT, "dist", "packer", "bundle")
DAMAGED = os.environ.get("BUNDLE_TOOL_DAMAGED")
APP_DLL = os.path.join(os.environ.get("BUILD_WIN", os.path.join(ROOT, "out", "win")), "apps", "halvaren.dll")


def run(program, *args, env=None, cwd=None):
    return subprocess.run([program, *map(str, args)], capture_output=True, text=True, env=env, cwd=cwd)


@pytest.mark.skipif(not DAMAGED, reason="the tool around a damaged image is built by the host build")
def test_a_damaged_image_is_refused_and_leaves_no_file(tmp_path):
    app = tmp_path / "app"
    folders.make_app(str(app))
    icon = icon_file(tmp_path / "a.ico")
    (tmp_path / "dist").mkdir()
    result = run(DAMAGED, "exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--icon", icon,
                 "--out", tmp_path / "dist" / "Demo.exe", "--level", "1", "--quiet")
    assert result.returncode == 1, result
    assert "launcher image is damaged" in result.stderr
    assert os.listdir(tmp_path / "dist") == []
    # The other variants are sound and still written.
    result = run(DAMAGED, "exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--icon", icon,
                 "--out", tmp_path / "dist" / "Demo.exe", "--level", "1", "--quiet", "--console")
    assert result.returncode == 0, result
    assert os.listdir(tmp_path / "dist") == ["Demo.exe"]


@pytest.mark.skipif(not os.path.exists(PACKER), reason="dist/packer/bundle is made by ./scripts/release")
def test_standalone_packer_needs_nothing_installed(tool, tmp_path):
    ldd = subprocess.run(["ldd", PACKER], capture_output=True, text=True)
    assert "not a dynamic executable" in ldd.stdout + ldd.stderr
    app = tmp_path / "my app"
    folders.make_app(str(app))
    icon = icon_file(tmp_path / "a.ico")
    bare = {"PATH": str(tmp_path / "nothing")}  # no compiler, linker, Python, shell or Wine
    for name, options in [("Tool.exe", ["--product", "Tool", "--icon", icon, "--console"]),
                          ("Halvaren.exe", ["--product", "Halvaren", "--cache"]),
                          ("Other.exe", ["--product", "Other"])]:
        out = tmp_path / "standalone" / name
        out.parent.mkdir(exist_ok=True)
        result = run(PACKER, "exe", "--app", "my app", "--main", "app.dll", "--out", out, "--level", "3", *options,
                     env=bare, cwd=tmp_path)
        assert result.returncode == 0, result
        expected = tmp_path / "tool" / name
        expected.parent.mkdir(exist_ok=True)
        tool("exe", "--app", app, "--main", "app.dll", "--out", expected, "--level", "3", *options, check=0)
        assert out.read_bytes() == expected.read_bytes(), name
        listed = run(PACKER, "list", out, env=bare)
        assert listed.returncode == 0 and listed.stdout == tool("list", out, check=0).stdout


@pytest.mark.skipif(not os.path.exists(PACKER), reason="dist/packer/bundle is made by ./scripts/release")
@pytest.mark.skipif(not os.path.exists(APP_DLL), reason="needs the cross build's halvaren.dll")
@pytest.mark.skipif(not shutil.which("wine"), reason="needs Wine")
def test_what_the_standalone_packer_writes_runs(tmp_path):
    """Packed with an empty environment, in both modes, and run: the
    application's exit code comes back through the launcher."""
    app = tmp_path / "app"
    folders.make_app(str(app))
    folders.write(str(app), "halvaren.dll", open(APP_DLL, "rb").read())
    bare = {"PATH": str(tmp_path / "nothing")}
    wine_env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=os.environ.get("WINEPREFIX", os.path.join(ROOT, ".wine")))
    for name, options in [("Run.exe", []), ("Kept.exe", ["--cache"])]:
        out = tmp_path / name
        result = run(PACKER, "exe", "--app", app, "--main", "halvaren.dll", "--product", name[:-4], "--console",
                     "--level", "1", "--quiet", "--out", out, *options, env=bare)
        assert result.returncode == 0, result
        ran = subprocess.run(["wine", str(out), "--exit", "7"], capture_output=True, env=wine_env, timeout=120)
        assert ran.returncode == 7, (name, ran)
