"""send/recv on the batched vector envs, and their entry points' ``wrappers``."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from gymnasium.vector import AutoresetMode  # noqa: E402
from gymnasium.wrappers import RecordEpisodeStatistics  # noqa: E402

from velmora_tools.rl.batched import BatchedResponseVectorEnv, BatchedVectorEnv  # noqa: E402

from patrol_cases import CASES  # noqa: E402
from test_batched import MODES, drive, same_bits  # noqa: E402
from test_response import ENGINE_CASES  # noqa: E402


class SendRecv:
    """The vector env with each step made of send and recv."""

    def __init__(self, envs):
        self.envs = envs

    def __getattr__(self, name):
        return getattr(self.envs, name)

    def step(self, actions):
        assert self.envs.send(actions) is None
        return self.envs.recv()


def patrol(mode, n=5):
    kwargs, _ = CASES[next(iter(CASES))]
    lengths = [{"max_episode_steps": 4 + 3 * k} for k in range(n)]
    return BatchedVectorEnv(n, per_env=lengths, autoreset_mode=mode, max_workers=3, **kwargs)


def response(mode, n=4):
    return BatchedResponseVectorEnv(n, max_workers=3, autoreset_mode=mode, **ENGINE_CASES["two maps"])


@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning", "ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("mode", MODES, ids=[m.value for m in MODES])
@pytest.mark.parametrize("make", [patrol, response])
def test_send_recv_equals_step(make, mode):
    stepped, sent = make(mode), make(mode)
    ours, theirs = drive(SendRecv(sent), mode, 30, 21), drive(stepped, mode, 30, 21)
    same_bits(ours, theirs)
    assert any(step[3].any() for step in ours if len(step) == 5)  # episode ends were crossed
    assert sent.np_random_seed == stepped.np_random_seed
    sent.close()
    stepped.close()


def zeros(envs):
    return np.zeros(envs.action_space.shape, dtype=np.int64)


REFUSALS = {
    # name: (what runs after a seeded reset, error, message); "send" marks a pending step
    "send-twice": (lambda e: (e.send(zeros(e)), e.send(zeros(e))), RuntimeError, "pending; call recv.. before sending"),
    "recv-alone": (lambda e: e.recv(), RuntimeError, "none is pending"),
    "recv-twice": (lambda e: (e.send(zeros(e)), e.recv(), e.recv()), RuntimeError, "none is pending"),
    "step-pending": (lambda e: (e.send(zeros(e)), e.step(zeros(e))), RuntimeError, r"pending; call recv\(\) first"),
    "reset-pending": (lambda e: (e.send(zeros(e)), e.reset(seed=1)), RuntimeError, r"pending; call recv\(\) first"),
    "attr-pending": (lambda e: (e.send(zeros(e)), e.get_attr("np_random_seed")), RuntimeError, "pending"),
    "send-closed": (lambda e: (e.close(), e.send(zeros(e))), RuntimeError, "closed"),
    "bad-action": (lambda e: (e.send(zeros(e) + 9), e.recv()), ValueError, "action must be in"),
    "after-close": (lambda e: (e.send(zeros(e)), e.close(), e.recv()), RuntimeError, "none is pending"),
}


@pytest.mark.parametrize("case", list(REFUSALS))
@pytest.mark.parametrize("make", [patrol, response])
def test_send_recv_refusals(make, case):
    call, error, message = REFUSALS[case]
    envs = make(AutoresetMode.NEXT_STEP)
    envs.reset(seed=3)
    with pytest.raises(error, match=message):
        call(envs)
    if envs._pending is not None:  # a refused call leaves the pending step as it was
        same_bits(envs.recv(), (reference := make(AutoresetMode.NEXT_STEP), reference.reset(seed=3),
                                reference.step(zeros(reference)))[2])
    envs.close()
    assert envs._engine is None and envs._pending is None


@pytest.mark.parametrize("make", [patrol, response])
def test_an_error_of_the_step_is_raised_by_recv(make):
    envs = make(AutoresetMode.NEXT_STEP)
    envs.send(zeros(envs))  # before any reset
    with pytest.raises(RuntimeError, match=r"call reset\(\) before step\(\)"):
        envs.recv()
    envs.reset(seed=0)
    assert envs.step(zeros(envs))[1].shape == (envs.num_envs,)
    envs.close()


INTERRUPTED_RECV = r"""
import json, os, signal, sys, threading
import numpy as np
signal.signal(signal.SIGINT, signal.default_int_handler)  # inherited as ignored under nohup
sys.path[:0] = sys.argv[1].split(os.pathsep)
from test_batched_threads import slow_patrol
from velmora_tools.rl.batched import make_response_vector_env

if sys.argv[2] == "patrol":
    envs = slow_patrol(4, very=True)
else:  # episodes of one step: the next step autoresets them, a long warm-up
    grid = np.ones((300, 300), dtype=np.int32)
    grid[:, :2] = 0
    envs = make_response_vector_env(4, max_workers=4, map=grid, warmup_steps=200_000, source_distance=(0, 300),
                                    max_episode_steps=1)
actions = np.zeros(envs.action_space.shape, dtype=np.int64)
envs.reset(seed=0)
envs.step(actions)  # patrol: floods the map; response: ends the episodes
envs.send(actions)
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    envs.recv()
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "interrupted"
try:
    envs._engine.snapshot(0)
    stopped = "has a simulator"
except RuntimeError as err:
    stopped = str(err)  # the engine drops the simulators of a stopped batch
try:
    envs.step(actions)
    after = "stepped"
except RuntimeError as err:
    after = str(err)
envs.reset(seed=1)
print(json.dumps(dict(outcome=outcome, stopped=stopped, after=after, again=envs.step(actions)[1].shape[0])))
"""


@pytest.mark.parametrize("task", ["patrol", "response"])
def test_ctrl_c_during_recv_stops_the_step(task):
    here = Path(__file__).resolve().parent
    folders = os.pathsep.join([str(here), str(here.parents[1] / "support")])
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_RECV, folders, task],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result == {"outcome": "interrupted", "stopped": "call reset() first", "after": "call reset() before step()",
                      "again": 4}, result


@pytest.mark.parametrize("wrappers", [None, (), []], ids=["none", "empty-tuple", "empty-list"])
@pytest.mark.parametrize("entry", [BatchedVectorEnv, BatchedResponseVectorEnv])
def test_the_entry_points_take_no_wrappers(entry, wrappers):
    envs = entry(2, wrappers=wrappers, map="strait_of_gibraltar")
    assert envs.reset(seed=0)[0] in envs.observation_space
    envs.close()
    with pytest.raises(ValueError, match=r"no single environments to wrap.*vectorization_mode=\"sync\".*ThreadVectorEnv"):
        entry(2, wrappers=[RecordEpisodeStatistics], map="strait_of_gibraltar")
