"""The v1 training example's learner in the expert's option space, and its runs."""

from __future__ import annotations

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from test_response_v1 import blank_obs  # noqa: E402

from velmora_tools.rl import baselines_v1  # noqa: E402
from velmora_tools.rl.response_v1 import SpillResponseV1Env  # noqa: E402

EXAMPLE = Path(__file__).resolve().parents[3] / "examples" / "train_response_v1_ppo.py"


@pytest.fixture(scope="module")
def recipe():
    found = importlib.util.spec_from_file_location("train_response_v1_ppo", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("seed, map_set", [(10_000, "heldout"), (20_003, "train")])
def test_the_expert_option_is_the_experts_move(recipe, seed, map_set):
    # the learner starts as the expert: scoring the alternatives must not change the rule's own pick
    env = SpillResponseV1Env()
    obs, _ = env.reset(seed=seed, options={"map_set": map_set})
    picks = set()
    for _ in range(120):
        plans = recipe.option_plans(obs)
        moves = recipe.option_moves(obs, plans)
        assert moves[:, 0].tolist() == list(baselines_v1.expert_policy(obs))
        picks.update(map(tuple, moves.tolist()))
        obs, _, terminated, truncated, _ = env.step(moves[:, 0])
        if terminated or truncated:
            break
    assert any(len(set(row)) > 2 for row in picks)  # the options lead elsewhere, not all to one move


def test_the_options_targets():
    obs = blank_obs()
    obs["density"][:, 5, 9] = 1.0  # a rich patch east, a poorer one west
    obs["density"][:, 5, 1] = 0.75
    obs["wide"][:, 4, 6] = 1.0  # and another block two blocks south-east of the window's
    obs["hold"][1, 0] = 1.0
    first, second = baselines_v1.expert_policy.plan(obs, alternatives=True)
    assert not first.offload and first.skim.tolist() == [0, 3] and first.target is first.skim
    assert first.second.tolist() == [0, -3] and 0 < first.second_value < first.value
    assert first.far.tolist() == [0, 22]
    # a full hold: the rule's pick is the port, the passed-over patch the one vessel 0 did not take
    assert second.offload and second.target is second.port and second.skim.tolist() == [0, -3]
    # without oil elsewhere the alternatives fall back on the best patch
    obs["density"][:, 5, 1] = 0.0
    obs["wide"][:] = 0.0
    lone = baselines_v1.expert_policy.plan(obs, alternatives=True)[0]
    assert lone.second is lone.skim and lone.far is lone.skim and lone.second_value == 0.0


def test_the_option_features_read_the_hold_the_port_and_the_other_vessel(recipe):
    obs = blank_obs()
    obs["hold"][:, 0] = [1.0, 0.25]
    obs["port"][0] = [0.25, 0.5]  # vessel 0's port half a span north
    obs["position"][1] = [0.6, 0.5]
    features = recipe.option_features(obs, baselines_v1.expert_policy.plan(obs, alternatives=True))
    assert features.shape == (2, recipe.OPTION_FEATURES) and features.dtype == np.float32
    assert features[0, :3].tolist() == [1.0, 1.0, 1.0] and features[1, :3].tolist() == [0.25, 0.0, 0.0]
    assert features[0, 9:12].tolist() == [-0.5, 0.0, 0.5]
    # the other vessel's hold and where it is, from each side
    assert features[0, 24] == 0.25 and features[1, 24] == 1.0
    assert features[0, 25] == pytest.approx(1.0) and features[1, 25] == pytest.approx(-1.0)


def train(out, seed):
    small = json.dumps({"max_episode_steps": 30})
    subprocess.run([sys.executable, str(EXAMPLE), "--options", "--seed", str(seed), "--steps", "512", "--envs", "2",
                    "--threads", "1", "--eval-every", "256", "--eval-episodes", "1", "--final-episodes", "2",
                    "--n-steps", "64", "--batch-size", "64", "--net", "8", "--expert-bias", "0", "--critic-episodes", "2",
                    "--out", str(out), "--env-kwargs", small], check=True, capture_output=True, timeout=600)
    curve = json.loads((out / f"curve_seed{seed}.json").read_text())
    with np.load(out / f"policy_seed{seed}.npz") as data:
        weights = {key: data[key] for key in data.files}
    return curve, weights


def test_an_options_run_again_gives_the_same_curve_and_weights(recipe, tmp_path):
    pytest.importorskip("torch")
    import importlib.metadata

    first, again, other = (train(tmp_path / name, seed) for name, seed in (("a", 0), ("b", 0), ("c", 1)))
    for key in ("steps", "mean_return", "final_returns"):
        assert first[0][key] == again[0][key], key
    assert first[1].keys() == again[1].keys() and all(np.array_equal(first[1][k], again[1][k]) for k in first[1])
    assert not all(np.array_equal(first[1][k], other[1][k]) for k in first[1])  # another seed, other weights
    recorded = first[0]["reproducibility"]
    assert recorded["seed"] == 0 and recorded["threads"] == {"torch": 1, "torch_interop": 1, "engine": 1}
    assert recorded["versions"]["velmora"] == importlib.metadata.version("velmora")
    # the exported policy replays the run's final returns in NumPy alone, and the table names it
    policy = recipe.load_policy(tmp_path / "a" / "policy_seed0.npz")
    assert isinstance(policy, recipe.OptionPolicy)
    env_kwargs = {"max_episode_steps": 30}
    returns, _ = recipe.evaluate_policy(policy, 2, first[0]["eval_seed"], env_kwargs)
    assert returns.tolist() == first[0]["final_returns"]
    table = recipe.table(tmp_path / "a", env_kwargs, 2, first[0]["eval_seed"])
    assert "| learned options, seed 0 | held-out |" in table and "| expert | training |" in table
