"""`bundle exe`: a launcher executable around a packed folder."""
import hashlib
import os
import struct

import pytest

import folders
from conftest import ROOT

CROSS_LIBS = ["launcher/liblauncher_core.a", "runtime/libruntime_core.a", "runtime/libruntime_crt.a",
              "libzstd_decoder.a"]
cross_build = os.environ.get("BUILD_WIN") or os.path.join(ROOT, "out", "win")
pytestmark = pytest.mark.skipif(
    not all(os.path.exists(os.path.join(cross_build, lib)) for lib in CROSS_LIBS),
    reason="the cross build's launcher libraries are not built (cmake --build --preset win)")


def test_exe_carries_the_packed_blob_in_rdata(tool, tmp_path):
    pefile = pytest.importorskip("pefile")
    app = tmp_path / "app"
    files = folders.make_app(str(app))
    tool("pack", "--app", app, "--main", "app.dll", "--out", tmp_path / "a.blob", check=0)
    out = tmp_path / "dist" / "Demo.exe"
    (tmp_path / "dist").mkdir()
    tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out", out,
         "--description", "Demo, packed whole", "--company-name", "Demo Works", check=0)
    assert os.listdir(tmp_path / "dist") == ["Demo.exe"]
    assert os.access(out, os.X_OK)

    image = out.read_bytes()
    blob = (tmp_path / "a.blob").read_bytes()
    offset = image.find(blob)
    assert offset > 0
    pe = pefile.PE(data=image)
    rdata = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".rdata"][0]
    assert rdata.PointerToRawData <= offset < rdata.PointerToRawData + rdata.SizeOfRawData
    assert (offset - rdata.PointerToRawData + rdata.VirtualAddress) % 16 == 0
    strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for k, v in table.entries.items()}
    assert (strings["FileDescription"], strings["CompanyName"], strings["ProductName"]) == \
        ("Demo, packed whole", "Demo Works", "Demo")

    assert "in the executable" in tool("verify", out, check=0).stdout
    tool("extract", out, "--to", tmp_path / "x", check=0)
    extracted = {}
    for dirpath, _, names in os.walk(tmp_path / "x"):
        for name in names:
            path = os.path.join(dirpath, name)
            extracted[os.path.relpath(path, tmp_path / "x")] = open(path, "rb").read()
    assert extracted == files


def test_exe_failure_leaves_nothing(tool, tmp_path):
    app = tmp_path / "app"
    folders.make_app(str(app))
    folders.write(str(app), "bad?.txt", b"")
    (tmp_path / "dist").mkdir()
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo",
                  "--out", tmp_path / "dist" / "Demo.exe", check=1)
    assert "bad?.txt" in result.stderr
    assert os.listdir(tmp_path / "dist") == []


def version_strings(pefile, path):
    pe = pefile.PE(str(path))
    fixed = pe.VS_FIXEDFILEINFO[0]
    strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for k, v in table.entries.items()}
    return (fixed.FileVersionMS, fixed.FileVersionLS), strings


TEXTS = [
    # (options, the version block's entries that the options decide)
    ([], {"CompanyName": None, "LegalCopyright": None, "Comments": None}),
    (["--company-name", "Acme Ltd"], {"CompanyName": "Acme Ltd", "LegalCopyright": "Copyright \u00a9 Acme Ltd",
                                      "Comments": None}),
    (["--company-name", "Acme Ltd", "--copyright", "(c) 2026 Acme", "--comments", "Made with care"],
     {"CompanyName": "Acme Ltd", "LegalCopyright": "(c) 2026 Acme", "Comments": "Made with care"}),
    (["--copyright", "Public domain"], {"CompanyName": None, "LegalCopyright": "Public domain", "Comments": None}),
]


@pytest.mark.parametrize("options, expected", TEXTS, ids=["none", "company", "all", "copyright"])
def test_version_block_texts_are_the_users(tool, tmp_path, options, expected):
    pefile = pytest.importorskip("pefile")
    app = tmp_path / "app"
    folders.make_app(str(app))
    out = tmp_path / "Demo.exe"
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out", out, "--level", "1",
                  *options, check=0)
    assert result.stdout.startswith("bundle exe: wrote '%s': 11 files, " % out)
    numbers, strings = version_strings(pefile, out)
    assert numbers == (1 << 16, 0)  # 1.0.0.0
    for key, text in expected.items():
        assert strings.get(key) == text, key
    assert strings["ProductName"] == "Demo" and strings["FileVersion"] == "1.0.0.0"
    assert b"Varlo" not in out.read_bytes()


def version_string_values(pefile, path):
    """Every String entry of the version block as its header declares it:
    key -> the value's bytes, wValueLength UTF-16 units long."""
    pe = pefile.PE(str(path))
    version = next(e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == pefile.RESOURCE_TYPE["RT_VERSION"])
    entry = version.directory.entries[0].directory.entries[0].data.struct
    block = pe.get_data(entry.OffsetToData, entry.Size)
    values = {}

    def walk(at, end, depth):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", block, at)
            key_end = at + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[at + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            value_bytes = value_length * 2 if kind == 1 else value_length
            if depth == 3:  # VS_VERSION_INFO / StringFileInfo / StringTable / String
                values[key] = block[value_at:value_at + value_bytes]
            walk((value_at + value_bytes + 3) & ~3, at + length, depth + 1)
            at = (at + length + 3) & ~3

    walk(0, len(block), 0)
    return values


def test_version_strings_declare_their_length_in_utf16_units(tool, tmp_path):
    """A character outside the BMP is two UTF-16 units: a value length that
    counted characters would cut the NUL (or more) off every such text."""
    pefile = pytest.importorskip("pefile")
    app = tmp_path / "app"
    folders.make_app(str(app))
    out = tmp_path / "Demo.exe"
    texts = {"FileDescription": "\u65e5\u672c \U0001F600", "CompanyName": "\U0001F600\U0001F600 Ltd",
             "ProductName": "Demo"}
    tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out", out, "--level", "1", "--quiet",
         "--description", texts["FileDescription"], "--company-name", texts["CompanyName"], check=0)
    values = version_string_values(pefile, out)
    for key, text in texts.items():
        assert values[key] == (text + "\0").encode("utf-16-le"), key


TEXTS_REFUSED = [
    # (options, what the refusal names): node lengths of the version block are
    # 16-bit, and every text must be UTF-8 to be written whole.
    (["--company-name", "C" * 33000], ["--company-name", "16-bit", "65535"]),
    (["--description", "D" * 40000], ["--description", "16-bit"]),
    (["--comments", "\u00e9" * 40000, "--company-name", "Acme"], ["--comments", "16-bit"]),
    (["--copyright", "x" * 12000, "--comments", "y" * 12000, "--description", "z" * 12000], ["16-bit"]),
    (["--comments", b"bad \xff byte"], ["--comments must be valid UTF-8"]),
    (["--description", b"cut \xe2\x82"], ["--description must be valid UTF-8"]),
    (["--company-name", b"\xed\xa0\x80 surrogate"], ["--company-name must be valid UTF-8"]),
    (["--copyright", b"\xc0\xaf overlong"], ["--copyright must be valid UTF-8"]),
]


@pytest.mark.parametrize("options, words", TEXTS_REFUSED, ids=["company-name long", "description long",
                                                               "comments long", "all long together",
                                                               "comments UTF-8", "description UTF-8",
                                                               "company-name UTF-8", "copyright UTF-8"])
def test_texts_that_cannot_be_written_whole_are_refused(tool, tmp_path, options, words):
    app = tmp_path / "app"
    folders.make_app(str(app))
    (tmp_path / "dist").mkdir()
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out",
                  tmp_path / "dist" / "Demo.exe", "--level", "1", *options, check=1)
    for word in words:
        assert word in result.stderr
    assert os.listdir(tmp_path / "dist") == []


def test_longest_texts_that_fit_keep_the_whole_version_block(tool, tmp_path):
    """Just within the 16-bit lengths: every entry, Translation included, is read back."""
    pefile = pytest.importorskip("pefile")
    app = tmp_path / "app"
    folders.make_app(str(app))
    out = tmp_path / "Demo.exe"
    tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out", out, "--level", "1", "--quiet",
         "--company-name", "C" * 7000, "--comments", "m" * 7000, "--description", "d" * 7000, check=0)
    numbers, strings = version_strings(pefile, out)
    assert strings["CompanyName"] == "C" * 7000 and strings["Comments"] == "m" * 7000
    assert strings["ProductName"] == "Demo" and strings["FileVersion"] == "1.0.0.0"
    pe = pefile.PE(str(out))
    assert any(info.Key == b"VarFileInfo" for info in pe.FileInfo[0])


def test_output_is_reproducible(tool, tmp_path):
    pefile = pytest.importorskip("pefile")
    app = tmp_path / "app"
    folders.make_app(str(app))
    env_epoch = os.environ.pop("SOURCE_DATE_EPOCH", None)
    try:
        images = []
        for name in ["one", "two"]:
            out = tmp_path / name / "Demo.exe"
            out.parent.mkdir()
            tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out", out, "--level", "1",
                 check=0)
            images.append(out.read_bytes())
        assert images[0] == images[1]
        pe = pefile.PE(data=images[0])
        assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()

        os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
        out = tmp_path / "epoch" / "Demo.exe"
        out.parent.mkdir()
        tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out", out, "--level", "1", check=0)
        pe = pefile.PE(str(out))
        assert pe.FILE_HEADER.TimeDateStamp == 1700000000
        assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()
    finally:
        os.environ.pop("SOURCE_DATE_EPOCH", None)
        if env_epoch is not None:
            os.environ["SOURCE_DATE_EPOCH"] = env_epoch


CACHED_TEMPLATE_REFUSALS = [
    # --spec given with --cache, the words the refusal must contain
    ("C:\\Apps\\x", "must begin with {CACHE_DIR}, {HOME} or {TEMP}"),
    ("{PROGRAM_DIR}\\cache", "must begin with"),
    ("{TEMP}x", "must begin with"),
    ("x{HOME}\\y", "must begin with"),
    ("{CACHE_DIR}\\a_{PID}", "must not contain {PID}"),
    ("{HOME}\\{random}", "must not contain {RANDOM}"),
    ("{TEMP}\\{Time_Us}", "must not contain {TIME_US}"),
    ("{TEMP}\\{TIME}", "must not contain {TIME}"),
    ("{CACHE_DIR}\\{PROGRAM_BASE}", "depends on how the launcher is started"),
    ("{TEMP}\\..\\..\\Windows", "'..' as a folder name"),
    ("{HOME}\\a/b", "not '/'"),
]


@pytest.mark.parametrize("spec,words", CACHED_TEMPLATE_REFUSALS, ids=[s for s, _ in CACHED_TEMPLATE_REFUSALS])
def test_exe_cache_refuses_templates_outside_the_users_space_or_per_run(tool, tmp_path, spec, words):
    app = tmp_path / "app"
    folders.make_app(str(app))
    (tmp_path / "dist").mkdir()
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--cache", "--spec", spec,
                  "--out", tmp_path / "dist" / "Demo.exe", check=1)
    assert words in result.stderr
    if "must begin" in words:
        assert "user's own space" in result.stderr, "the message says why"
    assert os.listdir(tmp_path / "dist") == []


def test_exe_cache_appends_the_blob_id_and_verify_names_mode_and_folder(tool, tmp_path):
    pefile = pytest.importorskip("pefile")
    app = tmp_path / "app"
    folders.make_app(str(app))
    tool("pack", "--app", app, "--main", "app.dll", "--out", tmp_path / "a.blob", "--level", "3", check=0)
    blob_id = hashlib.sha256((tmp_path / "a.blob").read_bytes()).hexdigest()[:16]
    cases = [
        ([], "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}-" + blob_id),
        (["--spec", "{temp}\\My Cache\\\\"], "{temp}\\My Cache\\" + blob_id),
        (["--spec", "{HOME}"], "{HOME}\\" + blob_id),
    ]
    for i, (options, template) in enumerate(cases):
        out = tmp_path / f"C{i}.exe"
        tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--level", "3", "--cache", *options,
             "--out", out, check=0)
        lines = tool("verify", out, check=0).stdout.splitlines()
        assert lines[1] == (f"mode: cached, file alignment 4096; unpacks once into {template} "
                            f"(list of its files beside it, in {template}.files)")
        assert template.encode("utf-16-le") in out.read_bytes(), "the launcher's own template"
        info = tool("info", out, check=0).stdout.splitlines()
        assert "mode:           cached" in info and f"folder:         {template}" in info
        assert any(line.startswith("other builds:") and "30 days" in line for line in info), info
    pe = pefile.PE(str(out))
    assert [e.dll for e in pe.DIRECTORY_ENTRY_IMPORT] == [b"KERNEL32.dll"]

    tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--level", "3",
         "--out", tmp_path / "D.exe", check=0)
    assert tool("verify", tmp_path / "D.exe", check=0).stdout.splitlines()[1].startswith(
        "mode: default, file alignment 512;")


def test_guessable_folder_is_warned_of_even_when_quiet(tool, tmp_path):
    app = tmp_path / "app"
    folders.make_app(str(app))
    out = tmp_path / "Demo.exe"
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--level", "1", "--quiet",
                  "--spec", "{TEMP}\\demo_{PID}_{TIME_US}", "--out", out, check=0)
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("bundle exe: warning: --spec '{TEMP}\\demo_{PID}_{TIME_US}': ")
    assert "{RANDOM}" in lines[0] and out.exists()


# The main thread's stack reserve: by default the larger of 1 MiB and the main
# DLL's own header's, rounded up to 64 KiB; --stack-reserve sets it.
STACK_RESERVES = [
    # DLL header's reserve, --stack-reserve, the launcher's reserve
    (0, None, 1 << 20),
    (0x80000, None, 1 << 20),
    (2 << 20, None, 2 << 20),
    (0x7A1234, None, 0x7B0000),
    (1 << 30, None, 1 << 30),
    (8 << 20, "3M", 3 << 20),
    (0, "1536K", 0x180000),
    (2 << 20, "1048577", 0x110000),
    (2 << 20, "1G", 1 << 30),
]


@pytest.mark.parametrize("cached", [False, True], ids=["default", "cached"])
@pytest.mark.parametrize("dll_reserve, given, expected", STACK_RESERVES)
def test_stack_reserve_follows_the_dll_or_the_option(tool, tmp_path, cached, dll_reserve, given, expected):
    import dlls
    app = tmp_path / "app"
    app.mkdir()
    (app / "app.dll").write_bytes(dlls.make_dll(stack_reserve=dll_reserve))
    out = tmp_path / "out.exe"
    tool("exe", "--app", app, "--main", "app.dll", "--product", "Deep", "--out", out, "--quiet", "--level", "1",
         *(["--stack-reserve", given] if given else []), *(["--cache"] if cached else []), check=0)
    data = out.read_bytes()
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    assert struct.unpack_from("<QQ", data, optional + 72) == (expected, 0x1000), "reserve, commit"
    info = tool("info", out, check=0).stdout
    assert "stack:          %d KiB reserved for the main thread" % (expected >> 10) in info


@pytest.mark.parametrize("dll_reserve, given, status, words", [
    (0, "512K", 2, "at least 1M"),
    (0, "0", 2, "at least 1M"),
    (0, "2G", 2, "more than 1G"),
    (0, "99999999999G", 2, "more than 1G"),
    (0, "1025M", 2, "more than 1G"),
    (0, "8MB", 2, "with K, M or G"),
    (0, "-1", 2, "with K, M or G"),
    (0, "M", 2, "with K, M or G"),
    (0, "123456789012", 2, "with K, M or G"),
    ((1 << 30) + 1, None, 1, "main DLL's header asks for a stack of 1073741825 bytes"),
])
def test_stack_reserve_refused(tool, tmp_path, dll_reserve, given, status, words):
    import dlls
    app = tmp_path / "app"
    app.mkdir()
    (app / "app.dll").write_bytes(dlls.make_dll(stack_reserve=dll_reserve))
    out = tmp_path / "out.exe"
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "Deep", "--out", out, "--quiet",
                  *(["--stack-reserve", given] if given else []), check=status)
    assert words in result.stderr
    assert not out.exists() and sorted(p.name for p in tmp_path.iterdir()) == ["app"]
