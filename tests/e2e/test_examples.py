"""examples/textstats, a Lua application packed into one executable, under
Wine: its script, its modules and its data are found beside its DLL in the
unpacked folder, never beside the executable, in the current folder or
through LUA_PATH/LUA_CPATH, even when others have put files there. (zstd's
example is tried by test_zstd_suite.py.)"""
import re
import shutil

import pytest

import harness

EXAMPLES = harness.BUILD_WIN / "examples"
SOURCE = harness.ROOT / "examples" / "textstats"
DECOY_SCRIPT = b'io.write("PLANTED\\n") os.exit(66)\n'


def expected(text: bytes, top: int):
    """textstats' report of `text`, computed here from its documented rules."""
    words = [w.lower() for w in re.findall(rb"[A-Za-z0-9']+", text)]
    counts = {}
    for word in words:
        counts[word] = counts.get(word, 0) + 1
    ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    head = "lines %d, words %d, distinct %d, fnv1a64 %016x" % (text.count(b"\n"), len(words), len(counts),
                                                                harness.fnv1a64(text))
    return [head] + ["%d %s" % (n, w.decode()) for w, n in ranked[:top]]


def plant(folder):
    """What a stranger might leave where Lua would look by default."""
    (folder / "scripts" / "lib").mkdir(parents=True, exist_ok=True)
    (folder / "scripts" / "main.lua").write_bytes(DECOY_SCRIPT)
    (folder / "scripts" / "lib" / "wordcount.lua").write_bytes(DECOY_SCRIPT)
    (folder / "wordcount.lua").write_bytes(DECOY_SCRIPT)
    (folder / "modules").mkdir(exist_ok=True)
    (folder / "modules" / "fnv.dll").write_bytes(b"not a library")
    (folder / "fnv.dll").write_bytes(b"not a library")


@pytest.fixture
def planted_launcher(tmp_path):
    """textstats.exe copied into a folder full of decoys."""
    folder = tmp_path / "bin"
    folder.mkdir()
    shutil.copy(EXAMPLES / "textstats" / "textstats.exe", folder)
    plant(folder)
    return folder / "textstats.exe"


CASES = [
    # (case, arguments, a file of the user's in the current folder, exit code, top)
    ("its own data", [], None, 0, 3),
    ("a file of the user's, relative to the current folder", ["mine.txt", "--top", "5"],
     b"one two two three three three\r\nfour four four four\n", 0, 5),
    ("a missing file", ["absent.txt"], None, 1, 0),
    ("bad arguments", ["--top", "x"], None, 2, 0),
    ("--top without its number", ["--top"], None, 2, 0),
]


@pytest.mark.parametrize("case, args, user_file, code, top", CASES, ids=[c[0] for c in CASES])
def test_textstats(planted_launcher, tmp_path, temp, case, args, user_file, code, top):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    plant(cwd)
    if user_file is not None:
        (cwd / "mine.txt").write_bytes(user_file)
    decoy_path = harness.win_path(cwd) + "\\?.lua"
    result = harness.run(planted_launcher, args, cwd=cwd, temp=temp,
                         env={"LUA_PATH": decoy_path, "LUA_PATH_5_4": decoy_path,
                              "LUA_CPATH": harness.win_path(cwd) + "\\?.dll"})
    assert result.code == code, result
    assert b"PLANTED" not in result.stdout + result.stderr
    if code == 0:
        text = user_file if user_file is not None else (SOURCE / "data" / "sample.txt").read_bytes()
        assert result.stdout.decode().replace("\r\n", "\n").splitlines() == expected(text, top)
    else:
        assert result.stdout == b"" and result.stderr.startswith(b"textstats: ")
    assert list(temp.iterdir()) == []
