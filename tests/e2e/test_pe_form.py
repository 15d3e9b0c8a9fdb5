"""The executable form of launchers built by build/link-launcher: headers,
imports, layout, resources, and that two builds around different bundles and
products share their code but for the bundle length. Launchers import
KERNEL32 alone; the deliverables' form (--import-shell yes) KERNEL32 and
SHELL32."""
import hashlib
import io
import struct
import subprocess
import xml.etree.ElementTree as ET
import zlib

import pefile
import pytest
from PIL import Image

import harness

ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
DEFAULT_SPEC = "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"
SHELL32_IMPORTS = {b"SHGetFolderPathW", b"CommandLineToArgvW"}


def write_blob(path, payload):
    """A blob in the attached format: magic, one zstd frame, separator, trailer."""
    frame = subprocess.run(["zstd", "-q", "-c", "-3"], input=payload, stdout=subprocess.PIPE,
                           check=True).stdout
    head = b"QVJ" + frame + b"\0\0"
    path.write_bytes(head + struct.pack("<Q", len(head)))
    return path.read_bytes()


class Build:
    def __init__(self, path, blob, product, texts):
        self.path, self.blob, self.product, self.texts = path, blob, product, texts
        self.data = path.read_bytes()
        self.pe = pefile.PE(str(path))

    def section(self, name):
        found = [s for s in self.pe.sections if s.Name.rstrip(b"\0") == name]
        assert len(found) == 1, name
        return found[0]

    def resources(self):
        """{(type, id): (lang, sublang, bytes)}"""
        out = {}
        for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for ident in kind.directory.entries:
                for lang in ident.directory.entries:
                    d = lang.data.struct
                    out[(kind.id, ident.id)] = (lang.data.lang, lang.data.sublang, bytes(
                                               self.pe.get_data(d.OffsetToData, d.Size)))
        return out


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    """Two deliverable-like builds around different bundles, and a third with
    a product of its own, other texts and a spec that names them."""
    tmp = tmp_path_factory.mktemp("pe_form")
    out = []
    for name, payload, config in [
        ("Halvaren", b"first application " * 40, {}),
        # Incompressible, so that the bundles differ by several pages.
        ("Morrowquill", b"".join(hashlib.sha256(b"%d" % i).digest() for i in range(1000)), {}),
        ("Zentr\u00e4x Studio", b"x" * 7, {
            "company": "Some Other Company", "version": "2.0.11",
            "spec": "{TEMP}\\{COMPANY}\\{PRODUCT}_{VERSION}_{PID}",
            "description": "A described \u00fcmlaut product"}),
    ]:
        blob = write_blob(tmp / (name + ".blob"), payload)
        exe = harness.link_launcher(tmp / (name + ".blob"), tmp / (name + ".exe"),
                                    product=name, **config)
        out.append(Build(exe, blob, name, [config.get("company", "Varlo"), name,
                                           config.get("version", "1.53.7"),
                                           config.get("spec", DEFAULT_SPEC)]))
    assert len({len(b.blob) for b in out}) == 3
    return out


def test_headers(builds, deliverable_form):
    for b in builds + [deliverable_form]:
        fh, oh = b.pe.FILE_HEADER, b.pe.OPTIONAL_HEADER
        assert fh.Machine == 0x8664 and oh.Magic == 0x20B
        assert fh.Characteristics == 0x0022
        assert fh.PointerToSymbolTable == 0 and fh.NumberOfSymbols == 0
        assert oh.DllCharacteristics == 0x8160
        assert oh.Subsystem == 2
        assert (oh.MajorSubsystemVersion, oh.MinorSubsystemVersion) == (6, 0)
        assert (oh.MajorOperatingSystemVersion, oh.MinorOperatingSystemVersion) == (6, 0)
        assert (oh.SectionAlignment, oh.FileAlignment) == (4096, 512)
        assert (oh.SizeOfStackReserve, oh.SizeOfStackCommit) == (0x100000, 0x1000)
        assert (oh.SizeOfHeapReserve, oh.SizeOfHeapCommit) == (0x100000, 0x1000)
        assert oh.CheckSum != 0 and oh.CheckSum == b.pe.generate_checksum()


def test_code_and_bundle_lie_on_pages_in_the_file(builds):
    """The file alignment stays 512, but the code and the read-only data that
    ends with the bundle start at page-aligned file offsets: a loader that
    maps sections from the file (Wine) can map only those, and reads any
    other into memory at every start."""
    for b in builds:
        assert b.pe.OPTIONAL_HEADER.FileAlignment == 512
        for name in (b".text", b".rdata"):
            assert b.section(name).PointerToRawData % 4096 == 0, name
        placed = sorted((s.PointerToRawData, s.SizeOfRawData) for s in b.pe.sections if s.SizeOfRawData)
        assert all(at % 512 == 0 for at, _ in placed)
        assert all(at + size <= following for (at, size), (following, _) in zip(placed, placed[1:]))
        # What lies between two sections is zeros only.
        for (at, size), (following, _) in zip(placed, placed[1:]):
            assert not any(b.data[at + size:following])


def test_no_debug_tls_exports_delay_imports_certificate_or_trailing_data(builds):
    for b in builds:
        dirs = {d.name: d for d in b.pe.OPTIONAL_HEADER.DATA_DIRECTORY}
        for name in ["IMAGE_DIRECTORY_ENTRY_DEBUG", "IMAGE_DIRECTORY_ENTRY_TLS",
                     "IMAGE_DIRECTORY_ENTRY_EXPORT", "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT",
                     "IMAGE_DIRECTORY_ENTRY_SECURITY"]:
            assert (dirs[name].VirtualAddress, dirs[name].Size) == (0, 0), name
        names = {s.Name.rstrip(b"\0") for s in b.pe.sections}
        assert not {n for n in names if n.startswith((b".debug", b".zdebug", b".stab"))}
        assert not names & {b".tls", b".CRT", b".edata", b".eh_frame"}
        end = max(s.PointerToRawData + s.SizeOfRawData for s in b.pe.sections)
        assert len(b.data) == end


@pytest.fixture(scope="module")
def deliverable_form(tmp_path_factory, builds):
    """The first build again, in the deliverables' form."""
    tmp = tmp_path_factory.mktemp("pe_form_shell")
    blob = tmp / "Halvaren.blob"
    blob.write_bytes(builds[0].blob)
    exe = harness.link_launcher(blob, tmp / "Halvaren.exe", product="Halvaren", import_shell="yes")
    return Build(exe, builds[0].blob, "Halvaren", builds[0].texts)


def test_imports(builds, deliverable_form):
    for b in builds + [deliverable_form]:
        imports = {e.dll: e.imports for e in b.pe.DIRECTORY_ENTRY_IMPORT}
        if b is deliverable_form:
            assert set(imports) == {b"KERNEL32.dll", b"SHELL32.dll"}
            assert {i.name for i in imports[b"SHELL32.dll"]} == SHELL32_IMPORTS
            assert len(imports[b"SHELL32.dll"]) == len(SHELL32_IMPORTS)
        else:
            # The folder query loads the shell on demand, and the command
            # line is split by the launcher's own routine.
            assert set(imports) == {b"KERNEL32.dll"}
            rdata = b.section(b".rdata").get_data()
            assert b"SHGetFolderPathW\0" in rdata and "shell32.dll".encode("utf-16-le") in rdata
            assert b"CommandLineToArgvW" not in rdata
        names = {i.name for e in imports.values() for i in e}
        assert None not in names  # nothing by ordinal
        assert b"GetFinalPathNameByHandleW" not in names
        # Looked up at run time instead: its name is in the read-only data.
        assert b"GetFinalPathNameByHandleW\0" in b.section(b".rdata").get_data()


@pytest.fixture(scope="module")
def cached_build(tmp_path_factory):
    """A cached launcher: the tool gives link-launcher the mode and a template
    without per-run values."""
    tmp = tmp_path_factory.mktemp("pe_form_cached")
    spec = "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}-0123456789abcdef"
    blob = write_blob(tmp / "c.blob", b"cached application " * 40)
    exe = harness.link_launcher(tmp / "c.blob", tmp / "C.exe", product="Cachedapp", mode="cached", spec=spec)
    return Build(exe, blob, "Cachedapp", ["Varlo", "Cachedapp", "1.53.7", spec])


def test_cached_form_page_aligned_kernel32_only(cached_build, builds):
    b = cached_build
    fh, oh = b.pe.FILE_HEADER, b.pe.OPTIONAL_HEADER
    default = builds[0].pe
    for field in ["Characteristics", "Machine"]:
        assert getattr(fh, field) == getattr(default.FILE_HEADER, field), field
    for field in ["DllCharacteristics", "Subsystem", "MajorSubsystemVersion", "MajorOperatingSystemVersion",
                  "SizeOfStackReserve", "SizeOfHeapReserve", "SectionAlignment"]:
        assert getattr(oh, field) == getattr(default.OPTIONAL_HEADER, field), field
    # Sections lie in the file as in memory, so the loader can map the bundle.
    assert oh.FileAlignment == 4096
    assert all(s.PointerToRawData % 4096 == 0 for s in b.pe.sections)
    assert oh.CheckSum == b.pe.generate_checksum()
    assert len(b.data) == max(s.PointerToRawData + s.SizeOfRawData for s in b.pe.sections)
    # The shell is loaded on demand: its name and the query's are data.
    assert [e.dll for e in b.pe.DIRECTORY_ENTRY_IMPORT] == [b"KERNEL32.dll"]
    rdata = b.section(b".rdata").get_data()
    assert b"SHGetFolderPathW\0" in rdata and "shell32.dll".encode("utf-16-le") in rdata
    assert b"QELTRA-LAUNCHER-MODE\0cached\0" + b.texts[3].encode() + b"\0" in rdata
    # The bundle still ends the read-only data, 16-byte aligned.
    content = rdata[:b.section(b".rdata").Misc_VirtualSize]
    at = content.index(b.blob)
    assert (b.section(b".rdata").VirtualAddress + at) % 16 == 0 and not any(content[at + len(b.blob):])
    # Default builds carry no mode record.
    assert all(b"QELTRA-LAUNCHER-MODE" not in d.data for d in builds)


def test_bundle_is_last_in_rdata_on_16_byte_boundary(builds):
    for b in builds:
        rdata = b.section(b".rdata")
        content = rdata.get_data()[:rdata.Misc_VirtualSize]
        assert content.count(b.blob) == 1
        at = content.index(b.blob)
        assert (rdata.VirtualAddress + at) % 16 == 0
        # Nothing after it in .rdata but the zeros up to the section's alignment.
        tail = content[at + len(b.blob):]
        assert len(tail) < 16 and not any(tail)
        for s in b.pe.sections:
            if s.Name.rstrip(b"\0") not in (b".rsrc", b".reloc", b".rdata"):
                assert s.VirtualAddress < rdata.VirtualAddress, s.Name


def text_differences(a, b):
    ta, tb = a.section(b".text").get_data(), b.section(b".text").get_data()
    assert len(ta) == len(tb)
    return ta, tb, [i for i in range(len(ta)) if ta[i] != tb[i]]


def test_code_differs_only_in_bundle_length(builds):
    for a, b in [(builds[0], builds[1]), (builds[0], builds[2])]:
        ta, tb, diff = text_differences(a, b)
        assert diff, "the bundle length must be a constant of the code"
        # Every differing byte lies inside an operand that holds the bundle
        # length in one build and the other build's length at the same place.
        for i in diff:
            for width, fmt in [(4, "<I"), (8, "<Q")]:
                covering = [p for p in range(i - width + 1, i + 1)
                            if ta[p:p + width] == struct.pack(fmt, len(a.blob))
                            and tb[p:p + width] == struct.pack(fmt, len(b.blob))]
                if covering:
                    break
            assert covering, "code differs at .text+%#x beyond the bundle length" % i


def test_everything_the_code_refers_to_keeps_its_place(builds):
    a = builds[0]
    for b in builds[1:]:
        for name in [b".text", b".data", b".pdata", b".xdata", b".bss", b".idata", b".rdata"]:
            assert a.section(name).VirtualAddress == b.section(name).VirtualAddress, name
        for name in [b".data", b".pdata", b".xdata", b".idata"]:
            assert a.section(name).get_data() == b.section(name).get_data(), name
        # The build's texts lie at one address in both builds, and so does the
        # bundle; the read-only data in front of the texts is the same.
        ra, rb = a.section(b".rdata").get_data(), b.section(b".rdata").get_data()
        places = []
        for text_a, text_b in zip(a.texts, b.texts):
            at = ra.index((text_a + "\0").encode("utf-16-le"))
            assert at == rb.index((text_b + "\0").encode("utf-16-le"))
            places.append(at)
        assert ra.index(a.blob) == rb.index(b.blob)
        first_difference = next(i for i in range(len(ra)) if ra[i] != rb[i])
        assert first_difference >= min(places)


def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack_from(">I", data, at + 8 + length)
        assert crc == zlib.crc32(kind + body)
        chunks.append((kind, body))
        at += 12 + length
    assert at == len(data)
    return chunks


def test_icons_and_group(builds):
    for b in builds:
        res = b.resources()
        assert {k for k, _ in res} == {3, 14, 16, 24}
        assert sorted(i for k, i in res if k == 3) == list(range(1, 8))
        assert [i for k, i in res if k != 3] == [1, 1, 1]
        assert all((lang, sub) == (0, 0) for lang, sub, _ in res.values())
        group = res[(14, 1)][2]
        assert group[:6] == struct.pack("<HHH", 0, 1, 7) and len(group) == 6 + 7 * 14
        for n, size in enumerate(ICON_SIZES, start=1):
            png = res[(3, n)][2]
            chunks = png_chunks(png)
            assert [k for k, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"]
            assert chunks[0][1] == struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
            image = Image.open(io.BytesIO(png))
            image.load()
            assert image.mode == "RGBA" and image.size == (size, size)
            side = 0 if size == 256 else size
            entry = group[6 + 14 * (n - 1):6 + 14 * n]
            assert entry == struct.pack("<BBBBHHIH", side, side, 0, 0, 0, 32, len(png), n)
    # Each product shows its own artwork at every size.
    for n in range(1, 8):
        images = [b.resources()[(3, n)][2] for b in builds]
        assert len(set(images)) == 3


def version_info(b):
    fixed = b.pe.VS_FIXEDFILEINFO[0]
    strings, translations = [], []
    for info in b.pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            strings = [(t.LangID, list(t.entries.items())) for t in info.StringTable]
        elif info.Key == b"VarFileInfo":
            translations = [v.entry for v in info.Var]
    return fixed, strings, translations


@pytest.mark.parametrize("index,version,description", [
    (0, "1.53.7.0", None), (1, "1.53.7.0", None),
    (2, "2.0.11.0", "A described \u00fcmlaut product")])
def test_version_block(builds, index, version, description):
    b = builds[index]
    fixed, strings, translations = version_info(b)
    numbers = [int(n) for n in version.split(".")]
    ms, ls = numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]
    assert fixed.Signature == 0xFEEF04BD
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == (ms, ls)
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == (ms, ls)
    assert (fixed.FileFlagsMask, fixed.FileFlags, fixed.FileOS) == (0x3F, 0, 0x4)
    assert (fixed.FileType, fixed.FileSubtype, fixed.FileDateMS, fixed.FileDateLS) == (1, 0, 0, 0)
    assert len(strings) == 1 and strings[0][0] == b"000004b0"
    entries = [(k.decode(), v.decode("utf-8")) for k, v in strings[0][1]]
    assert [k for k, _ in entries] == [
        "CompanyName", "ProductName", "LegalCopyright", "ProductVersion", "FileVersion",
        "OriginalFilename", "InternalName", "FileDescription", "Comments"]
    values = dict(entries)
    assert values["ProductName"] == values["InternalName"] == b.product
    assert values["OriginalFilename"] == b.product + ".exe"
    assert values["ProductVersion"] == values["FileVersion"] == version
    assert values["CompanyName"] == "Varlo Software"
    assert all(values[k] for k in ["LegalCopyright", "Comments", "FileDescription"])
    if description:
        assert values["FileDescription"] == description
    assert translations == [{b"Translation": "0x0000 0x04b0"}]


def test_version_texts_common_and_per_product(builds):
    values = [dict((k.decode(), v) for k, v in version_info(b)[1][0][1]) for b in builds]
    for key in ["CompanyName", "LegalCopyright", "Comments"]:
        assert len({v[key] for v in values}) == 1, key
    assert len({v["FileDescription"] for v in values}) == 3


NS = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
      "compat": "urn:schemas-microsoft-com:compatibility.v1",
      "ws": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
SUPPORTED_OS = ["{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]


def test_manifest(builds):
    manifests = {b.resources()[(24, 1)][2] for b in builds}
    assert len(manifests) == 1
    text = manifests.pop()
    assert text.startswith(b'<?xml version="1.0" encoding="UTF-8"')
    text.decode("utf-8")
    root = ET.fromstring(text)
    q = lambda ns, tag: "{%s}%s" % (NS[ns], tag)
    assert root.tag == q("v1", "assembly") and root.get("manifestVersion") == "1.0"
    assert [c.tag for c in root] == [q("v1", "assemblyIdentity"), q("compat", "compatibility"),
                                     q("v3", "application"), q("v1", "dependency"),
                                     q("v3", "trustInfo")]
    identity, compatibility, application, dependency, trust = list(root)
    assert identity.attrib == {"type": "win32", "name": "Mini", "version": "1.0.0.0"}
    oses = compatibility.findall("compat:application/compat:supportedOS", NS)
    assert [o.get("Id") for o in oses] == SUPPORTED_OS
    assert [e.text for e in application.findall("v3:windowsSettings/ws:longPathAware", NS)] == ["true"]
    common = dependency.find("v1:dependentAssembly/v1:assemblyIdentity", NS)
    assert common.attrib == {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                             "version": "6.0.0.0", "processorArchitecture": "*",
                             "publicKeyToken": "6595b64144ccf1df", "language": "*"}
    level = trust.find("v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", NS)
    assert level.attrib == {"level": "asInvoker", "uiAccess": "false"}


def test_resources_are_reproducible(tmp_path):
    script = harness.ROOT / "build" / "resources" / "make-resources"
    outputs = []
    for run in ["one", "two"]:
        subprocess.run(["/usr/bin/python3", str(script), "--out-dir", str(tmp_path / run),
                        "--product", "Morrowquill"], check=True)
        outputs.append({p.name: p.read_bytes() for p in (tmp_path / run).iterdir()})
    assert outputs[0] == outputs[1]
    assert len(outputs[0]) == 11  # 7 images, group, version block, manifest, resource script


def test_texts_that_do_not_fit_their_slots_are_refused(tmp_path):
    blob = tmp_path / "b.blob"
    write_blob(blob, b"abc")
    with pytest.raises(subprocess.CalledProcessError):
        harness.link_launcher(blob, tmp_path / "x.exe", product="P" * 256)
    assert not (tmp_path / "x.exe").exists()
