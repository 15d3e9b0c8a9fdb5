"""`bundle exe` writes its executable from a recorded launcher image; a link of
the launcher around the same blob and texts (build/link-launcher) must give
the very same bytes."""
import os
import struct
import subprocess

import pytest

import folders
from conftest import ROOT

cross_build = os.environ.get("BUILD_WIN") or os.path.join(ROOT, "out", "win")
pytestmark = pytest.mark.skipif(
    not os.path.exists(os.path.join(cross_build, "launcher-images", "cached-console.img")),
    reason="the cross build's launcher images are not recorded (cmake --build --preset win)")

MODE_TAG = b"QELTRA-LAUNCHER-MODE\0cached\0"


def icon_file(path):
    """A .ico of a PNG and a BMP image, as a user might bring."""
    png = (b"\x89PNG\r\n\x1a\n" + struct.pack(">I4sIIBBBBB", 13, b"IHDR", 20, 20, 8, 6, 0, 0, 0) + b"\0" * 4
           + struct.pack(">I4s", 0, b"IEND") + b"\0" * 4)
    bmp = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, 0, 0, 0, 0, 0) + bytes(16 * 16 * 4 + 16 * 4)
    head = struct.pack("<HHH", 0, 1, 2)
    head += struct.pack("<BBBBHHII", 20, 20, 0, 0, 1, 32, len(png), 6 + 32)
    head += struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(bmp), 6 + 32 + len(png))
    with open(path, "wb") as f:
        f.write(head + png + bmp)
    return path


BUILDS = [
    # (name, exe options beyond --app/--main/--out/--level)
    ("halvaren-gui", ["--product", "Halvaren", "--version", "1.53.7", "--company", "Varlo",
                      "--company-name", "Varlo Software"]),
    ("morrowquill-gui", ["--product", "Morrowquill", "--version", "1.53.7", "--company", "Varlo",
                         "--description", "Morrowquill, packed", "--comments", "Made with care"]),
    ("halvaren-console", ["--product", "Halvaren", "--console"]),
    ("halvaren-cached", ["--product", "Halvaren", "--cache"]),
    ("morrowquill-cached-console-spec", ["--product", "Morrowquill", "--cache", "--console",
                                         "--spec", "{HOME}\\Apps\\{PRODUCT}"]),
    ("icon-non-ascii", ["--product", "D\u00e9mo \u65e5\u672c", "--icon", "ICON",
                        "--company", "\u00c6ble", "--company-name", "\u00c6ble \U0001F600 Ltd",
                        "--copyright", "\u00a9 2026 \u00c6ble", "--version", "2.0.65535"]),
    ("icon-cached-console", ["--product", "Tool", "--icon", "ICON", "--cache", "--console",
                             "--spec", "{TEMP}\\t\u00f6\u00f6l"]),
    ("icon-spec", ["--product", "Demo", "--icon", "ICON", "--spec", "{TEMP}\\d_{PID}_{RANDOM}"]),
    ("generic-icon", ["--product", "Demo", "--version", "3.2.1"]),
    ("stack-reserve-cached", ["--product", "Deep", "--cache", "--console", "--stack-reserve", "24M"]),
    ("stack-reserve", ["--product", "Deep", "--stack-reserve", "1073741824"]),
    ("splash", ["--product", "Demo", "--splash", "SPLASH", "--splash-text", "Hi \u00e9", "--splash-timeout", "5"]),
    ("splash-cached", ["--product", "Demo", "--cache", "--splash", "SPLASH"]),
    ("console-no-progress", ["--product", "Demo", "--console", "--no-progress"]),
    ("generic-icon-non-ascii-cached", ["--product", "\u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c", "--cache",
                                       "--description", "\u65e5\u672c \U0001F600"]),
    # The deliverables' form: SHELL32 imported.
    ("import-shell", ["--product", "Halvaren", "--version", "1.53.7", "--company", "Varlo", "--import-shell"]),
    ("import-shell-spec-icon", ["--product", "Demo", "--icon", "ICON", "--spec", "{TEMP}\\d_{RANDOM}",
                                "--import-shell", "--stack-reserve", "8M"]),
]


def link_arguments(options):
    """link-launcher's arguments for `exe`'s options, as `exe` passes them on."""
    given = {}
    flags = set()
    i = 0
    while i < len(options):
        if options[i] in ("--console", "--cache", "--import-shell", "--no-progress"):
            flags.add(options[i])
            i += 1
        else:
            given[options[i]] = options[i + 1]
            i += 2
    product = given["--product"]
    company_name = given.get("--company-name", "")
    args = ["--product", product, "--company", given.get("--company", product),
            "--version", given.get("--version", "1.0.0"),
            "--company-name", company_name,
            "--copyright", given.get("--copyright", "Copyright \u00a9 " + company_name if company_name else ""),
            "--comments", given.get("--comments", ""),
            "--mode", "cached" if "--cache" in flags else "default",
            "--import-shell", "yes" if "--import-shell" in flags else "no"]
    # `exe` describes a product by its name unless told otherwise.
    args += ["--description", given.get("--description") or product]
    if "--icon" in given:
        args += ["--icon", given["--icon"]]
    if "--console" in flags:
        args += ["--subsystem", "console"]
    # The application's DLL reserves 1 MiB, as the launcher does by default.
    reserve = given.get("--stack-reserve", "1M")
    args += ["--stack-reserve", str(int(reserve.rstrip("KMG")) << {"K": 10, "M": 20, "G": 30}.get(reserve[-1], 0))]
    return args, given.get("--spec", "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}")


def splash_file(path):
    """A 3 x 2 RGBA PNG."""
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(range(y, y + 12)) for y in range(2))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return path


def raw_offsets(data):
    """{section name: file offset of its raw data} from a PE image's headers."""
    pe, = struct.unpack_from("<I", data, 0x3C)
    count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    return {data[at:at + 8].rstrip(b"\0").decode(): struct.unpack_from("<I", data, at + 20)[0]
            for at in range(table, table + 40 * count, 40)}


def differing_ranges(a, b):
    """Where two files differ, for the failure message."""
    if len(a) != len(b):
        return "lengths %d and %d" % (len(a), len(b))
    at = [i for i in range(len(a)) if a[i] != b[i]]
    return "%d bytes differ, first at %#x, last at %#x" % (len(at), at[0], at[-1]) if at else "equal"


@pytest.mark.parametrize("epoch", [None, "1700000000"], ids=["stamp-from-content", "epoch"])
@pytest.mark.parametrize("name, options", BUILDS, ids=[b[0] for b in BUILDS])
def test_written_launcher_equals_the_link(tool, tmp_path, monkeypatch, name, options, epoch):
    if epoch is None:
        monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
    else:
        monkeypatch.setenv("SOURCE_DATE_EPOCH", epoch)
    app = tmp_path / "app"
    folders.make_app(str(app))
    options = [str(icon_file(tmp_path / "app.ico")) if o == "ICON" else
               str(splash_file(tmp_path / "splash.png")) if o == "SPLASH" else o for o in options]
    written = tmp_path / "written.exe"
    tool("exe", "--app", app, "--main", "app.dll", "--out", written, "--level", "1", "--quiet", *options, check=0)
    blob = tmp_path / "app.blob"
    tool("pack", "--app", app, "--main", "app.dll", "--out", blob, "--level", "1", "--quiet", check=0)
    image = written.read_bytes()
    assert image.find(blob.read_bytes()) > 0

    args, spec = link_arguments(options)
    if "--cache" in options:
        # The folder template with the blob's identity, as the record holds it.
        start = image.index(MODE_TAG) + len(MODE_TAG)
        spec = image[start:image.index(b"\0", start)].decode()
    if "--console" in options or "--splash" in options:
        # A console launcher, or one with a splash, links the start-up
        # display and carries its record.
        import pefile
        pe = pefile.PE(data=image)
        record = [e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == 10][0].directory.entries[0]
        data = record.directory.entries[0].data.struct
        (tmp_path / "show.rec").write_bytes(pe.get_data(data.OffsetToData, data.Size))
        args += ["--show", "yes", "--show-record", str(tmp_path / "show.rec")]
    linked = tmp_path / "linked.exe"
    subprocess.run([os.path.join(ROOT, "build", "link-launcher"), "--blob", blob, "--out", linked,
                    "--spec", spec, "--build-dir", cross_build, *args], check=True)
    expected = linked.read_bytes()
    assert image == expected, differing_ranges(image, expected)
    # The code and the bundle start on pages in the file, as the link places them.
    offsets = raw_offsets(image)
    assert offsets[".text"] % 4096 == 0 and offsets[".rdata"] % 4096 == 0, offsets


def generic_icon_names():
    """Product names whose digests reach every branch of the generic icon: a
    hue in each sixth of the colour wheel, and a pattern without cells."""
    import hashlib
    names, sectors, n = [], set(), 0
    empty = None
    while len(sectors) < 6 or empty is None:
        name = "Product %d" % n
        digest = hashlib.sha256(name.encode()).digest()
        sector = digest[0] * 6 // 256
        if sector not in sectors:
            sectors.add(sector)
            names.append(name)
        if empty is None and int.from_bytes(digest[1:5], "little") & 0x7FFF == 0:
            empty = name
            names.append(name)
        n += 1
    return names


def test_generic_icons_are_drawn_as_make_resources_draws_them(tool, tmp_path):
    pefile = pytest.importorskip("pefile")
    app = tmp_path / "app"
    folders.make_app(str(app))
    for name in generic_icon_names():
        out = tmp_path / "out.exe"
        tool("exe", "--app", app, "--main", "app.dll", "--product", name, "--out", out, "--level", "1", "--quiet",
             check=0)
        pe = pefile.PE(str(out))
        icons = {}
        for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if kind.id == 3:
                for entry in kind.directory.entries:
                    data = entry.directory.entries[0].data.struct
                    icons[entry.id] = pe.get_data(data.OffsetToData, data.Size)
        drawn = tmp_path / "drawn"
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "build", "resources", "make-resources"),
                        "--out-dir", drawn, "--product", name], check=True)
        for number in range(1, 8):
            assert icons[number] == (drawn / ("icon%d.png" % number)).read_bytes(), (name, number)


@pytest.mark.skipif(not os.path.exists(os.path.join(cross_build, "apps", "halvaren.dll")),
                    reason="Halvaren's application is built by the cross build")
def test_the_deliverable_with_its_954_files_equals_the_link(tool, tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1767225600")
    app = tmp_path / "halvaren"
    subprocess.run([os.path.join(ROOT, "apps", "make-bundle-dir"), "Halvaren", "full", app], check=True,
                   capture_output=True)
    written = tmp_path / "Halvaren.exe"
    tool("exe", "--app", app, "--main", "halvaren.dll", "--product", "Halvaren", "--company", "Varlo",
         "--version", "1.53.7", "--company-name", "Varlo Software", "--description", "Halvaren, single-file edition",
         "--window-log", "27", "--stack-reserve", "1M", "--import-shell", "--out", written, "--level", "3", "--quiet",
         check=0)
    blob = tmp_path / "halvaren.blob"
    tool("pack", "--app", app, "--main", "halvaren.dll", "--out", blob, "--level", "3", "--window-log", "27",
         "--quiet", check=0)
    linked = tmp_path / "linked.exe"
    subprocess.run([os.path.join(ROOT, "build", "link-launcher"), "--blob", blob, "--out", linked,
                    "--product", "Halvaren", "--company", "Varlo", "--version", "1.53.7",
                    "--company-name", "Varlo Software", "--copyright", "Copyright \u00a9 Varlo Software",
                    "--comments", "", "--description", "Halvaren, single-file edition", "--import-shell", "yes",
                    "--build-dir", cross_build], check=True)
    image, expected = written.read_bytes(), linked.read_bytes()
    assert image == expected, differing_ranges(image, expected)


IMPORT_FORMS = [
    # (exe options, DLL -> imported names, or None for "any")
    ([], {"KERNEL32.dll": None}),
    (["--console"], {"KERNEL32.dll": None}),
    (["--cache"], {"KERNEL32.dll": None}),
    (["--cache", "--console"], {"KERNEL32.dll": None}),
    (["--import-shell"], {"KERNEL32.dll": None, "SHELL32.dll": {"SHGetFolderPathW", "CommandLineToArgvW"}}),
]


@pytest.mark.parametrize("options, imports", IMPORT_FORMS, ids=[" ".join(f[0]) or "default" for f in IMPORT_FORMS])
def test_written_launchers_import_kernel32_alone_but_the_deliverables_form(tool, tmp_path, options, imports):
    pefile = pytest.importorskip("pefile")
    app = tmp_path / "app"
    folders.make_app(str(app))
    out = tmp_path / "out.exe"
    tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out", out, "--level", "1", "--quiet",
         *options, check=0)
    pe = pefile.PE(str(out))
    found = {e.dll.decode(): {i.name.decode() for i in e.imports} for e in pe.DIRECTORY_ENTRY_IMPORT}
    assert set(found) == set(imports)
    for dll, names in imports.items():
        if names is not None:
            assert found[dll] == names
    # Neither form imports anything from the window manager or the drawing
    # library, directly or by a delayed import.
    assert not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT")


@pytest.mark.parametrize("options", [["--cache"], ["--console"]], ids=["cache", "console"])
def test_the_deliverables_form_is_refused_with_other_variants(tool, tmp_path, options):
    app = tmp_path / "app"
    folders.make_app(str(app))
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out", tmp_path / "out.exe",
                  "--import-shell", *options, check=None)
    assert result.returncode != 0 and "--import-shell" in result.stderr
    assert not (tmp_path / "out.exe").exists()
