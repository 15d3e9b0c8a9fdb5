"""The splash of a GUI launcher as a person sees it, on a virtual screen
(Xvfb at 1024 x 768, no window manager) under Wine: during a slow unpack the
image shows at the centre of the work area with its bar advancing; it goes
when the application's first window shows, when the application asks, or at
its timeout. And the progress line of a console launcher: there under a
pseudo-terminal for a slow unpack, absent (output byte for byte that of a
launcher without it) when standard error is a file or a pipe.

Screenshots go to out/win/test-logs/splash/, for a person to look at."""
import os
import pathlib
import random
import re
import shlex
import shutil
import subprocess
import time

import pytest

import harness

Image = pytest.importorskip("PIL.Image")
ImageGrab = pytest.importorskip("PIL.ImageGrab")

APP = harness.BUILD_WIN / "testapps" / "windowapp" / "windowapp.dll"
LOGS = harness.BUILD_WIN / "test-logs" / "splash"
SCREEN = (1024, 768)
SPLASH = (300, 200)
# The image: opaque magenta with transparent corners (alpha where it has it).
MAGENTA = (255, 0, 255)
BAR = (0x2D, 0x7D, 0xD2)  # launcher/splash.cpp's fill colour (RGB)


def splash_png(path):
    w, h = SPLASH
    image = Image.new("RGBA", SPLASH, MAGENTA + (255,))
    for x in range(20):
        for y in range(20):
            image.putpixel((x, y), (0, 0, 0, 0))
    image.save(path)


def big_application(folder):
    """windowapp.dll and 60 MB of incompressible data in 1,500 files: an
    unpack of a few seconds under Wine."""
    if folder.exists():
        shutil.rmtree(folder)
    (folder / "data").mkdir(parents=True)
    shutil.copyfile(APP, folder / "windowapp.dll")
    rng = random.Random(32)
    for i in range(1500):
        (folder / "data" / ("part%04d.bin" % i)).write_bytes(rng.randbytes(40_000))


@pytest.fixture(scope="module")
def display():
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed (scripts/setup installs it)")
    # Xvfb picks a display no other server holds and names it: a fixed
    # number could be another run's, whose screen the shots would then read.
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN,
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as named:
        digits = named.readline().strip()
    assert digits.isdigit(), "Xvfb did not start (status %s)" % server.poll()
    number = ":" + digits
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            ImageGrab.grab(xdisplay=number)
            break
        except Exception:
            time.sleep(0.1)
    yield number
    server.terminate()
    server.wait()


@pytest.fixture(scope="module")
def launchers(tmp_path_factory):
    work = tmp_path_factory.mktemp("splash")
    app = work / "app"
    big_application(app)
    splash_png(work / "splash.png")
    made = {}
    for name, options in (("Splash", ["--splash", work / "splash.png", "--splash-text", "Starting Splash"]),
                          ("Timeout", ["--splash", work / "splash.png", "--splash-timeout", "2"]),
                          ("Cached", ["--cache", "--spec", "{TEMP}\\cached-splash", "--splash", work / "splash.png"]),
                          ("Cons", ["--console"]), ("Quiet", ["--console", "--no-progress"])):
        out = work / (name + ".exe")
        subprocess.run([str(harness.ROOT / "tools" / "bundle"), "exe", "--quiet", "--level", "1", "--app", str(app),
                        "--main", "windowapp.dll", "--product", name, "--out", str(out), *map(str, options)],
                       check=True)
        made[name] = out
    return made


def start(display, exe, *args, temp):
    return harness.start(exe, args, temp=temp, env={"DISPLAY": display}, unset=["QELTRA_ONEFILE_SPLASH"],
                         linux_env={"DISPLAY": display}, timeout_ms=None,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def shot(display):
    return ImageGrab.grab(xdisplay=display).convert("RGB")


def splash_box():
    w, h = SPLASH
    x, y = (SCREEN[0] - w) // 2, (SCREEN[1] - h) // 2
    return x, y


def shows_splash(image):
    x, y = splash_box()
    # The centre is magenta, the transparent corner is not.
    return image.getpixel((x + SPLASH[0] // 2, y + 40)) == MAGENTA and image.getpixel((x + 2, y + 2)) != MAGENTA


def bar_length(image):
    x, y = splash_box()
    row = y + SPLASH[1] - 12 - 2  # launcher/splash.cpp: margin 300/24 = 12, bar of 4 rows
    return sum(1 for i in range(SPLASH[0]) if all(abs(a - b) <= 8 for a, b in zip(image.getpixel((x + i, row)), BAR)))


def wait_for(display, condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        image = shot(display)
        if condition(image):
            return image
        time.sleep(0.05)
    return None


def save(image, name):
    LOGS.mkdir(parents=True, exist_ok=True)
    if image is not None:
        image.save(LOGS / name)


def finish(process, seconds=120):
    try:
        return process.wait(seconds).code
    except subprocess.TimeoutExpired:
        process.kill()
        raise


def test_the_splash_shows_progress_then_gives_way_to_the_window(display, launchers, tmp_path):
    process = start(display, launchers["Splash"], "--window-after", "0", "--hold", "8000", temp=tmp_path)
    first = wait_for(display, shows_splash, 30)
    save(first, "1-splash.png")
    assert first is not None, "the splash never showed at the centre of the screen"
    # The bar advances between two shots while the unpack goes on.
    time.sleep(0.6)
    second = shot(display)
    save(second, "2-splash-later.png")
    assert shows_splash(second), "the splash went before the application's window"
    assert bar_length(second) > bar_length(first) > 0 or bar_length(second) > 0 and bar_length(first) == 0, \
        (bar_length(first), bar_length(second))
    # The application's window at (0, 0); the splash gone while the
    # application still runs (not merely at its end).
    window = wait_for(display, lambda i: i.getpixel((10, 10)) != (0, 0, 0), 60)
    assert window is not None, "the application's window never showed"
    gone = wait_for(display, lambda i: not shows_splash(i), 2)
    save(gone, "3-window.png")
    assert gone is not None and process.poll() is None, "the splash stayed after the application's window showed"
    assert gone.getpixel((10, 10)) != (0, 0, 0)
    assert finish(process) == 0


def test_the_application_closes_the_splash(display, launchers, tmp_path):
    report = tmp_path / "report.txt"
    (tmp_path / "t").mkdir()
    process = start(display, launchers["Splash"], "--close-splash", "--hold", "8000", "--report",
                    harness.win_path(report), temp=tmp_path / "t")
    assert wait_for(display, shows_splash, 30) is not None
    deadline = time.time() + 60
    while not report.exists() and time.time() < deadline:
        time.sleep(0.05)
    gone = wait_for(display, lambda i: not shows_splash(i), 2)
    save(gone, "4-closed-by-the-application.png")
    assert gone is not None and process.poll() is None, "the splash stayed after the application asked"
    lines = report.read_text().split("\n")
    # "<handle>:<the launcher's id>", as the kit reads it.
    handle, _, launcher = lines[0][7:].partition(":")
    assert lines[0].startswith("splash ") and handle.isdigit() and launcher.isdigit() and lines[1] == "closed 1"
    assert finish(process) == 0


@pytest.fixture(scope="module")
def small_launchers(tmp_path_factory):
    """windowapp.dll alone: with a splash (default mode), and without one
    (console, default and cached mode)."""
    work = tmp_path_factory.mktemp("splash-small")
    (work / "app").mkdir()
    shutil.copyfile(APP, work / "app" / "windowapp.dll")
    splash_png(work / "splash.png")
    made = {}
    for name, options in (("Small", ["--splash", work / "splash.png"]), ("Plain", ["--console"]),
                          ("PlainCached", ["--console", "--cache", "--spec", "{TEMP}\\plain-cached"])):
        out = work / (name + ".exe")
        subprocess.run([str(harness.ROOT / "tools" / "bundle"), "exe", "--quiet", "--app", str(work / "app"),
                        "--main", "windowapp.dll", "--product", name, "--out", str(out), *map(str, options)],
                       check=True)
        made[name] = out
    return made


def report_of(path):
    return dict(line.split(" ", 1) for line in path.read_text().split("\n") if line)


@pytest.mark.parametrize("kind", ["file", "key", "event"])
def test_a_restarted_application_leaves_what_the_number_names_alone(display, small_launchers, tmp_path, kind):
    # The application starts the launcher again inheriting no handle; the new
    # instance finds the same value and id and asks the kit to close the
    # splash while the number names an object of its own: one of `kind` put
    # there, or what the new process already held there (under Wine 8 the
    # launcher's own, before the application runs).
    report = tmp_path / "report.txt"
    (tmp_path / "t").mkdir()
    process = start(display, small_launchers["Small"], "--restart", kind, "--report", harness.win_path(report),
                    temp=tmp_path / "t")
    assert finish(process) == 0
    seen = report_of(report)
    assert re.fullmatch(r"\d+:\d+", seen["splash"]), seen
    expected = {"file": "File", "key": "Key", "event": "Event"}[kind] if seen["taken"] == "0" else seen["landed"]
    assert seen["landed"] == expected and expected != "-", seen
    assert seen == dict(seen, closed="0", setevent="0", signalled="0"), seen


def test_a_launcher_without_a_splash_hands_on_no_inherited_value(small_launchers, tmp_path):
    for name in ("Plain", "PlainCached", "PlainCached"):  # the cached one cold, then warm
        report = tmp_path / (name + ".txt")
        wtemp = harness.win_path(tmp_path)
        env = {k: v for k, v in os.environ.items() if k not in harness.CONTRACT}
        env["QELTRA_ONEFILE_SPLASH"] = "4:%d" % os.getpid()
        result = subprocess.run(["wine", "cmd", "/c", "set TEMP=%s&& set TMP=%s&& %s --report %s" % (
            wtemp, wtemp, harness.win_path(small_launchers[name]), harness.win_path(report))], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        assert result.returncode == 0, (name, result)
        assert report_of(report)["splash"] == "-", name


def test_the_splash_times_out(display, launchers, tmp_path):
    process = start(display, launchers["Timeout"], "--hold", "8000", temp=tmp_path)
    assert wait_for(display, shows_splash, 30) is not None
    seen = time.time()
    gone = wait_for(display, lambda i: not shows_splash(i), 20)
    save(gone, "5-timed-out.png")
    assert gone is not None and process.poll() is None
    # Two seconds from its start: never much later than that after it showed.
    assert time.time() - seen < 6
    assert finish(process) == 0


def test_a_cached_launcher_shows_it_on_a_cold_start_only(display, launchers, tmp_path):
    cold = start(display, launchers["Cached"], "--window-after", "0", "--hold", "1000", temp=tmp_path)
    first = wait_for(display, shows_splash, 30)
    save(first, "6-cached-cold-start.png")
    assert first is not None, "no splash on the cold start"
    assert finish(cold) == 0
    assert wait_for(display, lambda i: not shows_splash(i), 10) is not None
    # The folder is there now: a warm start unpacks nothing and shows nothing.
    warm = start(display, launchers["Cached"], "--hold", "3000", temp=tmp_path)
    seen = wait_for(display, shows_splash, 4)
    save(seen, "7-cached-warm-start.png")
    assert seen is None, "a warm start showed the splash"
    assert finish(warm) == 0


def run_console(exe, temp, stderr):
    """Runs a console launcher of windowapp, its standard error to `stderr`
    (a file or a pipe); the harness starts it again when Wine refused."""
    return harness.start(exe, ["--report", harness.win_path(temp / "r.txt")], temp=temp, timeout_ms=240000,
                         stderr=stderr).wait(300)


def test_redirected_output_is_what_it_was(launchers, tmp_path):
    outputs = []
    for name in ("Cons", "Quiet"):
        for target in ("file", "pipe"):
            temp = tmp_path / (name + target)
            temp.mkdir()
            if target == "file":
                with open(tmp_path / (name + ".err"), "wb") as err:
                    result = run_console(launchers[name], temp, err)
                error = (tmp_path / (name + ".err")).read_bytes()
            else:
                result = run_console(launchers[name], temp, subprocess.PIPE)
                error = result.stderr
            assert result.code == 0, (name, target, result.code, result.stdout, error)
            outputs.append((result.stdout, harness.LINUX_LOADER_NOISE.sub(b"", error)))
    assert outputs[0] == outputs[1] == outputs[2] == outputs[3] == (b"", b""), outputs


def test_the_progress_line_on_a_terminal(launchers, tmp_path):
    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed")
    temp = tmp_path / "t"
    temp.mkdir()
    wtemp = harness.win_path(temp)
    socket = "splash%d" % os.getpid()
    log = tmp_path / "pane.log"
    # Created suspended and let go 1.5 s later: the launcher has then been
    # starting for longer than the line waits, however fast this machine
    # unpacks, so the line shows at its first progress note.
    command = "wine %s --env TEMP=%s --env TMP=%s --suspended 1500 -- %s; echo END-OF-RUN $?; sleep 30" % (
        shlex.quote(str(harness.SPAWN)), shlex.quote(wtemp), shlex.quote(wtemp),
        shlex.quote(harness.win_path(launchers["Cons"])))
    subprocess.run(["tmux", "-L", socket, "new-session", "-d", "-x", "120", "-y", "10", command], check=True)
    try:
        subprocess.run(["tmux", "-L", socket, "pipe-pane", "-o", "cat >> %s" % log], check=True)
        deadline, seen, text = time.time() + 120, False, ""
        while time.time() < deadline:
            text = log.read_bytes().decode(errors="replace") if log.exists() else ""
            seen |= "Unpacking: " in text
            if "END-OF-RUN" in text:
                break
            time.sleep(0.1)
        LOGS.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(log, LOGS / "console-pane.log")
        assert "END-OF-RUN 0" in text, text
        assert seen and re.search(r"Unpacking: \d+\.\d MB of 60\.\d MB \(\d+%\)", text), text
        # Erased at the end: the screen holds no such line any more.
        screen = subprocess.run(["tmux", "-L", socket, "capture-pane", "-p"], capture_output=True, text=True).stdout
        assert "Unpacking" not in screen, screen
    finally:
        subprocess.run(["tmux", "-L", socket, "kill-server"], stderr=subprocess.DEVNULL)
