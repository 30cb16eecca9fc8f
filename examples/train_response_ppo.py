"""Train PPO (Stable-Baselines3) on velmora/SpillResponse-v0, stepped by the batched engine.

    python examples/train_response_ppo.py --seed 0 --per-vessel --out runs/ppo

Writes, under ``--out``: the model (``model_seed<seed>.zip``, ``model_per_vessel_seed<seed>.zip``
with ``--per-vessel``), the learning curve as JSON (``curve_seed<seed>.json`` or
``curve_per_vessel_seed<seed>.json``: mean evaluation return every ``--eval-every`` steps)
and, with matplotlib installed, ``learning_curve.png`` over every curve file found
there. ``--table`` trains nothing: it evaluates the baselines on the evaluation seeds and
prints them with every finished run of ``--out`` as a Markdown table. Evaluation
episodes run on the plain Gymnasium env with a deterministic policy, seeded from
``--eval-seed`` on; the baselines' table in docs/rl.md uses the same seeds. The defaults
are the settings of that table's runs (docs/rl.md has their training times).

A run is seeded throughout (Python, NumPy, torch, the environments, the evaluations) and
asks torch for its deterministic algorithms, so that running it again with the same
``--seed`` and ``--threads`` on the same versions gives the same curve, bit for bit. The
curve file records what that depends on under ``"reproducibility"``: the versions of
Python, torch, Stable-Baselines3, Gymnasium, NumPy and velmora, torch's threads and the
engine's, and the seed.
"""

from __future__ import annotations

import argparse
import json
import os
import tempfile
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

DEFAULT_STEPS = 500_000


def _evaluate(model: Any, env: Any, episodes: int, seed: int, per_vessel: bool) -> np.ndarray:
    from velmora_tools.rl.baselines import evaluate
    from velmora_tools.rl.response import SHARED_KEYS

    def policy(obs: dict[str, np.ndarray]) -> Any:
        if not per_vessel:
            return model.predict(obs, deterministic=True)[0]
        # every vessel's own observation as one batch for the shared policy
        k = env.vessels
        batch = {key: np.repeat(value[None], k, axis=0) if key in SHARED_KEYS else value for key, value in obs.items()}
        moves = model.predict(batch, deterministic=True)[0]
        return moves if k > 1 else int(moves[0])

    return evaluate(env, policy, episodes, seed)


def _write_json(path: Path, payload: Any) -> None:
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name, suffix=".tmp")
    with os.fdopen(fd, "w") as f:
        json.dump(payload, f, indent=1)
    os.replace(tmp, path)


def _budget(curve: dict[str, Any]) -> int:
    """The training steps a run was given, read from its command line."""
    words = curve.get("command", "").split()
    return int(words[words.index("--steps") + 1]) if "--steps" in words else DEFAULT_STEPS


def _kind(curve: dict[str, Any]) -> str:
    """How a run trained: one policy for the team, or one policy shared by the vessels."""
    return "per vessel" if "--per-vessel" in curve.get("command", "") else "team"


def plot_curves(out: Path, greedy: float | None = None) -> Path | None:
    """Draw every ``curve_seed*.json`` of ``out`` into ``learning_curve.png``; None without matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    curves = sorted(out.glob("curve*.json"))
    if not curves:
        return None
    fig, ax = plt.subplots(figsize=(6.4, 3.8))
    for path in curves:
        data = json.loads(path.read_text())
        style = "-" if _kind(data) == "team" else ":"
        ax.plot(np.array(data["steps"]) / 1e6, data["mean_return"], style, label=f"PPO {_kind(data)}, seed {data['seed']}")
    if greedy is not None:
        ax.axhline(greedy, color="k", linestyle="--", label="greedy, same episodes")
    ax.set_xlabel("environment steps (millions)")
    ax.set_ylabel("mean return, curve episodes")
    ax.set_title("PPO on velmora/SpillResponse-v0")
    ax.legend(fontsize=8)
    fig.tight_layout()
    target = out / "learning_curve.png"
    fd, tmp = tempfile.mkstemp(dir=out, prefix="learning_curve", suffix=".png")
    os.close(fd)
    fig.savefig(tmp, dpi=110)
    plt.close(fig)
    os.replace(tmp, target)
    return target


def paired(returns: np.ndarray, reference: np.ndarray) -> tuple[float, float]:
    """Mean and standard error of the per-episode difference ``returns - reference``.

    Both score the same episodes, so the episodes' own spread (where the source lies,
    the wind) cancels out of the difference. ``returns`` may hold several runs, one row
    each: the difference of their per-episode mean is taken then.
    """
    mine = np.asarray(returns, dtype=np.float64).reshape(-1, len(reference)).mean(axis=0)
    diff = mine - np.asarray(reference, dtype=np.float64)
    return float(diff.mean()), float(diff.std(ddof=1) / np.sqrt(len(diff)))


def table(out: Path, env_kwargs: dict[str, Any], episodes: int, seed: int, curve_episodes: int = 10) -> str:
    """The baselines on the evaluation seeds and every PPO seed of ``out``, as a Markdown table.

    Every row also gives its paired difference from greedy over the same episodes. Pooled
    rows take the seeds' mean return of each episode, for the error and the difference. The curves are drawn with greedy's
    mean over the episodes of the curves' points.
    """
    from velmora_tools.rl import baselines
    from velmora_tools.rl.response import SpillResponseEnv

    env = SpillResponseEnv(**env_kwargs)
    rng = np.random.default_rng(0)
    rows: list[tuple[str, np.ndarray, np.ndarray]] = []
    for name, policy in (("random", lambda obs: baselines.random_policy(obs, rng)), ("stay", baselines.stay_policy),
                         ("greedy", baselines.greedy_policy)):
        returns = baselines.evaluate(env, policy, episodes, seed)
        rows.append((name, returns, returns))
    greedy = float(baselines.evaluate(env, baselines.greedy_policy, curve_episodes, seed + 1_000_000).mean())
    runs: dict[str, list[np.ndarray]] = {}
    for path in sorted(out.glob("curve*.json")):
        data = json.loads(path.read_text())
        # only runs scored on these very episodes can be paired with greedy
        if "final_returns" in data and data.get("eval_seed") == seed and len(data["final_returns"]) == episodes:
            kind = _kind(data)
            runs.setdefault(kind, []).append(np.array(data["final_returns"]))
            rows.append((f"PPO {kind}, seed {data['seed']}, {_budget(data):,} steps", runs[kind][-1], runs[kind][-1]))
    for kind, finals in runs.items():
        rows.append((f"PPO {kind}, {len(finals)} seeds pooled", np.concatenate(finals), np.stack(finals)))
    reference = rows[2][1]
    lines = ["| policy | mean return | standard error | episodes | minus greedy, paired (mean ± SE) |",
             "|---|---|---|---|---|"]
    for name, returns, by_run in rows:
        # pooled seeds replay the same episodes: their error is that of the per-episode means
        per_episode = by_run.reshape(-1, len(reference)).mean(axis=0)
        se = per_episode.std(ddof=1) / np.sqrt(len(per_episode))
        diff, diff_se = paired(by_run, reference)
        gap = "" if name == "greedy" else f"{diff:+.1f} ± {diff_se:.1f}"
        count = f"{by_run.shape[0]} x {len(reference)}" if by_run.ndim == 2 else str(len(returns))
        lines.append(f"| {name} | {returns.mean():.1f} | {se:.1f} | {count} | {gap} |")
    plot_curves(out, greedy)
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--steps", type=int, default=DEFAULT_STEPS,
                        help="training environment steps (each moves every vessel once)")
    parser.add_argument("--envs", type=int, default=16, help="environments of the batched engine")
    parser.add_argument("--threads", type=int, default=8, help="CPU threads for torch and for the engine")
    parser.add_argument("--eval-every", type=int, default=100_000)
    parser.add_argument("--eval-episodes", type=int, default=10, help="episodes per point of the curve")
    parser.add_argument("--final-episodes", type=int, default=100)
    parser.add_argument("--eval-seed", type=int, default=10_000)
    parser.add_argument("--out", type=Path, default=Path("runs/ppo"))
    parser.add_argument("--env-kwargs", type=json.loads, default={},
                        help="SpillResponseEnv keywords as JSON, for training and evaluation alike")
    parser.add_argument("--net", type=int, nargs="+", default=[256, 256], help="hidden layer sizes")
    parser.add_argument("--epochs", type=int, default=4, help="PPO epochs per update")
    parser.add_argument("--n-steps", type=int, default=512, help="steps per environment and update")
    parser.add_argument("--batch-size", type=int, default=2048)
    parser.add_argument("--lr", type=float, default=3e-4, help="learning rate (at the start, with --lr-decay)")
    parser.add_argument("--lr-decay", action=argparse.BooleanOptionalAction, default=True,
                        help="learning rate falling linearly to 0 over the run")
    parser.add_argument("--gamma", type=float, default=0.995)
    parser.add_argument("--gae-lambda", type=float, default=0.95)
    parser.add_argument("--ent-coef", type=float, default=0.003)
    parser.add_argument("--per-vessel", action="store_true",
                        help="one policy shared by the vessels, each vessel an SB3 environment of its own")
    parser.add_argument("--table", action="store_true",
                        help="train nothing: evaluate the baselines on the evaluation seeds, print the table with "
                             "every finished PPO seed of --out, and draw the curves with greedy's mean")
    given = sys.argv[1:] if argv is None else list(argv)
    args = parser.parse_args(given)
    if args.table:
        print(table(args.out, args.env_kwargs, args.final_episodes, args.eval_seed, args.eval_episodes))
        return 0
    if args.steps < 1 or args.envs < 1 or args.threads < 1 or args.eval_every < 1:
        parser.error("--steps, --envs, --threads and --eval-every must be at least 1")

    from stable_baselines3 import PPO
    from stable_baselines3.common.callbacks import BaseCallback
    from stable_baselines3.common.vec_env import VecNormalize

    from velmora_tools.rl.batched import make_response_vector_env
    from velmora_tools.rl.response import SpillResponseEnv
    from velmora_tools.rl.sb3 import reproducibility, to_sb3

    recorded = reproducibility(args.seed, args.threads)
    args.out.mkdir(parents=True, exist_ok=True)
    venv = VecNormalize(to_sb3(make_response_vector_env(args.envs, max_workers=args.threads, **args.env_kwargs),
                               per_vessel=args.per_vessel),
                        norm_obs=False,
                        norm_reward=True, gamma=args.gamma)
    venv.seed(args.seed)
    eval_env = SpillResponseEnv(**args.env_kwargs)
    vessels = eval_env.vessels if args.per_vessel else 1  # SB3 counts one step per vessel then
    curve: dict[str, Any] = {"seed": args.seed, "steps": [], "mean_return": [], "seconds": [],
                             "env_kwargs": args.env_kwargs,
                             "command": " ".join(["python", "examples/train_response_ppo.py", *given]),
                             "reproducibility": recorded}
    started = time.monotonic()
    name = f"{'per_vessel_' if args.per_vessel else ''}seed{args.seed}"
    curve_path = args.out / f"curve_{name}.json"

    class Curve(BaseCallback):
        def __init__(self) -> None:
            super().__init__()
            self.next_eval = 0

        def _on_step(self) -> bool:
            if self.num_timesteps >= self.next_eval * vessels:
                self.next_eval += args.eval_every
                returns = _evaluate(self.model, eval_env, args.eval_episodes, args.eval_seed + 1_000_000,
                                    args.per_vessel)
                curve["steps"].append(int(self.num_timesteps // vessels))
                curve["mean_return"].append(float(returns.mean()))
                curve["seconds"].append(time.monotonic() - started)
                _write_json(curve_path, curve)
                self.model.save(args.out / f"model_{name}_latest.zip")
                print(f"seed {args.seed}: {self.num_timesteps // vessels} steps, return {returns.mean():.1f}",
                      flush=True)
            return True

    lr = args.lr
    model = PPO("MultiInputPolicy", venv, n_steps=args.n_steps, batch_size=args.batch_size, n_epochs=args.epochs,
                learning_rate=(lambda left: lr * left) if args.lr_decay else lr, gamma=args.gamma,
                gae_lambda=args.gae_lambda, ent_coef=args.ent_coef, seed=args.seed, device="cpu", verbose=0,
                policy_kwargs={"net_arch": list(args.net)})
    model.learn(args.steps * vessels, callback=Curve())
    train_seconds = time.monotonic() - started
    model.save(args.out / f"model_{name}.zip")
    final = _evaluate(model, eval_env, args.final_episodes, args.eval_seed, args.per_vessel)
    curve["final_returns"] = final.tolist()
    curve["eval_seed"] = args.eval_seed
    curve["train_seconds"] = train_seconds
    _write_json(curve_path, curve)
    print(f"seed {args.seed}: trained {args.steps} steps in {train_seconds:.0f} s; "
          f"return over {args.final_episodes} episodes {final.mean():.1f} ± {final.std(ddof=1) / np.sqrt(len(final)):.1f}")
    plot_curves(args.out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
