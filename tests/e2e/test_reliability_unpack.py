"""Damaged bundles through the launcher's own UnpackBundle: byte flips,
truncation, sizes beyond the frame, names without a terminator or at the path
limit, an end record first, names that try to leave the directory. Every case
must end with one of the launcher's messages and status 2 (or an unreported
end where a path does not fit), or unpack exactly what its records hold;
never crash, hang or write outside the TargetDirectory.

Bounded here; scripts/reliability runs the full sweep.
"""
import os
import pathlib
import sys

import harness

sys.path.insert(0, str(harness.ROOT / "tests" / "reliability"))
import damaged_bundles  # noqa: E402


def test_damaged_bundles_end_cleanly(tmp_path):
    scale = os.environ.get("RELIABILITY_SCALE", "ci")
    cases = damaged_bundles.generate(scale)
    summary, failures = damaged_bundles.run_cases(
        cases, tmp_path / "cases", harness.TOOLS / "unpack_case.exe", parallel=12)
    damaged_bundles.report(summary, failures)
    endings = {e for group in summary.values() for e in group}
    assert "crash" not in endings and "hang" not in endings
    assert not failures, "\n".join(f"[{c.group}] {c.label}: {p}" for c, p in failures[:20])
    # Every group ran, and the oracle saw both kinds of ending.
    assert set(summary) >= {"flip raw", "flip compressed", "truncated stream", "truncated blob", "size",
                            "long name", "path limit", "first is end", "hostile name"}
    assert "unpacked" in endings and "Error, couldn't decode attached data." in endings
