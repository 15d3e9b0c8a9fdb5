"""Flips one bit of a launcher image's code, for the tool built around a
damaged image (tests/host/CMakeLists.txt).

    damage_image.py FILE.img
"""
import sys

path = sys.argv[1]
with open(path, "rb") as f:
    data = bytearray(f.read())
data[2000] ^= 0x40  # inside .text, well past the record and the headers
with open(path, "wb") as f:
    f.write(data)
