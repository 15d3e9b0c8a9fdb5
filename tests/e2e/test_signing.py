"""A launcher signed with a throw-away certificate: the signature verifies,
the executable runs and cleans up, and the tool still reads its bundle (the
bundle lies inside the image, not after it where the signature goes)."""
import shutil
import subprocess

import pytest

import harness

pytestmark = pytest.mark.skipif(not (shutil.which("osslsigncode") and shutil.which("openssl")),
                                reason="osslsigncode and openssl are needed (scripts/setup installs them)")
TOOL = str(harness.ROOT / "tools" / "bundle")


def test_signed_launcher(tmp_path, temp):
    app = harness.BUILD_WIN / "testapps" / "bundle"
    plain, signed = tmp_path / "Plain.exe", tmp_path / "Signed.exe"
    subprocess.run([TOOL, "exe", "--quiet", "--level", "1", "--app", str(app), "--main", "testapp.dll",
                    "--product", "Signed", "--out", str(plain)], check=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Throw-away test signer", "-keyout", str(tmp_path / "k.pem"),
                    "-out", str(tmp_path / "c.pem")], check=True, capture_output=True)
    subprocess.run(["osslsigncode", "sign", "-certs", str(tmp_path / "c.pem"), "-key", str(tmp_path / "k.pem"),
                    "-in", str(plain), "-out", str(signed)], check=True, capture_output=True)
    checked = subprocess.run(["osslsigncode", "verify", "-CAfile", str(tmp_path / "c.pem"), str(signed)],
                             capture_output=True, text=True)
    assert checked.returncode == 0 and "Number of verified signatures: 1" in checked.stdout, checked.stdout

    result = harness.run(signed, ["--exit", "0x12345678", "--report", harness.win_path(tmp_path / "r.json")],
                         temp=temp)
    assert result.code == 0x12345678 and (tmp_path / "r.json").exists()
    assert list(temp.iterdir()) == []

    def tool(*args):
        return subprocess.run([TOOL, *args], capture_output=True, text=True)

    assert tool("list", str(signed)).stdout == tool("list", str(plain)).stdout
    verified = tool("verify", str(signed), "--against", str(app))
    assert verified.returncode == 0, verified.stderr
    assert "signature: present" in verified.stdout and "identical" in verified.stdout
    assert "signature: none" in tool("verify", str(plain)).stdout
    assert "signed:         yes" in tool("info", str(signed)).stdout
