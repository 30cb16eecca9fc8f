"""Each task's table of outputs (its C++ header) against its documented interface, and
every place Python shows the outputs (spaces, observations, infos, the engine's
arrays, single and vector envs) against the table."""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from gymnasium.vector import AutoresetMode  # noqa: E402
from patrol_cases import open_sea  # noqa: E402
from test_response import SMALL  # noqa: E402

from velmora_tools.rl.batched import BatchedResponseVectorEnv, BatchedVectorEnv  # noqa: E402
from velmora_tools.rl.patrol import SpillPatrolEnv  # noqa: E402
from velmora_tools.rl.response import SpillResponseEnv  # noqa: E402

F32, F64, I64, BOOL = "float32", "float64", "int64", "bool"
STEP_OUTPUTS = [("rewards", F64, (), "step"), ("terminated", BOOL, (), "step"), ("truncated", BOOL, (), "step")]


def patrol_interface(w):
    """SpillPatrol's outputs as its docstring describes them, for a window of w cells a side."""
    return [("density", F32, (w, w), "observation"), ("water", F32, (w, w), "observation"),
            ("position", F32, (2,), "observation"), *STEP_OUTPUTS,
            *[(name, I64, (), "info") for name in ("step", "sim_seed", "particles")],
            ("oil_in_view", F64, (), "info"), ("x", I64, (), "info"), ("y", I64, (), "info")]


def response_interface(k, w, g, s):
    """SpillResponse's outputs as its docstring describes them: k vessels, windows of w cells,
    g coarse blocks a side, s wide blocks a side; a single vessel sees no others."""
    others = [("others", F32, (k, k - 1, 2), "observation")] if k > 1 else []
    return [("density", F32, (k, w, w), "observation"), ("water", F32, (k, w, w), "observation"), *others,
            ("coarse", F32, (g, g), "observation"), ("position", F32, (k, 2), "observation"),
            ("fuel", F32, (1,), "observation"), ("wide", F32, (k, s, s), "observation"), *STEP_OUTPUTS,
            *[(name, I64, (), "info") for name in ("step", "sim_seed", "map_index", "particles")],
            *[(name, F64, (), "info") for name in ("skimmed", "at_coast", "move_cost")],
            *[(name, F64, (k,), "info") for name in ("vessel_skimmed", "vessel_move_cost", "vessel_reward")],
            ("positions", I64, (k, 2), "info")]


# (task, environment keywords, the interface those keywords give)
CASES = {
    "patrol-r0": (SpillPatrolEnv, {"map": open_sea(), "view_radius": 0, "max_episode_steps": 2}, patrol_interface(1)),
    "patrol-r3": (SpillPatrolEnv, {"map": open_sea(), "view_radius": 3, "max_episode_steps": 2}, patrol_interface(7)),
    "response-1": (SpillResponseEnv, {**SMALL, "vessels": 1, "view_radius": 2, "max_episode_steps": 2},
                   response_interface(1, 5, 4, 9)),
    "response-3": (SpillResponseEnv, {**SMALL, "vessels": 3, "coarse": 3, "wide_radius": 1, "max_episode_steps": 2},
                   response_interface(3, 11, 3, 3)),
}
VECTORS = {SpillPatrolEnv: BatchedVectorEnv, SpillResponseEnv: BatchedResponseVectorEnv}


def of_kind(table, kind):
    return [(name, dtype, shape) for name, dtype, shape, k in table if k == kind]


def check_observation(obs, table, batch=()):
    assert [(key, str(value.dtype), value.shape) for key, value in obs.items()] == [
        (name, dtype, batch + shape) for name, dtype, shape in of_kind(table, "observation")
    ]


def check_info(info, table):
    got = []
    for key, value in info.items():
        if isinstance(value, np.ndarray):
            got.append((key, str(value.dtype), value.shape))
        else:  # a scalar is a Python number of the table's kind
            got.append((key, {int: I64, float: F64}[type(value)], ()))
    assert got == of_kind(table, "info")


def check_vector_info(infos, table, n):
    assert [(key, str(value.dtype), value.shape) for key, value in infos.items()] == [
        entry for name, dtype, shape in of_kind(table, "info")
        for entry in ((name, dtype, (n,) + shape), ("_" + name, BOOL, (n,)))
    ]


@pytest.mark.parametrize("case", CASES)
def test_the_table_is_the_documented_interface(case):
    task, kwargs, interface = CASES[case]
    assert task(**kwargs).config.outputs() == interface


@pytest.mark.parametrize("case", CASES)
def test_single_env_shows_the_table(case):
    task, kwargs, _ = CASES[case]
    env = task(**kwargs)
    table = env.config.outputs()
    space = env.observation_space
    assert sorted(space.spaces) == sorted(name for name, _, _ in of_kind(table, "observation"))
    for name, dtype, shape in of_kind(table, "observation"):
        assert (space[name].shape, str(space[name].dtype)) == (shape, dtype), name
    obs, info = env.reset(seed=1)
    check_observation(obs, table)
    check_info(info, table)
    assert obs in space
    for _ in range(3):  # past the step limit of two: a truncation and its infos
        obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
        check_observation(obs, table)
        check_info(info, table)
        assert obs in space
        assert type(reward) is float and type(terminated) is bool and type(truncated) is bool
    # the engine holds exactly the table's arrays, one row per environment
    arrays = env._arrays
    assert sorted(arrays) == sorted(name for name, *_ in table)
    for name, dtype, shape, _ in table:
        assert (str(arrays[name].dtype), arrays[name].shape) == (dtype, (1,) + shape), name


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP])
@pytest.mark.parametrize("case", CASES)
def test_vector_env_shows_the_table(case, mode):
    task, kwargs, _ = CASES[case]
    n = 3
    envs = VECTORS[task](n, max_workers=2, autoreset_mode=mode, **kwargs)
    single = task(**kwargs)
    table = single.config.outputs()
    assert envs.single_observation_space == single.observation_space
    obs, infos = envs.reset(seed=2)
    check_observation(obs, sorted(table), (n,))
    check_vector_info(infos, table, n)
    assert obs in envs.observation_space
    envs.action_space.seed(0)
    ended = False
    for _ in range(3):
        obs, rewards, terminations, truncations, infos = envs.step(envs.action_space.sample())
        check_observation(obs, sorted(table), (n,))
        assert obs in envs.observation_space
        assert (rewards.dtype, terminations.dtype, truncations.dtype) == (np.float64, np.bool_, np.bool_)
        final = {key: infos.pop(key) for key in ("final_obs", "_final_obs", "final_info", "_final_info") if key in infos}
        check_vector_info(infos, table, n)
        if final:
            ended = True
            check_vector_info(final["final_info"], table, n)
            for i in np.flatnonzero(final["_final_obs"]):
                check_observation(final["final_obs"][i], table)
    assert ended == (mode == AutoresetMode.SAME_STEP)  # the step limit of two ends every episode
    envs.close()
