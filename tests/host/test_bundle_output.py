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
