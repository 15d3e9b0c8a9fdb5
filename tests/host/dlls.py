"""Minimal Windows DLL images written by hand, for the tool's checks of the
main library: the machine, the DLL flag, the export names, the imported
DLLs and the stack reserve are chosen by the test. Nothing in them runs."""
import struct

SECTION_RVA = 0x1000
SECTION_RAW = 0x200


def make_dll(exports=("run_code",), imports=(), machine=0x8664, dll=True, stack_reserve=0x100000):
    body = bytearray(b"\xc3" * 16)  # the exports point here: one `ret` each
    rva = lambda offset: SECTION_RVA + offset
    export_dir = (0, 0)
    if exports:
        names = sorted(exports)
        n = len(names)
        start = len(body)
        functions, pointers = start + 40, start + 40 + 4 * n
        ordinals = pointers + 4 * n
        strings = bytearray(b"fixture.dll\0")
        name_at = []
        for name in names:
            name_at.append(ordinals + 2 * n + len(strings))
            strings += name.encode() + b"\0"
        body += struct.pack("<IIHHIIIIIII", 0, 0, 0, 0, rva(ordinals + 2 * n), 1, n, n,
                            rva(functions), rva(pointers), rva(ordinals))
        body += struct.pack("<%dI" % n, *[rva(0)] * n)
        body += struct.pack("<%dI" % n, *[rva(a) for a in name_at])
        body += struct.pack("<%dH" % n, *range(n)) + strings
        export_dir = (rva(start), len(body) - start)
    import_dir = (0, 0)
    if imports:
        body += b"\0" * (-len(body) % 8)
        start = len(body)
        descriptors = bytearray()
        tail = bytearray()
        tail_at = start + 20 * (len(imports) + 1)
        for dll_name in imports:
            hint_at = tail_at + len(tail)
            tail += b"\0\0Function\0" + b"\0" * (-(len(tail) + 11) % 8)
            thunks_at = tail_at + len(tail)
            tail += struct.pack("<QQ", rva(hint_at), 0)
            iat_at = tail_at + len(tail)
            tail += struct.pack("<QQ", rva(hint_at), 0)
            name_at = tail_at + len(tail)
            tail += dll_name.encode() + b"\0" + b"\0" * (-(len(dll_name) + 1) % 8)
            descriptors += struct.pack("<IIIII", rva(thunks_at), 0, 0, rva(name_at), rva(iat_at))
        body += descriptors + b"\0" * 20 + tail
        import_dir = (rva(start), 20 * (len(imports) + 1))

    raw_size = len(body) + (-len(body) % 0x200)
    image_size = SECTION_RVA + ((len(body) + 0xFFF) & ~0xFFF)
    characteristics = 0x0022 | (0x2000 if dll else 0)
    coff = struct.pack("<4sHHIIIHH", b"PE\0\0", machine, 1, 0, 0, 0, 240, characteristics)
    optional = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 2, 40, 0, raw_size, 0, 0,
                           SECTION_RVA, 0x180000000, 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0, image_size,
                           SECTION_RAW, 0, 2, 0x160, stack_reserve, 0x1000, 0x100000, 0x1000, 0, 16)
    directories = [export_dir, import_dir] + [(0, 0)] * 14
    optional += b"".join(struct.pack("<II", *d) for d in directories)
    section = struct.pack("<8sIIIIIIHHI", b".rdata", len(body), SECTION_RVA, raw_size, SECTION_RAW,
                          0, 0, 0, 0, 0x40000040)
    headers = bytearray(b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40)) + coff + optional + section
    headers += b"\0" * (SECTION_RAW - len(headers))
    return bytes(headers) + bytes(body) + b"\0" * (raw_size - len(body))
