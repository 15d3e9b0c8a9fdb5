"""`bundle info` and `bundle verify --against`."""
import os

import pytest

import blobs
import folders
from test_bundle_exe import pytestmark as needs_cross_build
from test_bundle_icon_console import ico, png


@needs_cross_build
def test_info_describes_the_executable(tool, tmp_path):
    files = folders.make_app(str(tmp_path / "app"))
    (tmp_path / "a.ico").write_bytes(ico([(16, png(16)), (256, png(256))]))
    out = tmp_path / "Tool.exe"
    tool("exe", "--app", tmp_path / "app", "--main", "app.dll", "--product", "Tool", "--out", out, "--level", "1",
         "--version", "2.4.6", "--company-name", "Acme Ltd", "--company", "Acme", "--console",
         "--spec", "{CACHE_DIR}\\{COMPANY}\\run_{RANDOM}", "--icon", tmp_path / "a.ico", check=0)
    lines = tool("info", out, check=0).stdout.splitlines()
    info = dict(line.split(":", 1) for line in lines)
    info = {k: v.strip() for k, v in info.items()}
    blob = tool("pack", "--app", tmp_path / "app", "--main", "app.dll", "--out", tmp_path / "a.blob", "--level", "1",
                check=0)
    assert info == {
        "product": "Tool", "company": "Acme Ltd", "version": "2.4.6.0", "description": "Tool",
        "mode": "default", "folder": "{CACHE_DIR}\\{COMPANY}\\run_{RANDOM}", "{COMPANY}": "Acme",
        "files": "%d, %d bytes" % (len(files), sum(map(len, files.values()))),
        "blob": info["blob"], "window": info["window"], "launcher code": info["launcher code"],
        "icon sizes": "16 256", "subsystem": "console", "signed": "no"}
    blob_bytes = (tmp_path / "a.blob").stat().st_size
    assert info["blob"].startswith("%d bytes (ratio " % blob_bytes), blob.stdout
    assert int(info["launcher code"].split()[0]) > 10000
    stream = blobs.decode_frame(blobs.split_blob((tmp_path / "a.blob").read_bytes()))
    assert info["window"].startswith("%d KiB " % (blobs.fitted_window(len(stream)) >> 10))


def test_info_refuses_what_is_no_launcher(tool, tmp_path):
    folders.make_app(str(tmp_path / "app"))
    tool("pack", "--app", tmp_path / "app", "--main", "app.dll", "--out", tmp_path / "a.blob", check=0)
    assert "not an executable" in tool("info", tmp_path / "a.blob", check=1).stderr
    assert "not a Windows image" in tool("info", tmp_path / "app" / "readme.txt", check=1).stderr
    assert "no bundle blob" in tool("info", tmp_path / "app" / "app.dll", check=1).stderr


def _change(root):
    path = root / "data.bin"
    data = bytearray(path.read_bytes())
    data[100] ^= 1
    path.write_bytes(bytes(data))
    return "'data.bin' differs in content"


AGAINST = [
    ("same", lambda r: None),
    ("one bit", _change),
    ("longer", lambda r: (open(r / "lib" / "one.dat", "ab").write(b"!"),
                          "'lib/one.dat' has 1 bytes in the executable, 2 in the folder")[1]),
    ("missing", lambda r: (os.unlink(r / "readme.txt"), "'readme.txt' is missing from the folder")[1]),
    ("extra", lambda r: (folders.write(str(r), "lib/new.txt", b"n"), "'lib/new.txt' is in the folder but not packed")[1]),
]


@pytest.mark.parametrize("case, change", AGAINST, ids=[c[0] for c in AGAINST])
def test_verify_against_the_source_folder(tool, tmp_path, case, change):
    root = tmp_path / "app"
    files = folders.make_app(str(root))
    tool("pack", "--app", root, "--main", "app.dll", "--out", tmp_path / "a.blob", check=0)
    difference = change(root)
    result = tool("verify", tmp_path / "a.blob", "--against", root, check=1 if difference else 0)
    assert result.stdout.startswith("OK: %d files" % len(files))  # the structure is sound either way
    if difference:
        assert result.stderr == "bundle verify: against '%s': %s\n" % (root, difference)
    else:
        assert "all %d files identical" % len(files) in result.stdout


def test_verify_says_what_it_checks(tool, tmp_path):
    folders.make_app(str(tmp_path / "app"))
    tool("pack", "--app", tmp_path / "app", "--main", "app.dll", "--out", tmp_path / "a.blob", check=0)
    out = tool("verify", tmp_path / "a.blob", check=0).stdout
    assert "not the content" in out and "Signing" in out
    assert "signature" not in out.splitlines()[1]  # a bare blob has no place for one
    tool("verify", tmp_path / "a.blob", "--against", tmp_path / "none", check=2)
