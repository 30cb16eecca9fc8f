"""SpillResponse on the multi-agent stacks: PettingZoo's AEC form, flat observations for
stacks that need vectors, SuperSuit's vector envs under Stable-Baselines3, and RLlib."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")
pytest.importorskip("pettingzoo", reason="pettingzoo is not installed: pip install '.[rl]'")

from gymnasium import spaces  # noqa: E402
from gymnasium.utils.env_checker import data_equivalence  # noqa: E402
from pettingzoo.test import api_test, parallel_api_test  # noqa: E402
from test_response import SMALL  # noqa: E402

from velmora_tools.rl.response import aec_env, parallel_env  # noqa: E402

ROOT = Path(__file__).resolve().parents[3]


@pytest.mark.parametrize("flat", [False, True])
@pytest.mark.parametrize("vessels", [1, 3])
def test_the_aec_form_passes_the_pettingzoo_api_test_and_steps_as_the_parallel_env(vessels, flat):
    api_test(aec_env(vessels=vessels, flat_observation=flat, **SMALL), num_cycles=60)
    aec = aec_env(vessels=vessels, flat_observation=flat, max_episode_steps=12, **SMALL)
    par = parallel_env(vessels=vessels, flat_observation=flat, max_episode_steps=12, **SMALL)
    rng = np.random.default_rng(1)
    for seed in (4, 5):
        aec.reset(seed=seed)
        par_obs, _ = par.reset(seed=seed)
        cycles = 0
        while par.agents:
            moves = {agent: int(rng.integers(9)) for agent in par.agents}
            for agent in aec.agent_iter(len(aec.agents)):  # one cycle: every vessel once
                assert data_equivalence(aec.observe(agent), par_obs[agent], exact=True)
                aec.step(None if aec.terminations[agent] or aec.truncations[agent] else moves[agent])
            par_obs, rewards, terminations, truncations, _ = par.step(moves)
            # the step ran once the last vessel had moved, with every vessel's move
            assert aec.rewards == rewards
            assert aec.truncations == truncations and aec.terminations == terminations
            cycles += 1
        assert cycles == 12 and all(aec.truncations.values())


def test_a_flat_observation_is_the_dict_observation_raveled_in_its_key_order():
    flat = parallel_env(vessels=3, flat_observation=True, **SMALL)
    plain = parallel_env(vessels=3, **SMALL)
    parallel_api_test(flat, num_cycles=40)
    space = flat.observation_space("vessel_1")
    dict_space = plain.observation_space("vessel_1")
    assert isinstance(space, spaces.Box) and space.dtype == np.float32
    assert space.shape == (spaces.flatdim(dict_space),)
    assert (space.low == 0).all() and (space.high == 1).all()
    layout = flat.flat_layout
    assert list(layout) == sorted(layout) == list(dict_space.spaces)
    obs, _ = flat.reset(seed=2)
    reference, _ = plain.reset(seed=2)
    rng = np.random.default_rng(0)
    for _ in range(15):
        for agent in flat.possible_agents:
            assert space.contains(obs[agent])
            assert np.array_equal(obs[agent], spaces.flatten(dict_space, reference[agent]))
            for key, (start, stop, shape) in layout.items():
                assert np.array_equal(obs[agent][start:stop].reshape(shape), reference[agent][key])
        moves = {agent: int(rng.integers(9)) for agent in flat.agents}
        obs, rewards, *_ = flat.step(moves)
        reference, expected, *_ = plain.step(moves)
        assert rewards == expected
    assert any(obs[a][slice(*layout["density"][:2])].any() for a in obs)  # the oil is in it


@pytest.mark.parametrize("value, error", [("yes", TypeError), (1, TypeError), (None, TypeError)])
def test_a_flat_observation_takes_true_or_false_only(value, error):
    with pytest.raises(error, match="flat_observation must be True or False"):
        parallel_env(flat_observation=value, **SMALL)
    with pytest.raises(AttributeError, match="flat_observation=True"):
        parallel_env(**SMALL).flat_layout


def test_supersuit_vector_envs_on_processes_train_sb3_ppo():
    ss = pytest.importorskip("supersuit", reason="supersuit is not installed: pip install '.[test]'")
    torch = pytest.importorskip("torch")
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecMonitor

    kwargs = {**SMALL, "vessels": 2, "max_episode_steps": 40, "flat_observation": True}
    vec = ss.concat_vec_envs_v1(ss.pettingzoo_env_to_vec_env_v1(parallel_env(**kwargs)), 2, num_cpus=2,
                                base_class="stable_baselines3")
    try:
        assert vec.num_envs == 4  # two copies of the env, one per process, two vessels each
        # SuperSuit seeds copy i with seed + i, and lays each copy's vessels out in agent order
        obs, _ = vec.venv.reset(seed=7)
        for copy, seed in enumerate((7, 8)):
            expected, _ = parallel_env(**kwargs).reset(seed=seed)
            for k, agent in enumerate(("vessel_0", "vessel_1")):
                assert np.array_equal(obs[2 * copy + k], expected[agent])
        torch.manual_seed(0)
        threads = torch.get_num_threads()
        torch.set_num_threads(1)  # the shared machine: one learner thread beside the two env processes
        try:
            model = PPO("MlpPolicy", VecMonitor(vec), n_steps=128, batch_size=256, n_epochs=1, device="cpu")
            model.learn(4096)
        finally:
            torch.set_num_threads(threads)
        assert model.num_timesteps >= 4096
        # episodes of 40 steps ended on the way: the vector env reset them and training went on
        assert len(model.ep_info_buffer) > 0 and all(info["l"] == 40 for info in model.ep_info_buffer)
        actions, _ = model.predict(vec.reset(), deterministic=True)
        assert actions.shape == (4,) and all(0 <= a < 9 for a in actions)
    finally:
        vec.close()


RLLIB_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    import ray
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.env.wrappers.pettingzoo_env import ParallelPettingZooEnv
    from ray.tune.registry import register_env

    sys.path[:0] = sys.argv[2:]
    from test_response import SMALL

    def make(config):
        from velmora_tools.rl.response import parallel_env
        return ParallelPettingZooEnv(parallel_env(**config))

    register_env("velmora_spill_response", make)
    ray.init(num_cpus=2, include_dashboard=False)
    config = (
        PPOConfig()
        .environment("velmora_spill_response",
                     env_config={**SMALL, "vessels": 2, "max_episode_steps": 40, "flat_observation": True})
        .multi_agent(policies={"shared"}, policy_mapping_fn=lambda agent_id, episode, **kw: "shared")
        .env_runners(num_env_runners=1, num_envs_per_env_runner=1)
        .training(train_batch_size_per_learner=160, minibatch_size=80, num_epochs=1)
        .debugging(seed=0)
    )
    algo = config.build_algo()
    results = [algo.train() for _ in range(2)]
    module = algo.get_module("shared")
    report = {
        "modules": sorted(algo.config.policies),
        "sampled": [r["env_runners"]["num_env_steps_sampled_lifetime"] for r in results],
        "returns": [r["env_runners"].get("episode_return_mean") for r in results],
        "observation_size": int(module.observation_space.shape[0]),
    }
    algo.stop()
    ray.shutdown()
    with open(sys.argv[1], "w") as f:
        json.dump(report, f)
""")


def test_rllib_trains_the_multi_agent_task_with_a_shared_policy_on_a_local_ray_cluster(tmp_path):
    pytest.importorskip("ray.rllib", reason="RLlib's dependencies are not installed: pip install '.[rllib]'")
    # a fresh interpreter: the cluster and its workers start and stop with it, apart from other tests' Ray
    report = tmp_path / "report.json"
    support = [str(ROOT / "tests" / d) for d in ("tools/rl", "support", "reference")]
    run = subprocess.run([sys.executable, "-c", RLLIB_SCRIPT, str(report), *support], capture_output=True,
                         text=True, timeout=600, env={**os.environ, "RAY_USAGE_STATS_ENABLED": "0"})
    assert run.returncode == 0, run.stderr[-4000:]
    result = json.loads(report.read_text())
    assert result["modules"] == ["shared"]
    # two iterations of 160 environment steps each, every vessel's turns training the one policy
    assert result["sampled"][0] >= 160 and result["sampled"][1] >= 2 * 160
    assert result["observation_size"] == parallel_env(vessels=2, flat_observation=True, **SMALL).observation_space(
        "vessel_0").shape[0]
    assert all(r is not None and np.isfinite(r) for r in result["returns"])  # episodes of 40 steps ended
