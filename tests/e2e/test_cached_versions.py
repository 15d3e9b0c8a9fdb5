"""Cached launchers under Wine: the folders of older builds of a product are
removed once no run has used them for 30 days, at most one per start, only
when a launcher of the user's made them and none runs from them; a warm
start within a day of its folder's last use writes nothing."""
import json
import os
import pathlib
import shutil
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness import BUILD_WIN, ROOT, run, win_path

FOLDER = BUILD_WIN / "testapps" / "bundle"
TOOL = ROOT / "tools" / "bundle"
MARK = ".qeltra-onefile-run"
DAY = 24 * 3600
VERSIONS = ["1.0.0", "2.0.0", "3.0.0"]
# The packer's default template, and a --spec of the user's, to which it
# adds the id as the last folder.
TEMPLATES = {"default": [], "spec": ["--spec", "{LOCAL}\\qv"]}


def build(work, template, version):
    app = work / f"app-{version}"
    options = [o.replace("{LOCAL}", "{CACHE_DIR}") for o in TEMPLATES[template]]
    exe = work / f"{template}-{version}.exe"
    subprocess.run([str(TOOL), "exe", "--app", str(app), "--main", "testapp.dll", "--product", "Testapp",
                    "--version", version, "--out", str(exe), "--level", "1", "--cache", *options], check=True,
                   stdout=subprocess.DEVNULL)
    return exe


@pytest.fixture(scope="module")
def exes(tmp_path_factory):
    work = tmp_path_factory.mktemp("versions")
    for version in VERSIONS:
        # Each version its own content, so that a --spec build gets its own id.
        shutil.copytree(FOLDER, work / f"app-{version}")
        (work / f"app-{version}" / "data" / "sample.txt").write_text(f"version {version}")
    with ThreadPoolExecutor(3) as pool:
        jobs = {(t, v): pool.submit(build, work, t, v) for t in TEMPLATES for v in VERSIONS}
        return {key: job.result() for key, job in jobs.items()}


class Cache:
    """One user's %LOCALAPPDATA% and the product's folder in it."""

    def __init__(self, root, exes, template="default"):
        self.local = root / "local"
        self.local.mkdir(exist_ok=True)
        self.exes = {v: exes[(template, v)] for v in VERSIONS}
        self.product = self.local / ("Testapp/Testapp" if template == "default" else "qv")
        self.folders = {}

    def run(self, version, *args, temp=None, **kwargs):
        report = self.local.parent / f"report-{version}-{time.monotonic_ns()}.json"
        result = run(self.exes[version], ["--list", "--report", win_path(report), *args], temp=temp,
                     env={"LOCALAPPDATA": win_path(self.local)}, **kwargs)
        assert result.code == 0, result
        data = json.loads(report.read_text())
        assert data["mark"], "a cached folder carries the mark"
        self.folders[version] = folder = pathlib.Path(data["library_path"][2:].replace("\\", "/")).parent
        assert folder.parent == self.product
        return folder

    def entries(self):
        return sorted(p.name for p in self.product.iterdir())


def age(path, days):
    when = time.time() - days * DAY
    os.utime(path, (when, when), follow_symlinks=False)


def pairs(*folders):
    return sorted([f.name for f in folders] + [f.name + ".files" for f in folders])


@pytest.mark.parametrize("template", TEMPLATES)
def test_oldest_version_goes_once_unused_others_stay(exes, tmp_path, template):
    cache = Cache(tmp_path, exes, template)
    one, two = cache.run("1.0.0"), cache.run("2.0.0")
    assert one != two
    # Beside them, each in the name shape of a build's folder and aged as
    # long: a folder without a mark (a launcher before the mark, or anyone's),
    # one with a mark copied from a real folder (it names that folder), a
    # plain file, and a link to a real cached folder of another product.
    shaped = ["0123456789abcdef", "fedcba9876543210", "00000000000000aa", "00000000000000bb"]
    if template == "default":
        shaped = ["9.9.9-" + s for s in shaped]
    unmarked, copied, plain, link = (cache.product / name for name in shaped)
    (unmarked / "data").mkdir(parents=True)
    (unmarked / "data" / "keep.txt").write_text("keep")
    copied.mkdir()
    shutil.copy(one / MARK, copied / MARK)
    plain.write_text("keep")
    (tmp_path / "elsewhere").mkdir()
    elsewhere = Cache(tmp_path / "elsewhere", exes, template)
    target = elsewhere.run("1.0.0")
    os.symlink(target, link)
    others = [unmarked, copied, plain, link, target]
    for path in [one, *others]:
        age(path, 40)

    three = cache.run("3.0.0")
    # Later days' runs, each of which may remove one folder: the ones left
    # are never to go.
    for _ in range(3):
        age(three, 2)
        cache.run("3.0.0")
    assert cache.entries() == sorted(pairs(two, three) + [p.name for p in others[:-1]])
    assert (unmarked / "data" / "keep.txt").read_text() == "keep" and (copied / MARK).exists()
    assert (target / "testapp.dll").exists() and (target / MARK).exists()


def test_versions_used_within_the_age_both_stay(exes, tmp_path):
    cache = Cache(tmp_path, exes)
    one, two = cache.run("1.0.0"), cache.run("2.0.0")
    # Alternating over weeks: each run sets its own stamp and looks at the
    # other, which is never 30 days unused.
    for version, folder, other in [("1.0.0", one, two), ("2.0.0", two, one), ("1.0.0", one, two)]:
        age(folder, 2)
        age(other, 29)
        cache.run(version)
        assert abs(folder.stat().st_mtime - time.time()) < 600, "the run set its folder's stamp"
        assert cache.entries() == pairs(one, two)


def test_warm_start_within_a_day_writes_no_stamp(exes, tmp_path):
    cache = Cache(tmp_path, exes)
    folder = cache.run("1.0.0")
    half_a_day = time.time() - DAY / 2
    os.utime(folder, (half_a_day, half_a_day))
    before = folder.stat().st_mtime_ns
    cache.run("1.0.0")
    assert folder.stat().st_mtime_ns == before


def test_version_a_launcher_runs_from_stays_until_it_ends(exes, tmp_path):
    cache = Cache(tmp_path, exes)
    one, two = cache.run("1.0.0"), cache.run("2.0.0")
    ready, release = tmp_path / "ready.json", tmp_path / "release"
    holder = []
    thread = threading.Thread(target=lambda: holder.append(run(
        cache.exes["1.0.0"], ["--ready", win_path(ready), "--wait-for", win_path(release)],
        env={"LOCALAPPDATA": win_path(cache.local)})))
    thread.start()
    try:
        for _ in range(1200):
            if ready.exists():
                break
            time.sleep(0.05)
        assert ready.exists(), "the holding instance never started"
        age(one, 40)
        age(two, 2)
        files = sorted(p.relative_to(one) for p in one.rglob("*"))
        cache.run("2.0.0")
        assert cache.entries() == pairs(one, two), "held by a running launcher"
        assert sorted(p.relative_to(one) for p in one.rglob("*")) == files, "and nothing of it removed"
    finally:
        release.write_text("")
        thread.join(60)
    assert holder and holder[0].code == 0
    age(two, 2)
    cache.run("2.0.0")
    assert cache.entries() == pairs(two), "gone once no launcher runs from it"


def test_removal_killed_half_way_is_finished_later(exes, tmp_path):
    """A removal renames the folder aside first: what a killed one leaves
    (the aside folder, its mark, maybe the list) is removed by a later scan
    once the process named in it is gone, with the same proof."""
    cache = Cache(tmp_path, exes)
    one, two = cache.run("1.0.0"), cache.run("2.0.0")
    aside = one.with_name(f".{one.name}.aside-4000000-aaaaaaaaaaa")
    one.rename(aside)
    (aside / "testapp.dll").unlink()
    unproven = one.with_name(f".{one.name}.aside-4000004-bbbbbbbbbbb")
    unproven.mkdir()
    for path in (aside, unproven):
        age(path, 40)
    age(two, 2)
    cache.run("2.0.0")
    assert cache.entries() == sorted(pairs(two) + [unproven.name])
