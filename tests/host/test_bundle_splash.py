"""`bundle exe --splash`, --splash-text, --splash-timeout and --no-progress:
the image decoded once by the packer into the launcher's show record, the
refusals, and what `info` says."""
import io
import struct
import zlib

import pytest

from test_bundle_exe import pytestmark as needs_cross_build
from test_bundle_icon_console import build, resources

Image = pytest.importorskip("PIL.Image")

HEADER = 296  # launcher/show/splash_record.h


def png_bytes(image, **options):
    out = io.BytesIO()
    image.save(out, "PNG", **options)
    return out.getvalue()


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def raw_png(width, height, colour_type=6, depth=8, interlace=0, rows=None, extra=b""):
    """A PNG written by hand, for what an image library would not write."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    if rows is None:
        rows = b"".join(b"\0" + bytes(width * channels) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace))
            + extra + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def expected_bgra(image):
    """Premultiplied BGRA of a PIL image, rounded as the packer rounds."""
    out = bytearray()
    for r, g, b, a in image.convert("RGBA").getdata():
        out += bytes(((b * a + 127) // 255, (g * a + 127) // 255, (r * a + 127) // 255, a))
    return bytes(out)


def show_record(path):
    import pefile
    return resources(pefile.PE(str(path))).get((10, 1))


def gradient(mode, size=(37, 23)):
    """An image whose every row differs, so that every PNG filter is used."""
    image = Image.new("RGBA", size)
    w, h = size
    image.putdata([((x * 7 + y) % 256, (y * 11) % 256, (x * y) % 256, (x * 13 + y * 5) % 256)
                   for y in range(h) for x in range(w)])
    return image.convert(mode) if mode != "RGBA" else image


@needs_cross_build
@pytest.mark.parametrize("mode", ["RGBA", "RGB", "LA", "L", "P"])
def test_the_record_carries_the_decoded_image(tool, tmp_path, mode):
    pytest.importorskip("pefile")
    image = gradient(mode)
    options = {"transparency": 3} if mode == "P" else {}
    (tmp_path / "s.png").write_bytes(png_bytes(image, optimize=False, **options))
    build(tool, tmp_path, "--splash", tmp_path / "s.png", "--splash-text", "Starting Demo\u2026",
          "--splash-timeout", "12")
    record = show_record(tmp_path / "dist" / "Demo.exe")
    assert record[:8] == b"QLSHOW01"
    flags, width, height, timeout, stream = struct.unpack_from("<IIIIQ", record, 8)
    assert (flags, width, height, timeout) == (1, 37, 23, 12000)
    # The record stream of the two-file app: far more than its names, less than the blob's decoded bound.
    assert 0 < stream < 1 << 20
    units = struct.unpack_from("<I", record, 32)[0]
    assert record[36:36 + 2 * units].decode("utf-16-le") == "Starting Demo\u2026"
    reference = Image.open(io.BytesIO((tmp_path / "s.png").read_bytes()))
    reference.load()
    assert record[HEADER:] == expected_bgra(reference)


@needs_cross_build
def test_a_hand_written_png_with_a_colour_key_and_ancillary_chunks(tool, tmp_path):
    pytest.importorskip("pefile")
    rows = b"\x00" + bytes((1, 2, 3, 9, 9, 9)) + b"\x02" + bytes((0, 0, 0, 5, 5, 5))  # None, then Up
    extra = chunk(b"tRNS", struct.pack(">HHH", 1, 2, 3)) + chunk(b"tEXt", b"Comment\0hi")
    (tmp_path / "s.png").write_bytes(raw_png(2, 2, colour_type=2, rows=rows, extra=extra))
    build(tool, tmp_path, "--splash", tmp_path / "s.png")
    record = show_record(tmp_path / "dist" / "Demo.exe")
    assert record[HEADER:] == bytes((0, 0, 0, 0, 9, 9, 9, 255, 0, 0, 0, 0, 14, 14, 14, 255))


def _good(tmp_path):
    return raw_png(4, 3)


BAD_SPLASHES = [
    ("text", lambda: b"just some words\n", "not a PNG image"),
    ("bmp", lambda: b"BM" + bytes(60), "a BMP file"),
    ("empty", lambda: b"", "not a PNG image"),
    ("too wide", lambda: raw_png(1921, 1), "1921 x 1 pixels; a splash is at most 1920 x 1080"),
    ("too tall", lambda: raw_png(1, 1081), "1 x 1081 pixels; a splash is at most 1920 x 1080"),
    ("huge header", lambda: raw_png(1, 1)[:16] + struct.pack(">II", 0x7FFFFFFF, 0x7FFFFFFF) + raw_png(1, 1)[24:],
     "CRC is wrong"),
    ("cut", lambda: raw_png(4, 3)[:-20], "cut short"),
    ("bad crc", lambda: raw_png(4, 3)[:-1] + b"\0", "IEND chunk's CRC is wrong"),
    ("16 bits", lambda: raw_png(2, 2, depth=16, rows=b"".join(b"\0" + bytes(16) for _ in range(2))),
     "16 bits per sample"),
    ("interlaced", lambda: raw_png(2, 2, interlace=1), "interlaced"),
    ("too much data", lambda: raw_png(2, 2, rows=bytes(100)), "more image data than its size"),
    ("too little data", lambda: raw_png(2, 2, rows=bytes(10)), "cut short"),
    ("bad filter", lambda: raw_png(1, 1, rows=b"\x07" + bytes(4)), "unknown filter type"),
    ("palette without PLTE", lambda: raw_png(1, 1, colour_type=3), "without a PLTE chunk"),
    ("pixel past the palette", lambda: raw_png(1, 1, colour_type=3, rows=b"\0\5", extra=chunk(b"PLTE", bytes(6))),
     "past the palette"),
    ("unknown critical chunk", lambda: raw_png(1, 1, extra=chunk(b"ABCD", b"")), "critical chunk"),
    ("zero size", lambda: raw_png(0, 1), "no pixels"),
]


@needs_cross_build
@pytest.mark.parametrize("name,content,message", BAD_SPLASHES, ids=[b[0] for b in BAD_SPLASHES])
def test_a_bad_splash_is_refused_before_anything_is_written(tool, tmp_path, name, content, message):
    (tmp_path / "s.png").write_bytes(content())
    result = build(tool, tmp_path, "--splash", tmp_path / "s.png", check=None)
    assert result.returncode == 1, result
    assert "--splash" in result.stderr and message in result.stderr, result.stderr
    assert list((tmp_path / "dist").iterdir()) == []


@needs_cross_build
def test_a_missing_or_folder_splash_is_refused(tool, tmp_path):
    for path in (tmp_path / "nothing.png", tmp_path):
        result = build(tool, tmp_path, "--splash", path, check=None)
        assert result.returncode == 1 and "--splash" in result.stderr, result
        assert list((tmp_path / "dist").iterdir()) == []


USAGE = [
    (("--splash-text", "x"), "go with --splash"),
    (("--splash-timeout", "5"), "go with --splash"),
    (("--no-progress",), "--no-progress is for console builds"),
    (("--splash", "S", "--console"), "--splash is for GUI builds"),
    (("--splash", "S", "--splash-timeout", "0"), "--splash-timeout must be a number of seconds from 1 to 3600"),
    (("--splash", "S", "--splash-timeout", "3601"), "from 1 to 3600"),
    (("--splash", "S", "--splash-timeout", "1.5"), "from 1 to 3600"),
    (("--splash", "S", "--splash-text", "x" * 128), "at most 127 characters"),
]


@needs_cross_build
@pytest.mark.parametrize("options,message", USAGE)
def test_options_that_do_not_go_together(tool, tmp_path, options, message):
    (tmp_path / "s.png").write_bytes(_good(tmp_path))
    options = [tmp_path / "s.png" if o == "S" else o for o in options]
    result = build(tool, tmp_path, *options, check=None)
    assert result.returncode == 2 and message in result.stderr, result
    assert list((tmp_path / "dist").iterdir()) == []


@needs_cross_build
def test_info_tells_the_splash_and_the_progress_line(tool, tmp_path):
    (tmp_path / "s.png").write_bytes(_good(tmp_path))
    exe = tmp_path / "dist" / "Demo.exe"
    build(tool, tmp_path, "--splash", tmp_path / "s.png", "--splash-text", "Loading", "--splash-timeout", "9", check=0)
    out = tool("info", exe, check=0).stdout
    assert "splash:         4 x 3 pixels, over " in out
    assert "splash text:    Loading\n" in out and "or after 9 s" in out
    build(tool, tmp_path, check=0)
    assert "splash:         none\n" in tool("info", exe, check=0).stdout
    build(tool, tmp_path, "--console", check=0)
    assert "progress line:  on standard error when it is a console" in tool("info", exe, check=0).stdout
    build(tool, tmp_path, "--console", "--no-progress", check=0)
    assert "progress line:  off (--no-progress)\n" in tool("info", exe, check=0).stdout


@needs_cross_build
def test_a_build_without_a_splash_carries_no_record(tool, tmp_path):
    pytest.importorskip("pefile")
    build(tool, tmp_path, check=0)
    assert show_record(tmp_path / "dist" / "Demo.exe") is None
