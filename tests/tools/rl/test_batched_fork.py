"""The batched engines in the child of os.fork(): the pool's threads are not there.

Each case runs a script in its own process, which forks; the script's parent gives the
child a deadline and kills it when it has not ended by then, so a hang shows as a
failure, not as a stuck test run.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")
# ThreadSanitizer cannot start threads in the child of a multi-threaded fork: the new
# threads reuse the dead ones' ids and it stops with "dup thread with used id". Under it
# the child only refuses and drops what it inherited.
TSAN = "tsan" in os.environ.get("LD_PRELOAD", "")

FORKED = r"""
import hashlib, json, os, sys, threading, time
import numpy as np
from velmora_tools.rl.batched import make_response_vector_env, make_vector_env

task, state, ending, deadline, steps = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[6]
make = make_vector_env if task == "patrol" else make_response_vector_env

def build():
    return make(4, map="strait_of_gibraltar", max_workers=4)

def play(env):
    # steps, a reset and steps again, every result through the pool: their digest
    digest = hashlib.sha256()
    def add(*arrays):
        for a in arrays:
            if isinstance(a, dict):
                add(*(a[key] for key in sorted(a)))
            else:
                digest.update(np.ascontiguousarray(a).tobytes())
    rng = np.random.default_rng(3)
    for k in range(6):
        if k == 3:
            add(env.reset(seed=7)[0])
        else:
            add(*env.step(rng.integers(0, 9, size=env.action_space.shape))[:4])
    return digest.hexdigest()

def slow():
    # a call that lasts seconds: patrol floods a map of capacity 1, response warms up long
    side = 400 if task == "patrol" else 300
    grid = np.ones((side, side), dtype=np.int32)
    if task == "patrol":
        busy = make_vector_env(4, max_workers=4, map=grid, source=[(200, 200)], gaussian=False, view_radius=1,
                               sim_kwargs={"flow": 1e5, "source_fuel": 10**9, "max_contamination_value": 1})
        busy.reset(seed=0)
        busy.step(np.zeros(4, dtype=np.int64))
        call = lambda: busy.step(np.zeros(4, dtype=np.int64))
    else:
        grid[:, :2] = 0
        busy = make_response_vector_env(4, max_workers=4, map=grid, warmup_steps=10**6, source_distance=(0, 300))
        call = lambda: busy.reset(seed=1)
    return busy, call

env = build()
env.reset(seed=0)
busy = worker = None
if state == "in_flight":
    busy, call = slow()
    worker = threading.Thread(target=call, daemon=True)
    worker.start()
    while not busy._lock.locked():
        time.sleep(0.001)
    time.sleep(0.3)  # inside the native call by now
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    out = {}
    try:
        out["digest"] = play(env) if steps == "step" else None
    except Exception as err:
        out["digest"] = repr(err)
    if busy is not None:
        try:
            busy.step(np.zeros(busy.action_space.shape, dtype=np.int64))
            out["busy"] = "stepped"
        except RuntimeError as err:
            out["busy"] = str(err)
    os.write(w, json.dumps(out).encode())
    os.close(w)
    if ending == "close":
        env.close()
        if busy is not None:
            busy.close()
        os._exit(0)
    sys.exit(0)  # the interpreter's own exit, the environments still alive
os.close(w)
end = time.monotonic() + deadline
status = None
while status is None and time.monotonic() < end:
    done, code = os.waitpid(pid, os.WNOHANG)
    if done:
        status = code
    else:
        time.sleep(0.01)
if status is None:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    child = "hung"
elif os.WIFSIGNALED(status):
    child = f"signal {os.WTERMSIG(status)}"
else:
    child = f"exit {os.WEXITSTATUS(status)}"
with os.fdopen(r) as pipe:
    out = json.loads(pipe.read() or "{}")
in_flight = worker is not None and worker.is_alive()
parent = play(env)
fresh = build()
fresh.reset(seed=0)
with open(sys.argv[5], "w") as result:
    json.dump(dict(child=child, out=out, parent=parent, fresh=play(fresh), in_flight=in_flight), result)
os._exit(0)  # not waiting for the long call
"""


def run_forked(task: str, state: str, ending: str, path) -> dict:
    # the long call's simulators print, so the result goes to a file
    done = subprocess.run([sys.executable, "-c", FORKED, task, state, ending, "60", str(path),
                           "drop" if TSAN else "step"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(path.read_text())


@pytest.mark.skipif(TSAN, reason="ThreadSanitizer cannot start threads in the child of a multi-threaded fork")
@pytest.mark.parametrize("ending", ["close", "exit"])
@pytest.mark.parametrize("task", ["patrol", "response"])
def test_a_forked_child_steps_an_inherited_env_as_a_fresh_one(task, ending, tmp_path):
    result = run_forked(task, "idle", ending, tmp_path / "result.json")
    assert result["child"] == "exit 0", result
    assert result["out"]["digest"] == result["fresh"], result
    assert result["parent"] == result["fresh"], result  # the parent's pool is untouched


@pytest.mark.parametrize("ending", ["close", "exit"])
@pytest.mark.parametrize("task", ["patrol", "response"])
def test_a_call_in_flight_at_fork_is_lost_to_the_child_not_hung(task, ending, tmp_path):
    result = run_forked(task, "in_flight", ending, tmp_path / "result.json")
    assert result["child"] == "exit 0", result
    assert result["in_flight"], "the long call ended before the child was done: nothing was in flight"
    # the env that was idle steps on as a fresh one; the busy one refuses, saying why
    assert result["out"]["digest"] == (None if TSAN else result["fresh"]), result
    assert "forked" in result["out"]["busy"] and "build new ones" in result["out"]["busy"], result
    assert result["parent"] == result["fresh"], result
