"""Launchers around the test application (tests/apps), linked once per set
of inputs and kept in out/win/testapps/reliability."""
import hashlib
import pathlib
import shutil

import harness

TESTAPPS = harness.BUILD_WIN / "testapps"
FOLDER = TESTAPPS / "bundle"
DECOYS = TESTAPPS / "decoy"
CACHE = TESTAPPS / "reliability"
INPUTS = [harness.ROOT / "build" / "link-launcher", harness.ROOT / "launcher" / "main.cpp",
          harness.BUILD_WIN / "launcher" / "liblauncher_core.a"]


def launcher(name, folder=FOLDER, extra=None, **config):
    """A launcher around `folder` (plus `extra`: {name: bytes}), testapp.dll
    first; `config` goes to link-launcher (spec=..., product=...)."""
    digest = hashlib.sha256((name + repr(sorted(config.items()))).encode())
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        digest.update(str(path.relative_to(folder)).encode() + path.read_bytes())
    for key, data in sorted((extra or {}).items()):
        digest.update(key.encode() + data)
    for path in INPUTS:
        digest.update(path.read_bytes())
    out = CACHE / f"{name}-{digest.hexdigest()[:16]}"
    exe = out / "tl.exe"
    if exe.exists():
        return exe
    shutil.rmtree(out, ignore_errors=True)
    app = out / "app"
    shutil.copytree(folder, app)
    for key, data in (extra or {}).items():
        (app / key).parent.mkdir(parents=True, exist_ok=True)
        (app / key).write_bytes(data)
    blob = harness.pack(app, "testapp.dll", out / "app.blob", level=1)
    harness.link_launcher(blob, out / "tl.part.exe", **config)
    (out / "tl.part.exe").rename(exe)
    return exe


def left_in(temp):
    return sorted(p.name for p in pathlib.Path(temp).iterdir())
