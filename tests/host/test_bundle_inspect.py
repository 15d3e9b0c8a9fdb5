"""`bundle info` and `bundle verify --against`."""
import json
import os
import struct
import subprocess
import sys

import pytest

import blobs
import crafted
import dlls
import folders
from conftest import tool_path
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
    inside = lines.index(next(line for line in lines if line.startswith("executables:")))
    # The executables inside, the main library alone here (test_bundle_signatures.py has the rest).
    assert lines[inside + 2:] == ["  unsigned  DLL     app.dll"], lines
    lines = lines[:inside]
    info = dict(line.split(":", 1) for line in lines)
    info = {k: v.strip() for k, v in info.items()}
    blob = tool("pack", "--app", tmp_path / "app", "--main", "app.dll", "--out", tmp_path / "a.blob", "--level", "1",
                check=0)
    assert info == {
        "product": "Tool", "company": "Acme Ltd", "version": "2.4.6.0", "description": "Tool",
        "mode": "default", "folder": "{CACHE_DIR}\\{COMPANY}\\run_{RANDOM}", "{COMPANY}": "Acme",
        "killed runs": info["killed runs"],
        "files": "%d, %d bytes" % (len(files), sum(map(len, files.values()))),
        "blob": info["blob"], "window": info["window"], "launcher code": info["launcher code"],
        "icon sizes": "16 256", "subsystem": "console",
        "stack": "1024 KiB reserved for the main thread, which runs the application", "signed": "no",
        "progress line": "on standard error when it is a console, after 1 s of unpacking"}
    assert info["killed runs"].startswith("later starts remove the folders that killed runs leave")
    blob_bytes = (tmp_path / "a.blob").stat().st_size
    assert info["blob"].startswith("%d bytes (ratio " % blob_bytes), blob.stdout
    assert int(info["launcher code"].split()[0]) > 10000
    stream = blobs.decode_frame(blobs.split_blob((tmp_path / "a.blob").read_bytes()))
    assert info["window"].startswith("%d KiB " % (blobs.fitted_window(len(stream)) >> 10))


def test_info_refuses_what_is_no_launcher(tool, tmp_path):
    folders.make_app(str(tmp_path / "app"))
    tool("pack", "--app", tmp_path / "app", "--main", "app.dll", "--out", tmp_path / "a.blob", check=0)
    # A blob is described by the executables it carries.
    assert "executables:    1 (DLL or EXE images)" in tool("info", tmp_path / "a.blob", check=0).stdout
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


def test_verify_counts_a_single_file_in_the_singular(tool, tmp_path):
    root = tmp_path / "app"
    folders.write(str(root), "app.dll", dlls.make_dll(imports=["KERNEL32.dll"]))
    tool("pack", "--app", root, "--main", "app.dll", "--out", tmp_path / "a.blob", check=0)
    result = tool("verify", tmp_path / "a.blob", "--against", root, check=0)
    assert result.stdout.startswith("OK: 1 file, ") and "its one file identical" in result.stdout


def test_verify_says_what_it_checks(tool, tmp_path):
    folders.make_app(str(tmp_path / "app"))
    tool("pack", "--app", tmp_path / "app", "--main", "app.dll", "--out", tmp_path / "a.blob", check=0)
    out = tool("verify", tmp_path / "a.blob", check=0).stdout
    assert "not the content" in out and "Signing" in out
    assert "signature" not in out.splitlines()[1]  # a bare blob has no place for one
    tool("verify", tmp_path / "a.blob", "--against", tmp_path / "none", check=2)


def hostile_launcher(blob, references, imports, icon_sizes, fanout):
    """A PE32+ image whose .rdata carries `blob` and tables that point many
    times at the same bytes: `references` export names and `imports` import
    descriptors, each naming one ~500-character text, and a resource
    directory whose `fanout` x `fanout` icon entries all lead to one icon
    group of `icon_sizes` images."""
    base = 0x1000
    data = bytearray(40)  # the export directory
    long_name = len(data)
    data += b"A" * 511 + b"\0"
    long_dll = len(data)
    data += b"d" * 496 + b".dll\0"
    data += b"\0" * (-len(data) % 4)
    name_table = len(data)
    data += struct.pack("<I", base + long_name) * references
    struct.pack_into("<I", data, 24, references)  # NumberOfNames
    struct.pack_into("<I", data, 32, base + name_table)  # AddressOfNames
    import_table = len(data)
    data += struct.pack("<IIIII", 0, 0, 0, base + long_dll, 0) * imports + bytes(20)
    # Resources: root (types) -> ids -> one language -> one data entry.
    rsrc = len(data)
    def directory(entries):
        return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, len(entries)) + b"".join(struct.pack("<II", *e) for e in entries)
    ids_at = 16 + 8 * fanout
    language_at = ids_at + 16 + 8 * fanout
    entry_at = language_at + 16 + 8
    group_at = rsrc + entry_at + 16
    group = struct.pack("<HHH", 0, 1, icon_sizes) + struct.pack("<BBBBHHIH", 16, 16, 0, 0, 1, 32, 100, 1) * icon_sizes
    data += directory([(14, 0x80000000 | ids_at)] * fanout)
    data += directory([(1, 0x80000000 | language_at)] * fanout)
    data += directory([(0x409, entry_at)])
    data += struct.pack("<IIII", base + group_at, len(group), 0, 0) + group
    data += b"\0" * (-len(data) % 16) + blob
    data += b"\0" * (-len(data) % 0x200)

    headers = bytearray(0x400)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, 0x80)
    struct.pack_into("<4sHHIIIHH", headers, 0x80, b"PE\0\0", 0x8664, 1, 0, 0, 0, 0xF0, 0x22)
    optional = 0x98
    struct.pack_into("<H", headers, optional, 0x20B)
    struct.pack_into("<H", headers, optional + 68, 3)
    struct.pack_into("<I", headers, optional + 108, 16)
    for i, (rva, size) in enumerate([(base, 40), (base + import_table, 20 * (imports + 1)),
                                     (base + rsrc, len(data) - rsrc)]):
        struct.pack_into("<II", headers, optional + 112 + 8 * i, rva, size)
    struct.pack_into("<8sIIII", headers, optional + 0xF0, b".rdata", len(data), base, len(data), 0x400)
    return bytes(headers) + bytes(data)


# Runs the tool in a fresh interpreter, so that its peak memory is the only
# child's; the address space limit keeps a runaway from hurting the machine.
MEASURE = """
import json, resource, subprocess, sys
limit = 1 << 30
result = subprocess.run(sys.argv[1:], capture_output=True,
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
print(json.dumps({"status": result.returncode, "stdout": result.stdout.decode(errors="replace"),
                  "kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}))
"""


@pytest.mark.resources
def test_info_reads_a_hostile_executable_within_bounds(tool, tmp_path):
    tool("--help", check=0)  # builds the tool first when run by hand
    blob = blobs.make_blob([("app.dll", b"MZ"), ("data.bin", b"x" * 100)])
    image = hostile_launcher(blob, references=600_000, imports=50_000, icon_sizes=65535, fanout=16)
    (tmp_path / "hostile.exe").write_bytes(image)
    measured = subprocess.run([sys.executable, "-c", MEASURE, tool_path(), "info", tmp_path / "hostile.exe"],
                              capture_output=True, text=True, check=True)
    result = json.loads(measured.stdout)
    assert result["status"] == 0, result
    lines = result["stdout"].splitlines()
    assert "files:          2, 102 bytes" in lines
    icons = [line for line in lines if line.startswith("icon sizes:")]
    assert icons == ["icon sizes:     " + " ".join(["16"] * 32) + " ... and 65503 more"]
    assert len(lines) < 20 and len(result["stdout"]) < 2000
    # A few times the 3.5 MB file, not the hundreds of megabytes that keeping
    # every reference would take.
    assert result["kib"] < 64 * 1024, result["kib"]


# Bidirectional-text controls reorder what a terminal shows after them, so a
# name or template holding one could display as another.
BIDI = ["\u061c", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d", "\u202e",
        "\u2066", "\u2067", "\u2068", "\u2069"]


def _raw_controls(text):
    return [c for c in text if c in BIDI or (c < " " and c != "\n") or "\x7f" <= c < "\xa0"]


def test_bidirectional_controls_in_names_and_templates_are_shown_escaped(tool, tmp_path):
    image = crafted.pe([(b".text", b"\xcc" * 0x200)])
    # Each control in an executable's name (info names the images), and a
    # name spelt twice ignoring case (verify names it in its fault).
    entries = [("app.dll", image)] + [("exe%s.gpj\\x%d.dll" % (c, i), image) for i, c in enumerate(BIDI)]
    (tmp_path / "names.blob").write_bytes(blobs.make_blob(entries + [("EXE\u202e.GPJ\\X7.DLL", b"")]))
    listed = tool("list", tmp_path / "names.blob", check=0).stdout
    shown = tool("info", tmp_path / "names.blob", check=0).stdout
    fault = tool("verify", tmp_path / "names.blob", check=1)
    for i, c in enumerate(BIDI):
        escaped = "exe\\u%04X.gpj\\x%d.dll" % (ord(c), i)
        assert escaped in listed and escaped in shown, (c, listed, shown)
    assert "EXE\\u202E.GPJ\\X7.DLL" in fault.stdout + fault.stderr, fault
    # A cached launcher's folder template, as info and verify show it.
    template = "{TEMP}\\" + "".join(BIDI) + "x"
    record = b"QELTRA-LAUNCHER-MODE\0cached\0" + template.encode() + b"\0"
    rdata = record + b"\0" * (-len(record) % 16) + crafted.small_blob()
    (tmp_path / "m.exe").write_bytes(crafted.pe([(b".text", b"\xcc" * 0x200), (b".rdata", rdata)]))
    want = "{TEMP}\\" + "".join("\\u%04X" % ord(c) for c in BIDI) + "x"
    for command in ("verify", "info"):
        out = tool(command, tmp_path / "m.exe", check=0).stdout
        assert want in out, (command, out)
        assert not _raw_controls(out), command
    for out in (listed, shown, fault.stdout + fault.stderr):
        assert not _raw_controls(out), out
