"""Reproducible application folders for the tool's tests."""
import os
import random

import dlls


def write(root, relative, content):
    path = os.path.join(root, *relative.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    return path


def make_app(root, seed=1):
    """A small application: a DLL with run_code, nested folders, a size-0 file,
    odd sizes (so later names start at odd offsets), non-ASCII names including
    one outside the BMP."""
    rng = random.Random(seed)
    files = {
        "app.dll": dlls.make_dll(imports=["KERNEL32.dll"]),
        "data.bin": rng.randbytes(4097),
        "readme.txt": b"hello\n" * 7,
        "lib/empty.cfg": b"",
        "lib/one.dat": b"x",
        "lib/site/pkg/module.pyd": rng.randbytes(33333),
        "lib/site/pkg/__init__.py": b"# init\n",
        "lib/Zeta.txt": b"z" * 3,
        "lib/alpha.txt": b"a" * 5,
        "res/\u00fcnic\u00f6de \u65e5\u672c.txt": "caf\u00e9 \u65e5\u672c\n".encode(),
        "res/\U0001F600.png": rng.randbytes(17),
    }
    for relative, content in files.items():
        write(root, relative, content)
    return files


def make_large_app(root, megabytes, seed=2):
    """Enough mixed data for several compression jobs: repeated phrases with
    random noise, so that the compressor has real work at every level."""
    rng = random.Random(seed)
    write(root, "app.dll", b"MZ" + rng.randbytes(1000))
    words = [rng.randbytes(rng.randrange(3, 12)) for _ in range(512)]
    for i in range(megabytes):
        chunk = bytearray()
        while len(chunk) < 1 << 20:
            chunk += words[rng.randrange(len(words))] if rng.random() < 0.9 else rng.randbytes(8)
        write(root, "data/part%03d.bin" % i, bytes(chunk[:1 << 20]))
