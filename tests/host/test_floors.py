"""The launcher's rooms build on one another one way: from the entry down
through the cached mode, the run, the start-up display and the folders, to bundle/, paths/,
common/ and the runtime. A room includes its own headers and those of the
rooms below it, never one above, so a change to an upper room recompiles
nothing beneath it."""
import os
import re

from conftest import ROOT

# Each room with the rooms it may include from (besides itself). Files of the
# build's configuration (build/*.h) are shared by every floor and not listed.
BELOW = {
    "runtime": set(),
    "common": {"runtime"},
    "bundle": {"paths", "common", "runtime"},
    "paths": {"common", "runtime"},
    "launcher/folder": {"bundle", "paths", "common", "runtime"},
    "launcher/show": {"bundle", "paths", "common", "runtime"},
    "launcher/run": {"launcher/show", "launcher/folder", "bundle", "paths", "common", "runtime"},
    "launcher/cached": {"launcher/run", "launcher/show", "launcher/folder", "bundle", "paths", "common",
                        "runtime"},
    "launcher": {"launcher/cached", "launcher/run", "launcher/show", "launcher/folder", "bundle", "paths",
                 "common", "runtime"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path):
    """The room a file of the tree (relative to ROOT) lies in, or None."""
    folder = os.path.dirname(path)
    return folder if folder in BELOW else None


def includes_by_room():
    """(file, its room, the room of each quoted include) for every source of
    the launcher's rooms."""
    for room in BELOW:
        for name in sorted(os.listdir(os.path.join(ROOT, room))):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(room, name)
            with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                resolved = os.path.normpath(os.path.join(room, target))
                if resolved.startswith("build/"):
                    continue
                # A library's header found on the include path (zstd.h).
                if "/" not in target and not os.path.exists(os.path.join(ROOT, resolved)):
                    continue
                yield path, room, resolved, room_of(resolved)


def test_every_room_includes_only_itself_and_the_rooms_below():
    wrong = []
    for path, room, target, target_room in includes_by_room():
        if not os.path.exists(os.path.join(ROOT, target)):
            wrong.append("%s includes %s, which does not exist" % (path, target))
        elif target_room is None:
            wrong.append("%s includes %s, outside every room" % (path, target))
        elif target_room != room and target_room not in BELOW[room]:
            wrong.append("%s (%s) includes %s from %s, a room above it" % (path, room, target, target_room))
    assert not wrong, "\n".join(wrong)


def test_the_check_sees_a_wrong_include(tmp_path):
    # The same resolution on a made-up include, so that a check that
    # resolves nothing cannot pass by finding no include at all.
    assert sum(1 for _ in includes_by_room()) > 50
    target = os.path.normpath(os.path.join("bundle", "../launcher/run/run.h"))
    assert room_of(target) == "launcher/run"
    assert room_of(target) not in BELOW["bundle"]
