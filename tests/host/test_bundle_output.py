"""--out is checked before any work, messages carry the command's name, and a
successful pack ends with one summary line unless --quiet."""
import os
import re

import pytest

import folders


def unwritable_folder(tmp_path):
    if os.geteuid() != 0:
        path = tmp_path / "locked"
        path.mkdir()
        os.chmod(path, 0o555)
        return path
    # Root writes everywhere but on a read-only file system.
    if os.access("/proc/sys", os.W_OK):
        pytest.skip("no unwritable folder for root here")
    return "/proc/sys"


OUTPUTS = [
    # (case, --out below tmp_path or a callable, fragment of the reason)
    ("existing folder", lambda t: (t / "dist").mkdir() or t / "dist", "is an existing folder"),
    ("trailing slash", lambda t: str(t / "new") + "/", "must name a file"),
    ("missing folder", lambda t: t / "no" / "such" / "a.out", "does not exist"),
    ("folder is a file", lambda t: (t / "f").write_bytes(b"") or t / "f" / "a.out", "is not a folder"),
    ("unwritable folder", lambda t: os.path.join(unwritable_folder(t), "a.out"), "cannot write into the folder"),
    ("inside the app", lambda t: t / "app" / "a.out", "inside the application folder"),
    ("deep inside the app", lambda t: t / "app" / "lib" / ".." / "res" / "a.out", "inside the application folder"),
]


@pytest.mark.parametrize("command", ["pack", "exe"])
@pytest.mark.parametrize("case, out, reason", OUTPUTS, ids=[c[0] for c in OUTPUTS])
def test_out_refused_before_any_work(tool, tmp_path, command, case, out, reason):
    folders.make_app(str(tmp_path / "app"))
    target = out(tmp_path)
    before = sorted(os.listdir(tmp_path))
    extra = ["--product", "P"] if command == "exe" else []
    # A refused name in the folder would be reported first if the folder were read.
    folders.write(str(tmp_path / "app"), "bad?.txt", b"")
    result = tool(command, "--app", tmp_path / "app", "--main", "app.dll", "--out", target, *extra, check=1)
    assert result.stderr.startswith("bundle %s: --out " % command), result.stderr
    assert reason in result.stderr and "bad?.txt" not in result.stderr
    assert sorted(os.listdir(tmp_path)) == before and result.stdout == ""


AUTHOR_MESSAGES = [
    # (case, files added to the app, --main, --out file name, extra options, exit status, message fragment(s))
    ("main is an exe", ["tiny.exe"], "tiny.exe", "T.exe", [], 1,
     "--main 'tiny.exe': the main library must be a .dll at the top of the application folder"),
    ("main missing", [], "nothere.dll", "T.exe", [], 1,
     "--main 'nothere.dll': no such file at the top of the application folder"),
    ("main in two cases", ["Tiny.DLL", "tiny.dll"], "TINY.dll", "T.exe", [], 1,
     "--main 'TINY.dll' matches 'Tiny.DLL' and 'tiny.dll', names that differ only in case"),
    ("window too large", [], "app.dll", "T.exe", ["--window-log", "28"], 2,
     "--window-log must be a number from 10 to 27"),
    ("window too small", [], "app.dll", "T.exe", ["--window-log", "9"], 2,
     "--window-log must be a number from 10 to 27"),
] + [("out " + name, [], "app.dll", name, [], 1,
      ("Windows cannot use '%s' as a file name: " % name.replace("\x01", "\\x01"), rule))
     for name, rule in [("CON.exe", "device name"), ("nul.exe", "device name"), ("aux", "device name"),
                        ("COM1.exe", "device name"), ("lpt\u00b9.exe", "device name"),
                        ("App.exe.", "ends with '.' or ' '"), ("App.exe ", "ends with '.' or ' '"),
                        ("a<b.exe", "forbids"), ("a>b.exe", "forbids"), ('a"b.exe', "forbids"),
                        ("a|b.exe", "forbids"), ("a?.exe", "forbids"), ("a*.exe", "forbids"),
                        ("a\x01.exe", "forbids"), ("a:b.exe", "':'"), ("a\\b.exe", "contains '\\'")]]


@pytest.mark.parametrize("case, files, main, out, extra, status, message", AUTHOR_MESSAGES,
                         ids=[c[0] for c in AUTHOR_MESSAGES])
def test_messages_an_author_meets(tool, tmp_path, case, files, main, out, extra, status, message):
    app = tmp_path / "app"
    folders.make_app(str(app))
    for name in files:
        folders.write(str(app), name, b"MZ")
    # Refused before the folder's names are looked at, which would report this.
    folders.write(str(app), "bad?.txt", b"")
    (tmp_path / "dist").mkdir()
    result = tool("exe", "--app", app, "--main", main, "--product", "P", "--out", tmp_path / "dist" / out, *extra,
                  check=status)
    assert result.stderr.startswith("bundle exe: "), result.stderr
    assert all(m in result.stderr for m in ([message] if isinstance(message, str) else message)), result.stderr
    assert "bad?.txt" not in result.stderr
    assert os.listdir(tmp_path / "dist") == [] and result.stdout == ""


def test_usage_errors_name_the_command(tool, tmp_path):
    result = tool("exe", "--app", tmp_path, "--main", "a.dll", "--out", tmp_path / "x.exe", "--product", "P",
                  "--version", "1", check=2)
    assert result.stderr.startswith("bundle exe: --version")
    result = tool("pack", "--app", tmp_path, "--main", "a.dll", check=2)
    assert result.stderr.startswith("bundle pack: --out is required")
    assert tool("list", "--quiet", "x", check=2).stderr.startswith("bundle list: ")


SUMMARY = re.compile(r"bundle (pack|exe): wrote '(.*)': (\d+) files, ([\d.]+) MB, blob ([\d.]+) MB "
                     r"\(ratio ([\d.]+)\), ([\d.]+) s\n")


def test_summary_line_and_quiet(tool, tmp_path):
    files = folders.make_app(str(tmp_path / "app"))
    out = tmp_path / "a.blob"
    result = tool("pack", "--app", tmp_path / "app", "--main", "app.dll", "--out", out, check=0)
    match = SUMMARY.fullmatch(result.stdout)
    assert match, result.stdout
    assert match.group(2) == str(out) and int(match.group(3)) == len(files)
    content = sum(map(len, files.values()))
    assert float(match.group(4)) == round(content / 1e6, 1)
    assert float(match.group(5)) == round(out.stat().st_size / 1e6, 1)
    assert float(match.group(6)) == pytest.approx(content / out.stat().st_size, abs=0.01)

    quiet = tool("pack", "--quiet", "--app", tmp_path / "app", "--main", "app.dll", "--out", out, check=0)
    assert (quiet.stdout, quiet.stderr) == ("", "")

    # One file is one file.
    (tmp_path / "one").mkdir()
    (tmp_path / "one" / "app.dll").write_bytes(files["app.dll"])
    single = tool("pack", "--app", tmp_path / "one", "--main", "app.dll", "--out", out, check=0)
    assert re.fullmatch(r"bundle pack: wrote '.*': 1 file, .*\n", single.stdout), single.stdout
