"""The packaged applications: the generated file sets, and the application
DLL checking its files, run by the direct host (apphost.exe) and, once a
launcher links, from inside a launcher executable."""
import hashlib
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from harness import BUILD_WIN, ROOT, fnv1a64, run, win_path

APPS = BUILD_WIN / "apps"
APPHOST = APPS / "apphost.exe"
SUPPORTGEN = APPS / "supportgen"
MAKE_DIR = ROOT / "apps" / "make-bundle-dir"
PRODUCTS = ["Halvaren", "Morrowquill"]
NAME_CHARS = re.compile(r"^[A-Za-z0-9._+\-\\]+$")


def manifest(text):
    """(name, size, hash) of each manifest line."""
    rows = []
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, size, digest = line.split("\t")
            rows.append((name, int(size), digest))
    return rows


def tree_digest(folder):
    digest = hashlib.sha256()
    for path in sorted(p for p in pathlib.Path(folder).rglob("*") if p.is_file()):
        digest.update(str(path.relative_to(folder)).encode() + b"\0" + path.read_bytes())
    return digest.hexdigest()


@pytest.fixture(scope="module")
def small_dirs(tmp_path_factory):
    base = tmp_path_factory.mktemp("apps")
    dirs = {}
    for product in PRODUCTS:
        out = base / product
        subprocess.run([str(MAKE_DIR), product, "small", str(out)], check=True, stdout=subprocess.DEVNULL)
        dirs[product] = out
    return dirs


def copy_of(folder, tmp_path):
    target = tmp_path / folder.name
    shutil.copytree(folder, target)
    return target


def run_app(folder, product, args=(), **kwargs):
    return run(APPHOST, [win_path(folder / (product.lower() + ".dll")), *args], **kwargs)


# --- The generated file sets


@pytest.mark.parametrize("product", PRODUCTS)
def test_full_scale_file_set_has_the_shape_of_the_deliverable(product):
    # The manifest of the full set, computed without writing it.
    listing = subprocess.run([str(SUPPORTGEN), "--product", product, "--scale", "full", "--dry-run"],
                             check=True, capture_output=True, text=True).stdout
    rows = manifest(listing)
    names = [name for name, _, _ in rows] + ["manifest.txt", product.lower() + ".dll"]
    sizes = [size for _, size, _ in rows] + [len(listing.encode())]
    assert len(names) == 954
    assert len({n.lower() for n in names}) == len(names)
    for name in names:
        parts = name.split("\\")
        assert NAME_CHARS.match(name) and len(name) <= 43 and len(parts) <= 5, name
        assert all(0 < len(p) <= 20 and p not in (".", "..") for p in parts), name
    assert min(sizes) == 66 and 9_000_000 < max(sizes) <= 10_500_000
    # With a DLL of the nominal 257,024 bytes the content is the deliverable's.
    assert sum(sizes) + 257_024 == {"Halvaren": 33_046_355, "Morrowquill": 33_223_924}[product]
    # Files of one folder are listed together.
    folders = [n.rpartition("\\")[0] for n, _, _ in rows]
    seen, previous = set(), None
    for folder in folders:
        assert folder == previous or folder not in seen, folder
        seen.add(folder)
        previous = folder


def test_generator_is_reproducible_and_products_differ(tmp_path, small_dirs):
    again = tmp_path / "again"
    subprocess.run([str(SUPPORTGEN), "--product", "Halvaren", "--scale", "small", "--out", str(again)],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.copy(small_dirs["Halvaren"] / "halvaren.dll", again)
    assert tree_digest(again) == tree_digest(small_dirs["Halvaren"])
    halvaren = (small_dirs["Halvaren"] / "manifest.txt").read_text()
    morrowquill = (small_dirs["Morrowquill"] / "manifest.txt").read_text()
    # Tiny files may coincide (a 66-byte module is all header); others never do.
    assert {d for _, size, d in manifest(halvaren) if size > 256}.isdisjoint(
        d for _, size, d in manifest(morrowquill) if size > 256)


def test_manifest_hashes_are_fnv1a64_of_the_files(small_dirs):
    folder = small_dirs["Morrowquill"]
    for name, size, digest in manifest((folder / "manifest.txt").read_text()):
        data = (folder / name.replace("\\", "/")).read_bytes()
        assert (len(data), f"{fnv1a64(data):016x}") == (size, digest), name


# --- The application, run directly


@pytest.mark.parametrize("product", PRODUCTS)
def test_intact_folder_is_reported_ok(product, small_dirs):
    folder = small_dirs[product]
    count = len(manifest((folder / "manifest.txt").read_text()))
    result = run_app(folder, product, env={"QELTRA_ONEFILE_DIRECTORY": "C:\\somewhere"})
    out = result.stdout.decode()
    assert result.code == 0, out
    assert out.startswith(f"{product} 1.53.7\r\n")
    assert f"library:   {win_path(folder)}\\{product.lower()}.dll\r\n" in out
    assert f"directory: {win_path(folder)}\r\n" in out
    assert "launcher:  C:\\somewhere\r\n" in out
    assert re.search(rf"Checked {count} files, [\d,]+ bytes in [\d.]+ ms: OK\r\n$", out), out


def test_missing_and_damaged_files_are_named(small_dirs, tmp_path):
    folder = copy_of(small_dirs["Halvaren"], tmp_path)
    rows = manifest((folder / "manifest.txt").read_text())
    (gone, _, _), (flipped, _, _), (cut, _, _) = rows[1], rows[4], rows[-1]
    (folder / gone.replace("\\", "/")).unlink()
    path = folder / flipped.replace("\\", "/")
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))
    path = folder / cut.replace("\\", "/")
    path.write_bytes(path.read_bytes()[:-1])
    result = run_app(folder, "Halvaren")
    out = result.stdout.decode()
    assert result.code == 1, out
    assert f"  missing: {gone}\r\n" in out
    assert f"  damaged: {flipped} (content differs)\r\n" in out
    assert re.search(rf"  damaged: {re.escape(cut)} \([\d,]+ bytes, expected [\d,]+\)\r\n", out)
    assert out.endswith("3 files missing or damaged\r\n")


def test_missing_or_malformed_manifest(small_dirs, tmp_path):
    folder = copy_of(small_dirs["Halvaren"], tmp_path)
    manifest_path = folder / "manifest.txt"
    text = manifest_path.read_text()
    manifest_path.write_text(text + "extra\tline\n")
    result = run_app(folder, "Halvaren")
    assert result.code == 4 and b"manifest.txt line" in result.stderr and b"malformed" in result.stderr
    manifest_path.unlink()
    for args in ([], ["--list"]):
        result = run_app(folder, "Halvaren", args)
        assert result.code == 4 and b"cannot open" in result.stderr and b"manifest.txt" in result.stderr


OPTION_CASES = [
    # (arguments, exit code, text expected on stdout, text expected on stderr)
    (["--exit", "7"], 7, "", ""),
    (["--exit", "0"], 0, "", ""),
    (["--exit", "4294967295"], 0xFFFFFFFF, "", ""),
    (["--exit", "-2"], 0xFFFFFFFE, "", ""),
    (["--exit", "4294967296"], 3, "", "--exit takes one whole number"),
    (["--exit", "7x"], 3, "", "--exit takes one whole number"),
    (["--exit"], 3, "", "--exit takes one whole number"),
    (["--help"], 0, "--list", ""),
    (["--version"], 0, "Morrowquill 1.53.7\r\n", ""),
    (["--bogus"], 3, "", "unknown option --bogus"),
    (["--list", "more"], 3, "", "unexpected argument more"),
    (["--args", "a b", "", "\"q\""], 0, "argv[1]=--args\r\nargv[2]=a b\r\nargv[3]=\r\nargv[4]=\"q\"\r\n", ""),
]


@pytest.mark.parametrize("args,code,out,err", OPTION_CASES, ids=[" ".join(c[0]) for c in OPTION_CASES])
def test_options(args, code, out, err, small_dirs):
    result = run_app(small_dirs["Morrowquill"], "Morrowquill", args)
    assert result.code == code
    assert out in result.stdout.decode() and err in result.stderr.decode()
    if not out:
        assert result.stdout == b""


def test_list_shows_every_file(small_dirs):
    folder = small_dirs["Morrowquill"]
    rows = manifest((folder / "manifest.txt").read_text())
    result = run_app(folder, "Morrowquill", ["--list"])
    lines = result.stdout.decode().split("\r\n")
    assert result.code == 0
    assert lines[:len(rows)] == [f"{name}\t{size}" for name, size, _ in rows]
    assert lines[len(rows)] == f"{len(rows)} files, {sum(s for _, s, _ in rows):,} bytes"


def test_without_standard_handles_the_exit_code_still_tells(small_dirs, tmp_path):
    folder = copy_of(small_dirs["Halvaren"], tmp_path)
    assert run_app(folder, "Halvaren", no_std=True).code == 0
    next(p for p in folder.rglob("*.png")).unlink()
    assert run_app(folder, "Halvaren", no_std=True).code == 1


# --- The application inside a launcher executable


def test_runs_inside_a_launcher(small_dirs, tmp_path):
    folder = small_dirs["Halvaren"]
    exe = tmp_path / "Halvaren.exe"
    built = subprocess.run([str(ROOT / "tools" / "bundle"), "exe", "--app", str(folder), "--main", "halvaren.dll",
                            "--product", "Halvaren", "--out", str(exe), "--level", "3"], capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("launcher executables do not link yet: " + built.stderr.strip()[-300:])
    temp = tmp_path / "temp"
    temp.mkdir()
    result = run(exe, [], temp=temp)
    out = result.stdout.decode()
    assert result.code == 0, (out, result.stderr)
    count = len(manifest((folder / "manifest.txt").read_text()))
    assert f"Checked {count} files" in out and out.endswith(": OK\r\n")
    assert f"launcher:  {win_path(tmp_path)}\r\n" in out
    assert re.search(r"directory: .*\\onefile_\d+_\d+_[\w-]{11}\r\n", out), out
    assert run(exe, ["--exit", "7"], temp=temp).code == 7
    assert list(temp.iterdir()) == []
