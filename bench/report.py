#!/usr/bin/python3
"""Turns the raw output of one bench/run into the table, results.json and
breakdown.png.

    bench/report.py WORK_DIR OUT_DIR

WORK_DIR holds image.txt (bench/blob.py), suite.txt and inner_N.txt
(bench_decode.exe suite), child.txt and small_child.txt (bench_decode.exe
child, on the launcher's blob and on a small application's),
small_stream.txt (that application's record stream bytes), small.txt (its
whole runs in the default mode, bench_decode.exe small), starts.txt
(Child-role starts of a user's build and of the launcher under test,
bench_decode.exe starts), cached.txt and
sweep.txt (its modes cached and sweep), native_N.json
(hyperfine, one per round) and load.txt. Ratios are the medians of per-round ratios: each
round measures numerator and floor back to back, which keeps a loaded
machine's drift out of them."""
import glob
import json
import os
import statistics
import sys


def read_pairs(path):
    values = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        for item in line.split():
            if "=" in item:
                k, v = item.split("=", 1)
                values[k] = v
    return values


def as_int(values, key):
    return int(values[key])


GOALS = {
    "decode_vs_native": (">=", 0.9),
    "unpack_vs_floor": ("<=", 1.10),
    "run_vs_floor": ("<=", 1.10),
    "child_decoded_bytes": ("<=", 131072),
    "cleanup_vs_bare_walk": ("<=", 1.35),
}


START_GOALS = {
    "child_start_vs_direct": ("<=", 1.2),
}


def start_figures(work):
    """Child-role starts (bench_decode.exe starts): a launcher the packer
    writes for users (launcher_0) and the launcher under test in the
    deliverables' form (launcher_1), each per round divided by the direct
    host of the same round."""
    lines = open(os.path.join(work, "starts.txt"), encoding="utf-8", errors="replace").read().splitlines()
    rounds = [dict(item.split("=", 1) for item in line.split()) for line in lines if line.startswith("start_round=")]
    if not rounds:
        raise SystemExit("bench: no Child-role start rounds (see %s/starts.txt)" % work)
    user = [int(r["launcher_0_us"]) / int(r["host_us"]) for r in rounds]
    deliverable = [int(r["launcher_1_us"]) / int(r["host_us"]) for r in rounds]
    median_ms = lambda key: round(statistics.median(int(r[key]) for r in rounds) / 1000.0, 1)
    return {
        "child_start_vs_direct": round(statistics.median(user), 3),
        "deliverable_child_start_vs_direct": round(statistics.median(deliverable), 3),
        "child_start_ms": median_ms("launcher_0_us"),
        "deliverable_child_start_ms": median_ms("launcher_1_us"),
        "child_start_host_ms": median_ms("host_us"),
        "start_samples": {"child_start_vs_direct": [round(x, 3) for x in user],
                          "deliverable_child_start_vs_direct": [round(x, 3) for x in deliverable]},
    }


def start_rows(results):
    return [("child_start_vs_direct", "%.3f" % results["child_start_vs_direct"], "<= 1.2",
             "user's build (KERNEL32 alone) %.0f ms vs host %.0f ms" % (results["child_start_ms"],
                                                                      results["child_start_host_ms"])),
            ("deliverable_child_start_vs_direct", "%.3f" % results["deliverable_child_start_vs_direct"], "report",
             "the launcher under test (SHELL32 imported) %.0f ms" % results["deliverable_child_start_ms"])]


CACHED_GOALS = {
    "cached_warm_vs_direct": ("<=", 1.0),
    "cached_cold_vs_default": ("<=", 0.5),
    "cached_warm_vs_plain": ("<=", 1.05),
}


def cached_figures(work):
    """The cached mode's rounds (bench_decode.exe cached): medians of the
    per-round ratios, and the medians of each series for the table and the
    picture."""
    lines = open(os.path.join(work, "cached.txt"), encoding="utf-8", errors="replace").read().splitlines()
    rounds = [dict(item.split("=", 1) for item in line.split()) for line in lines if line.startswith("cached_round=")]
    if not rounds:
        raise SystemExit("bench: no cached-mode rounds (see %s/cached.txt)" % work)
    bad = [r for r in rounds if any(r[k] != "0" for k in ("cold_exit", "default_exit", "warm_exit", "host_exit",
                                                           "default_left"))]
    if bad:
        raise SystemExit("bench: a cached-mode round failed: %s" % bad)
    series = {k: [int(r[k + "_us"]) for r in rounds] for k in ("cold", "default", "warm", "host", "check")}
    med = {k: statistics.median(v) for k, v in series.items()}
    warm_vs_direct = [int(r["warm_us"]) / int(r["host_us"]) for r in rounds]
    cold_vs_default = [int(r["cold_us"]) / int(r["default_us"]) for r in rounds]
    results = {
        "cached_warm_vs_direct": round(statistics.median(warm_vs_direct), 3),
        "cached_cold_vs_default": round(statistics.median(cold_vs_default), 3),
        "cached_check_ms": round(med["check"] / 1000.0, 2),
        "cached_warm_ms": round(med["warm"] / 1000.0, 1),
        "cached_cold_ms": round(med["cold"] / 1000.0, 1),
        "cached_default_ms": round(med["default"] / 1000.0, 1),
        "cached_host_ms": round(med["host"] / 1000.0, 1),
        "cached_runs": len(rounds),
        "cached_ratio_samples": {"cached_warm_vs_direct": [round(x, 3) for x in warm_vs_direct],
                                 "cached_cold_vs_default": [round(x, 3) for x in cold_vs_default]},
    }
    return results, med


def many_files_figures(work):
    """The cached mode's rounds for the application of many files
    (bench_decode.exe cached on cached_many.txt): a warm run against the
    same program run in place (the direct host on the cached folder)."""
    lines = open(os.path.join(work, "cached_many.txt"), encoding="utf-8", errors="replace").read().splitlines()
    rounds = [dict(item.split("=", 1) for item in line.split()) for line in lines if line.startswith("cached_round=")]
    if not rounds:
        raise SystemExit("bench: no many-file cached rounds (see %s/cached_many.txt)" % work)
    if any(r[k] != "0" for r in rounds for k in ("warm_exit", "host_exit")):
        raise SystemExit("bench: a many-file cached round failed: %s" % rounds)
    ratios = [int(r["warm_us"]) / int(r["host_us"]) for r in rounds]
    median_ms = lambda k: round(statistics.median(int(r[k]) for r in rounds) / 1000.0, 2)
    files = open(os.path.join(work, "many_files.txt")).read().split()
    return {
        "cached_warm_vs_plain": round(statistics.median(ratios), 3),
        "cached_many_warm_ms": median_ms("warm_us"),
        "cached_many_plain_ms": median_ms("host_us"),
        "cached_many_check_ms": median_ms("check_us"),
        "cached_many_files": int(files[0]),
        "cached_many_folders": int(files[1]),
        "many_samples": {"cached_warm_vs_plain": [round(x, 3) for x in ratios]},
    }


def many_files_rows(results):
    return [("cached_warm_vs_plain", "%.3f" % results["cached_warm_vs_plain"], "<= 1.05",
             "%d files in %d folders: warm run %.0f ms vs the program in place %.0f ms (check %.1f ms)"
             % (results["cached_many_files"], results["cached_many_folders"], results["cached_many_warm_ms"],
                results["cached_many_plain_ms"], results["cached_many_check_ms"]))]


SMALL_GOALS = {
    "small_default_vs_direct": ("<=", 2.3),
}


def small_figures(work):
    """The small application packed in the default mode (bench_decode.exe
    small): per round, a whole run divided by the direct host on the same DLL."""
    lines = open(os.path.join(work, "small.txt"), encoding="utf-8", errors="replace").read().splitlines()
    rounds = [dict(item.split("=", 1) for item in line.split()) for line in lines if line.startswith("small_round=")]
    if not rounds:
        raise SystemExit("bench: no small-application rounds (see %s/small.txt)" % work)
    bad = [r for r in rounds if (r["run_exit"], r["host_exit"], r["run_left"]) != ("0", "0", "0")]
    if bad:
        raise SystemExit("bench: a small-application round failed: %s" % bad)
    ratios = [int(r["run_us"]) / int(r["host_us"]) for r in rounds]
    return {
        "small_default_vs_direct": round(statistics.median(ratios), 3),
        "small_default_ms": round(statistics.median(int(r["run_us"]) for r in rounds) / 1000.0, 1),
        "small_host_ms": round(statistics.median(int(r["host_us"]) for r in rounds) / 1000.0, 1),
        "small_samples": {"small_default_vs_direct": [round(x, 3) for x in ratios]},
    }


def small_rows(results):
    return [("small_default_vs_direct", "%.3f" % results["small_default_vs_direct"], "<= 2.3",
             "small app, default mode: run %.0f ms vs direct host %.0f ms" % (results["small_default_ms"],
                                                                             results["small_host_ms"]))]


SWEEP_GOALS = {
    "sweep_ms": ("<=", 5.0),
}
PACKER_GOALS = {
    "pack_windows_vs_linux": ("<=", 1.3),
    "pack_vs_link": ("<=", 1.0),
}


def sweep_figures(work):
    """The sweep of stale folders at a Parent's start (bench_decode.exe
    sweep): per round, the sweep in a TEMP of 1,000 unrelated entries minus
    the sweep in an empty one, and the sweep over the stale folders minus the
    empty one, per folder removed."""
    lines = open(os.path.join(work, "sweep.txt"), encoding="utf-8", errors="replace").read().splitlines()
    rounds = [dict(item.split("=", 1) for item in line.split()) for line in lines if line.startswith("sweep_round=")]
    if not rounds:
        raise SystemExit("bench: no sweep rounds (see %s/sweep.txt)" % work)
    bad = [r for r in rounds if (r["empty_removed"], r["crowded_removed"], r["stale_left"]) != ("0", "0", "0")
           or int(r["stale_removed"]) == 0 or r["crowded_left"] != "1000"]
    if bad:
        raise SystemExit("bench: a sweep round did not remove what it should: %s" % bad)
    extra = [(int(r["crowded_us"]) - int(r["empty_us"])) / 1000.0 for r in rounds]
    per_stale = [(int(r["stale_us"]) - int(r["empty_us"])) / 1000.0 / int(r["stale_removed"]) for r in rounds]
    return {
        "sweep_ms": round(statistics.median(extra), 2),
        "sweep_stale_ms": round(statistics.median(per_stale), 1),
        "sweep_empty_ms": round(statistics.median(int(r["empty_us"]) for r in rounds) / 1000.0, 2),
        "sweep_crowded_ms": round(statistics.median(int(r["crowded_us"]) for r in rounds) / 1000.0, 2),
        "sweep_stale_folders": int(rounds[0]["stale_removed"]),
        "sweep_stale_files": int(rounds[0]["files"]),
        "sweep_samples": {"sweep_ms": [round(x, 2) for x in extra],
                          "sweep_stale_ms": [round(x, 1) for x in per_stale]},
    }


def packer_figures(work):
    """The packer for Windows under Wine against the Linux one (bench/run):
    per round, one pack of the same folder with the same options by each."""
    lines = open(os.path.join(work, "packer.txt"), encoding="utf-8").read().splitlines()
    rounds = [dict(item.split("=", 1) for item in line.split()[1:]) for line in lines if line.startswith("packer_round")]
    if not rounds:
        raise SystemExit("bench: no packer rounds (see %s/packer.txt)" % work)
    ratios = [int(r["windows_us"]) / int(r["linux_us"]) for r in rounds]
    link_ratios = [int(r["linux_us"]) / int(r["link_us"]) for r in rounds]
    return {
        "pack_windows_vs_linux": round(statistics.median(ratios), 3),
        "pack_vs_link": round(statistics.median(link_ratios), 3),
        "pack_windows_ms": round(statistics.median(int(r["windows_us"]) for r in rounds) / 1000.0, 1),
        "pack_linux_ms": round(statistics.median(int(r["linux_us"]) for r in rounds) / 1000.0, 1),
        "pack_link_ms": round(statistics.median(int(r["link_us"]) for r in rounds) / 1000.0, 1),
        "packer_samples": {"pack_windows_vs_linux": [round(x, 3) for x in ratios],
                           "pack_vs_link": [round(x, 3) for x in link_ratios]},
    }


def packer_rows(results):
    return [("pack_windows_vs_linux", "%.3f" % results["pack_windows_vs_linux"], "<= 1.3",
             "bundle.exe under Wine %.0f ms vs Linux bundle %.0f ms, same folder and options"
             % (results["pack_windows_ms"], results["pack_linux_ms"])),
            ("pack_vs_link", "%.3f" % results["pack_vs_link"], "<= 1.0",
             "Linux bundle %.0f ms vs pack + build/link-launcher %.0f ms"
             % (results["pack_linux_ms"], results["pack_link_ms"]))]


def sweep_rows(results):
    return [
        ("sweep_ms", "%.2f" % results["sweep_ms"], "<= 5",
         "sweep with 1,000 unrelated entries %.2f ms vs empty TEMP %.2f ms" % (results["sweep_crowded_ms"],
                                                                              results["sweep_empty_ms"])),
        ("sweep_stale_ms", "%.1f" % results["sweep_stale_ms"], "report",
         "per stale folder removed (%d folders of %d files each)" % (results["sweep_stale_folders"],
                                                                      results["sweep_stale_files"])),
    ]


def cached_rows(results):
    return [
        ("cached_warm_vs_direct", "%.3f" % results["cached_warm_vs_direct"], "<= 1.0",
         "warm run %.0f ms vs direct host %.0f ms on the same folder" % (results["cached_warm_ms"],
                                                                        results["cached_host_ms"])),
        ("cached_cold_vs_default", "%.3f" % results["cached_cold_vs_default"], "<= 0.5",
         "cold run %.0f ms vs default-mode run %.0f ms" % (results["cached_cold_ms"], results["cached_default_ms"])),
        ("cached_check_ms", "%.2f" % results["cached_check_ms"], "report",
         "the warm folder check alone (list read, one listing per folder)"),
    ]


def cached_bars(med):
    return [
        ("cached, warm\n--exit 0", [("cached: warm run", med["warm"], "#74c476")]),
        ("cached, cold\n--exit 0", [("cached: cold run (nothing deleted)", med["cold"], "#006d2c")]),
    ]


def main():
    work, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    image = read_pairs(os.path.join(work, "image.txt"))
    child = read_pairs(os.path.join(work, "child.txt"))
    suite_lines = open(os.path.join(work, "suite.txt"), encoding="utf-8", errors="replace").read().splitlines()
    suite = read_pairs(os.path.join(work, "suite.txt"))
    rounds = [dict(item.split("=", 1) for item in line.split()) for line in suite_lines if line.startswith("round=")]
    inner = {}
    for path in glob.glob(os.path.join(work, "inner_*.txt")):
        values = read_pairs(path)
        inner[int(values["round"])] = values
    native = {}  # round: (median wall seconds, mean CPU seconds)
    for path in glob.glob(os.path.join(work, "native_*.json")):
        r = json.load(open(path))["results"][0]
        native[int(os.path.basename(path)[7:-5])] = (statistics.median(r["times"]), r["user"] + r["system"])

    for key in ("check_run_exit", "check_child_exit", "check_host_exit", "check_child_role"):
        if suite.get(key) != "1":
            raise SystemExit("bench: check failed: %s=%s (see %s/suite.txt)" % (key, suite.get(key), work))
    problems = [r for r in rounds if r["run_exit"] != "0" or r["host_exit"] != "0" or r["child_role_exit"] != "0"
                or r["run_left_behind"] != "0"]
    if problems or len(inner) != len(rounds):
        raise SystemExit("bench: a round failed: %s" % (problems or "inner rounds missing"))

    ms = lambda us: us / 1000.0
    series = {k: [] for k in ("decode", "decode_cpu", "write", "delete", "delete_direct", "unpack", "cleanup",
                              "run", "host", "child_role")}
    ratios = {"decode_vs_native": [], "decode_vs_native_cpu": [], "unpack_vs_floor": [], "run_vs_floor": [],
              "run_vs_shell_floor": [], "cleanup_vs_bare_walk": []}
    if sorted(native) != sorted(int(r["round"]) for r in rounds):
        raise SystemExit("bench: native decoding missing for some rounds")
    series["native"], series["native_cpu"] = [], []
    for r in rounds:
        i = inner[int(r["round"])]
        d, w, x = as_int(i, "decode_us"), as_int(i, "write_us"), as_int(i, "delete_us")
        u, c = as_int(i, "unpack_us"), as_int(i, "cleanup_us")
        run, host, cr = int(r["run_us"]), int(r["host_us"]), int(r["child_role_us"])
        for k, v in (("decode", d), ("decode_cpu", as_int(i, "decode_cpu_us")), ("write", w), ("delete", x),
                     ("delete_direct", as_int(i, "delete_direct_us")), ("unpack", u), ("cleanup", c),
                     ("run", run), ("host", host), ("child_role", cr)):
            series[k].append(v)
        nat, nat_cpu = native[int(r["round"])]
        series["native"].append(nat * 1e6)
        series["native_cpu"].append(nat_cpu * 1e6)
        ratios["decode_vs_native"].append(nat * 1e6 / d)
        if as_int(i, "decode_cpu_us") >= 50000:  # at least five of Wine's 10 ms ticks
            ratios["decode_vs_native_cpu"].append(nat_cpu * 1e6 / as_int(i, "decode_cpu_us"))
        ratios["unpack_vs_floor"].append(u / (d + w))
        # The floor deletes as the launcher does, with its own pass; the
        # shell's delete of the same tree is the context figure. A run is
        # two process starts (Parent and Child), so the floor counts the
        # direct host's start-to-end twice.
        ratios["run_vs_floor"].append(run / (2 * host + d + w + c))
        ratios["run_vs_shell_floor"].append(run / (2 * host + d + w + x))
        # The cleanup's pass against a bare FindFirstFileW/DeleteFileW walk
        # over a tree of the same records, in the same round.
        ratios["cleanup_vs_bare_walk"].append(c / as_int(i, "delete_direct_us"))
    med = {k: statistics.median(v) for k, v in series.items()}
    native_s = med["native"] / 1e6

    stream_bytes = as_int(inner[0], "stream_bytes")
    results = {
        "decode_vs_native": round(statistics.median(ratios["decode_vs_native"]), 3),
        # The same from CPU time (the thread's, Wine counts it in 10 ms
        # ticks; zstd's user + system): less moved by a loaded machine.
        "decode_vs_native_cpu": (round(statistics.median(ratios["decode_vs_native_cpu"]), 3)
                                 if ratios["decode_vs_native_cpu"] else None),
        "unpack_vs_floor": round(statistics.median(ratios["unpack_vs_floor"]), 3),
        "run_vs_floor": round(statistics.median(ratios["run_vs_floor"]), 3),
        "run_vs_shell_floor": round(statistics.median(ratios["run_vs_shell_floor"]), 3),
        "child_decoded_bytes": as_int(child, "child_decoded_bytes"),
        "cleanup_vs_bare_walk": round(statistics.median(ratios["cleanup_vs_bare_walk"]), 3),
        "cleanup_ms": round(ms(med["cleanup"]), 1),
        "parent_peak_mb": round(as_int(suite, "parent_private_peak_bytes") / 2**20, 1),
        "child_peak_mb": round(max(as_int(suite, "child_private_peak_bytes"),
                                   as_int(suite, "run_child_private_peak_bytes")) / 2**20, 1),
        "launcher_code_bytes": as_int(image, "launcher_code_bytes"),
        # What Windows would count as private bytes on top of the above: the
        # heap the launcher code and zstd commit (Wine counts touched pages).
        "parent_heap_commit_mb": round(as_int(inner[0], "parent_heap_peak_bytes") / 2**20, 1),
        "launcher_child_heap_commit_mb": round(as_int(child, "child_heap_bytes") / 2**20, 1),
        "parent_working_set_peak_mb": round(as_int(suite, "parent_working_set_peak_bytes") / 2**20, 1),
        "child_working_set_peak_mb": round(as_int(suite, "child_working_set_peak_bytes") / 2**20, 1),
        "host_peak_mb": round(as_int(suite, "host_private_peak_bytes") / 2**20, 1),
        "child_decoder_calls": as_int(child, "child_decoder_calls"),
        "decode_ms": round(ms(med["decode"]), 1),
        "decode_cpu_ms": round(ms(med["decode_cpu"]), 1),
        "native_decode_ms": round(native_s * 1e3, 1),
        "decode_mb_s": round(stream_bytes / med["decode"], 1),
        "native_mb_s": round(stream_bytes / native_s / 1e6, 1),
        "write_ms": round(ms(med["write"]), 1),
        "delete_ms": round(ms(med["delete"]), 1),
        "delete_direct_ms": round(ms(med["delete_direct"]), 1),
        "unpack_ms": round(ms(med["unpack"]), 1),
        "run_ms": round(ms(med["run"]), 1),
        "host_ms": round(ms(med["host"]), 1),
        "child_role_ms": round(ms(med["child_role"]), 1),
        "runs": len(rounds),
        "native_cpu_ms": round(med["native_cpu"] / 1e3, 1),
        "files": as_int(inner[0], "files"),
        "content_bytes": as_int(inner[0], "content_bytes"),
        "stream_bytes": stream_bytes,
        "blob_bytes": as_int(image, "blob_bytes"),
        "image_file_bytes": as_int(image, "image_file_bytes"),
        "load_average": open(os.path.join(work, "load.txt")).read().split(),
        "ratio_samples": {k: [round(x, 3) for x in v] for k, v in ratios.items()},
    }
    cached, cached_med = cached_figures(work)
    # Per-round ratios of every goal live in one place, the cached ones too.
    results["ratio_samples"].update(cached.pop("cached_ratio_samples"))
    results.update(cached)
    many = many_files_figures(work)
    results["ratio_samples"].update(many.pop("many_samples"))
    results.update(many)
    results.update(cleanup_figures(med))
    heap_goal = child_heap_figures(work, results)
    starts = start_figures(work)
    results["ratio_samples"].update(starts.pop("start_samples"))
    results.update(starts)
    small = small_figures(work)
    results["ratio_samples"].update(small.pop("small_samples"))
    results.update(small)
    sweep = sweep_figures(work)
    results["ratio_samples"].update(sweep.pop("sweep_samples"))
    results.update(sweep)
    packer = packer_figures(work)
    results["ratio_samples"].update(packer.pop("packer_samples"))
    results.update(packer)
    for key, (op, goal) in (list(GOALS.items()) + list(CACHED_GOALS.items()) + [heap_goal]
                            + list(START_GOALS.items()) + list(SMALL_GOALS.items()) + list(SWEEP_GOALS.items())
                            + list(PACKER_GOALS.items())):
        value = results[key]
        results.setdefault("goals_met", {})[key] = value >= goal if op == ">=" else value <= goal
    json.dump(results, open(os.path.join(out, "results.json"), "w"), indent=2)

    rows = [
        ("decode_vs_native", "%.3f" % results["decode_vs_native"], ">= 0.9",
         "%.0f vs native %.0f MB/s; by CPU time %s" % (results["decode_mb_s"], results["native_mb_s"],
                                                        results["decode_vs_native_cpu"])),
        ("unpack_vs_floor", "%.3f" % results["unpack_vs_floor"], "<= 1.10",
         "unpack %.0f ms; decode %.0f + write %.0f" % (ms(med["unpack"]), ms(med["decode"]), ms(med["write"]))),
        ("run_vs_floor", "%.3f" % results["run_vs_floor"], "<= 1.10",
         "run %.0f ms; 2 x host %.0f + decode + write + own deletion pass %.0f" % (ms(med["run"]), ms(med["host"]),
                                                                               ms(med["cleanup"]))),
        ("run_vs_shell_floor", "%.3f" % results["run_vs_shell_floor"], "context",
         "the same with the shell's delete in the floor (%.0f ms)" % ms(med["delete"])),
        ("child_decoded_bytes", "%d" % results["child_decoded_bytes"], "<= 131072",
         "%d decoder call(s)" % results["child_decoder_calls"]),
        ("cleanup_vs_bare_walk", "%.3f" % results["cleanup_vs_bare_walk"], "<= 1.35",
         "own pass %.0f ms vs FindFirstFile/DeleteFile walk %.0f ms on the same records" % (
             ms(med["cleanup"]), ms(med["delete_direct"]))),
        ("cleanup_ms", "%.1f" % results["cleanup_ms"], "report",
         "SHFileOperationW alone %.0f ms; FindFirstFile/DeleteFile %.0f ms" % (ms(med["delete"]),
                                                                            ms(med["delete_direct"]))),
        ("parent_peak_mb", "%.1f" % results["parent_peak_mb"], "report",
         "touched (Wine); heap committed %.1f MB" % results["parent_heap_commit_mb"]),
        ("child_peak_mb", "%.1f" % results["child_peak_mb"], "report",
         "touched (Wine); heap committed %.1f MB; host %.1f MB" % (results["launcher_child_heap_commit_mb"],
                                                                    results["host_peak_mb"])),
        ("child_heap_commit_mb", "%.1f" % results["child_heap_commit_mb"], "<= %.1f" % heap_goal[1][1],
         "small app packed, stream %d bytes, window %d KiB; launcher under test %.1f MB" % (
             results["small_stream_bytes"], results["small_window_bytes"] >> 10,
             results["launcher_child_heap_commit_mb"])),
        ("launcher_code_bytes", "%d" % results["launcher_code_bytes"], "report",
         "image %d - blob %d - .rsrc" % (results["image_file_bytes"], results["blob_bytes"])),
    ]
    rows += start_rows(results)
    rows += small_rows(results)
    rows += cached_rows(results)
    rows += many_files_rows(results)
    rows += cleanup_rows(results)
    rows += sweep_rows(results)
    rows += packer_rows(results)
    print("%-22s %10s  %-9s %-4s  %s" % ("figure", "value", "goal", "met", "detail"))
    for key, value, goal, detail in rows:
        met = results["goals_met"].get(key)
        print("%-22s %10s  %-9s %-4s  %s" % (key, value, goal, "" if met is None else ("yes" if met else "NO"),
                                            detail))
    print("runs=%d (medians), load average at start: %s" % (results["runs"], " ".join(results["load_average"])))

    draw(out, med, results, cached_bars(cached_med))


def child_heap_figures(work, results):
    """The heap a Child commits (what Windows counts as its private bytes:
    the decoder's window and buffers, the stream's output buffer) for a small
    application packed with the packer's fitted window. Adds the figures to
    `results`; returns its goal: within 1 MiB of the record stream's size
    rounded up to a power of two."""
    stream = int(open(os.path.join(work, "small_stream.txt")).read())
    child = read_pairs(os.path.join(work, "small_child.txt"))
    descriptor = open(os.path.join(work, "small.blob"), "rb").read(9)[8]  # after "QVJ" and 5 header bytes
    base = 1 << (10 + (descriptor >> 3))
    results["child_heap_commit_mb"] = round(as_int(child, "child_heap_bytes") / 2**20, 1)
    results["small_stream_bytes"] = stream
    results["small_window_bytes"] = base + base // 8 * (descriptor & 7)
    power = max(1 << 10, 1 << (stream - 1).bit_length())
    results["child_heap_commit_goal_mb"] = round(power / 2**20 + 1, 1)
    return ("child_heap_commit_mb", ("<=", results["child_heap_commit_goal_mb"]))


def cleanup_figures(med):
    """The cleanup's own pass against the shell's delete, each on the whole
    tree: RemoveTargetDirectory after an UnpackBundle (an ordinary tree is
    gone after that pass), and one SHFileOperationW with the cleanup's
    request on a written copy."""
    return {"cleanup_pass_ms": round(med["cleanup"] / 1000.0, 1),
            "cleanup_shell_ms": round(med["delete"] / 1000.0, 1)}


def cleanup_rows(results):
    return [("cleanup_pass_ms", "%.1f" % results["cleanup_pass_ms"], "report",
             "own pass: handle per entry, long-path names, links left"),
            ("cleanup_shell_ms", "%.1f" % results["cleanup_shell_ms"], "report",
             "SHFileOperationW on the same tree")]


def draw(out, med, results, more_bars=()):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ms = lambda us: us / 1000.0
    rest = max(0.0, med["run"] - med["unpack"] - med["cleanup"] - med["child_role"])
    bars = [
        ("floor", [("direct host x 2 (two starts)", 2 * med["host"], "#9ecae1"),
                   ("decode alone", med["decode"], "#3182bd"),
                   ("write alone", med["write"], "#31a354"),
                   ("own deletion pass alone", med["cleanup"], "#de2d26")]),
        ("Halvaren.exe\n--exit 0", [("Parent: UnpackBundle", med["unpack"], "#756bb1"),
                                    ("Child role process", med["child_role"], "#fd8d3c"),
                                    ("Parent: start, role, launch, exit", rest, "#bdbdbd"),
                                    ("cleanup (RemoveTargetDirectory)", med["cleanup"], "#e6550d")]),
    ] + list(more_bars)
    fig, ax = plt.subplots(figsize=(11, 3.6 + 0.6 * len(more_bars)))
    for y, (label, parts) in enumerate(bars):
        left = 0.0
        for name, us, color in parts:
            ax.barh(y, ms(us), left=left, color=color, edgecolor="white", label=name)
            if ms(us) > 60:
                ax.text(left + ms(us) / 2, y, "%.0f" % ms(us), ha="center", va="center", fontsize=8)
            left += ms(us)
        ax.text(left + 20, y, "%.0f ms" % left, va="center", fontsize=9)
    ax.set_yticks(range(len(bars)), [b[0] for b in bars])
    ax.set_xlabel("milliseconds (medians of %d rounds, Wine)" % results["runs"])
    title = ("Where a run goes: run_vs_floor %.3f, unpack_vs_floor %.3f, Child start vs host %.2f"
             % (results["run_vs_floor"], results["unpack_vs_floor"], results["child_start_vs_direct"]))
    if "cached_warm_vs_direct" in results:
        title += "\ncached: warm vs direct host %.3f, cold vs default-mode run %.3f" % (
            results["cached_warm_vs_direct"], results["cached_cold_vs_default"])
    ax.set_title(title)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.22), ncol=4, fontsize=8, frameon=False)
    ax.set_xlim(0, max([ms(med["run"]), ms(med["host"] + med["decode"] + med["write"] + med["cleanup"])] +
                       [ms(sum(p[1] for p in parts)) for _, parts in more_bars]) * 1.12)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "breakdown.png"), dpi=110)


if __name__ == "__main__":
    main()
