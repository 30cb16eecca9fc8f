"""The commands stopped by Ctrl-C or SIGTERM, and output paths that would block them."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# A forecast of 100 members on the CPU count's threads; uninterrupted it took 39 s on 15 cores.
LONG_FORECAST = ["forecast", "gulf_of_mexico", "--lat", "28.736", "--lon", "-88.387", "--hours", "480",
                 "--step-minutes", "10", "--output-minutes", "28800", "--members", "100", "--particles", "100000",
                 "--diffusivity", "10", "--quiet"]

# The command in a child that raises SIGINT on itself DELAY seconds into the run, then says
# when the command returned, with which status, and which member threads still run.
CTRL_C_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    from velmora_tools import cli

    delay, argv = float(sys.argv[1]), sys.argv[2:]
    sent = []
    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(delay, send).start()
    status = cli.main(argv)
    answered = time.monotonic()
    time.sleep(0.5)
    print(json.dumps({"status": status, "answer": answered - sent[0] if sent else None,
                      "threads": sorted(t.name for t in threading.enumerate() if t.name.startswith("velmora-"))}))
""")


def hidden(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


def test_ctrl_c_stops_the_forecast_command_at_once(tmp_path):
    children = {}
    for delay in (0.5, 3.0, 10.0):  # side by side, so the test takes about as long as the last one
        folder = tmp_path / str(delay)
        folder.mkdir()
        children[delay] = (folder, subprocess.Popen(
            [sys.executable, "-c", CTRL_C_CHILD, str(delay), *LONG_FORECAST, "--out", str(folder / "f.nc"),
             "--png", str(folder / "f.png")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for delay, (folder, child) in children.items():
        try:
            out, err = child.communicate(timeout=delay + 60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            pytest.fail(f"SIGINT at {delay} s not answered within 60 s")
        report = json.loads(out.splitlines()[-1])
        assert report["status"] == 130 and err.splitlines()[-1] == "velmora: error: interrupted", (delay, err)
        assert report["answer"] < 5.0, (delay, report)
        assert report["threads"] == [], (delay, report)
        assert os.listdir(folder) == [], delay  # no output, complete or partial


def velmora(*args, cwd):
    return subprocess.Popen([sys.executable, "-m", "velmora_tools.cli", *map(str, args)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop_with_sigterm(child, ready, timeout=30.0):
    """SIGTERM once ``ready()`` holds (or the child ended); the child's status and stderr."""
    deadline = time.monotonic() + timeout
    while not ready() and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert child.poll() is None, child.communicate()[1]
    child.send_signal(signal.SIGTERM)
    try:
        _, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("SIGTERM not answered within 30 s")
    return child.returncode, err


def test_sigterm_stops_velmora_run_as_ctrl_c_does_and_leaves_no_partial_file(tmp_path):
    child = velmora("run", "gulf_of_mexico", "--steps", "100000000", "--every", "100000000", "--seed", "1",
                    "--out", "a.gif", "--png", "a.png", "--json", "a.json", "--quiet", cwd=tmp_path)
    # the temporary files are made before the first step
    status, err = stop_with_sigterm(child, lambda: len(hidden(tmp_path)) == 3)
    assert status == 143 and err.splitlines() == ["velmora: error: terminated"], (status, err)
    assert os.listdir(tmp_path) == []


def catches_sigterm(pid):
    """Whether the process has a handler for SIGTERM (the command has started its run)."""
    with open(f"/proc/{pid}/status") as status:
        mask = next(int(line.split()[1], 16) for line in status if line.startswith("SigCgt:"))
    return bool(mask >> (signal.SIGTERM - 1) & 1)


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the signal mask from /proc")
def test_sigterm_stops_the_forecast_command_on_threads_and_leaves_nothing(tmp_path):
    child = velmora(*LONG_FORECAST, "--out", "f.nc", "--gif", "f.gif", cwd=tmp_path)
    running = []  # two seconds after the handler came: the members are stepping

    def ready():
        if not running and catches_sigterm(child.pid):
            running.append(time.monotonic() + 2.0)
        return bool(running) and time.monotonic() > running[0]

    status, err = stop_with_sigterm(child, ready)
    assert status == 143 and err.splitlines()[-1] == "velmora: error: terminated", (status, err)
    assert os.listdir(tmp_path) == []


SMALL_FORECAST = ["forecast", "gulf_of_mexico", "--lat", "28.736", "--lon", "-88.387", "--hours", "1",
                  "--step-minutes", "30", "--particles", "10", "--quiet", "--out", "f.nc"]
SMALL_RUN = ["run", "gulf_of_mexico", "--steps", "2", "--seed", "1", "--quiet"]


@pytest.mark.parametrize("argv, option, name", [
    (SMALL_RUN, "--out", "a.gif"), (SMALL_RUN, "--png", "a.png"), (SMALL_RUN, "--json", "a.json"),
    (SMALL_FORECAST, "--out", "g.nc"), (SMALL_FORECAST, "--mp4", "g.mp4"), (SMALL_FORECAST, "--gif", "g.gif"),
    (SMALL_FORECAST, "--png", "g.png"),
])
@pytest.mark.parametrize("kind, words", [("fifo", "is a named pipe, not a regular file; give a file to write"),
                                         ("directory", "is a directory")])
def test_an_output_that_is_not_a_regular_file_is_refused_before_the_run(tmp_path, argv, option, name, kind, words):
    if option == "--out" and argv is SMALL_FORECAST:
        argv = argv[:-2]
    target = tmp_path / name
    os.mkfifo(target) if kind == "fifo" else target.mkdir()
    try:
        # opening a pipe that nobody reads would wait for ever
        result = subprocess.run([sys.executable, "-m", "velmora_tools.cli", *argv, option, name], cwd=tmp_path,
                                capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{option} on a {kind}: still waiting after 60 s")
    see = " (see 'velmora forecast --help')" if argv[0] == "forecast" else ""
    assert (result.returncode, result.stderr) == (2, f"velmora: error: {option} {name}: {words}{see}\n")
    assert os.listdir(tmp_path) == [name]  # nothing written
