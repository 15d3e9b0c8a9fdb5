"""The readers on hostile files: work that grows with the file alone, memory
bounded whatever a blob decodes to, texts from the file shown escaped, and
files too large to read refused."""
import pytest

import blobs
import crafted
from conftest import tool_path

pytestmark = pytest.mark.resources

# Below this much CPU time a run is mostly the start of a process and the
# clock's granularity (GNU time counts hundredths): ratios of such runs say
# nothing about growth.
CPU_FLOOR = 0.05

# (name, generator of the file at a scale, the smaller scale (the larger is
# four times it), commands, their status, a text their error holds)
GROWTH = [
    # Every 16-byte step starts a frame whose blocks run to the section's end.
    ("stepped frames", crafted.stepped_launcher, 256 * 1024, ["list", "verify", "extract", "info"], 0, ""),
    # Sections named .rdata over one region of such frames, as many as it has
    # 256-byte pieces.
    ("many .rdata", lambda n: crafted.many_rdata(n, 256 * n), 64, ["list", "info"], 1, "sections"),
    # Three export names (read by the main-library check too) for each empty
    # section in front of the one with data.
    ("exports behind empty sections", lambda n: crafted.exports_behind_empty_sections(3 * n, n), 16383,
     ["info", "verify"], 0, ""),
    # Records of one 1023-unit name, ten thousand to one.
    ("one name again and again", lambda n: crafted.name_bomb(n, distinct=False), 100_000,
     ["verify", "extract"], 1, "not unique"),
    # list shows such names, but stops at the limits the others judge within.
    ("one name again and again, listed", lambda n: crafted.name_bomb(n, distinct=False), 100_000,
     ["list"], 1, "listing stopped: the bundle's names add up to more than 8388608 UTF-16 units"),
    # Records of 1023-unit names each its own, a hundred to one.
    ("names past the limit", lambda n: crafted.name_bomb(n, distinct=True), 25_000,
     ["verify", "extract", "list"], 1, "more than a bundle may hold"),
]


@pytest.mark.parametrize("name, generate, scale, commands, status, error", GROWTH, ids=[g[0] for g in GROWTH])
def test_work_grows_with_the_file_alone(tool, tmp_path, name, generate, scale, commands, status, error):
    tool("--help", check=0)  # builds the tool first when run by hand
    sizes = {}
    for label, n in (("small", scale), ("large", 4 * scale)):
        data = generate(n)
        sizes[label] = len(data)
        (tmp_path / label).write_bytes(data)
    for command in commands:
        def run(label, timeout=None):
            extra = ["--to", tmp_path / ("out-" + label + "-" + command)] if command == "extract" else []
            cost = crafted.Cost([tool_path(), command, tmp_path / label] + extra, timeout=timeout,
                                address_space=1 << 30)
            assert cost.status == status, (command, label, cost)
            assert error in cost.stderr, (command, label, cost)
            return cost
        small = run("small")
        # Four times the input may take at most five times as long; a run
        # that goes on far beyond that is stopped rather than waited for.
        base = max(small.cpu, CPU_FLOOR)
        large = run("large", timeout=20 * base + 10)
        assert large.cpu <= 5 * base, (command, small, large)
        # Memory: the file is read whole, so what it adds may show, and no more.
        grown_kib = (large.peak_kib - small.peak_kib) - 2 * (sizes["large"] - sizes["small"]) // 1024
        assert grown_kib < 8 * 1024, (command, small, large)
        assert large.peak_kib < 256 * 1024, (command, large)


def test_texts_read_from_the_file_are_shown_escaped(tool, tmp_path):
    # A cached launcher's mode record whose folder template clears the
    # screen, rings and sets a colour, and holds a byte that is not UTF-8.
    template = b"{TEMP}\\\x1b[2J\x1b]0;title\x07\x1b[31mred\xc2\x9b\xff"
    record = b"QELTRA-LAUNCHER-MODE\0cached\0" + template + b"\0"
    rdata = record + b"\0" * (-len(record) % 16) + crafted.small_blob()
    (tmp_path / "m.exe").write_bytes(crafted.pe([(b".text", b"\xcc" * 0x200), (b".rdata", rdata)]))
    shown = "{TEMP}\\\\u001B[2J\\u001B]0;title\\u0007\\u001B[31mred\\u009B\\xFF"
    for command in ("verify", "info"):
        result = tool(command, tmp_path / "m.exe", check=0)
        assert shown in result.stdout, (command, result.stdout)
        assert not any(c < " " and c != "\n" or "\x7f" <= c < "\xa0" for c in result.stdout), command


def test_a_file_too_large_to_read_is_refused(tool, tmp_path):
    tool("--help", check=0)
    huge = tmp_path / "huge.exe"
    with open(huge, "wb") as f:
        f.write(b"MZ")
        f.truncate(40 << 30)  # sparse: no disk space taken
    for command in (["list"], ["verify"], ["info"], ["extract", "--to", tmp_path / "out"]):
        cost = crafted.Cost([tool_path(), command[0], huge] + command[1:], address_space=4_000_000 * 1024)
        assert cost.status == 1, (command, cost)
        assert "too large to read" in cost.stderr, (command, cost)
    assert not (tmp_path / "out").exists()
