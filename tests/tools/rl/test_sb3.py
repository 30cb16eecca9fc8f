from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")
pytest.importorskip("stable_baselines3", reason="stable-baselines3 is not installed: pip install '.[rl]'")

from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402
from test_batched import same_bits  # noqa: E402
from test_response import SMALL  # noqa: E402

from velmora_tools.rl.batched import make_response_vector_env, make_vector_env  # noqa: E402
from velmora_tools.rl.response import SpillResponseEnv  # noqa: E402
from velmora_tools.rl.sb3 import to_sb3  # noqa: E402

KWARGS = {**SMALL, "max_episode_steps": 7}


def roll(venv, steps):
    venv.seed(3)
    record = [venv.reset()]
    rng = np.random.default_rng(0)
    for _ in range(steps):
        actions = rng.integers(0, 9, size=(venv.num_envs, 2))
        obs, rewards, dones, infos = venv.step(actions)
        finals = [info.get("terminal_observation") for info in infos]
        truncated = [info.get("TimeLimit.truncated") for info in infos]
        record.append((obs, rewards, dones, finals, truncated))
    return record


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED])
def test_every_autoreset_mode_gives_sb3_the_same_transitions(mode):
    ours = roll(to_sb3(make_response_vector_env(3, max_workers=2, autoreset_mode=mode, **KWARGS)), 16)
    reference = roll(to_sb3(SyncVectorEnv([lambda: SpillResponseEnv(**KWARGS)] * 3,
                                          autoreset_mode=AutoresetMode.SAME_STEP)), 16)
    assert any(step[2].any() for step in ours[1:])
    for k, (a, b) in enumerate(zip(ours, reference)):
        same_bits(a, b, f"call {k}")
    # SB3's convention: the step that ends an episode returns the next episode's first observation
    ended = next(step for step in ours[1:] if step[2].any())
    i = int(np.flatnonzero(ended[2])[0])
    assert ended[3][i] is not None and ended[4][i] is True


def test_ppo_trains_on_the_batched_engines():
    torch = pytest.importorskip("torch")
    from stable_baselines3 import PPO

    torch.set_num_threads(1)
    for venv, policy in ((to_sb3(make_response_vector_env(4, max_workers=2, **KWARGS)), "MultiInputPolicy"),
                         (to_sb3(make_vector_env(4, max_workers=2, map="strait_of_gibraltar")), "MultiInputPolicy")):
        model = PPO(policy, venv, n_steps=256, batch_size=256, n_epochs=1, device="cpu", seed=0)
        model.learn(2048)
        assert model.num_timesteps >= 2048
        obs = venv.reset()
        actions, _ = model.predict(obs, deterministic=True)
        assert venv.action_space.contains(actions[0])
        venv.close()


def test_wrong_kind_is_refused():
    with pytest.raises(TypeError, match="VectorEnv"):
        to_sb3(SpillResponseEnv(**SMALL))


def test_per_vessel_environments_see_and_earn_what_their_vessel_does():
    from velmora_tools.rl.response import vessel_observation

    team = make_response_vector_env(2, max_workers=1, **{**KWARGS, "vessels": 3})
    twin = make_response_vector_env(2, max_workers=1, **{**KWARGS, "vessels": 3})
    venv = to_sb3(team, per_vessel=True)
    assert venv.num_envs == 6 and venv.action_space.n == 9
    venv.seed(4)
    obs = venv.reset()
    want, _ = twin.reset(seed=[4, 5])
    for i in range(2):
        for k in range(3):
            mine = {key: value[i * 3 + k] for key, value in obs.items()}
            same_bits(mine, {key: value[i] for key, value in vessel_observation(want, k, batched=True).items()})
    rng = np.random.default_rng(1)
    for _ in range(9):
        moves = rng.integers(0, 9, size=(2, 3))
        obs, rewards, dones, infos = venv.step(moves.reshape(-1))
        _, _, terminated, truncated, info = twin.step(moves)
        assert rewards.tolist() == info["vessel_reward"].astype(np.float32).reshape(-1).tolist()
        assert dones.tolist() == np.repeat(terminated | truncated, 3).tolist()
        if dones.any():
            assert set(infos[int(np.argmax(dones))]) == {"terminal_observation", "TimeLimit.truncated"}
            twin.step(moves)  # the twin resets on its next step; the adapter did it already
            break
    else:
        pytest.fail("no episode ended")
    with pytest.raises(TypeError, match="SpillResponse"):
        to_sb3(make_vector_env(2, max_workers=1), per_vessel=True)


@pytest.mark.parametrize("per_vessel", [False, True])
def test_the_training_example_writes_its_curve_and_table(tmp_path, per_vessel):
    pytest.importorskip("torch")
    pytest.importorskip("matplotlib")
    import json
    import runpy
    from pathlib import Path

    example = runpy.run_path(str(Path(__file__).parents[3] / "examples" / "train_response_ppo.py"))
    small = json.dumps({**{k: v for k, v in SMALL.items() if k != "map"}, "max_episode_steps": 20})
    args = ["--steps", "640", "--envs", "2", "--threads", "1", "--eval-every", "320", "--eval-episodes", "1",
            "--final-episodes", "3", "--out", str(tmp_path), "--env-kwargs", small, "--n-steps", "64",
            "--batch-size", "64", "--net", "16"]
    # JSON cannot carry the small map: the default one, with short episodes
    assert example["main"](args + (["--per-vessel"] if per_vessel else [])) == 0
    name = "per_vessel_seed0" if per_vessel else "seed0"
    curve = json.loads((tmp_path / f"curve_{name}.json").read_text())
    assert curve["steps"][-1] >= 320 and len(curve["final_returns"]) == 3
    assert (tmp_path / "learning_curve.png").stat().st_size > 0
    assert (tmp_path / f"model_{name}.zip").exists()
    table = example["table"](tmp_path, json.loads(small), 3, 10_000)
    row = f"| PPO {'per vessel' if per_vessel else 'team'}, seed 0, 640 steps |"
    assert "| greedy |" in table and row in table
    # the run's own final returns, paired with greedy's on the same three episodes
    greedy = next(line for line in table.splitlines() if line.startswith("| greedy |")).split("|")
    mine = next(line for line in table.splitlines() if line.startswith(row)).split("|")
    assert float(mine[2]) == pytest.approx(np.mean(curve["final_returns"]), abs=0.05)
    assert float(mine[5].split("±")[0]) == pytest.approx(float(mine[2]) - float(greedy[2]), abs=0.15)
    # a run scored on other episodes is not set against greedy's
    assert row not in example["table"](tmp_path, json.loads(small), 3, 20_000)


def test_the_training_example_run_again_gives_the_same_curve_and_records_what_it_depends_on(tmp_path):
    pytest.importorskip("torch")
    import importlib.metadata
    import json
    import subprocess
    import sys
    from pathlib import Path

    example = Path(__file__).parents[3] / "examples" / "train_response_ppo.py"
    small = json.dumps({**{k: v for k, v in SMALL.items() if k != "map"}, "max_episode_steps": 20})
    curves = []
    for run, seed in enumerate((0, 0, 1)):  # fresh interpreters, as a user reruns it
        out = tmp_path / f"run{run}"
        subprocess.run([sys.executable, str(example), "--seed", str(seed), "--steps", "640", "--envs", "2",
                        "--threads", "1", "--eval-every", "160", "--eval-episodes", "2", "--final-episodes", "3",
                        "--out", str(out), "--env-kwargs", small, "--n-steps", "64", "--batch-size", "64",
                        "--net", "16", "--per-vessel"], check=True, capture_output=True, timeout=600)
        curves.append(json.loads((out / f"curve_per_vessel_seed{seed}.json").read_text()))
    first, again, other = curves
    for key in ("steps", "mean_return", "final_returns"):
        assert first[key] == again[key], key  # exactly: floats parsed back from the same text
    assert first["reproducibility"] == again["reproducibility"]
    # the comparison can fail: another seed learns another curve
    assert (first["mean_return"], first["final_returns"]) != (other["mean_return"], other["final_returns"])
    recorded = first["reproducibility"]
    assert recorded["seed"] == 0 and recorded["threads"] == {"torch": 1, "torch_interop": 1, "engine": 1}
    assert recorded["deterministic_algorithms"] is True
    for name in ("torch", "stable-baselines3", "gymnasium", "numpy", "velmora"):
        assert recorded["versions"][name] == importlib.metadata.version(name), name
    assert recorded["versions"]["python"] == ".".join(map(str, sys.version_info[:3]))


@pytest.mark.parametrize(
    "returns, reference, mean, se",
    [
        # the episodes' own spread cancels: a constant gap has no error
        ([[105.0, -95.0, 305.0]], [100.0, -100.0, 300.0], 5.0, 0.0),
        ([[1.0, 2.0, 3.0]], [0.0, 0.0, 0.0], 2.0, 1 / np.sqrt(3)),
        # several runs: their per-episode mean against the reference
        ([[1.0, 2.0, 3.0], [3.0, 4.0, 5.0]], [0.0, 0.0, 0.0], 3.0, 1 / np.sqrt(3)),
        ([[0.0, 10.0], [10.0, 0.0]], [5.0, 5.0], 0.0, 0.0),
    ],
)
def test_paired_difference_from_a_reference(returns, reference, mean, se):
    import runpy
    from pathlib import Path

    paired = runpy.run_path(str(Path(__file__).parents[3] / "examples" / "train_response_ppo.py"))["paired"]
    assert paired(np.array(returns), np.array(reference)) == pytest.approx((mean, se))
