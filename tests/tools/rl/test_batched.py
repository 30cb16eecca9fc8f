from __future__ import annotations

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402

from velmora_tools.rl import _batched  # noqa: E402
from velmora_tools.rl.batched import BatchedVectorEnv  # noqa: E402
from velmora_tools.rl.patrol import SpillPatrolEnv  # noqa: E402

from patrol_cases import CASES, islands, open_sea, same_bits  # noqa: E402

MODES = [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED]


def drive(envs, mode, steps, seed, options=None):
    """Seeded reset, random actions, partial resets with and without seeds, a seedless reset."""
    n = envs.num_envs
    record = [envs.reset(seed=seed, options=options)]
    envs.action_space.seed(seed)
    ended = np.zeros(n, dtype=np.bool_)
    for t in range(steps):
        if mode == AutoresetMode.DISABLED and ended.any():
            record.append(envs.reset(options={"reset_mask": ended.copy()}))
        step = envs.step(envs.action_space.sample())
        record.append(step)
        ended = step[2] | step[3]
        if t == steps // 2:
            mask = np.arange(n) % 2 == 0
            seeds = [seed + 50 + i if i % 3 == 0 else None for i in range(n)]
            record.append(envs.reset(seed=seeds, options={"reset_mask": mask}))
            ended &= ~mask
    record.append(envs.reset())
    record.append(envs.step(envs.action_space.sample()))
    return record


@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning", "ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("mode", MODES, ids=[m.value for m in MODES])
@pytest.mark.parametrize("case", list(CASES))
def test_bit_identical_to_sync_vector_env(case, mode):
    kwargs, options = CASES[case]
    n = 5
    lengths = [{"max_episode_steps": 4 + 3 * k} for k in range(n)]
    batched = BatchedVectorEnv(n, per_env=lengths, autoreset_mode=mode, max_workers=3, **kwargs)
    sync = SyncVectorEnv([lambda kw=kw: SpillPatrolEnv(**kwargs, **kw) for kw in lengths], autoreset_mode=mode)
    ours, theirs = drive(batched, mode, 30, 21, options), drive(sync, mode, 30, 21, options)
    same_bits(ours, theirs)
    assert batched.np_random_seed == sync.np_random_seed
    assert batched.get_attr("position") == sync.get_attr("position")
    assert batched.get_attr("view_radius") == sync.get_attr("view_radius")
    # the run crossed episode ends, and the density was not all zero
    assert any(step[3].any() for step in ours if len(step) == 5)
    assert any(step[0]["density"].any() for step in ours)
    batched.close()
    sync.close()


@pytest.mark.parametrize("n", [1, 7, 8, 9, 121, 129, 225, 1000, 8192, 8193, 10201])
def test_reward_sum_adds_up_in_numpy_order(n):
    # Values over twelve decades, so that a sum depends on its order (windows of real
    # densities rarely show it: their float32 values usually add up exactly in float64).
    rng = np.random.default_rng(n)
    for _ in range(20):
        window = (10.0 ** rng.uniform(-12, 0, n)).astype(np.float32)
        assert _batched.numpy_sum(window) == float(window.sum(dtype=np.float64))
        side = int(np.sqrt(n))
        square = window[: side * side].reshape(side, side)
        assert _batched.numpy_sum(square) / square.size == float(square.mean(dtype=np.float64))


def test_many_environments_on_a_large_map_and_uncopied_observations():
    # more environments than threads, results in the engine's own arrays when copy=False
    kwargs = {"map": "gulf_of_mexico", "max_episode_steps": 6}
    batched = BatchedVectorEnv(12, max_workers=4, copy=False, **kwargs)
    sync = SyncVectorEnv([lambda: SpillPatrolEnv(**kwargs) for _ in range(12)], copy=False)
    first = batched.reset(seed=5)[0]
    sync.reset(seed=5)
    batched.action_space.seed(5)
    for _ in range(8):
        actions = batched.action_space.sample()
        same_bits(batched.step(actions), sync.step(actions))
    assert np.shares_memory(first["density"], batched.step(actions)[0]["density"])
    batched.close()
    sync.close()


def test_environments_on_different_maps():
    per_env = [{"map": islands()}, {"map": "strait_of_gibraltar", "gaussian": False}, {"map": open_sea()}]
    batched = BatchedVectorEnv(3, per_env=per_env, view_radius=2, max_episode_steps=9)
    sync = SyncVectorEnv([lambda kw=kw: SpillPatrolEnv(view_radius=2, max_episode_steps=9, **kw) for kw in per_env])
    same_bits(drive(batched, AutoresetMode.NEXT_STEP, 12, 3), drive(sync, AutoresetMode.NEXT_STEP, 12, 3))
    batched.close()
    sync.close()


def test_same_seeds_same_episodes_other_seeds_differ():
    def run(seed):
        envs = BatchedVectorEnv(3, view_radius=2)
        envs.action_space.seed(0)
        out = [envs.reset(seed=seed)] + [envs.step(envs.action_space.sample()) for _ in range(10)]
        envs.close()
        return out

    a, b, c = run(8), run(8), run(9)
    same_bits(a, b)
    assert a[0][1]["sim_seed"][1] == c[0][1]["sim_seed"][0]  # seed 8 + 1 for env 1 is seed 9 for env 0
    assert not np.array_equal(a[0][1]["sim_seed"], c[0][1]["sim_seed"])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e: e.step(np.zeros(3, dtype=np.int64)), RuntimeError, "reset"),
        (lambda e: (e.reset(seed=0), e.step(np.array([0, 9, 1])))[1], ValueError, r"action must be in \[0, 9\)"),
        (lambda e: (e.reset(seed=0), e.step(np.zeros(2, dtype=np.int64)))[1], ValueError, "expected 3 actions"),
        (lambda e: e.reset(options={"start": (1000, 0)}), ValueError, "not a water cell"),
        (lambda e: e.reset(options={"source": [(40, 78, 1)]}), ValueError, "source must be a cell"),
        (lambda e: e.set_attr("view_radius", 3), AttributeError, "cannot change"),
        (lambda e: e.get_attr("simulator"), AttributeError, "ThreadVectorEnv"),
        (lambda e: e.render(), NotImplementedError, "does not render"),
        (lambda e: (e.reset(seed=0), e.close(), e.step(np.zeros(3, dtype=np.int64))), RuntimeError, "closed"),
    ],
    ids=["step-before-reset", "bad-action", "action-count", "bad-start", "bad-source", "set-attr", "simulator",
         "render", "closed"],
)
def test_clear_errors(call, error, message):
    envs = BatchedVectorEnv(3, view_radius=1)
    with pytest.raises(error, match=message):
        call(envs)
    envs.close()


def test_a_failed_reset_changes_nothing():
    envs = BatchedVectorEnv(2, view_radius=1)
    sync = SyncVectorEnv([lambda: SpillPatrolEnv(view_radius=1) for _ in range(2)])
    same_bits(envs.reset(seed=4), sync.reset(seed=4))
    with pytest.raises(ValueError, match="not a water cell"):
        envs.reset(options={"start": (1000, 0)})
    # the failed reset drew nothing, so the batch still matches (float actions: test_refusals.py)
    actions = np.array([2, 5])
    same_bits(envs.step(actions), sync.step(actions))
    envs.close()
    sync.close()


@pytest.mark.parametrize("engine", ["sync", "batched"])
def test_simulator_errors_reach_python_from_the_threads(engine, capfd):
    kwargs = {"view_radius": 1, "source": "random", "sim_kwargs": {"triangular": True, "number_of_sources": 0}}
    if engine == "batched":
        envs = BatchedVectorEnv(3, max_workers=3, **kwargs)
    else:
        envs = SyncVectorEnv([lambda: SpillPatrolEnv(**kwargs) for _ in range(3)])
    with pytest.raises(RuntimeError, match="cannot generate a triangular current field without a source point"):
        envs.reset(seed=0)
    envs.close()


@pytest.mark.parametrize("kwargs, message", [
    ({"render_mode": "ansi"}, "render_mode must be 'rgb_array', 'human' or None"),
    ({"render_mode": "rgb_array", "per_env": [{}, {"render_mode": None}]}, "share one render_mode"),
    ({"render_envs": [0]}, "needs a render_mode"),
    ({"render_mode": "rgb_array", "render_envs": [2]}, r"render_envs must be an integer in 0\.\.1"),
    ({"render_mode": "rgb_array", "render_envs": []}, "at least one environment"),
], ids=["unknown-mode", "modes-differ", "no-mode", "out-of-range", "empty"])
def test_render_settings_that_cannot_apply_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        BatchedVectorEnv(2, **kwargs)
