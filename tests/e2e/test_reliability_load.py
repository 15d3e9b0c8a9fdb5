"""Many launchers at once: every run gets a directory of its own, every one
ends with 0, and nothing stays in TEMP. Bounded here (6 runs of the test
application); RELIABILITY_SCALE=full (scripts/reliability) runs 20 of the
full-scale deliverable from dist/."""
import json
import os
import re
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
from harness import run, win_path

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
from launchers import launcher, left_in  # noqa: E402

FULL = os.environ.get("RELIABILITY_SCALE") == "full"


def test_runs_at_once(tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    if FULL:
        exe = harness.ROOT / "dist" / "Halvaren.exe"
        if not exe.exists():
            pytest.skip("dist/Halvaren.exe is missing: ./scripts/demo --no-run builds it")
        count = 20

        def one(i):
            result = run(exe, [], temp=temp, timeout_ms=600000)
            found = re.search(rb"library:\s+(.+?)\r?\n", result.stdout)
            return result, found and found.group(1).decode().rsplit("\\", 1)[0]
    else:
        exe = launcher("app")
        count = 6

        def one(i):
            report = tmp_path / f"r{i}.json"
            result = run(exe, ["--report", win_path(report), "--list"], temp=temp, timeout_ms=300000)
            seen = json.loads(report.read_text()) if report.exists() else None
            return result, seen and seen["library_path"].rsplit("\\", 1)[0]

    began = time.time()
    with ThreadPoolExecutor(count) as pool:
        outcomes = list(pool.map(one, range(count)))
    took = time.time() - began
    print(f"\n{count} runs of {exe.name} at once: {took:.1f} s")
    for result, directory in outcomes:
        assert (result.code, result.stderr) == (0, b""), result
        assert directory and directory.startswith(win_path(temp) + "\\onefile_")
    assert len({directory for _, directory in outcomes}) == count, "every run has a directory of its own"
    assert left_in(temp) == []
