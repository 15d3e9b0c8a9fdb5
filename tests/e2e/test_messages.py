"""The fatal operations, byte for byte on the right stream, through a program
linked exactly as the launcher is (runtime layer, no C library)."""
import pytest

from harness import PROBE, run

# Wine's English system texts differ from Windows' ("File not found." where
# Windows says "The system cannot find the file specified."); the format of
# the line around them is what is checked here.
CASES = [
    # (arguments, exit status, standard output, standard error)
    (["message", "Error, couldn't find attached data header."], 2,
     b"Error, couldn't find attached data header.\r\n", b""),
    (["system", "2"], 2, b"", b"Error, load DLL. ([Error 2] File not found.)\r\n"),
    # Codes from 0x80000000 up are written as negative numbers.
    (["system", str(0x80070005)], 2, b"", b"Error, load DLL. ([Error -2147024891] Access denied.)\r\n"),
    # A code without an English text: "(null)" stands in for it.
    (["system", str(0x20001234)], 2, b"", b"Error, load DLL. ([Error 536875572] (null))\r\n"),
    (["open", "C:\\x\\y.dll"], 2, b"", b"Error, failed to open 'C:\\x\\y.dll' for writing.\r\n"),
    # Spec expansion ends through abort: status 3, not 2.
    (["spec", "{NOPE}"], 3, b"", b"Error, couldn't runtime expand spec '{NOPE}'.\r\n"),
    # Characters the narrow text cannot show become "?".
    (["open", "C:\\\u0416\u4e2d\U0001F600.dll"], 2, b"", b"Error, failed to open 'C:\\???.dll' for writing.\r\n"),
    # An unreported end: no message at all.
    (["unreported"], 2, b"", b""),
]


@pytest.mark.parametrize("args,status,out,err", CASES, ids=[c[0][0] + "-" + c[0][1][:12] if len(c[0]) > 1 else c[0][0] for c in CASES])
def test_fatal_operation(args, status, out, err):
    result = run(PROBE, args)
    assert (result.code, result.stdout, result.stderr) == (status, out, err)


def test_long_message_is_written_whole():
    path = "C:\\" + "d" * 3000 + "\\x.dll"
    result = run(PROBE, ["open", path])
    assert result.stderr == f"Error, failed to open '{path}' for writing.\r\n".encode()


def test_without_standard_handles_the_status_still_tells():
    for args in (["message", "Error, load DLL."], ["system", "5"]):
        result = run(PROBE, args, no_std=True)
        assert (result.code, result.stdout, result.stderr) == (2, b"", b"")


def test_streams_are_text_mode_and_separate():
    result = run(PROBE, ["print", "a"])
    assert (result.code, result.stdout, result.stderr) == (0, b"out:a\r\n", b"err:a\r\n")


def test_runtime_memory_functions_match_byte_loops():
    # The launcher links the runtime's own memcpy, memmove, memset, memcmp.
    assert run(PROBE, ["memory"]).code == 0
