"""Ctrl-C in ensembles and forecasts on threads: answered at once, nothing left running."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

# A child that raises SIGINT on itself DELAY seconds into a 100-member run on 4 threads,
# and says when KeyboardInterrupt reached it, how many members had started by then and
# afterwards, and which member threads are still alive. Uninterrupted, the forecast takes
# about 30 s (on a machine of 15 cores), and each member of the ensemble about 8 s, so waiting for the
# queued members, or only for those running, answers far too late.
CHILD = textwrap.dedent("""
    import datetime as dt, json, os, signal, sys, threading, time
    import velmora
    from velmora_tools import forecast
    from velmora_tools.ensemble import run_ensemble

    which, delay = sys.argv[1], float(sys.argv[2])
    started, stepped = [], [0.0]

    class Counted(velmora.velmora):  # one simulator per member
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            started.append(1)

        def step(self):
            super().step()
            stepped[0] = time.monotonic()

    velmora.velmora = Counted

    def run():
        if which == "ensemble":
            run_ensemble("strait_of_gibraltar", members=100, steps=20000, seed=1, max_workers=4,
                         dt=1.0, flow=20.0, gamma=0.6, source_fuel=1_000_000)
        else:
            forecast.run("gulf_of_mexico", lat=28.736, lon=-88.387, start=dt.datetime(2024, 3, 1),
                         duration=dt.timedelta(hours=480), time_step=dt.timedelta(minutes=10),
                         output_every=dt.timedelta(hours=480), members=100, particles=40_000,
                         diffusivity=10.0, workers=4)

    sent = []
    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(delay, send).start()
    try:
        run()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    answered = time.monotonic()
    members = len(started)
    time.sleep(0.5)  # a member still running would step, a queued one start, in this time
    print(json.dumps({
        "outcome": outcome, "answer": answered - sent[0] if sent else None,
        "members": members, "members_later": len(started), "stepped_after": stepped[0] > answered,
        "threads": sorted(t.name for t in threading.enumerate() if t.name.startswith("velmora-")),
    }))
""")

DELAYS = (0.5, 3.0, 10.0)


@pytest.mark.parametrize("which", ["ensemble", "forecast"])
def test_ctrl_c_stops_a_run_on_threads_at_once(which):
    # the three points run side by side, so the test takes about as long as the last one
    children = {delay: subprocess.Popen([sys.executable, "-c", CHILD, which, str(delay)], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True) for delay in DELAYS}
    reports = {}
    for delay, child in children.items():
        try:
            out, err = child.communicate(timeout=delay + 60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            pytest.fail(f"{which}: SIGINT at {delay} s not answered within 60 s")
        assert child.returncode == 0, err
        reports[delay] = json.loads(out.splitlines()[-1])
    for delay, report in reports.items():
        assert report["outcome"] == "interrupted", (delay, report)
        assert report["answer"] < 5.0, (delay, report)
        # queued members never started, and none started or stepped once the caller had the error
        assert report["members"] == report["members_later"] < 100, (delay, report)
        assert not report["stepped_after"], (delay, report)
        assert report["threads"] == [], (delay, report)
