#!/usr/bin/env python3
"""Lays out the test application's folder: its libraries and a few data
files of the kinds that matter to unpacking (empty, nested, larger than the
reader's 128 KiB buffer, every byte value).

    make_folder.py OUTDIR TESTAPP_DLL HELPER_DLL PLUGIN_DLL
"""
import pathlib
import random
import shutil
import sys

out, testapp, helper, plugin = map(pathlib.Path, sys.argv[1:5])
if out.exists():
    shutil.rmtree(out)
(out / "data" / "nested" / "deeper").mkdir(parents=True)
for dll in (testapp, helper, plugin):
    shutil.copyfile(dll, out / dll.name)
(out / "data" / "sample.txt").write_bytes(b"sample\r\n")
(out / "data" / "empty.bin").write_bytes(b"")
(out / "data" / "all-bytes.bin").write_bytes(bytes(range(256)) * 3)
(out / "data" / "big.bin").write_bytes(random.Random(7).randbytes(300_000))
(out / "data" / "nested" / "deeper" / "leaf.txt").write_bytes(b"leaf")
