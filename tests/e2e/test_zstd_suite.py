"""A packed program is the program: zstd's command-line program, built from
the pinned sources as a plain zstd.exe and as a run_code DLL packed into a
default and a cached console launcher (examples/), runs a selection of zstd's
own command-line tests under Wine, and every case must give the same exit
code, standard output, standard error and files for all three.

The selection, from zstd's tests/cli-tests (run by its own run.py, with its
scratch folders kept): the cases that pass for the plain zstd.exe under
Wine, less the slowest. Each must pass for all three programs and leave the
same exit code, output and files:
    basic/help, basic/version, compression/format,
    compression/long-distance-matcher, compression/multiple-files,
    compression/row-match-finder, compression/stream-size,
    compression/verbose-wlog, dictionaries/golden, dict-builder/empty-input,
    zstd-symlinks/zstdcat
Left out because they pass but run 20 to 40 programs each (a default-mode
launcher under Wine takes over a second per run, so each would add half a
minute to a minute): progress/progress, progress/no-progress,
compression/adapt, compression/window-resize, compression/compress-literals.
Left out because they fail for the plain zstd.exe under Wine already (and
then the same way for the packed ones):
    basic/memlimit, compression/basic, compression/levels,
    compression/multi-threaded, dictionaries/dictionary-mismatch,
    dict-builder/no-inputs: their expected messages end lines with LF, the
        Windows program's stderr with CR LF;
    decompression/golden, compression/golden: a folder named with a
        trailing slash cannot be opened ("can't stat"), and the build has no
        gzip support (no zlib), as zstd's Windows build without it;
    compression/gzip-compat, decompression/pass-through: gzip, and zcat as a
        Unix symbolic link to a Windows program;
    file-stat/*: expect the file-stat trace of a debug build;
    cltools/*: zstdgrep and zstdless are shell scripts that run zstd from
        PATH, where the Windows program is not.

zstd's tests/playTests.sh is one long script of several hundred commands
(minutes under Wine per program, 32 of its lines fail for the plain zstd.exe:
Unix permissions, fifos, symbolic links, folder names ending in dots). Its
commands that matter here are in PLAY_CASES below: binary data through pipes
both ways, files in and out, several files and folders, damaged and foreign
input, and non-ASCII file names, which show that the kit gives a plain C
program its arguments in the ANSI code page as its own start-up code would.

The cached launcher's folder is removed first, so its first case unpacks and
the later ones run warm.
"""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import harness

ZSTD_SRC = harness.ROOT / ".deps" / "zstd"
EXAMPLES = harness.BUILD_WIN / "examples"
PROGRAMS = {
    "plain": EXAMPLES / "zstd-plain" / "zstd.exe",
    "packed": EXAMPLES / "zstd_packed" / "zstd.exe",
    "cached": EXAMPLES / "zstd_cached" / "zstd.exe",
}

CLI_TESTS = [
    "basic/help.sh", "basic/version.sh", "compression/format.sh", "compression/long-distance-matcher.sh",
    "compression/multiple-files.sh", "compression/row-match-finder.sh", "compression/stream-size.sh",
    "compression/verbose-wlog.sh", "dictionaries/golden.sh", "dict-builder/empty-input.sh",
    "zstd-symlinks/zstdcat.sh",
]


@pytest.fixture(scope="module")
def datagen(tmp_path_factory):
    """zstd's test-data generator, built for Linux: the same bytes for every
    program, and quicker than through Wine."""
    out = tmp_path_factory.mktemp("datagen") / "datagen"
    subprocess.run(["cc", "-O2", "-o", str(out), "-I", str(ZSTD_SRC / "programs"), "-I", str(ZSTD_SRC / "lib"),
                    str(ZSTD_SRC / "tests" / "datagencli.c"), str(ZSTD_SRC / "programs" / "datagen.c")],
                   check=True)
    return out


def remove_cached_folder():
    """Deletes the cached launcher's unpacked folder and its list, wherever
    %LOCALAPPDATA% puts them for this prefix."""
    done = harness.run("C:\\windows\\system32\\cmd.exe", cmdline="cmd /c echo %LOCALAPPDATA%")
    assert done.code == 0, done
    shown = done.stdout.decode().strip()
    shutil.rmtree(harness.linux_path(shown) / "zstd" / "zstd", ignore_errors=True)


def tree(folder, base=None):
    """Every file under `folder`: relative name -> bytes; a link by its
    target, with `base` (the run's own folder) written as "<run>"."""
    files = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        name = str(path.relative_to(folder))
        if path.is_symlink():
            files[name] = ("link", os.readlink(path).replace(str(base), "<run>") if base else os.readlink(path))
        elif path.is_file():
            files[name] = path.read_bytes()
        else:
            files[name] = "folder"
    return files


# The one thing that differs from run to run: the time -v reports.
TIMING = re.compile(rb"Completed in [0-9.]+ sec +\(cpu load : [0-9]+%\)")


def case_result(run, case):
    """A case's exit code, output and files, the reported time left out."""
    scratch, _, _ = run
    files = tree(scratch / case, scratch.parent.parent)
    for stream in ("stdout", "stderr"):
        if stream in files:
            files[stream] = TIMING.sub(b"Completed in <time>", files[stream])
    return files


def case_streams(folder):
    """What a failed case printed and which files it left, for the report:
    run.py's log says only that the exit code differed."""
    shown = [f"files left: {sorted(p.name for p in folder.iterdir())}" if folder.is_dir() else "no scratch folder"]
    for stream in ("stdout", "stderr"):
        if (folder / stream).is_file():
            shown.append(f"{stream}:\n{(folder / stream).read_bytes()[-2000:].decode(errors='replace')}")
    return "\n".join(shown)


# Wine itself sometimes fails to start a process (about once in a few
# thousand starts here, for the plain zstd.exe as for the packed ones): its
# loader cannot map the shared user data page and the process ends with
# status 1 before any of its code runs. Only that error of Wine's is let
# through to standard error, so that such a run can be recognised and done
# again; any other failure stands.
WINE_START_FAILED = b"failed to map the shared user data"
RUN_ENV = dict(os.environ, WINEDEBUG="-all,err+virtual")


def start_selection(tmp_path_factory, datagen, name, program):
    test_dir = tmp_path_factory.mktemp("cli-" + name) / "cli-tests"
    shutil.copytree(ZSTD_SRC / "tests" / "cli-tests", test_dir, symlinks=True)
    log = open(test_dir.parent / "run.log", "w+")
    return test_dir, log, subprocess.Popen(
        ["/usr/bin/python3", str(ZSTD_SRC / "tests" / "cli-tests" / "run.py"), "--preserve",
         "--timeout", "600", "--exec-prefix", "wine", "--zstd", str(program), "--datagen", str(datagen),
         "--test-dir", str(test_dir), *CLI_TESTS],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=RUN_ENV)


def finish_selection(test_dir, log, process):
    process.wait()
    log.seek(0)
    text = log.read()
    failed = {line[len("FAIL: "):] for line in text.splitlines() if line.startswith("FAIL: ")}
    return test_dir / "scratch", failed, text


def wine_failed_to_start(scratch, failed):
    return any(WINE_START_FAILED in (scratch / case / "stderr").read_bytes()
               for case in failed if (scratch / case / "stderr").is_file())


@pytest.fixture(scope="module")
def cli_runs(tmp_path_factory, datagen):
    """Runs the selection with zstd's run.py once per program; gives, per
    program, the scratch folders it kept and the names of the failed cases.
    A selection in which Wine failed to start a process runs once more."""
    remove_cached_folder()
    # The three run side by side: most of their time is Wine starting
    # processes, not work of the machine's two cores.
    started = {name: start_selection(tmp_path_factory, datagen, name, program)
               for name, program in PROGRAMS.items()}
    runs = {name: finish_selection(*run) for name, run in started.items()}
    for name, (scratch, failed, _) in list(runs.items()):
        if wine_failed_to_start(scratch, failed):
            print(f"{name}: Wine failed to start a process; the selection runs again")
            runs[name] = finish_selection(*start_selection(tmp_path_factory, datagen, name + "-again",
                                                           PROGRAMS[name]))
    return runs


@pytest.mark.parametrize("case", CLI_TESTS)
def test_cli_case_is_the_same(cli_runs, case):
    # zstd's own verdict first: the case passes for every program.
    for name, (scratch, failed, log) in cli_runs.items():
        assert case not in failed, f"{name}: {case} failed\n{log[-3000:]}\n{case_streams(scratch / case)}"
    # Then the details: the scratch folder holds the case's exit code,
    # stdout, stderr and every file it wrote.
    plain = case_result(cli_runs["plain"], case)
    assert {"exit", "stdout", "stderr"} <= set(plain)
    for name in ("packed", "cached"):
        assert case_result(cli_runs[name], case) == plain, name


# (case, setup: files to create, command-line arguments, standard input or
# None, what the plain program must do: its exit code). Files named in the
# setup hold `DATA` (binary: CR, LF, ^Z, NUL, non-UTF-8 bytes) or the text
# given.
DATA = bytes(range(256)) * 64 + b"\r\n\x1a\0" * 1000 + bytes(range(255, -1, -1)) * 300
PLAY_CASES = [
    ("stdin to stdout, binary", {}, ["-c", "-5"], DATA, 0),
    ("stdin to stdout, decompress", {}, ["-dc"], "frame", 0),
    ("dash is stdin", {}, ["-q", "-c", "-"], DATA, 0),
    ("file to file", {"in.bin": DATA}, ["-q", "-19", "in.bin", "-o", "out.zst"], None, 0),
    ("several files and --rm", {"a": DATA, "b": b"text\n" * 100}, ["-q", "--rm", "a", "b"], None, 0),
    ("a folder, recursively", {"dir/x": DATA, "dir/sub/y": b"y" * 5000}, ["-q", "-r", "dir"], None, 0),
    ("test a good frame", {"good.zst": "frame"}, ["-t", "good.zst"], None, 0),
    ("list a frame", {"good.zst": "frame"}, ["-l", "good.zst"], None, 0),
    ("damaged frame", {"bad.zst": "damaged"}, ["-d", "bad.zst", "-o", "out"], None, 1),
    ("not a zstd file", {"plain.txt": b"hello\n"}, ["-d", "plain.txt"], None, 1),
    ("missing file", {}, ["-q", "nosuchfile"], None, 1),
    ("existing output refused", {"in.bin": DATA, "in.bin.zst": b"old"}, ["-q", "in.bin"], None, 1),
    ("unknown option", {}, ["--no-such-option"], None, 1),
    ("end of options", {"-name": DATA}, ["-q", "--", "-name"], None, 0),
    ("a name in the ANSI code page", {"caf\u00e9.txt": DATA}, ["-q", "caf\u00e9.txt"], None, 0),
    ("a name outside the ANSI code page", {"\u65e5\u672c.txt": DATA}, ["-q", "\u65e5\u672c.txt"], None, 1),
]


def materialise(value, work):
    if value == "frame":
        return subprocess.run(["zstd", "-q", "-c"], input=DATA, capture_output=True, check=True).stdout
    if value == "damaged":
        frame = bytearray(materialise("frame", work))
        frame[len(frame) // 2] ^= 0xFF
        return bytes(frame)
    return value


@pytest.mark.parametrize("case, files, args, stdin, plain_code", PLAY_CASES, ids=[c[0] for c in PLAY_CASES])
def test_play_case_is_the_same(tmp_path, case, files, args, stdin, plain_code):
    results = {}
    for name, program in PROGRAMS.items():
        work = tmp_path / name
        for relative, value in files.items():
            (work / relative).parent.mkdir(parents=True, exist_ok=True)
            (work / relative).write_bytes(materialise(value, work))
        work.mkdir(exist_ok=True)
        data = materialise(stdin, work) if stdin is not None else None
        with open(tmp_path / "stdin", "wb") as f:
            f.write(data or b"")
        with open(tmp_path / "stdin", "rb") as f:
            run = harness.run(program, args, cwd=work, stdin=f if data is not None else subprocess.DEVNULL)
        results[name] = (run.code, run.stdout, run.stderr, tree(work))
    assert results["plain"][0] == plain_code, results["plain"]
    if stdin == "frame" and plain_code == 0:
        assert results["plain"][1] == DATA
    assert results["packed"] == results["plain"]
    assert results["cached"] == results["plain"]
