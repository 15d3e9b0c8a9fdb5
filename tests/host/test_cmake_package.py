"""The CMake package as users get it: dist/qeltra-onefile, which
scripts/release installs from the two packer builds. A project of its own
(tests/cmake_consumer), copied out of the tree, finds it with find_package,
builds with the mingw-w64 cross compilers, packs a run_code DLL with its data
and a program's main wrapped with the kit, and runs both under Wine; a build
with nothing changed packs nothing, a changed input packs again."""
import filecmp
import os
import shutil
import subprocess

import pytest

from conftest import ROOT

INSTALLED = os.path.join(ROOT, "dist", "qeltra-onefile")
CONSUMER = os.path.join(ROOT, "tests", "cmake_consumer")

pytestmark = [
    pytest.mark.skipif(not os.path.isdir(INSTALLED), reason="dist/qeltra-onefile is made by ./scripts/release"),
    pytest.mark.skipif(not shutil.which("x86_64-w64-mingw32-gcc"), reason="needs the mingw-w64 cross compilers"),
]


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, errors="replace", **kwargs)


def wine(program, *args, cwd=None):
    env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=os.environ.get("WINEPREFIX", os.path.join(ROOT, ".wine")))
    result = subprocess.run(["wine", str(program), *map(str, args)], capture_output=True, env=env, cwd=cwd,
                            timeout=120)
    return result.returncode, result.stdout.decode("latin-1").replace("\r\n", "\n"), \
        result.stderr.decode("latin-1").replace("\r\n", "\n")


def tree(top):
    found = []
    for folder, _, files in os.walk(top):
        found += [os.path.relpath(os.path.join(folder, f), top) for f in files]
    return sorted(found)


@pytest.mark.skipif(not all(os.path.isdir(os.path.join(ROOT, "out", b)) for b in ("packer-linux", "packer-windows")),
                    reason="needs the two packer builds of ./scripts/release")
def test_the_installed_tree_is_what_cmake_install_lays_out(tmp_path):
    for build in ("packer-linux", "packer-windows"):
        result = run(["cmake", "--install", os.path.join(ROOT, "out", build), "--prefix", tmp_path])
        assert result.returncode == 0, result.stderr
    assert tree(tmp_path) == tree(INSTALLED) == sorted([
        "bin/bundle", "bin/bundle.exe", "include/onefile_app.h",
        "lib/cmake/QeltraOnefile/QeltraOnefileConfig.cmake",
        "lib/cmake/QeltraOnefile/QeltraOnefileConfigVersion.cmake"])
    for name in tree(INSTALLED):
        assert filecmp.cmp(tmp_path / name, os.path.join(INSTALLED, name), shallow=False), name


def configure(source, build, *definitions):
    return run(["cmake", "-S", source, "-B", build, "-G", "Unix Makefiles",
                f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(source, 'mingw-w64.cmake')}",
                f"-DCMAKE_PREFIX_PATH={INSTALLED}", "-DCMAKE_BUILD_TYPE=Release", *definitions])


def build_project(build):
    result = run(["nice", "cmake", "--build", build, "-j2"])
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def consumer(tmp_path_factory):
    source = tmp_path_factory.mktemp("consumer") / "project"
    shutil.copytree(CONSUMER, source)
    build = source.parent / "build"
    result = configure(source, build)
    assert result.returncode == 0, result.stdout + result.stderr
    build_project(build)
    return source, build


@pytest.mark.skipif(not shutil.which("wine"), reason="needs Wine")
def test_a_run_code_dll_with_its_files_and_folders(consumer):
    _, build = consumer
    code, out, _ = wine(build / "greeter.exe", "a", "b")
    assert code == 43
    assert out.splitlines() == ["hello.txt: Hello from a file beside the DLL",
                                "assets\\words.txt: one two three",
                                "assets\\sub\\more.txt: deeper",
                                "missing assets\\added.txt"]
    info = run([os.path.join(INSTALLED, "bin", "bundle"), "info", build / "greeter.exe"]).stdout
    assert "product:        Greeter App" in info and "version:        2.3.4.0" in info
    assert "subsystem:      console" in info


@pytest.mark.skipif(not shutil.which("wine"), reason="needs Wine")
def test_a_program_wrapped_with_the_kit_behaves_as_the_plain_one(consumer, tmp_path):
    _, build = consumer
    (tmp_path / "in.txt").write_bytes(b"one two\nthree\n")
    text = "Z:" + str(tmp_path / "in.txt").replace("/", "\\")
    for args in ([text], [text, "Z:\\no\\such\\file"], []):
        plain = wine(build / "wc.exe", *args)
        packed = wine(build / "WordCount.exe", *args)
        assert packed == plain, args
    # The program's own settings and its library's reached the DLL's compile.
    assert plain[0] == 2 and plain[2] == "usage: wc FILE...\n"
    assert wine(build / "WordCount.exe", text)[1] == f"2 lines, 3 words, 14 bytes: {text}\n"


def test_it_packs_again_only_when_an_input_changed(consumer):
    source, build = consumer
    outputs = [build / "greeter.exe", build / "WordCount.exe"]
    stamps = lambda: [os.stat(p).st_mtime_ns for p in outputs]
    before = stamps()
    assert "Packing" not in build_project(build)
    assert stamps() == before

    # A file in a packed folder changes: that executable only.
    (source / "assets" / "sub" / "more.txt").write_text("changed\n")
    assert "Packing greeter.exe" in build_project(build)
    after = stamps()
    assert after[0] != before[0] and after[1] == before[1]
    # A file added to a packed folder is packed at the next build.
    (source / "assets" / "added.txt").write_text("new\n")
    build_project(build)
    listed = run([os.path.join(INSTALLED, "bin", "bundle"), "list", build / "greeter.exe"]).stdout
    assert "assets\\added.txt" in listed and "assets\\sub\\more.txt" in listed
    # The program's library changes: the kit DLL is linked and packed again.
    with open(source / "wc" / "wc_core.c", "a") as f:
        f.write("int wc_core_touched;\n")
    assert "Packing WordCount.exe" in build_project(build)
    assert os.stat(outputs[1]).st_mtime_ns != after[1]


def test_a_package_without_a_packer_for_this_host_is_not_found(tmp_path):
    prefix = tmp_path / "prefix"
    shutil.copytree(INSTALLED, prefix)
    os.remove(prefix / "bin" / "bundle")
    (tmp_path / "p").mkdir()
    (tmp_path / "p" / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.21)\nproject(p NONE)\nfind_package(QeltraOnefile CONFIG REQUIRED)\n")
    result = run(["cmake", "-S", tmp_path / "p", "-B", tmp_path / "b", f"-DCMAKE_PREFIX_PATH={prefix}"])
    assert result.returncode != 0
    assert "no packer for this host" in result.stderr and "bin/bundle.exe" in result.stderr
    # A version the package does not offer is not taken either.
    (tmp_path / "p" / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.21)\nproject(p NONE)\nfind_package(QeltraOnefile 2 CONFIG REQUIRED)\n")
    result = run(["cmake", "-S", tmp_path / "p", "-B", tmp_path / "b2", f"-DCMAKE_PREFIX_PATH={INSTALLED}"])
    assert result.returncode != 0 and "QeltraOnefileConfig.cmake, version: 1.0.0" in result.stderr
