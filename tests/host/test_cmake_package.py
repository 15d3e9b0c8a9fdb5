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
        "lib/cmake/QeltraOnefile/QeltraOnefileConfigVersion.cmake",
        "share/QeltraOnefile/mingw-w64.cmake", "share/QeltraOnefile/onefile_app.mk"])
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


def small_project(folder, body):
    folder.mkdir()
    (folder / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.21)\nproject(p C)\nfind_package(QeltraOnefile 1.0 CONFIG REQUIRED)\n"
        "message(STATUS \"package: ${QeltraOnefile_DIR}\")\n" + body)
    (folder / "main.c").write_text("int main(void) { return 0; }\n")
    (folder / "dll.c").write_text("__declspec(dllexport) int run_code(int c, void **v, const void *p) { return 0; }\n")
    shutil.copy(os.path.join(CONSUMER, "mingw-w64.cmake"), folder)
    return folder


def test_the_installed_toolchain_file_finds_the_package(tmp_path):
    # A cross build that looks for packages under its roots only does not
    # search CMAKE_PREFIX_PATH as given; the installed toolchain file is
    # enough, and so is the package's prefix in a toolchain file of one's own.
    source = small_project(tmp_path / "p", "")
    own = tmp_path / "own.cmake"
    own.write_text(open(os.path.join(CONSUMER, "mingw-w64.cmake")).read() + "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n")
    found = "-- package: " + os.path.join(INSTALLED, "lib", "cmake", "QeltraOnefile")
    result = run(["cmake", "-S", source, "-B", tmp_path / "b1", f"-DCMAKE_TOOLCHAIN_FILE={own}",
                  f"-DCMAKE_PREFIX_PATH={INSTALLED}"])
    assert result.returncode != 0 and "QeltraOnefile" in result.stderr
    result = run(["cmake", "-S", source, "-B", tmp_path / "b2",
                  "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(INSTALLED, "share", "QeltraOnefile", "mingw-w64.cmake")])
    assert result.returncode == 0 and found in result.stdout.splitlines(), result.stdout + result.stderr
    own.write_text(own.read_text() + f"list(APPEND CMAKE_FIND_ROOT_PATH {INSTALLED})\n")
    result = run(["cmake", "-S", source, "-B", tmp_path / "b3", f"-DCMAKE_TOOLCHAIN_FILE={own}"])
    assert result.returncode == 0 and found in result.stdout.splitlines(), result.stdout + result.stderr


# A packed executable and another executable of its folder whose names differ
# only in case are one file on Windows: refused at configuration, naming both.
COLLISIONS = [
    ("the program and its packed twin", "add_executable(prog main.c)\n"
     "qeltra_onefile_add_executable(Prog MAIN prog_dll)\n", "'Prog.exe'", "target 'prog' is 'prog.exe'"),
    ("an output name, and a target of another folder", "qeltra_onefile_add_executable(Packed MAIN prog_dll "
     "OUTPUT_NAME PROG.EXE)\nadd_subdirectory(sub)\n", "'PROG.exe'", "target 'prog2' is 'prog.exe'"),
    ("two packed executables", "qeltra_onefile_add_executable(A MAIN prog_dll OUTPUT_NAME same)\n"
     "qeltra_onefile_add_executable(B MAIN prog_dll OUTPUT_NAME Same)\n", "'same.exe'", "target 'B' is 'Same.exe'"),
    ("the program written elsewhere", "add_executable(prog main.c)\nset_target_properties(prog PROPERTIES "
     "RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)\nqeltra_onefile_add_executable(Prog MAIN prog_dll)\n",
     None, None),
]


@pytest.mark.parametrize("case, body, ours, theirs", COLLISIONS, ids=[c[0] for c in COLLISIONS])
def test_a_name_that_is_another_executables_without_regard_to_case_is_refused(tmp_path, case, body, ours, theirs):
    source = small_project(tmp_path / "p", "add_library(prog_dll SHARED dll.c)\n" + body)
    (source / "sub").mkdir()
    (source / "sub" / "CMakeLists.txt").write_text(
        "add_executable(prog2 ../main.c)\n"
        "set_target_properties(prog2 PROPERTIES OUTPUT_NAME prog RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})\n")
    result = configure(source, tmp_path / "b")
    message = " ".join(result.stderr.split())
    if ours is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert ours in message and theirs in message and "OUTPUT_NAME" in message, message
