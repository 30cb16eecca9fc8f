"""Environments copied by pickling, as subprocess vector envs and Ray workers copy them."""

from __future__ import annotations

import functools
import pickle

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from gymnasium.utils.env_checker import data_equivalence  # noqa: E402
from gymnasium.vector import AsyncVectorEnv, SyncVectorEnv  # noqa: E402
from test_response import SMALL  # noqa: E402

import velmora_tools.rl  # noqa: E402,F401
from velmora_tools.rl.patrol import SpillPatrolEnv  # noqa: E402
from velmora_tools.rl.response import SpillResponseEnv, parallel_env  # noqa: E402

ARRAY_PATROL = {"map": SMALL["map"], "source": [(20, 30)], "start": (10, 10), "view_radius": 2,
                "sim_kwargs": {"source_fuel": 300}}

ENVS = {
    "patrol": lambda: SpillPatrolEnv(view_radius=2, gaussian=False),
    "patrol array map": lambda: SpillPatrolEnv(**ARRAY_PATROL),
    "patrol made": lambda: gym.make("velmora/SpillPatrol-v0", max_episode_steps=6),
    "response": lambda: SpillResponseEnv(vessels=2, **SMALL),
    "response one vessel": lambda: SpillResponseEnv(vessels=1, skim_rate=2, map="gulf_of_mexico"),
    "response made": lambda: gym.make("velmora/SpillResponse-v0", vessels=3, max_episode_steps=6),
    "parallel": lambda: parallel_env(vessels=2, **SMALL),
    "parallel flat": lambda: parallel_env(vessels=2, flat_observation=True, **SMALL),
}


def run(env, seed: int, steps: int = 8) -> list:
    """What ``env`` returns from ``reset(seed=seed)`` and ``steps`` steps of moves drawn from a fixed seed."""
    rng = np.random.default_rng(7)
    out = [env.reset(seed=seed)]
    for _ in range(steps):
        if hasattr(env, "possible_agents"):  # PettingZoo
            if not env.agents:
                break
            out.append(env.step({agent: int(rng.integers(9)) for agent in env.agents}))
        else:
            out.append(env.step(rng.integers(9, size=env.action_space.shape)))
    return out


@pytest.mark.parametrize("name", ENVS)
def test_a_restored_environment_runs_as_a_new_one(name):
    make = ENVS[name]
    env = make()
    run(env, seed=1, steps=3)  # an episode under way is not what a copy carries
    restored = pickle.loads(pickle.dumps(env))
    assert type(restored) is type(env)
    for seed in (4, 5):
        assert data_equivalence(run(restored, seed), run(make(), seed), exact=True)
    # the original goes on as it would have, unaffected by the copy
    assert data_equivalence(run(env, seed=6), run(make(), seed=6), exact=True)
    if hasattr(env, "possible_agents"):
        assert restored.possible_agents == env.possible_agents
        assert all(restored.observation_space(a) == env.observation_space(a) for a in env.possible_agents)
    else:
        assert (restored.observation_space, restored.action_space) == (env.observation_space, env.action_space)
        assert restored.spec == env.spec


def test_a_restored_environment_keeps_its_arguments_not_later_changes_to_them():
    sim_kwargs = {"source_fuel": 300}
    sources = [(20, 30)]
    env = SpillPatrolEnv(**{**ARRAY_PATROL, "source": sources, "sim_kwargs": sim_kwargs})
    sim_kwargs["source_fuel"] = 5
    sources[0] = (5, 5)
    restored = pickle.loads(pickle.dumps(env))
    assert restored.sim_kwargs == env.sim_kwargs
    assert data_equivalence(run(restored, 3), run(SpillPatrolEnv(**ARRAY_PATROL), 3), exact=True)


def given(env):
    """A factory of an environment built here: AsyncVectorEnv pickles it into each worker."""
    return env


def test_async_vector_env_over_copied_environments_steps_as_the_sync_one():
    env = SpillResponseEnv(vessels=2, **SMALL)
    # spawn: the factories cross to the workers pickled, not inherited by a fork
    copied = AsyncVectorEnv([functools.partial(given, env)] * 3, context="spawn")
    sync = SyncVectorEnv([lambda: SpillResponseEnv(vessels=2, **SMALL) for _ in range(3)])
    try:
        for envs in (copied, sync):
            envs.action_space.seed(0)
        results = []
        for envs in (copied, sync):
            rng = np.random.default_rng(3)
            out = [envs.reset(seed=[10, 11, 12])]
            out += [envs.step(rng.integers(9, size=(3, 2))) for _ in range(6)]
            results.append(out)
        assert data_equivalence(results[0], results[1], exact=True)
        # the three environments differ: the copies are not one environment stepped thrice
        assert not np.array_equal(results[0][-1][0]["density"][0], results[0][-1][0]["density"][1])
    finally:
        copied.close()
        sync.close()
