"""`bundle exe` reads the main library before it builds: an x86-64 DLL that
exports run_code, whose imports the bundle or the system provide."""
import os

import pytest

import dlls
import folders
from test_bundle_exe import pytestmark as needs_cross_build

BROKEN = [
    # (case, library bytes, fragment of the reason)
    ("text file", b"just some text\n" * 20, "not a Windows image (no MZ header)"),
    ("MZ without PE", b"MZ" + bytes(200), "no PE header"),
    ("cut short", dlls.make_dll()[:0x210], "lies beyond the end of the file"),
    ("32-bit", dlls.make_dll(machine=0x14C), "not built for x86-64 (machine 0x014C)"),
    ("ARM64", dlls.make_dll(machine=0xAA64), "not built for x86-64 (machine 0xAA64)"),
    ("program", dlls.make_dll(dll=False), "is a program, not a DLL"),
    ("no exports", dlls.make_dll(exports=()), "does not export run_code"),
    ("other exports", dlls.make_dll(exports=("run", "Run_Code", "run_code_")), "does not export run_code"),
]


@pytest.mark.parametrize("case, library, reason", BROKEN, ids=[c[0] for c in BROKEN])
def test_broken_main_library_is_refused(tool, tmp_path, case, library, reason):
    folders.write(str(tmp_path / "app"), "app.dll", library)
    result = tool("exe", "--app", tmp_path / "app", "--main", "app.dll", "--product", "P",
                  "--out", tmp_path / "P.exe", check=1)
    assert result.stderr.startswith("bundle exe: main library 'app.dll' "), result.stderr
    assert reason in result.stderr
    assert os.listdir(tmp_path) == ["app"]


@needs_cross_build
def test_imports_neither_bundled_nor_system_are_warned_of(tool, tmp_path):
    app = str(tmp_path / "app")
    imports = ["KERNEL32.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "ext-ms-win-ntuser-window-l1-1-0.dll",
               "helper.dll", "libstdc++-6.dll", "deep.dll", "vcruntime140.dll", "data.dll"]
    folders.write(app, "app.dll", dlls.make_dll(imports=imports))
    # Beside the library, found whatever the case; its own imports count too,
    # one that leads back to the library included.
    folders.write(app, "HELPER.DLL", dlls.make_dll(exports=(), imports=["app.dll", "libgcc_s_seh-1.dll"]))
    folders.write(app, "data.dll", b"text, not a DLL")
    folders.write(app, "lib/deep.dll", b"")  # in a sub-folder: never looked for there
    result = tool("exe", "--app", app, "--main", "app.dll", "--product", "P", "--out", tmp_path / "P.exe",
                  "--level", "1", check=0)
    warnings = [line for line in result.stderr.splitlines() if "warning" in line]
    assert [w.split("'")[1:4:2] for w in warnings] == [
        ["app.dll", "libstdc++-6.dll"], ["app.dll", "deep.dll"], ["app.dll", "vcruntime140.dll"],
        ["data.dll", "app.dll"], ["HELPER.DLL", "libgcc_s_seh-1.dll"]]
    assert all(w.startswith("bundle exe: warning: '") for w in warnings)
    assert "neither in the top folder" in warnings[0] and "not an x86-64 Windows DLL" in warnings[3]
