"""The batched engines under misuse: overlapping calls from threads, Ctrl-C, too many environments."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from velmora_tools.rl.batched import make_response_vector_env, make_vector_env  # noqa: E402

from in_flight import HookedLock, run_overlapping  # noqa: E402
from limited import run_limited  # noqa: E402


def slow_patrol(n: int = 2, very: bool = False):
    """Open water of capacity 1 flooded from one cell: from the second step on, releases search long."""
    side, flow = (400, 1e5) if very else (300, 4e4)
    grid = np.ones((side, side), dtype=np.int32)
    return make_vector_env(n, max_workers=n, map=grid, source=[(side // 2, side // 2)], gaussian=False, view_radius=1,
                           sim_kwargs={"flow": flow, "source_fuel": 10**9, "max_contamination_value": 1})


def slow_response(n: int = 2, very: bool = False):
    """A long warm-up: the reset is the long call."""
    grid = np.ones((300, 300), dtype=np.int32)
    grid[:, :2] = 0
    return make_response_vector_env(n, max_workers=n, map=grid, warmup_steps=10**6 if very else 50_000,
                                    source_distance=(0, 300))


@pytest.mark.parametrize("make", [slow_patrol, slow_response])
def test_overlapping_calls_are_refused_and_change_nothing(make, capfd):
    envs = make()
    first = envs.reset(seed=1) if make is slow_patrol else None
    seeds_before = envs.np_random_seed if first is not None else None
    actions = envs.action_space.sample()
    refused = []

    def long_call():
        if make is slow_patrol:
            envs.step(actions)
            envs.step(actions)
        else:
            envs.reset(seed=2)

    def overlapping():
        # On another thread, while the long call holds the environments.
        for call in (lambda: envs.step(actions), lambda: envs.reset(seed=5), lambda: envs.get_attr("np_random_seed")):
            with pytest.raises(RuntimeError, match="in use by another thread"):
                call()
            refused.append(True)

    # The overlapping calls run as soon as the long call has taken the environments.
    envs._lock = held = HookedLock(envs._lock, overlapping)
    try:
        long_call()
    finally:
        envs._lock = held.lock
    held.check()
    assert held.ran_while_held, "the long call ended before the overlapping ones were tried"
    assert len(refused) == 3
    if seeds_before is not None:
        assert envs.np_random_seed == seeds_before  # the refused reset did not reseed
    envs.close()
    capfd.readouterr()


INTERRUPTED_BATCH = r"""
import json, os, signal, sys, threading, time
import numpy as np
signal.signal(signal.SIGINT, signal.default_int_handler)  # inherited as ignored under nohup
sys.path[:0] = sys.argv[1].split(os.pathsep)  # this folder and the shared helpers
from test_batched_threads import slow_patrol, slow_response

envs = slow_patrol(4, very=True) if sys.argv[2] == "patrol" else slow_response(4, very=True)
if sys.argv[2] == "patrol":
    envs.reset(seed=0)
    envs.step(np.zeros(4, dtype=np.int64))  # floods the map: the next step is long
sent = {}

def interrupt():
    sent["at"] = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)

threading.Timer(0.3, interrupt).start()
start = time.monotonic()
try:
    if sys.argv[2] == "patrol":
        envs.step(np.zeros(4, dtype=np.int64))
    else:
        envs.reset(seed=1)
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "interrupted"
end = time.monotonic()
try:
    envs.step(envs.action_space.sample())
    after = "stepped"
except RuntimeError as err:
    after = str(err)
print(json.dumps(dict(outcome=outcome, response=end - sent.get("at", end), after=after)))
"""


@pytest.mark.parametrize("task", ["patrol", "response"])
def test_ctrl_c_stops_a_batched_call(task):
    from pathlib import Path

    here = Path(__file__).resolve().parent
    folders = os.pathsep.join([str(here), str(here.parents[1] / "support")])
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_BATCH, folders, task],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["outcome"] == "interrupted", result
    assert result["response"] < 1.0, result
    # the interrupted environments must be reset before they step again
    assert result["after"] == "call reset() before step()", result


@pytest.mark.parametrize("make", ["make_vector_env", "make_response_vector_env"])
def test_too_many_environments_are_refused_before_allocating(make):
    # In a child process under an address-space limit: should the estimate let them
    # through, building them fails there at once.
    raised, message = run_limited(f"{make}(10**5, map='north_sea', max_workers=1)", 512 << 20,
                                  setup=f"from velmora_tools.rl.batched import {make}")
    assert raised == "MemoryError", message
    assert re.search(r"building 100000 environments needs [0-9.]+ GiB", message), message


@pytest.mark.parametrize("make", [make_vector_env, make_response_vector_env])
def test_four_threads_calling_at_once_either_run_or_are_refused(make):
    envs = make(4, max_workers=2, map="strait_of_gibraltar")
    envs.reset(seed=0)
    refusals, failures = [], []
    barrier = threading.Barrier(4)

    def hammer(k):
        rng = np.random.default_rng(k)
        barrier.wait()
        for _ in range(40):
            pick = int(rng.integers(3))
            try:
                if pick == 0:
                    envs.step(envs.action_space.sample())
                elif pick == 1:
                    envs.reset(seed=int(rng.integers(100)))
                else:
                    envs.get_attr("np_random_seed")
            except RuntimeError as err:
                (refusals if "in use by another thread" in str(err) else failures).append(str(err))

    threads = [threading.Thread(target=hammer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    envs.reset(seed=1)
    assert envs.step(envs.action_space.sample())[1].shape == (4,)


def flooding_response(n: int = 2):
    """Open water of capacity 1 flooded from the source in a warm-up of two steps: the reset
    searches for free cells for a few tenths of a second, several of the engine's polls."""
    grid = np.ones((300, 300), dtype=np.int32)
    grid[:, :2] = 0
    return make_response_vector_env(n, max_workers=n, map=grid, warmup_steps=2, source_distance=(0, 300),
                                    sim_kwargs={"flow": 4e4, "source_fuel": 10**9, "max_contamination_value": 1})


def test_the_engine_refuses_a_call_that_overlaps_another(capfd):
    envs = flooding_response(2)
    engine = envs._engine
    what = np.full(2, 2, dtype=np.int8)  # reset both: the long warm-up
    args = (np.zeros((2, 2), np.int64), np.array([1, 2]), np.zeros(2, np.int64), np.array([[5, 5], [6, 6]]),
            np.array([[[5, 5], [5, 6]], [[6, 6], [6, 7]]]))
    refused = []

    def overlapping():
        try:
            engine.run(np.zeros(2, np.int8), *args)  # touches nothing, but needs the engine
        except RuntimeError as err:
            refused.append(str(err))
            return True
        return False  # the long call has not claimed the engine yet

    _, overlapped = run_overlapping(lambda: engine.run(what, *args), overlapping)
    assert overlapped and refused == ["the batched environments are in use by another thread"]
    capfd.readouterr()


DEFAULT_WORKERS = """
import json, os, sys
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
from velmora_tools.rl.batched import make_response_vector_env, make_vector_env
from velmora_tools.rl.patrol import SpillPatrolEnv
from velmora_tools.rl.vector import ThreadVectorEnv
seen = {}
for name, make in (("patrol", make_vector_env), ("response", make_response_vector_env)):
    envs = make(64, map="strait_of_gibraltar")
    seen[name] = [envs.max_workers, envs._live().threads]
    envs.close()
envs = ThreadVectorEnv([SpillPatrolEnv for _ in range(64)])
seen["thread"] = [envs.max_workers, envs.max_workers]
envs.close()
print(json.dumps(seen))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this platform")
@pytest.mark.parametrize("affinity", ["one", "all"])
def test_the_default_pool_has_a_thread_per_usable_cpu(affinity):
    from velmora_tools._members import usable_cpus

    done = subprocess.run([sys.executable, "-c", DEFAULT_WORKERS, affinity], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    # pinned to one CPU of a machine of many, the pools have one thread; unpinned, one per usable CPU
    expected = 1 if affinity == "one" else min(usable_cpus(), 64)
    assert json.loads(done.stdout) == {name: [expected, expected] for name in ("patrol", "response", "thread")}
