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
        before = state["count"]
        calls[call]()
        after = state["count"]
    finally:
        state["stop"] = True
        thread.join()
    assert after > before, f"the counting thread did not run while {call} computed"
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
