"""Signed insides: `info` lists every PE image of an application folder, a
blob or a launcher (by content, whatever its name) with whether it carries an
Authenticode signature, and `exe --require-signed` refuses a folder with an
unsigned one, naming each, writing nothing. The signed DLLs are signed here
with a throw-away certificate and osslsigncode."""
import os
import shutil
import subprocess

import pytest

import dlls
import folders

pytestmark = pytest.mark.skipif(not (shutil.which("osslsigncode") and shutil.which("openssl")),
                                reason="osslsigncode and openssl are needed (scripts/setup installs them)")


def sign(tmp_path, image):
    """`image` signed with a throw-away certificate."""
    key, cert = tmp_path / "k.pem", tmp_path / "c.pem"
    if not cert.exists():
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=Throw-away test signer", "-keyout", str(key), "-out", str(cert)],
                       check=True, capture_output=True)
    (tmp_path / "in.bin").write_bytes(image)
    out = tmp_path / "signed.bin"
    out.unlink(missing_ok=True)
    subprocess.run(["osslsigncode", "sign", "-certs", str(cert), "-key", str(key), "-h", "sha256",
                    "-in", str(tmp_path / "in.bin"), "-out", str(out)], check=True, capture_output=True)
    return out.read_bytes()


@pytest.fixture
def app(tmp_path):
    root = tmp_path / "app"
    folders.write(str(root), "app.dll", sign(tmp_path, dlls.make_dll()))
    folders.write(str(root), "lib/plain.dll", dlls.make_dll(exports=("f",)))
    folders.write(str(root), "lib/signed.pyd", sign(tmp_path, dlls.make_dll(exports=("g",))))
    folders.write(str(root), "tools/helper.bin", dlls.make_dll(exports=(), dll=False))
    folders.write(str(root), "readme.txt", b"not an image\n")
    folders.write(str(root), "MZ.dat", b"MZ" + b"\0" * 200)  # MZ, but no PE header behind it
    return root


EXPECTED = [("signed", "DLL", "app.dll"), ("unsigned", "DLL", "lib\\plain.dll"),
            ("signed", "DLL", "lib\\signed.pyd"), ("unsigned", "EXE", "tools\\helper.bin")]


def listed(stdout):
    lines = stdout.splitlines()
    head = [line for line in lines if line.startswith("executables:")]
    assert head == [f"executables:    {len(EXPECTED)} (DLL or EXE images), 2 with an Authenticode signature"], stdout
    assert "whether it is valid is for Windows to judge" in stdout
    return sorted(tuple(line.split()) for line in lines if line.startswith("  ") and not line.strip().startswith("("))


def test_info_lists_the_executables_of_a_folder_a_blob_and_a_launcher(tool, tmp_path, app):
    assert listed(tool("info", app, check=0).stdout) == sorted(EXPECTED)
    tool("pack", "--app", app, "--main", "app.dll", "--out", tmp_path / "a.blob", "--quiet", check=0)
    assert listed(tool("info", tmp_path / "a.blob", check=0).stdout) == sorted(EXPECTED)
    tool("exe", "--app", app, "--main", "app.dll", "--product", "Signed", "--out", tmp_path / "S.exe",
         "--level", "1", "--quiet", check=0)
    info = tool("info", tmp_path / "S.exe", check=0).stdout
    assert listed(info) == sorted(EXPECTED)
    assert "signed:         no" in info  # the launcher itself, not yet signed


def test_require_signed_refuses_unsigned_executables_and_writes_nothing(tool, tmp_path, app):
    out = tmp_path / "dist" / "S.exe"
    out.parent.mkdir()
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "Signed", "--out", out, "--level", "1",
                  "--require-signed", check=1)
    assert ("--require-signed: 2 of 4 executables carry no signature: 'lib\\plain.dll', 'tools\\helper.bin'; "
            "sign them first") in result.stderr, result.stderr
    assert result.stdout == "" and os.listdir(out.parent) == []

    # Signed as well, the folder is packed.
    for name in ("lib/plain.dll", "tools/helper.bin"):
        (app / name).write_bytes(sign(tmp_path, (app / name).read_bytes()))
    packed = tool("exe", "--app", app, "--main", "app.dll", "--product", "Signed", "--out", out, "--level", "1",
                  "--require-signed", check=0)
    assert os.listdir(out.parent) == ["S.exe"]
    # Judged again from the very bytes packed: all four found there.
    assert "exe: --require-signed: 4 executables packed, each signed\n" in packed.stdout, packed.stdout
