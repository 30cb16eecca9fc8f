"""Separate simulators in separate threads: the same results as alone, and the
interpreter lock is given up while a simulator computes."""

from __future__ import annotations

import sys
import threading
import time

import numpy as np
import pytest

import velmora
from real_maps import real_map


@pytest.fixture(scope="module")
def gulf() -> np.ndarray:
    return real_map("gulf_of_mexico", (240, 450))


@pytest.fixture(scope="module")
def north_sea() -> np.ndarray:
    return real_map("north_sea", (720, 1080))


def run_episode(base, seed, steps, start=None):
    """Resets and steps one simulator, keeping copies of its state along the way."""
    sim = velmora.velmora(base, _random_seed=seed, _number_of_sources=3, _max_contamination_value=3,
                          _source_fuel=3000, _dt=0.5, _flow=20.0, _triangular=seed % 2 == 0)
    if start is not None:
        start.wait()
    record = []
    for episode in range(2):
        sim.reset(_seed=seed * 10 + episode)
        for i in range(steps):
            sim.step()
            if i % 4 == 3:
                record.append((np.array(sim.contamination_position), np.array(sim.density),
                               sim.get_normalized_density(i % 8 == 3)))
    return record


def test_parallel_simulators_match_serial_runs(gulf):
    seeds = range(1, 5)
    steps = 16
    serial = {seed: run_episode(gulf, seed, steps) for seed in seeds}

    start = threading.Barrier(len(seeds))
    threaded, errors = {}, []

    def worker(seed):
        try:
            threaded[seed] = run_episode(gulf, seed, steps, start)
        except BaseException as error:  # noqa: BLE001 - re-raised in the main thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors

    for seed in seeds:
        assert len(threaded[seed]) == len(serial[seed])
        for (pos, dens, norm), (pos0, dens0, norm0) in zip(threaded[seed], serial[seed]):
            np.testing.assert_array_equal(pos, pos0)
            np.testing.assert_array_equal(dens, dens0)
            np.testing.assert_array_equal(norm, norm0)
    # The episodes differ from each other, so a mix-up between threads would show.
    finals = [serial[seed][-1][0] for seed in seeds]
    assert all(not np.array_equal(finals[0], other) for other in finals[1:])


@pytest.fixture
def long_interval():
    # With a switch interval far longer than the test, this thread never hands the
    # interpreter lock over on its own: another thread runs only while this one
    # blocks or is inside a call that releases the lock.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(previous)


def _busy_counter():
    state = {"count": 0, "stop": False}

    def loop():
        while not state["stop"]:
            state["count"] += 1
            time.sleep(0)  # gives the lock back each turn

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    while state["count"] == 0:
        time.sleep(0.001)
    return state, thread


LONG_CALLS = 50


@pytest.mark.parametrize("call", ["step", "reset", "get_normalized_density"])
def test_other_threads_run_during_a_long_call(north_sea, long_interval, call):
    rng = np.random.default_rng(5)
    xs, ys = np.nonzero(north_sea == 1)
    pick = rng.integers(0, xs.size, 400_000)
    particles = np.vstack([xs[pick] + rng.random(pick.size), ys[pick] + rng.random(pick.size)])
    sim = velmora.velmora(north_sea, _random_seed=3, _number_of_sources=1, _max_contamination_value=10**6)
    sim.reset(_seed=1, _contamination_position=particles)
    calls = {
        "step": sim.step,
        "reset": lambda: sim.reset(_seed=2, _contamination_position=particles),
        "get_normalized_density": lambda: sim.get_normalized_density(True),
    }

    state, thread = _busy_counter()
    try:
        # This thread never gives the lock up between calls, so the count can move only
        # while a call computes. One call is enough unless the machine is busy and the
        # counting thread is not scheduled in time: then call again, up to a bound.
        before = state["count"]
        for _ in range(LONG_CALLS):
            calls[call]()
            if state["count"] > before:
                break
        after = state["count"]
    finally:
        state["stop"] = True
        thread.join()
    assert after > before, f"the counting thread did not run while {call} computed, in {LONG_CALLS} calls"
    assert sim.density.sum() == sim.contamination_position.shape[1]


def test_second_simulator_usable_while_first_steps(gulf, north_sea):
    big = velmora.velmora(north_sea, _random_seed=1, _number_of_sources=1, _max_contamination_value=10**6)
    xs, ys = np.nonzero(north_sea == 1)
    pick = np.random.default_rng(2).integers(0, xs.size, 300_000)
    big.reset(_seed=1, _contamination_position=np.vstack([xs[pick] + 0.5, ys[pick] + 0.5]))

    done = threading.Event()

    def stepper():
        for _ in range(3):
            big.step()
        done.set()

    expected = run_episode(gulf, 9, 8)
    thread = threading.Thread(target=stepper)
    thread.start()
    got = run_episode(gulf, 9, 8)  # on this thread, meanwhile
    thread.join()
    assert done.is_set()
    for (pos, dens, norm), (pos0, dens0, norm0) in zip(got, expected):
        np.testing.assert_array_equal(pos, pos0)
        np.testing.assert_array_equal(dens, dens0)
        np.testing.assert_array_equal(norm, norm0)


# ---------------------------------------------------------------------------
# One simulator used from several threads at once: the calls run one after
# another, each on a complete state.

THREADS = 4
JOIN_TIMEOUT = 120


@pytest.fixture(scope="module")
def pond() -> np.ndarray:
    """Water ringed by three cells of land: with no current, no wind and small
    spreading a particle can neither reach the edge nor jump past the land."""
    base = np.zeros((40, 50), dtype=np.int32)
    base[3:-3, 3:-3] = 1
    base[18:22, 20:30] = 0
    return base


PARTICLES = 3000


def pond_simulator(pond, seed=1):
    """A closed episode: no fuel, so the particle count stays PARTICLES; capacity 2
    keeps the search for free cells busy."""
    sim = velmora.velmora(pond, _random_seed=seed, _number_of_sources=1, _max_contamination_value=2,
                          _source_fuel=0, _dt=1.0, _kc=0.0, _kw=0.0, _gamma=0.5)
    sim.reset(_seed=seed, **pond_episode(pond, seed))
    return sim


def pond_episode(pond, seed):
    xs, ys = np.nonzero(pond == 1)
    pick = np.random.default_rng(seed).integers(0, xs.size, PARTICLES)
    return dict(_contamination_position=np.vstack([xs[pick] + 0.5, ys[pick] + 0.5]))


def check_episode(sim, base):
    """Positions inside the map and on water, density their per-cell count."""
    positions = np.array(sim.contamination_position)
    density = np.array(sim.density)
    assert positions.shape == (2, PARTICLES) and density.shape == base.shape
    cells = np.trunc(positions).astype(np.int64)
    assert (base[cells[0], cells[1]] == 1).all()
    counts = np.zeros(base.shape, dtype=np.int64)
    np.add.at(counts, (cells[0], cells[1]), 1)
    np.testing.assert_array_equal(counts, density)


def run_threads(*workers):
    """Starts every worker at once; returns the exceptions they raised."""
    start = threading.Barrier(len(workers))
    errors = []

    def wrap(fn):
        try:
            start.wait()
            fn()
        except BaseException as error:  # noqa: BLE001 - reported by the caller
            errors.append(error)

    threads = [threading.Thread(target=wrap, args=(fn,)) for fn in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread did not finish (deadlock?)"
    return errors


def test_overlapping_steps_run_one_after_another(pond):
    steps = 12
    serial = pond_simulator(pond)
    for _ in range(THREADS * steps):
        serial.step()

    shared = pond_simulator(pond)
    errors = run_threads(*[lambda: [shared.step() for _ in range(steps)]] * THREADS)
    assert not errors, errors
    check_episode(shared, pond)
    # Steps that never overlap give exactly the serial episode.
    np.testing.assert_array_equal(shared.contamination_position, serial.contamination_position)
    np.testing.assert_array_equal(shared.density, serial.density)


def test_steps_and_resets_overlap_cleanly(pond):
    sim = pond_simulator(pond)

    def stepper():
        for _ in range(15):
            sim.step()

    def resetter(seed):
        def run():
            for i in range(6):
                sim.reset(_seed=seed + i, **pond_episode(pond, seed + i))
        return run

    errors = run_threads(stepper, stepper, resetter(100), resetter(200))
    # A reset that completed is never seen as failed by a step.
    assert not errors, errors
    check_episode(sim, pond)
    sim.step()
    check_episode(sim, pond)


def test_property_reads_and_held_arrays_during_steps(pond):
    sim = pond_simulator(pond)
    held = []
    stop = threading.Event()

    def stepper():
        try:
            for i in range(25):
                sim.step()
                if i == 12:
                    sim.reset(_seed=5, **pond_episode(pond, 5))
        finally:
            stop.set()

    def reader():
        while not stop.is_set():
            positions = sim.contamination_position
            # A step replaces the particle matrix: the array keeps what it showed.
            assert positions.shape == (2, PARTICLES)
            held.append((positions, positions.copy()))
            assert sim.density.shape == pond.shape
            for name in ("source_points", "u", "v", "wind_speed", "x", "y"):
                getattr(sim, name).sum()

    errors = run_threads(stepper, reader, reader)
    assert not errors, errors
    assert held
    for array, copy in held:
        np.testing.assert_array_equal(array, copy)
        cells = np.trunc(array).astype(np.int64)
        assert (pond[cells[0], cells[1]] == 1).all()
    check_episode(sim, pond)


def test_normalized_density_never_sees_half_a_step(pond):
    sim = pond_simulator(pond)
    water = pond == 1
    stop = threading.Event()
    seen = []

    def stepper():
        try:
            for _ in range(25):
                sim.step()
        finally:
            stop.set()

    def reader():
        while not stop.is_set():
            counts = sim.get_normalized_density(False) * 2  # capacity 2
            # Mid-step a particle has left its old cell and not reached the new one.
            assert round(counts[water].sum()) == PARTICLES
            smooth = sim.get_normalized_density(True)
            assert smooth.shape == pond.shape and np.isfinite(smooth).all()
            seen.append(1)

    errors = run_threads(stepper, reader, reader)
    assert not errors, errors
    assert seen
    check_episode(sim, pond)


# ---------------------------------------------------------------------------
# Ctrl-C during a long step.

INTERRUPTED_STEP = r"""
import json, os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # inherited as ignored under nohup
import numpy as np
import velmora

# The timer's thread gets the interpreter lock only when the main thread gives it up,
# which it first does inside the step: the signal cannot come before the step.
sys.setswitchinterval(1000.0)
# Every cell full but one far corner: each move into a full cell searches in vain.
side = 1000
base = np.ones((side, side), dtype=np.int32)
xs, ys = np.nonzero(base == 1)
keep = ~((xs == side - 1) & (ys == side - 1))
positions = np.vstack([xs[keep] + 0.5, ys[keep] + 0.5])
positions = np.hstack([positions, positions])  # twice the capacity of 1
sim = velmora.velmora(base, _random_seed=1, _number_of_sources=1, _max_contamination_value=1, _source_fuel=0)
sim.reset(_seed=1, _contamination_position=positions)
sent = {}

def interrupt():
    sent["at"] = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)

threading.Timer(0.2, interrupt).start()
start = time.monotonic()
outcome = None
try:
    sim.step()
    outcome = "completed"
    stepped = time.monotonic()
    time.sleep(0)  # a signal that arrived during a step that ran to its end lands here
except KeyboardInterrupt:
    outcome = "interrupted" if outcome != "completed" else "after the step"
end = time.monotonic()
p = np.array(sim.contamination_position)
cells = np.trunc(p).astype(np.int64)
counts = np.zeros(base.shape, dtype=np.int64)
np.add.at(counts, (cells[0], cells[1]), 1)
consistent = bool((counts == np.asarray(sim.density)).all())
sim.get_normalized_density(True)
print(json.dumps(dict(outcome=outcome, step=end - start, response=end - sent.get("at", end),
                      particles=p.shape[1], consistent=consistent)))
"""


# Starts a script with SIGINT ignored, as a background job or nohup starts it.
IGNORING_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                   "os.execv(sys.executable, [sys.executable, '-c', sys.argv[1]])")


def run_signalled(script: str, timeout: float) -> dict:
    import json
    import subprocess

    done = subprocess.run([sys.executable, "-c", IGNORING_SIGINT, script], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_ctrl_c_stops_a_long_step():
    result = run_signalled(INTERRUPTED_STEP, timeout=60)
    # cut short by the signal, not run to its end; the response time is in the message
    assert result["outcome"] == "interrupted", result
    assert result["consistent"], result


WAITING_FOR_A_BUSY_SIMULATOR = r"""
import json, os, signal, sys, threading
signal.signal(signal.SIGINT, signal.default_int_handler)  # inherited as ignored under nohup
import numpy as np
import velmora

# Threads hand the interpreter lock over only when they block: the order below is
# then fixed by the code, not by timing.
sys.setswitchinterval(1000.0)
# Many particles on open water: a step of a second or so, on another thread.
rng = np.random.default_rng(1)
side = 1000
positions = rng.random((2, 8_000_000)) * (side - 1)
sim = velmora.velmora(np.ones((side, side), dtype=np.int32), _random_seed=1, _number_of_sources=1,
                      _max_contamination_value=10**6, _source_fuel=0)
sim.reset(_seed=1, _contamination_position=positions)

# The signal goes out from a thread that gets the interpreter lock only once the
# main thread gives it up, which it does first while it waits for the simulator.
release = threading.Lock()
release.acquire()

def signaller():
    with release:
        os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=signaller).start()
# start() returns once the stepper has given up the interpreter lock, which it does
# first inside the step, holding the simulator.
thread = threading.Thread(target=sim.step)
thread.start()
try:
    release.release()
    sim.density  # waits for the step
    outcome = "read"
except KeyboardInterrupt:
    outcome = "interrupted"
step_running = thread.is_alive()
thread.join()
p = np.array(sim.contamination_position)
cells = np.trunc(p).astype(np.int64)
counts = np.zeros((side, side), dtype=np.int64)
np.add.at(counts, (cells[0], cells[1]), 1)
print(json.dumps(dict(outcome=outcome, step_running=step_running,
                      consistent=bool((counts == np.asarray(sim.density)).all()))))
"""


def test_ctrl_c_reaches_a_thread_waiting_for_a_busy_simulator():
    result = run_signalled(WAITING_FOR_A_BUSY_SIMULATOR, timeout=120)
    assert result["outcome"] == "interrupted" and result["step_running"], result
    assert result["consistent"], result
