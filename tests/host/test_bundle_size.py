"""How large an executable `exe` writes: an image (SizeOfImage) below
1.75 GiB and one file below 4 GiB, else a refusal that names the limit and
the size it would need, with nothing written. The limits are lowered with
the tool's undocumented test switches, so no test writes gigabytes; the real
values are checked on the code (size_limits_test.cpp)."""
import json
import os
import re
import subprocess
import sys

import pefile
import pytest

import dlls
import folders
from conftest import tool_path
from test_bundle_exe import pytestmark as needs_cross_build

pytestmark = [needs_cross_build]

EXE = ["exe", "--main", "app.dll", "--product", "Sized", "--level", "1"]


def pack(tool, app, out, *extra, check=None):
    return tool(*EXE, "--app", app, "--out", out, *extra, check=check)


@pytest.fixture(scope="module")
def reference(tool, tmp_path_factory):
    """The small application packed within the real limits: its bytes,
    SizeOfImage and file size."""
    root = tmp_path_factory.mktemp("sized")
    folders.make_app(str(root / "app"))
    out = root / "Sized.exe"
    pack(tool, root / "app", out, check=0)
    data = out.read_bytes()
    image = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.SizeOfImage
    return {"app": root / "app", "bytes": data, "image": image, "file": len(data)}


REFUSALS = [
    # (case, options from the reference, what the message names)
    ("image at the limit", lambda r: ["--test-image-limit", r["image"]],
     lambda r: ["image would be", "%d bytes" % r["image"], "must stay below", "Windows refuses"]),
    ("image past the limit", lambda r: ["--test-image-limit", r["image"] // 2],
     lambda r: ["image would be", "%d bytes" % r["image"], "below %d bytes" % (r["image"] // 2)]),
    ("file at the limit", lambda r: ["--test-file-limit", r["file"]],
     lambda r: ["executable would be", "%d bytes" % r["file"], "file must stay below %d bytes" % r["file"]]),
]


@pytest.mark.parametrize("case, options, named", REFUSALS, ids=[c[0] for c in REFUSALS])
@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing output"])
def test_too_large_is_refused_and_nothing_is_written(tool, reference, tmp_path, case, options, named, existing):
    out = tmp_path / "Sized.exe"
    if existing:
        out.write_bytes(b"the previous build")
    result = pack(tool, reference["app"], out, *options(reference))
    assert result.returncode == 1, (result.stdout, result.stderr)
    message = result.stderr
    for part in named(reference):
        assert part in message, (part, message)
    # No output, no temporary file or folder beside it; an existing output
    # keeps its bytes.
    assert sorted(os.listdir(tmp_path)) == (["Sized.exe"] if existing else [])
    if existing:
        assert out.read_bytes() == b"the previous build"


def test_just_below_the_limits_is_written_unchanged(tool, reference, tmp_path):
    # One byte of room under each limit: the same bytes as without them.
    out = tmp_path / "Sized.exe"
    pack(tool, reference["app"], out, "--test-image-limit", reference["image"] + 1,
         "--test-file-limit", reference["file"] + 1, check=0)
    assert out.read_bytes() == reference["bytes"]
    pe = pefile.PE(str(out))
    assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()


@pytest.mark.parametrize("value", ["-1", "1e9", "123456789012345678901", ""])
def test_test_limits_take_a_number_of_bytes(tool, reference, tmp_path, value):
    result = pack(tool, reference["app"], tmp_path / "Sized.exe", "--test-image-limit=" + value)
    assert result.returncode == 2, result.stderr
    assert not os.listdir(tmp_path)


def test_test_limits_never_raise_the_real_ones(tool, reference, tmp_path):
    # Larger values leave the real limits in force: the build is the same.
    out = tmp_path / "Sized.exe"
    pack(tool, reference["app"], out, "--test-image-limit", 1 << 40, "--test-file-limit", 1 << 40, check=0)
    assert out.read_bytes() == reference["bytes"]


MEASURE = """
import json, resource, subprocess, sys
result = subprocess.run(sys.argv[1:], capture_output=True)
print(json.dumps({"status": result.returncode, "stdout": result.stdout.decode(errors="replace"),
                  "stderr": result.stderr.decode(errors="replace"),
                  "kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}))
"""


@pytest.mark.resources
def test_an_application_past_4_gib_packs_in_bounded_memory_and_verifies(tool, tmp_path):
    # 4.5 GiB of zeros (a sparse file: nothing is written to disk) beside
    # the main DLL: every size past 32 bits, and a packer whose memory does
    # not follow the input.
    tool("--help", check=0)  # builds the tool first when run by hand
    app = tmp_path / "app"
    folders.write(str(app), "app.dll", dlls.make_dll())
    size = (9 << 30) // 2
    with open(app / "zeros.bin", "wb") as f:
        f.truncate(size)
    out = tmp_path / "Big.exe"
    measured = subprocess.run([sys.executable, "-c", MEASURE, tool_path(), *EXE, "--app", app, "--out", out],
                              capture_output=True, text=True, check=True)
    result = json.loads(measured.stdout)
    assert result["status"] == 0, result
    # zstd's window (at most 128 MiB) and its jobs, not the 4.5 GiB.
    assert result["kib"] < 256 * 1024, result["kib"]
    listed = tool("list", out, check=0).stdout
    assert re.search(r"\b%d\b" % size, listed), listed
    # Decodes all of it and checks every rule.
    tool("verify", out, check=0)
