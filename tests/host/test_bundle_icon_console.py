"""`bundle exe --icon` and `--console`."""
import io
import os
import struct

import pytest

import folders
from test_bundle_exe import pytestmark as needs_cross_build


def png(side):
    from PIL import Image
    out = io.BytesIO()
    Image.new("RGBA", (side, side), (side, 90, 200, 255)).save(out, "PNG")
    return out.getvalue()


def bmp(side, bits=32):
    """An icon's BMP: the info header (height doubled for the mask), the
    colour rows, the 1-bit mask rows."""
    header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, bits, 0, 0, 0, 0, 0, 0)
    mask_row = ((side + 31) // 32) * 4
    return header + b"\x7f" * (side * side * bits // 8) + b"\0" * (mask_row * side)


def ico(images, entries=None):
    """A .ico of (side, bytes) images; `entries` may override the directory."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory, data = b"", b""
    for side, image in images:
        directory += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return head + (entries if entries is not None else directory) + data


def build(tool, tmp_path, *options, check=0):
    app = tmp_path / "app"
    if not app.exists():
        folders.make_app(str(app))
    (tmp_path / "dist").mkdir(exist_ok=True)
    return tool("exe", "--app", app, "--main", "app.dll", "--product", "Demo", "--out", tmp_path / "dist" / "Demo.exe",
                "--level", "1", *options, check=check)


def resources(pe):
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for ident in kind.directory.entries:
            for lang in ident.directory.entries:
                d = lang.data.struct
                found[(kind.id, ident.id)] = pe.get_data(d.OffsetToData, d.Size)
    return found


@needs_cross_build
def test_icon_images_become_the_icon_group(tool, tmp_path):
    pefile = pytest.importorskip("pefile")
    images = [(16, bmp(16)), (32, png(32)), (48, bmp(48, bits=8)), (256, png(256))]
    (tmp_path / "app.ico").write_bytes(ico(images))
    build(tool, tmp_path, "--icon", tmp_path / "app.ico")
    pe = pefile.PE(str(tmp_path / "dist" / "Demo.exe"))
    res = resources(pe)
    assert sorted(i for k, i in res if k == 3) == [1, 2, 3, 4]
    group = res[(14, 1)]
    assert group[:6] == struct.pack("<HHH", 0, 1, 4) and len(group) == 6 + 4 * 14
    for n, (side, image) in enumerate(images, start=1):
        assert res[(3, n)] == image
        bits = 32
        assert group[6 + 14 * (n - 1):6 + 14 * n] == struct.pack("<BBBBHHIH", side % 256, side % 256, 0, 0, 1, bits,
                                                                 len(image), n)


BAD_ICONS = [
    ("text", lambda: b"not an icon at all", "not an icon file"),
    ("cursor", lambda: struct.pack("<HHH", 0, 2, 1) + bytes(16), "not an icon file"),
    ("no image", lambda: struct.pack("<HHH", 0, 1, 0), "holds no image"),
    ("directory cut", lambda: ico([(16, png(16))])[:12], "cut short inside its directory"),
    ("image cut", lambda: ico([(16, png(16))])[:-10], "image 1 (16x16) lies beyond the end"),
    ("wrong PNG size", lambda: ico([(16, png(16)), (32, png(48))]), "image 2 (32x32) is a PNG image of 48x48"),
    ("wrong BMP size", lambda: ico([(24, bmp(16))]), "BMP image of 16x16 listed as 24x24"),
    ("JPEG inside", lambda: ico([(16, b"\xff\xd8\xff\xe0" + bytes(60))]), "neither a PNG nor a BMP"),
    # Every entry one image: each would become a copy of it in the executable.
    ("one image shared", lambda: shared_image_ico(4096), "images 1 and 2 share bytes of the icon file"),
    ("images overlapping", lambda: ico([(16, png(16)), (16, png(16))],
                                       struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, 2 * len(png(16)), 38) +
                                       struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(png(16)), 38 + len(png(16)))),
     "images 1 and 2 share bytes"),
]


def shared_image_ico(count):
    """`count` entries that all point at one 64 KiB image."""
    image = bmp(128)[:40] + bytes(65536 - 40)
    entry = struct.pack("<BBBBHHII", 128, 128, 0, 0, 1, 32, len(image), 6 + 16 * count)
    return struct.pack("<HHH", 0, 1, count) + entry * count + image


@pytest.mark.parametrize("case, data, reason", BAD_ICONS, ids=[c[0] for c in BAD_ICONS])
def test_invalid_icon_is_refused_before_any_work(tool, tmp_path, case, data, reason):
    (tmp_path / "bad.ico").write_bytes(data())
    folders.write(str(tmp_path / "app"), "app.dll", b"not even a DLL")  # would be refused later
    result = build(tool, tmp_path, "--icon", tmp_path / "bad.ico", check=1)
    assert result.stderr.startswith("bundle exe: --icon '%s' refused: " % (tmp_path / "bad.ico"))
    assert reason in result.stderr
    assert os.listdir(tmp_path / "dist") == []


@needs_cross_build
def test_console_subsystem(tool, tmp_path):
    pefile = pytest.importorskip("pefile")
    build(tool, tmp_path, "--console")
    pe = pefile.PE(str(tmp_path / "dist" / "Demo.exe"), fast_load=True)
    assert pe.OPTIONAL_HEADER.Subsystem == 3  # console
    assert pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum()
    build(tool, tmp_path)
    assert pefile.PE(str(tmp_path / "dist" / "Demo.exe"), fast_load=True).OPTIONAL_HEADER.Subsystem == 2
