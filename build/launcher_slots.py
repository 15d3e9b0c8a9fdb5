"""The slot layout of build/launcher_slots.h, for the build's scripts: the
header is the one place its numbers are written."""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launcher_slots.h")


def read():
    """({slot symbol: capacity in UTF-16 units}, mode record capacity in
    bytes, mode tag as bytes). A slot symbol is the constant's name, such as
    CompanyText."""
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    capacities = {name: int(value) for name, value in re.findall(r"\bk(\w+)Capacity = (\d+)", text)}
    tag = re.search(r'kLauncherModeTag\[\] = "([^"]+)"', text)
    record = capacities.pop("ModeRecord", None)
    if not tag or record is None or not capacities:
        raise SystemExit("cannot read the slot layout from %s" % HEADER)
    return capacities, record, tag.group(1).encode("ascii")

