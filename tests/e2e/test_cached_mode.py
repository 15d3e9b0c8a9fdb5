"""Cached launchers (`tools/bundle exe --cache`) under Wine: one process, a
folder unpacked once and checked against its list on later runs, repaired
when damaged, shared safely by launchers that start at once."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
from harness import BUILD_WIN, ROOT, TOOLS, fnv1a64, link_launcher, run, win_path, write_blob

FOLDER = BUILD_WIN / "testapps" / "bundle"
TOOL = ROOT / "tools" / "bundle"
TAMPER = TOOLS / "tamper.exe"
SPEC = "{TEMP}\\qc"


def packed_files(folder):
    """{relative Windows name: [size, FNV-1a 64]} as the test application lists them."""
    return {str(p.relative_to(folder)).replace("/", "\\"): [p.stat().st_size, fnv1a64(p.read_bytes())]
            for p in folder.rglob("*") if p.is_file()}


def build(work, name, folder, *options):
    exe = work / f"{name}.exe"
    subprocess.run([str(TOOL), "exe", "--app", str(folder), "--main", "testapp.dll", "--product", "Testapp",
                    "--out", str(exe), "--level", "1", "--cache", *options], check=True,
                   stdout=subprocess.DEVNULL)
    return exe


@pytest.fixture(scope="module")
def exes(tmp_path_factory):
    work = tmp_path_factory.mktemp("cached")
    other = work / "other"
    shutil.copytree(FOLDER, other)
    (other / "data" / "sample.txt").write_bytes(b"another build")
    # Many files, so that a cold start lasts long enough to be killed half-way.
    large = work / "large"
    shutil.copytree(FOLDER, large)
    for i in range(3000):
        path = large / "bulk" / f"d{i % 30}" / f"f{i}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(hashlib.sha256(b"%d" % i).digest() * 512)
    with ThreadPoolExecutor(3) as pool:
        jobs = {"app": pool.submit(build, work, "app", FOLDER, "--spec", SPEC),
                "other": pool.submit(build, work, "other", other, "--spec", SPEC),
                "large": pool.submit(build, work, "large", large, "--spec", SPEC),
                "home": pool.submit(build, work, "home", FOLDER, "--spec", "{HOME}\\qh"),
                "default": pool.submit(build, work, "default", FOLDER)}
        built = {name: job.result() for name, job in jobs.items()}
    built["folders"] = {"app": FOLDER, "other": other, "large": large}
    return built


def cache_root(temp):
    return pathlib.Path(temp) / "qc"


def entries(temp):
    root = cache_root(temp)
    return sorted(p.name for p in root.iterdir()) if root.exists() else []


def final_folder(temp):
    """The one folder a build owns (its id is 16 hex digits), checked to be alone."""
    names = entries(temp)
    folders = [n for n in names if not n.startswith(".") and not n.endswith(".files")]
    assert len(folders) == 1 and names == sorted([folders[0], folders[0] + ".files"]), names
    return cache_root(temp) / folders[0]


def run_app(exe, args, temp, report, **kwargs):
    result = run(exe, ["--report", win_path(report), *args], temp=temp, **kwargs)
    return result, (json.loads(report.read_text()) if report.exists() else None)


# --- Cold and warm runs

def test_cold_then_warm_run(exes, temp, tmp_path):
    expected = packed_files(FOLDER)
    cold, report = run_app(exes["app"], ["--list", "--exit", "7", "a b", ""], temp, tmp_path / "cold.json")
    assert (cold.code, cold.stdout, cold.stderr) == (7, b"", b"")
    folder = final_folder(temp)
    assert len(folder.name) == 16 and int(folder.name, 16) >= 0
    assert report["files"] == expected
    assert report["library_path"] == win_path(folder / "testapp.dll")
    assert report["argv"][0] == win_path(exes["app"]) and report["argv"][-2:] == ["a b", ""]
    # One process: the application runs in the launcher's own process.
    assert report["env"]["QELTRA_ONEFILE_PARENT"] == str(report["pid"])
    assert report["image"] == win_path(exes["app"])
    assert report["env"]["QELTRA_ONEFILE_DIRECTORY"] == win_path(exes["app"].parent)
    written = {p: p.stat().st_mtime_ns for p in folder.rglob("*")}

    time.sleep(0.05)
    warm, report = run_app(exes["app"], ["--list", "--exit", "0x80000001"], temp, tmp_path / "warm.json")
    assert (warm.code, warm.stdout, warm.stderr) == (0x80000001, b"", b"")
    assert report["files"] == expected and report["library_path"] == win_path(folder / "testapp.dll")
    assert {p: p.stat().st_mtime_ns for p in folder.rglob("*")} == written, "a warm start writes nothing"
    assert final_folder(temp) == folder


def test_relaunch_from_inside_is_a_warm_start(exes, temp, tmp_path):
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    written = {p: p.stat().st_mtime_ns for p in folder.rglob("*")}
    # The inner launcher inherits QELTRA_ONEFILE_PARENT naming the outer one.
    outer, report = run_app(exes["app"], ["--relaunch", "--exit", "5"], temp, tmp_path / "outer.json")
    assert outer.code == 0 and report["relaunch_exit"] == 5
    assert {p: p.stat().st_mtime_ns for p in folder.rglob("*")} == written
    assert final_folder(temp) == folder


def test_default_folder_is_per_build_under_local_app_data(exes, temp, tmp_path):
    local = tmp_path / "local"
    local.mkdir()
    blob = tmp_path / "app.blob"
    subprocess.run([str(TOOL), "pack", "--app", str(FOLDER), "--main", "testapp.dll", "--out", str(blob),
                    "--level", "1"], check=True, stdout=subprocess.DEVNULL)
    # With no --company or --version: the product and 1.0.0.
    folder = local / "Testapp" / "Testapp" / ("1.0.0-" + hashlib.sha256(blob.read_bytes()).hexdigest()[:16])
    result, report = run_app(exes["default"], [], temp, tmp_path / "r.json", env={"LOCALAPPDATA": win_path(local)})
    assert result.code == 0 and report["library_path"] == win_path(folder / "testapp.dll")
    assert sorted(p.name for p in folder.parent.iterdir()) == [folder.name, folder.name + ".files"]


def test_home_folder_is_the_profile_the_session_names(exes, temp, tmp_path):
    # A cached launcher takes {HOME} from USERPROFILE, as {CACHE_DIR} from
    # LOCALAPPDATA, rather than load the shell at a cold start to ask it.
    profile = tmp_path / "profile"
    profile.mkdir()
    result, report = run_app(exes["home"], [], temp, tmp_path / "r.json", env={"USERPROFILE": win_path(profile)})
    assert result.code == 0
    folders = list((profile / "qh").iterdir())
    assert len(folders) == 2 and report["library_path"] == win_path(profile / "qh" / folders[0].stem / "testapp.dll")


def test_records_naming_one_file_twice_still_give_a_warm_start(temp, tmp_path):
    # The packer refuses names that differ only in case; a blob made
    # elsewhere may hold them. The later record's file is the one unpacked,
    # and the list must say so, or every later run would unpack again.
    records = [(name, (FOLDER / name.replace("\\", "/")).read_bytes())
               for name in ["testapp.dll"] + sorted(n for n in packed_files(FOLDER) if n != "testapp.dll")]
    records += [("data\\Twice.txt", b"first"), ("data\\twice.txt", b"the second one")]
    blob = write_blob(tmp_path / "twice.blob", records)
    exe = link_launcher(blob, tmp_path / "twice.exe", mode="cached", spec="{TEMP}\\qt")

    folder = pathlib.Path(temp) / "qt"
    result, report = run_app(exe, ["--list"], temp, tmp_path / "cold.json")
    assert result.code == 0
    assert [p.name for p in (folder / "data").iterdir() if p.name.lower() == "twice.txt"] == ["Twice.txt"]
    assert (folder / "data" / "Twice.txt").read_bytes() == b"the second one"
    written = {p: p.stat().st_mtime_ns for p in folder.rglob("*")}
    time.sleep(0.05)
    result, report = run_app(exe, ["--list"], temp, tmp_path / "warm.json")
    assert result.code == 0
    assert {p: p.stat().st_mtime_ns for p in folder.rglob("*")} == written, "the second run is a warm start"
    assert sorted(p.name for p in folder.parent.iterdir()) == ["qt", "qt.files"]


def test_window_fitted_to_the_records_in_both_modes(exes, temp, tmp_path):
    """The packer writes the smallest window that holds the record stream
    (a running Child holds that window); the tool's commands and both
    launcher modes take it."""
    expected = packed_files(FOLDER)
    stream = sum(2 * (len(name) + 1) + 8 + size for name, (size, _) in expected.items()) + 2
    assert all(ord(c) < 0x10000 for name in expected for c in name)  # one UTF-16 unit each
    window = max(1 << 10, 1 << (stream - 1).bit_length())
    plain = tmp_path / "Plain.exe"
    subprocess.run([str(TOOL), "exe", "--quiet", "--app", str(FOLDER), "--main", "testapp.dll", "--product", "Plain",
                    "--out", str(plain), "--level", "1"], check=True)
    for name, exe in (("default", plain), ("cached", exes["app"])):
        data = exe.read_bytes()
        at = data.index(b"QVJ\x28\xb5\x2f\xfd\x00")
        assert 1 << (10 + (data[at + 8] >> 3)) == window < 1 << 27 and data[at + 8] & 7 == 0, name
        for command in (["verify"], ["list"], ["info"], ["extract", "--to", str(tmp_path / name)]):
            subprocess.run([str(TOOL), command[0], str(exe), *command[1:]], check=True, stdout=subprocess.DEVNULL)
        assert packed_files(tmp_path / name) == expected
        result, report = run_app(exe, ["--list", "--exit", "3"], temp, tmp_path / f"{name}.json")
        assert (result.code, result.stderr) == (3, b"") and report["files"] == expected, name
        assert report["mark"], "both modes mark the folder they make"


def test_second_build_with_other_contents_has_its_own_folder(exes, temp, tmp_path):
    _, first = run_app(exes["app"], ["--list"], temp, tmp_path / "first.json")
    _, second = run_app(exes["other"], ["--list"], temp, tmp_path / "second.json")
    assert first["library_path"] != second["library_path"]
    assert first["files"] == packed_files(FOLDER)
    assert second["files"] == packed_files(exes["folders"]["other"])
    _, again = run_app(exes["app"], ["--list"], temp, tmp_path / "again.json")
    assert again["files"] == packed_files(FOLDER)
    assert len([n for n in entries(temp) if n.endswith(".files")]) == 2


# --- Damage, interruption and races

DAMAGE = [
    ("file removed", lambda folder: (folder / "data" / "sample.txt").unlink()),
    ("folder of files removed", lambda folder: shutil.rmtree(folder / "data")),
    # Two levels down: the check lists every folder the list names files in.
    ("file deep in a folder removed", lambda folder: (folder / "data" / "nested" / "deeper" / "leaf.txt").unlink()),
    ("folder deep in the tree removed", lambda folder: shutil.rmtree(folder / "data" / "nested" / "deeper")),
    ("file deep in a folder resized", lambda folder: (folder / "data" / "nested" / "deeper" / "leaf.txt").write_bytes(b"lea")),
    ("file replaced by a folder", lambda folder: ((folder / "data" / "sample.txt").unlink(),
                                                  (folder / "data" / "sample.txt").mkdir())),
    ("file resized", lambda folder: (folder / "data" / "big.bin").open("ab").write(b"!")),
    ("file emptied", lambda folder: (folder / "helper.dll").write_bytes(b"")),
    ("list removed", lambda folder: folder.with_name(folder.name + ".files").unlink()),
    ("list cut short", lambda folder: folder.with_name(folder.name + ".files").write_bytes(b"QCF1\x05\0\0\0")),
    ("folder removed", lambda folder: shutil.rmtree(folder)),
]


@pytest.mark.parametrize("damage", [d[1] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_folder_is_unpacked_again(exes, temp, tmp_path, damage):
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    damage(folder)
    result, report = run_app(exes["app"], ["--list", "--exit", "3"], temp, tmp_path / "r.json")
    assert (result.code, result.stdout, result.stderr) == (3, b"", b"")
    assert report["files"] == packed_files(FOLDER)
    assert final_folder(temp) == folder, "the folder is replaced in place, nothing else stays"


def test_what_the_application_adds_to_its_folder_keeps_it_warm(exes, temp, tmp_path):
    # Only listed names count: files and folders the application made beside
    # them (a cache, logs) are neither damage nor read.
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    (folder / "data" / "nested" / "deeper" / "log.txt").write_text("added")
    (folder / "cache" / "sub").mkdir(parents=True)
    (folder / "cache" / "sub" / "x.bin").write_bytes(b"x" * 10)
    written = {p: p.stat().st_mtime_ns for p in folder.rglob("*")}
    listing = folder.with_name(folder.name + ".files").read_bytes()
    result, report = run_app(exes["app"], ["--list", "--exit", "4"], temp, tmp_path / "r.json")
    assert (result.code, result.stderr) == (4, b"")
    assert {p: p.stat().st_mtime_ns for p in folder.rglob("*")} == written, "found intact: nothing unpacked"
    assert folder.with_name(folder.name + ".files").read_bytes() == listing


def test_a_listed_folder_swapped_for_a_link_is_damage(exes, temp, tmp_path):
    # A link to an intact copy of the folder holds every listed file with its
    # size; the check does not go through links, so the folder is unpacked
    # again, and the copy behind the link is left as it was.
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    copy = tmp_path / "copy"
    shutil.copytree(folder / "data" / "nested", copy)
    shutil.rmtree(folder / "data" / "nested")
    os.symlink(copy, folder / "data" / "nested")
    before = {str(p.relative_to(copy)): p.read_bytes() for p in copy.rglob("*") if p.is_file()}
    result, report = run_app(exes["app"], ["--list", "--exit", "3"], temp, tmp_path / "r.json")
    assert (result.code, result.stderr) == (3, b"")
    assert report["files"] == packed_files(FOLDER)
    assert not (folder / "data" / "nested").is_symlink(), "unpacked again"
    assert {str(p.relative_to(copy)): p.read_bytes() for p in copy.rglob("*") if p.is_file()} == before
    for top, dirs, files in os.walk(cache_root(temp)):
        for name in dirs + files:
            path = pathlib.Path(top) / name
            if path.is_symlink():
                path.unlink()


def test_replacing_a_damaged_folder_never_follows_its_links(exes, temp, tmp_path):
    # An application may leave links in its folder. Under Wine a Unix link
    # to a folder shows as a reparse point, one to a file as a plain file,
    # and deleting either through the system's calls deletes the target.
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    canary_dir, empty_dir, canary_file = tmp_path / "canary", tmp_path / "empty", tmp_path / "file.txt"
    canary_dir.mkdir()
    (canary_dir / "keep.txt").write_text("keep")
    empty_dir.mkdir()
    canary_file.write_text("canary file")
    os.symlink(canary_dir, folder / "link")
    os.symlink(empty_dir, folder / "data" / "empty-link")
    os.symlink(canary_file, folder / "file-link")
    (folder / "data" / "sample.txt").unlink()

    result, report = run_app(exes["app"], ["--list", "--exit", "3"], temp, tmp_path / "r.json")
    assert (result.code, result.stderr) == (3, b"")
    assert report["files"] == packed_files(FOLDER)
    assert (canary_dir / "keep.txt").read_text() == "keep" and sorted(os.listdir(canary_dir)) == ["keep.txt"]
    assert empty_dir.is_dir() and canary_file.read_text() == "canary file"
    # What Wine leaves of the damaged folder (the links and the folders
    # above them; on Windows the links themselves go) stays beside it.
    for top, dirs, files in os.walk(cache_root(temp)):
        for name in dirs + files:
            path = pathlib.Path(top) / name
            if path.is_symlink():
                path.unlink()


def test_killed_during_cold_unpack_then_run_again(exes, temp, tmp_path):
    exe = exes["large"]
    pid_file = tmp_path / "pid"
    results = []
    thread = threading.Thread(target=lambda: results.append(run(exe, [], temp=temp, pid_file=pid_file)))
    thread.start()
    staging = []
    for _ in range(2000):
        staging = [n for n in entries(temp) if ".staging-" in n]
        if staging and pid_file.exists() and pid_file.read_text().strip():
            break
        time.sleep(0.005)
    assert staging, "the cold start never began unpacking"
    done = harness.taskkill(pid_file.read_text().strip())
    thread.join(60)
    assert done.code == 0 and results
    left = entries(temp)
    assert not [n for n in left if not n.startswith(".")], f"a killed cold start leaves no final folder: {left}"

    result, report = run_app(exe, ["--list"], temp, tmp_path / "r.json")
    assert result.code == 0
    assert report["files"] == packed_files(exes["folders"]["large"])
    final_folder(temp)  # the killed run's staging folder is gone too


def test_eight_cold_starts_at_once(exes, temp, tmp_path):
    with ThreadPoolExecutor(8) as pool:
        jobs = [pool.submit(run_app, exes["app"], ["--list", "--exit", str(i)], temp, tmp_path / f"{i}.json")
                for i in range(8)]
        outcomes = [job.result() for job in jobs]
    folder = final_folder(temp)
    for i, (result, report) in enumerate(outcomes):
        assert (result.code, result.stderr) == (i, b"")
        assert report["library_path"] == win_path(folder / "testapp.dll")
        assert report["files"] == packed_files(FOLDER)


def start_holder(exe, temp, tmp_path, *args):
    """Starts `exe` with the test application waiting; returns (thread,
    results, release file) once the application runs."""
    ready, release = tmp_path / "ready.json", tmp_path / "release"
    holder = []
    thread = threading.Thread(target=lambda: holder.append(run(
        exe, ["--ready", win_path(ready), "--wait-for", win_path(release), *args], temp=temp)))
    thread.start()
    for _ in range(1200):
        if ready.exists():
            break
        time.sleep(0.05)
    assert ready.exists(), "the holding instance never started"
    return thread, holder, release


def test_running_instance_holds_the_folder_another_finds_damaged(exes, temp, tmp_path):
    """A running launcher holds its folder: a second launcher that finds it
    damaged cannot rename it aside, runs from a per-run folder of its own and
    deletes it at its end; the running one keeps its folder. (Without the hold
    Wine renames a folder with open files, and the running instance would
    lose its folder.)"""
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    thread, holder, release = start_holder(exes["app"], temp, tmp_path, "--exit", "4")
    (folder / "data" / "sample.txt").unlink()

    result, report = run_app(exes["app"], ["--list", "--exit", "6"], temp, tmp_path / "second.json")
    release.write_text("")
    thread.join(60)
    assert result.code == 6 and holder and holder[0].code == 4
    assert report["files"] == packed_files(FOLDER)
    assert ".staging-" in report["library_path"]
    assert not (folder / "data" / "sample.txt").exists() and (folder / "testapp.dll").exists()
    # A per-run folder keeps only the libraries its run had loaded until its
    # process ends; the next run removes it and repairs the folder.
    assert run(exes["app"], [], temp=temp).code == 0
    assert final_folder(temp) == folder and (folder / "data" / "sample.txt").exists()


@pytest.mark.parametrize("start", ["cold", "warm"])
def test_a_running_launcher_holds_its_folder_against_renaming(exes, temp, tmp_path, start):
    if start == "warm":
        assert run(exes["app"], [], temp=temp).code == 0
    thread, holder, release = start_holder(exes["app"], temp, tmp_path)
    folder = final_folder(temp)
    aside = folder.with_name("." + folder.name + ".aside-test")
    try:
        moved = run(TAMPER, ["rename", win_path(folder), win_path(aside)])
    finally:
        release.write_text("")
        thread.join(60)
    assert holder and holder[0].code == 0
    assert (moved.code, moved.stdout.strip()) == (1, b"32"), "a sharing violation while the launcher runs"
    assert run(TAMPER, ["rename", win_path(folder), win_path(aside)]).code == 0, "and none once it has ended"


def test_folder_that_cannot_be_replaced_gives_a_per_run_folder(exes, temp, tmp_path):
    """The Windows behaviour made real under Wine: a mount point cannot be
    renamed (EBUSY), so the damaged folder stays where it is. The launcher
    runs from a per-run folder and deletes it at its end, as far as it can."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a file system")
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    # Mounted over, the folder looks empty: damaged.
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        # The application leaves a thread running in its code: the run still
        # ends with run_code's result, not with a crash in unloaded code.
        result, report = run_app(exes["app"], ["--list", "--leave-thread", "--exit", "8"], temp,
                                 tmp_path / "r.json")
        assert (result.code, result.stderr) == (8, b"")
        assert ".staging-" in report["library_path"]
        assert report["files"] == packed_files(FOLDER)
        assert list(folder.iterdir()) == []
    finally:
        subprocess.run(["umount", str(folder)], check=True)
    # The per-run folder is deleted at the end, but for the libraries still
    # loaded (the thread runs in their code until the process ends; neither
    # Windows nor Wine deletes a mapped image), which stay under the staging
    # name until the next run.
    staging = [cache_root(temp) / n for n in entries(temp) if ".staging-" in n]
    assert len(staging) == 1
    assert sorted(str(p.relative_to(staging[0])) for p in staging[0].rglob("*")) == ["helper.dll", "testapp.dll"]
    assert run(exes["app"], [], temp=temp).code == 0
    assert final_folder(temp) == folder


def test_leftovers_of_gone_launchers_are_removed_others_kept(exes, temp, tmp_path):
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    ready, release = tmp_path / "ready.json", tmp_path / "release"
    holder = []
    thread = threading.Thread(target=lambda: holder.append(run(
        exes["app"], ["--ready", win_path(ready), "--wait-for", win_path(release)], temp=temp)))
    thread.start()
    for _ in range(1200):
        if ready.exists():
            break
        time.sleep(0.05)
    live = json.loads(ready.read_text())["pid"]
    name = folder.name
    gone = [f".{name}.staging-4000000-aaaaaaaaaaa", f".{name}.aside-4000004-bbbbbbbbbbb",
            f".{name}.staging-4000008-ccccccccccc.files"]
    kept = [f".{name}.staging-{live}-ddddddddddd",  # a launcher still unpacking
            f".{name}.staging-x-eeeeeeeeeee", f".{name}.other-4000000-f", ".other.staging-4000000-g"]
    for entry in gone + kept:
        if entry.endswith(".files"):
            (cache_root(temp) / entry).write_bytes(b"x")
        else:
            (cache_root(temp) / entry / "sub").mkdir(parents=True)
            (cache_root(temp) / entry / "sub" / "f").write_bytes(b"x")
    try:
        assert run(exes["app"], [], temp=temp).code == 0
    finally:
        release.write_text("")
        thread.join(60)
    assert entries(temp) == sorted([name, name + ".files"] + kept)


# --- What a cached launcher trusts

def read_list(path):
    """[(name, size)] of a list file: "QCF1", a count, then per file a 64-bit
    size, a 16-bit length and the name in UTF-16LE."""
    data = path.read_bytes()
    count, at, out = struct.unpack_from("<I", data, 4)[0], 8, []
    for _ in range(count):
        size, units = struct.unpack_from("<QH", data, at)
        out.append((data[at + 10:at + 10 + 2 * units].decode("utf-16-le"), size))
        at += 10 + 2 * units
    return out


def write_list(path, listed):
    data = b"QCF1" + struct.pack("<I", len(listed))
    for name, size in listed:
        encoded = name.encode("utf-16-le")
        data += struct.pack("<QH", size, len(encoded) // 2) + encoded
    path.write_bytes(data)


def test_list_naming_a_library_outside_the_folder_is_damage(exes, temp, tmp_path):
    # A hand-written list whose first entry leaves the folder: the library
    # planted there, with the listed size, must never be loaded.
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    listing = folder.with_name(folder.name + ".files")
    planted = pathlib.Path(temp) / "elsewhere" / "testapp.dll"
    planted.parent.mkdir()
    shutil.copy(folder / "testapp.dll", planted)
    listed = read_list(listing)
    assert listed[0][0] == "testapp.dll"
    listed[0] = ("..\\..\\elsewhere\\testapp.dll", planted.stat().st_size)
    write_list(listing, listed)

    result, report = run_app(exes["app"], ["--list", "--exit", "3"], temp, tmp_path / "r.json")
    assert (result.code, result.stderr) == (3, b"")
    assert report["library_path"] == win_path(folder / "testapp.dll"), "unpacked again into its own folder"
    assert report["files"] == packed_files(FOLDER)
    assert read_list(listing)[0][0] == "testapp.dll" and final_folder(temp) == folder


def security(path):
    result = run(TAMPER, ["security", win_path(path)])
    assert result.code == 0, result.stderr
    return result.stdout.decode().strip()


def everyone_may_write(path):
    """Adds a grant of everything to Everyone (S-1-1-0) and checks that it
    took. Wine 8 keeps no descriptor here: it maps the DACL to the Unix mode
    (Everyone's write is the mode's write for others) and reads that back."""
    result = run(TAMPER, ["security", win_path(path), "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;OW)(A;OICI;FA;;;WD)"])
    assert result.code == 0, result.stderr
    masks = re.findall(r"\(A;[A-Z]*;(\w+);;;WD\)", result.stdout.decode())
    assert masks and (masks[0] == "FA" or int(masks[0], 16) & 2), result.stdout


def another_owner(path):
    """Makes another account the owner. Wine 8 ignores an owner set through
    the security calls; it reports the Unix owner, and another Unix user as
    ANONYMOUS LOGON (S-1-5-7), so the file's Unix owner is changed."""
    if os.geteuid() != 0:
        pytest.skip("needs root to give a file another Unix owner")
    before = security(path)
    os.chown(path, 4242, 4242)
    after = security(path)
    assert after.split("D:")[0] != before.split("D:")[0], (before, after)


def group_may_write(path):
    """The Unix group's write, from the Linux side (0770 for the folder, 0660
    for the list). Wine 8 shows the same access list for 0700, 0750 and 0770:
    only the mode itself tells."""
    path.chmod(0o770 if path.is_dir() else 0o660)


def snapshot(folder):
    listing = folder.with_name(folder.name + ".files")
    return ({str(p.relative_to(folder)): (p.stat().st_size, p.stat().st_mtime_ns) for p in folder.rglob("*")},
            listing.read_bytes())


@pytest.mark.parametrize("what", ["folder", "list"])
@pytest.mark.parametrize("change", [everyone_may_write, another_owner, group_may_write],
                         ids=["everyone-writes", "other-owner", "group-writes"])
def test_folder_or_list_others_could_write_is_never_loaded_from(exes, temp, tmp_path, what, change):
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    change(folder if what == "folder" else folder.with_name(folder.name + ".files"))
    before = snapshot(folder)

    result, report = run_app(exes["app"], ["--list", "--exit", "5"], temp, tmp_path / "r.json")
    assert (result.code, result.stderr) == (5, b"")
    assert ".staging-" in report["library_path"], "a per-run folder of its own"
    assert report["files"] == packed_files(FOLDER)
    assert snapshot(folder) == before, "what is not trusted is not touched either"
    # The per-run folder goes at the end, but for the libraries still loaded,
    # which the next run (again a per-run one) removes.
    staging = [n for n in entries(temp) if ".staging-" in n]
    assert len(staging) == 1 and sorted(p.name for p in (cache_root(temp) / staging[0]).rglob("*")) == \
        ["helper.dll", "testapp.dll"]
    assert run(exes["app"], [], temp=temp).code == 0
    assert staging[0] not in entries(temp) and snapshot(folder) == before


def test_what_a_launcher_makes_is_closed_to_group_and_others(exes, temp, tmp_path):
    # Under Wine the Unix mode is what other Linux users meet: the cached
    # folder, its list and everything unpacked are the user's alone (the
    # default mode makes its folder and files the same way).
    assert run(exes["app"], [], temp=temp).code == 0
    folder = final_folder(temp)
    made = [folder, folder.with_name(folder.name + ".files"), *folder.rglob("*")]
    assert len(made) > 4
    assert {str(p): oct(p.stat().st_mode & 0o077) for p in made if p.stat().st_mode & 0o077} == {}
    assert {str(p): oct(p.stat().st_mode & 0o700) for p in made
            if p.stat().st_mode & 0o700 != (0o700 if p.is_dir() else 0o600)} == {}


def test_leftover_list_hard_linked_outside_keeps_its_attributes(exes, temp, tmp_path):
    """Leftover lists of gone launchers are deleted through a handle on the
    very file: a read-only one goes, and one that is a hard link of a
    read-only file outside keeps that file's attributes. (Under Wine, where
    read-only is a Unix mode, the linked name cannot go without clearing
    it, so it stays; Windows 10 1809 and later delete it as it is.)"""
    assert run(exes["app"], [], temp=temp).code == 0
    name = final_folder(temp).name
    outside = tmp_path / "outside.txt"
    outside.write_text("the user's")
    outside.chmod(0o444)
    linked = cache_root(temp) / f".{name}.staging-4000008-aaaaaaaaaaa.files"
    os.link(outside, linked)
    alone = cache_root(temp) / f".{name}.staging-4000012-bbbbbbbbbbb.files"
    alone.write_text("x")
    alone.chmod(0o444)
    assert run(exes["app"], [], temp=temp).code == 0
    assert (outside.stat().st_mode & 0o777) == 0o444, "read-only was cleared through the hard link"
    assert outside.read_text() == "the user's"
    assert not alone.exists()
    if linked.exists():
        print("seen: the linked list stayed")
        linked.unlink()
    assert entries(temp) == sorted([name, name + ".files"])
