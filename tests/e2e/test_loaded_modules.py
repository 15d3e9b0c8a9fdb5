"""What a launcher's processes have loaded, under Wine (tests/apps/modulesapp.c
lists the modules of its own process and of the Parent's): a launcher the
packer writes for users, in both modes, as a GUI and as a console program,
loads neither user32, gdi32 nor shell32 in either process; the deliverables'
form (--import-shell), whose SHELL32 import pulls them all in at start, shows
that the listing sees them. Nor does either load ADVAPI32 for its checks of
ownership, a cached launcher's warm start included. A run that asks the shell for a folder loads it
then, and only then."""
import subprocess

import pytest

from harness import BUILD_WIN, ROOT, run, win_path

APP = BUILD_WIN / "testapps" / "modules"
SHELL_LIBRARIES = {"user32.dll", "gdi32.dll", "shell32.dll"}
# What ADVAPI32 brings in under Wine: the trust checks read the security
# through ntdll instead (the application here imports KERNEL32 alone).
SECURITY_LIBRARIES = {"advapi32.dll", "sechost.dll", "msvcrt.dll", "ucrtbase.dll"}
VARIANTS = {
    "default-gui": [],
    "default-console": ["--console"],
    "cached-gui": ["--cache"],
    "cached-console": ["--cache", "--console"],
    "import-shell": ["--import-shell"],
    "home-spec": ["--spec", "{HOME}\\mods_{PID}_{RANDOM}"],
}


@pytest.fixture(scope="module")
def launchers(tmp_path_factory):
    out = tmp_path_factory.mktemp("modules")
    made = {}
    for name, options in VARIANTS.items():
        exe = out / name / "Mods.exe"
        exe.parent.mkdir()
        subprocess.run([str(ROOT / "tools" / "bundle"), "exe", "--quiet", "--level", "1", "--app", str(APP),
                        "--main", "modulesapp.dll", "--product", "Mods" + name.replace("-", ""),
                        "--out", str(exe), *options], check=True)
        made[name] = exe
    return made


def loaded(exe, tmp_path, temp, env=None):
    """{"self": names, "parent": names} as the application listed them."""
    report = tmp_path / "modules.txt"
    env = {"LOCALAPPDATA": win_path(tmp_path), **(env or {})}
    result = run(exe, [win_path(report)], temp=temp, env=env)
    assert result.code == 0, result
    lists = {"self": set(), "parent": set()}
    for line in report.read_text().splitlines():
        who, name = line.split(" ", 1)
        lists[who].add(name)
    # The lists were taken: both hold the launcher's one import.
    assert "kernel32.dll" in lists["self"] and "kernel32.dll" in lists["parent"], lists
    assert "modulesapp.dll" in lists["self"]
    return lists


@pytest.mark.parametrize("variant", ["default-gui", "default-console", "cached-gui", "cached-console"])
def test_user_builds_load_no_shell_window_or_drawing_library(launchers, tmp_path, temp, variant):
    # A cached launcher twice: the cold start, then the warm one, which
    # checks the folder's security and every file.
    for start in range(2 if variant.startswith("cached") else 1):
        lists = loaded(launchers[variant], tmp_path, temp)
        assert not lists["self"] & (SHELL_LIBRARIES | SECURITY_LIBRARIES), (start, lists["self"])
        assert not lists["parent"] & (SHELL_LIBRARIES | SECURITY_LIBRARIES), (start, lists["parent"])
        # The default mode's application runs in the Child: the Parent holds
        # no application library; the cached mode's one process is both.
        assert ("modulesapp.dll" in lists["parent"]) == variant.startswith("cached")


def test_the_deliverables_form_loads_them_at_start(launchers, tmp_path, temp):
    lists = loaded(launchers["import-shell"], tmp_path, temp)
    assert SHELL_LIBRARIES <= lists["self"] and SHELL_LIBRARIES <= lists["parent"], lists


def test_a_folder_asked_of_the_shell_loads_it_in_that_run_only(launchers, tmp_path, temp):
    """{HOME} with USERPROFILE set is the variable's; without it, the shell's
    answer (the prefix's profile folder, where the run's folder is made and
    removed)."""
    plain = loaded(launchers["home-spec"], tmp_path, temp, env={"USERPROFILE": win_path(tmp_path)})
    assert not (plain["self"] | plain["parent"]) & SHELL_LIBRARIES, plain
    assert not list(tmp_path.glob("mods_*")), "the run's folder is removed"
    asked = loaded(launchers["home-spec"], tmp_path, temp, env={"USERPROFILE": None})
    assert "shell32.dll" in asked["self"] and "shell32.dll" in asked["parent"], asked
