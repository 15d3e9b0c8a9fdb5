"""The bundle tool: pack, list, extract, verify."""
import os
import socket
import struct

import pytest

import blobs
import folders


def pack(tool, app, out, main="app.dll", *extra, check=0):
    return tool("pack", "--app", app, "--main", main, "--out", out, *extra, check=check)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    """{relative posix path: bytes} of every file below root."""
    found = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, root).replace(os.sep, "/")] = read(path)
    return found


@pytest.fixture
def app(tmp_path):
    root = tmp_path / "app"
    files = folders.make_app(str(root))
    return root, files


def test_pack_writes_the_exact_format_in_a_fixed_order(tool, app, tmp_path):
    root, files = app
    pack(tool, root, tmp_path / "a.blob")
    pack(tool, root, tmp_path / "b.blob")
    blob = read(tmp_path / "a.blob")
    assert blob == read(tmp_path / "b.blob")

    assert blob[:3] == b"QVJ"
    stream = blobs.decode_frame(blobs.split_blob(blob))
    # The smallest window that holds the records: what a running application keeps.
    assert blob[3:8] == blobs.FRAME_START and blobs.window_of(blob[8]) == blobs.fitted_window(len(stream)) == 1 << 16
    assert blob[-10:-8] == b"\0\0"
    assert struct.unpack("<Q", blob[-8:])[0] == len(blob) - 8
    # The deliverables' window on request, the same records.
    pack(tool, root, tmp_path / "c.blob", "app.dll", "--window-log", "27")
    assert read(tmp_path / "c.blob")[3:9] == blobs.FRAME_HEADER
    assert blobs.decode_frame(blobs.split_blob(read(tmp_path / "c.blob"))) == stream
    # --main finds the library whatever its case, as Windows would, and the
    # bundle records the name the file has.
    pack(tool, root, tmp_path / "d.blob", "APP.Dll")
    assert read(tmp_path / "d.blob") == blob

    entries = blobs.parse_records(stream)
    names = [name for name, _ in entries]
    # The library, then by folder and by name in UTF-16 code unit order.
    assert names == ["app.dll", "data.bin", "readme.txt",
                     "lib\\Zeta.txt", "lib\\alpha.txt", "lib\\empty.cfg", "lib\\one.dat",
                     "lib\\site\\pkg\\__init__.py", "lib\\site\\pkg\\module.pyd",
                     "res\\\u00fcnic\u00f6de \u65e5\u672c.txt", "res\\\U0001F600.png"]
    assert {name.replace("\\", "/"): content for name, content in entries} == files


def test_list_and_extract_round_trip(tool, app, tmp_path):
    root, files = app
    pack(tool, root, tmp_path / "a.blob")

    listed = tool("list", tmp_path / "a.blob", check=0).stdout.splitlines()
    rows = dict((line.split(None, 1)[1], int(line.split(None, 1)[0])) for line in listed[:-1])
    assert rows == {name.replace("/", "\\"): len(content) for name, content in files.items()}
    assert listed[-1].split() == [str(sum(map(len, files.values()))), "total", "in", str(len(files)), "files"]

    tool("extract", tmp_path / "a.blob", "--to", tmp_path / "out" / "deep", check=0)
    assert tree(tmp_path / "out" / "deep") == files
    tool("verify", tmp_path / "a.blob", check=0)


def test_multithreaded_packing_is_deterministic_across_jobs(tool, tmp_path):
    # Larger than several compression jobs, so both workers take part.
    root = tmp_path / "big"
    folders.make_large_app(str(root), megabytes=40)
    pack(tool, root, tmp_path / "1.blob", "app.dll", "--level", "3")
    pack(tool, root, tmp_path / "2.blob", "app.dll", "--level", "3")
    assert read(tmp_path / "1.blob") == read(tmp_path / "2.blob")
    assert blobs.window_of(read(tmp_path / "1.blob")[8]) == 1 << 26
    tool("verify", tmp_path / "1.blob", check=0)
    entries = blobs.parse_records(blobs.decode_frame(blobs.split_blob(read(tmp_path / "1.blob"))))
    assert {n.replace("\\", "/"): c for n, c in entries} == tree(root)


def test_symlinked_files_are_carried_and_empty_folders_left_out(tool, app, tmp_path):
    root, files = app
    os.symlink("../readme.txt", root / "lib" / "link.txt")
    os.makedirs(root / "hollow" / "inner")
    result = pack(tool, root, tmp_path / "a.blob")
    assert "hollow" in result.stderr and "inner" not in result.stderr
    tool("extract", tmp_path / "a.blob", "--to", tmp_path / "out", check=0)
    got = tree(tmp_path / "out")
    assert got["lib/link.txt"] == files["readme.txt"]
    assert not os.path.islink(tmp_path / "out" / "lib" / "link.txt")
    assert not os.path.exists(tmp_path / "out" / "hollow")


def _long_path(root):
    # 6 components of 200 characters: over 1023 UTF-16 code units in all.
    folders.write(root, "/".join(["d" * 200] * 5) + "/" + "f" * 200, b"x")
    return "d" * 200


REFUSED = [
    # (case id, setup(root) -> the file name the message must mention, rule fragment, --main)
    ("main missing", lambda r: "nothere.dll", "no such file", "nothere.dll"),
    ("main not a dll", lambda r: "readme.txt", "must be a .dll", "readme.txt"),
    ("main below top", lambda r: "lib/one.dat", "without '/'", "lib/one.dat"),
    ("not utf-8", lambda r: (open(os.path.join(r, b"bad\xff.txt".decode("utf-8", "surrogateescape")), "wb").close(),
                             "bad\\xFF.txt")[1], "not valid UTF-8", None),
    ("backslash", lambda r: (folders.write(r, "lib/a\\b.txt", b""), "a\\b.txt")[1], "contains '\\'", None),
    ("colon", lambda r: (folders.write(r, "a:b.txt", b""), "a:b.txt")[1], "':'", None),
    ("forbidden char", lambda r: (folders.write(r, "lib/what?.txt", b""), "what?.txt")[1], "forbids", None),
    ("control char", lambda r: (folders.write(r, "x\x01y", b""), "x\\u0001y")[1], "control", None),
    ("trailing dot", lambda r: (folders.write(r, "lib/name.", b""), "name.")[1], "ends with '.'", None),
    ("device name", lambda r: (folders.write(r, "res/CON.txt", b""), "CON.txt")[1], "device name", None),
    ("superscript device", lambda r: (folders.write(r, "res/COM\u00b9.log", b""), "COM\u00b9.log")[1], "device name",
     None),
    ("case duplicate", lambda r: (folders.write(r, "README.TXT", b""), "readme.txt")[1], "not unique", None),
    ("folder case", lambda r: (folders.write(r, "Lib/x.txt", b""), "folder 'Lib'")[1], "only in case", None),
    ("file named like a folder", lambda r: (folders.write(r, "LIB", b""), "LIB")[1], "name of a directory", None),
    ("too long", lambda r: _long_path(r), "1023", None),
    ("dangling link", lambda r: (os.symlink("gone", os.path.join(r, "lib", "dead")), "dead")[1], "does not exist", None),
    ("link to folder", lambda r: (os.symlink("lib", os.path.join(r, "alias")), "alias")[1], "link to a directory", None),
    ("fifo", lambda r: (os.mkfifo(os.path.join(r, "pipe")), "pipe")[1], "not a regular file", None),
]


@pytest.mark.parametrize("case, setup, rule, main", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_folders(tool, app, tmp_path, case, setup, rule, main):
    root, _ = app
    mentioned = setup(str(root))
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    result = pack(tool, root, out_dir / "a.blob", main or "app.dll", check=1)
    assert mentioned in result.stderr and rule in result.stderr, result.stderr
    assert os.listdir(out_dir) == []


def test_socket_and_unreadable_file_are_refused(tool, app, tmp_path):
    root, _ = app
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(root / "sock"))
    try:
        result = pack(tool, root, tmp_path / "a.blob", check=1)
        assert "'sock': not a regular file" in result.stderr
    finally:
        sock.close()
        os.unlink(root / "sock")
    if os.geteuid() != 0:  # root reads everything
        os.chmod(root / "data.bin", 0)
        result = pack(tool, root, tmp_path / "a.blob", check=1)
        assert "data.bin" in result.stderr
    assert not [p for p in os.listdir(tmp_path) if p != "app"]


def test_output_into_a_missing_folder_fails_cleanly(tool, app, tmp_path):
    root, _ = app
    result = pack(tool, root, tmp_path / "no" / "such" / "a.blob", check=1)
    assert "cannot create" in result.stderr


ESCAPING = ["..\\evil.txt", "C:\\evil.txt", "\\evil.txt", "a/../../evil.txt", "a\\..\\..\\evil.txt",
            "a\\\\b.txt", ".\\x.txt", "lib\\", "x\u0000y"]


@pytest.mark.parametrize("name", ESCAPING)
def test_extract_refuses_names_that_leave_the_folder(tool, tmp_path, name):
    blob = blobs.make_blob([("app.dll", b"MZ"), ("fine.txt", b"ok"), (name, b"bad")])
    (tmp_path / "x.blob").write_bytes(blob)
    target = tmp_path / "t" / "target"
    result = tool("extract", tmp_path / "x.blob", "--to", target, check=1)
    assert "nothing written" in result.stderr
    assert not os.path.exists(target)
    assert not os.path.exists(tmp_path / "evil.txt") and not os.path.exists(tmp_path / "t" / "evil.txt")
    tool("verify", tmp_path / "x.blob", check=1)


def test_extract_never_follows_a_symlink_out_of_the_folder(tool, tmp_path):
    blob = blobs.make_blob([("app.dll", b"MZ"), ("top.txt", b"t"), ("lib\\x.txt", b"inside")])
    (tmp_path / "x.blob").write_bytes(blob)
    outside = tmp_path / "outside"
    outside.mkdir()
    target = tmp_path / "target"
    target.mkdir()
    os.symlink(outside, target / "lib")
    os.symlink(outside / "top.txt", target / "top.txt")
    result = tool("extract", tmp_path / "x.blob", "--to", target, check=1)
    assert "'lib' in the target is a symbolic link" in result.stderr
    assert os.listdir(outside) == []
    # A link in the file's place is replaced by the file.
    assert not os.path.islink(target / "top.txt") and read(target / "top.txt") == b"t"


@pytest.mark.parametrize("link", [os.link, os.symlink], ids=["hard link", "symbolic link"])
def test_extract_replaces_a_linked_file_without_writing_through_it(tool, tmp_path, link):
    (tmp_path / "x.blob").write_bytes(blobs.make_blob([("app.dll", b"MZ"), ("lib\\top.txt", b"new")]))
    outside = tmp_path / "precious.txt"
    outside.write_bytes(b"precious")
    (tmp_path / "target" / "lib").mkdir(parents=True)
    link(outside, tmp_path / "target" / "lib" / "top.txt")
    tool("extract", tmp_path / "x.blob", "--to", tmp_path / "target", check=0)
    assert read(outside) == b"precious"
    written = tmp_path / "target" / "lib" / "top.txt"
    assert read(written) == b"new" and not os.path.islink(written) and os.stat(written).st_nlink == 1
    assert os.listdir(tmp_path / "target" / "lib") == ["top.txt"]  # no temporary file left


@pytest.mark.parametrize("descriptor, accepted", [
    (0x00, True), (0x30, True), (0x87, True), (0x88, True),  # 1 KiB, 64 KiB, 2^26 * 15/8, 2^27
    (0x89, False), (0x90, False)])  # 2^27 * 9/8, 2^28
def test_every_window_up_to_2_27_is_accepted(tool, tmp_path, descriptor, accepted):
    entries = [("app.dll", b"MZ" * 1500), ("lib\\a.txt", b"abc")]
    (tmp_path / "w.blob").write_bytes(blobs.blob_from_frame(blobs.raw_frame(blobs.record_stream(entries), descriptor)))
    for command in (["verify"], ["list"], ["extract", "--to", tmp_path / "o"]):
        result = tool(command[0], tmp_path / "w.blob", *command[1:])
        assert result.returncode == (0 if accepted else 1), (command, result.stderr)
    if accepted:
        assert tree(tmp_path / "o") == {n.replace("\\", "/"): c for n, c in entries}
    else:
        assert "larger than the launcher's decoder takes" in tool("verify", tmp_path / "w.blob").stderr


def test_hand_written_blob_with_an_odd_layout_extracts(tool, tmp_path):
    # Raw blocks split records anywhere; odd sizes put names at odd offsets.
    entries = [("app.dll", b"M" * 3), ("a\\b\\c.bin", bytes(range(256)) * 700), ("z", b""), ("y", b"q")]
    (tmp_path / "x.blob").write_bytes(blobs.make_blob(entries))
    tool("verify", tmp_path / "x.blob", check=0)
    tool("extract", tmp_path / "x.blob", "--to", tmp_path / "o", check=0)
    assert tree(tmp_path / "o") == {n.replace("\\", "/"): c for n, c in entries}


def _flip(data, at):
    data = bytearray(data)
    data[at] ^= 0x41
    return bytes(data)


def test_verify_reports_damage(tool, app, tmp_path):
    root, _ = app
    pack(tool, root, tmp_path / "a.blob")
    good = read(tmp_path / "a.blob")
    n = len(good)
    damaged = {
        "magic": _flip(good, 1),
        "frame header": _flip(good, 7),
        "window above 2^27": good[:8] + b"\x89" + good[9:],
        "separator": _flip(good, n - 9),
        "trailer": _flip(good, n - 3),
        "truncated by one": good[:-1],
        "truncated in the frame": good[: n // 2],
        "extra byte": good[:-8] + b"\0" + struct.pack("<Q", n - 7),
    }
    for what, data in damaged.items():
        (tmp_path / "d.blob").write_bytes(data)
        result = tool("verify", tmp_path / "d.blob")
        assert result.returncode == 1, what
        assert "OK" not in result.stdout, what

    # A record stream cut short, or with bytes after its end record, inside a
    # frame that is itself sound.
    stream = blobs.record_stream([("app.dll", b"MZ" * 5)])
    for what, content in {"size beyond the data": stream[:-12] + struct.pack("<Q", 99) + stream[-2:],
                          "no end record": stream[:-2],
                          "after end record": stream + b"\1",
                          "empty bundle": b"\0\0"}.items():
        (tmp_path / "d.blob").write_bytes(blobs.blob_from_frame(blobs.raw_frame(content)))
        result = tool("verify", tmp_path / "d.blob")
        assert result.returncode == 1 and "FAULT" in result.stderr, what
    assert tool("verify", tmp_path / "a.blob", check=0).stdout.startswith("OK")


def test_blob_found_inside_an_executable(tool, app, tmp_path):
    root, files = app
    pack(tool, root, tmp_path / "a.blob")
    blob = read(tmp_path / "a.blob")
    # A decoy that looks like the start of a blob but whose trailer is wrong.
    decoy = blob[:40] + b"\0" * 10
    (tmp_path / "fake.exe").write_bytes(blobs.fake_pe(blob, decoys=[decoy]))
    assert "in the executable" in tool("verify", tmp_path / "fake.exe", check=0).stdout
    tool("extract", tmp_path / "fake.exe", "--to", tmp_path / "o", check=0)
    assert tree(tmp_path / "o") == files
    (tmp_path / "none.exe").write_bytes(blobs.fake_pe(b"nothing here"))
    assert "no bundle blob" in tool("list", tmp_path / "none.exe", check=1).stderr


@pytest.mark.parametrize("args", [
    [], ["frobnicate"], ["pack", "--app", "x"], ["pack", "--app", "x", "--main", "a.dll", "--out", "o", "--level", "0"],
    ["pack", "--bogus", "1"], ["list"], ["extract", "f"], ["exe", "--app", "a", "--main", "a.dll", "--out", "o.exe",
                                                           "--product", "a/b"],
    ["exe", "--app", "a", "--main", "a.dll", "--out", "o.exe", "--product", "P" * 64],
    ["exe", "--app", "a", "--main", "a.dll", "--out", "o.exe", "--product", "P", "--version", "1.2"],
    ["exe", "--app", "a", "--main", "a.dll", "--out", "o.exe", "--product", "P", "--version", "1.2.70000"],
])
def test_usage_errors(tool, args):
    result = tool(*args, check=2)
    assert "--help" in result.stderr


@pytest.mark.parametrize("command", ["pack", "exe", "list", "extract", "verify"])
def test_help(tool, command):
    assert command in tool(command, "--help", check=0).stdout


def test_every_refused_name_in_one_run(tool, app, tmp_path):
    root, _ = app
    bad = ["lib/what%d?.txt" % i for i in range(12)] + ["res/LPT\u00b3", "res/aux.dat", "x\x01", "Res/ok.txt"]
    for name in bad:
        folders.write(str(root), name, b"")
    os.symlink("gone", root / "dead")
    result = pack(tool, root, tmp_path / "a.blob", check=1)
    lines = result.stderr.splitlines()
    assert all(line.startswith("bundle pack: refused '") for line in lines), lines
    assert len(lines) == 17
    for fragment in ["what0?.txt", "what11?.txt", "LPT\u00b3", "aux.dat", "x\\u0001", "'Res' only in case", "dead"]:
        assert fragment in result.stderr, fragment
    # Beyond twenty, only a count.
    for i in range(12, 30):
        folders.write(str(root), "lib/what%d?.txt" % i, b"")
    lines = pack(tool, root, tmp_path / "a.blob", check=1).stderr.splitlines()
    assert len(lines) == 21 and lines[-1] == "bundle pack: ... and 15 more names refused"
    assert not os.path.exists(tmp_path / "a.blob")
