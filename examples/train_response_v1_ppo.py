"""Train PPO (Stable-Baselines3) on velmora/SpillResponse-v1 and evaluate it on the held-out maps.

    python examples/train_response_v1_ppo.py --seed 0 --out runs/v1
    python examples/train_response_v1_ppo.py --evaluate docs/results/response_v1/policy_seed0.npz

One policy is shared by the vessels (each vessel an SB3 environment of its own, as
``to_sb3(..., per_vessel=True)`` makes them), trained on the training regions only. By
default it starts from the expert baseline: the policy is first fitted to the expert's
moves (and its critic to the expert's returns) over ``--clone-episodes`` training
episodes, on observations normalised by their statistics there, then PPO trains it on
the task's reward (scaled by ``--reward-scale``).

With ``--options`` the learner picks instead, for each vessel and step, one of
``OPTIONS``: the expert's own target, the other of offloading and skimming, the best
footprint clear of the expert's patch, another of the wide view's blocks, or staying;
the targets are the expert's (``ExpertPolicy.plan``), scored as it scores them, and the
expert's controller steers to the pick. It sees a few features of each vessel (its hold
and the port, the oil in its views, the drift, the targets and their values, the other
vessel's hold and place), its logit of the expert's pick starts ahead (``--expert-bias``)
and its critic starts fitted to the expert's returns (``--critic-episodes``).
Writes under ``--out``: the SB3 model, the learning curve (``curve_seed<seed>.json``:
the mean return and share of the ceiling over ``--eval-episodes`` held-out episodes
every ``--eval-every`` steps) and the policy's weights as a small ``.npz``
(``policy_seed<seed>.npz``), which ``--evaluate`` runs in NumPy alone on the held-out
maps over the evaluation seeds (``--final-episodes`` from ``--eval-seed``), the
seeds of the baselines' table in docs/rl.md. ``--table`` prints that table for the
baselines and every ``policy_seed*.npz`` of ``--out``.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

DEFAULT_STEPS = 1_500_000
PORT_KEY = "to_port"  # the derived key of --port-features


def port_features(port: np.ndarray, hold: np.ndarray) -> np.ndarray:
    """Features of the way to the port, from the ``port`` (``(..., 2)``) and ``hold``
    (``(..., 1)``) keys of a vessel's observation: the hold full (0 or 1), the port's
    direction along each axis (-1, 0, 1) times that and times the hold's share, and the
    distance to the port (Chebyshev, over half the wide view's span)."""
    offset = port.astype(np.float32) - np.float32(0.5)
    direction = np.where(np.abs(offset) > 1e-6, np.sign(offset), 0).astype(np.float32)
    load: np.ndarray = hold.astype(np.float32)
    full = (load >= 1.0).astype(np.float32)
    distance = np.abs(offset).max(axis=-1, keepdims=True) * np.float32(2.0)
    return np.concatenate([full, full * direction, load * direction, distance], axis=-1).astype(np.float32)


def with_port_features(obs: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """``obs`` (one vessel's, or a batch of them) with the key ``to_port`` of :func:`port_features`."""
    return {**obs, PORT_KEY: port_features(obs["port"], obs["hold"])}


class NumpyPolicy:
    """The trained actor in NumPy: SB3's flattening of the Dict (sorted keys), tanh layers,
    the action logits' argmax per vessel."""

    def __init__(self, path: str | Path) -> None:
        data = np.load(path)
        self.keys = [str(k) for k in data["keys"]]
        n = int(data["layers"])
        self.layers = [(data[f"w{i}"].astype(np.float32), data[f"b{i}"].astype(np.float32)) for i in range(n)]
        self.out = (data["w_out"].astype(np.float32), data["b_out"].astype(np.float32))
        self.shared = tuple(str(k) for k in data["shared"])
        # VecNormalize's statistics of each key, when the policy was trained on normalised observations
        self.scale = {key: (data[f"mean_{key}"].astype(np.float32), data[f"std_{key}"].astype(np.float32))
                      for key in self.keys if f"mean_{key}" in data}
        self.clip = float(data["clip"]) if "clip" in data else 0.0

    def features(self, obs: dict[str, np.ndarray]) -> np.ndarray:
        k = obs["density"].shape[0]
        parts = []
        if PORT_KEY in self.keys and PORT_KEY not in obs:
            obs = with_port_features(obs)
        for key in self.keys:
            value: np.ndarray = (np.repeat(obs[key][None], k, axis=0) if key in self.shared
                                 else obs[key]).astype(np.float32)
            if key in self.scale:
                mean, std = self.scale[key]
                value = np.clip((value - mean) / std, -self.clip, self.clip)
            parts.append(value.reshape(k, -1))
        return np.concatenate(parts, axis=1).astype(np.float32)

    def logits(self, obs: dict[str, np.ndarray]) -> np.ndarray:
        h = self.features(obs)
        for w, b in self.layers:
            h = np.tanh(h @ w.T + b)
        return h @ self.out[0].T + self.out[1]

    def __call__(self, obs: dict[str, np.ndarray]) -> Any:
        moves = np.argmax(self.logits(obs), axis=1).astype(np.int64)
        return moves if len(moves) > 1 else int(moves[0])


# --options: what the learner picks from for each vessel, each step; a fixed controller
# (the expert's, round land over the window) then moves the vessel towards the pick
OPTIONS = ("expert", "switch", "second", "far", "stay")  # switch: offload if the expert skims, skim if it offloads
OPTION_FEATURES = 28


def option_plans(obs: dict[str, np.ndarray]) -> list[Any]:
    """The expert's plan of every vessel with the targets it passed over."""
    from velmora_tools.rl.baselines_v1 import expert_policy

    return expert_policy.plan(obs, alternatives=True)


def option_moves(obs: dict[str, np.ndarray], plans: list[Any]) -> np.ndarray:
    """``(K, len(OPTIONS))``: each vessel's move towards each option's target."""
    from velmora_tools.rl.baselines_v1 import _step_towards

    moves: np.ndarray = np.zeros((len(plans), len(OPTIONS)), dtype=np.int64)
    for k, plan in enumerate(plans):
        targets = (plan.target, plan.skim if plan.offload else plan.port, plan.second, plan.far)
        moves[k, :4] = [_step_towards(obs, k, t) for t in targets]
    return moves


def option_features(obs: dict[str, np.ndarray], plans: list[Any]) -> np.ndarray:
    """``(K, OPTION_FEATURES)``: what each vessel's pick is made from: its hold and the port,
    the oil in its views, the drift, the options' targets and values, the other vessels."""
    k_count, w = obs["density"].shape[:2]
    span = obs["wide"].shape[1] * w / 2.0
    out = np.zeros((k_count, OPTION_FEATURES), dtype=np.float32)
    holds: np.ndarray = obs["hold"][:, 0].astype(np.float64)
    for k, plan in enumerate(plans):
        row = [holds[k], float(holds[k] >= 1.0), float(plan.offload), np.log1p(plan.value),
               np.log1p(plan.second_value), np.log1p(float(obs["density"][k].sum())),
               np.log1p(float(obs["wide"][k].sum())), np.log1p(float(obs["coarse"].sum())), float(obs["fuel"][0])]
        port = plan.port / span
        row += [port[0], port[1], float(np.abs(port).max())]
        row += list((obs["wind"][k].astype(np.float64) - 0.5) * 2.0 + (obs["current"][k].astype(np.float64) - 0.5) * 2.0)
        for target in (plan.skim, plan.second, plan.far):
            row += [target[0] / w, target[1] / w, float(np.abs(target).max()) / w]
        others = [j for j in range(k_count) if j != k]
        row.append(k / max(k_count - 1, 1))
        if others:
            row.append(float(np.mean(holds[others])))
            gap = (obs["position"][others].astype(np.float64) - obs["position"][k].astype(np.float64)).mean(axis=0)
            row += [gap[0] * 10.0, gap[1] * 10.0, float(np.mean([plans[j].offload for j in others]))]
        else:
            row += [0.0, 0.0, 0.0, 0.0]
        out[k] = row
    return out


class OptionPolicy:
    """A policy exported by ``--options``, in NumPy: the features' normalisation, tanh
    layers, each vessel's option by the logits' argmax, its move by the fixed controller."""

    def __init__(self, path: str | Path) -> None:
        data = np.load(path)
        n = int(data["layers"])
        self.layers = [(data[f"w{i}"].astype(np.float32), data[f"b{i}"].astype(np.float32)) for i in range(n)]
        self.out = (data["w_out"].astype(np.float32), data["b_out"].astype(np.float32))
        self.mean, self.std = data["mean"].astype(np.float32), data["std"].astype(np.float32)
        self.clip = float(data["clip"])

    def choices(self, obs: dict[str, np.ndarray], plans: list[Any]) -> np.ndarray:
        h = np.clip((option_features(obs, plans) - self.mean) / self.std, -self.clip, self.clip).astype(np.float32)
        for w, b in self.layers:
            h = np.tanh(h @ w.T + b)
        return np.argmax(h @ self.out[0].T + self.out[1], axis=1)

    def __call__(self, obs: dict[str, np.ndarray]) -> Any:
        plans = option_plans(obs)
        picked = self.choices(obs, plans)
        moves = option_moves(obs, plans)[np.arange(len(plans)), picked]
        return moves if len(moves) > 1 else int(moves[0])


def load_policy(path: str | Path) -> Any:
    """The NumPy policy of an exported ``.npz``, of either kind."""
    with np.load(path) as data:
        options = "kind" in data and str(data["kind"]) == "options"
    return OptionPolicy(path) if options else NumpyPolicy(path)


def option_data(episodes: int, seed: int, env_kwargs: dict[str, Any], gamma: float,
                reward_scale: float, team_reward: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """The expert's episodes on the training maps as the option learner sees them: every
    vessel's features and the discounted returns of its ``vessel_reward`` (times ``reward_scale``)."""
    from velmora_tools.rl.response_v1 import SpillResponseV1Env

    env = SpillResponseV1Env(**env_kwargs)
    features: list[np.ndarray] = []
    returns: list[np.ndarray] = []
    for e in range(episodes):
        obs, _ = env.reset(seed=seed + e, options={"map_set": "train"})
        rewards, done = [], False
        while not done:
            plans = option_plans(obs)
            features.append(option_features(obs, plans))
            obs, _, terminated, truncated, info = env.step(option_moves(obs, plans)[:, 0])
            own = np.asarray(info["vessel_reward"], dtype=np.float64)
            rewards.append((np.full_like(own, own.sum()) if team_reward else own) * reward_scale)
            done = terminated or truncated
        g = np.zeros(env.vessels)
        episode = np.zeros((len(rewards), env.vessels))
        for t in range(len(rewards) - 1, -1, -1):
            g = rewards[t] + gamma * g
            episode[t] = g
        returns.append(episode.reshape(-1))
    return np.concatenate(features).astype(np.float32), np.concatenate(returns).astype(np.float32)


def fit_critic(model: Any, features: np.ndarray, returns: np.ndarray, epochs: int, seed: int) -> float:
    """Fits the value net alone to ``returns`` (squared error); returns the last epoch's mean loss."""
    import torch

    policy = model.policy
    params = [p for name, p in policy.named_parameters() if "value" in name]
    optimiser = torch.optim.Adam(params, lr=1e-3)
    rng = np.random.default_rng(seed)
    x, y = torch.as_tensor(features), torch.as_tensor(returns)
    loss_sum = 0.0
    for _ in range(epochs):
        order, loss_sum, batches = rng.permutation(len(y)), 0.0, 0
        for first in range(0, len(y), 512):
            idx = torch.as_tensor(order[first : first + 512])
            loss = ((policy.predict_values(x[idx]).flatten() - y[idx]) ** 2).mean()
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            loss_sum, batches = loss_sum + float(loss), batches + 1
        loss_sum /= batches
    return loss_sum


def export_option_policy(model: Any, path: Path, normalize: Any) -> None:
    """The actor of an ``--options`` run (a plain MLP over the features) as a float16 ``.npz``,
    with the features' statistics of ``normalize`` in float32."""
    policy = model.policy
    linears = [m for m in policy.mlp_extractor.policy_net if hasattr(m, "weight")]
    arrays: dict[str, Any] = {"kind": np.array("options"), "layers": np.array(len(linears)),
                              "options": np.array(list(OPTIONS))}
    for i, layer in enumerate(linears):
        arrays[f"w{i}"] = layer.weight.detach().numpy().astype(np.float16)
        arrays[f"b{i}"] = layer.bias.detach().numpy().astype(np.float16)
    arrays["w_out"] = policy.action_net.weight.detach().numpy().astype(np.float16)
    arrays["b_out"] = policy.action_net.bias.detach().numpy().astype(np.float16)
    arrays["clip"] = np.array(normalize.clip_obs)
    arrays["mean"] = normalize.obs_rms.mean.astype(np.float32)
    arrays["std"] = np.sqrt(normalize.obs_rms.var + normalize.epsilon).astype(np.float32)
    np.savez_compressed(path, **arrays)


def option_vec_env(envs: Any, team_reward: bool = False) -> Any:
    """An SB3 ``VecEnv`` with one environment per vessel of ``envs`` (a v1 vector env): it
    observes the vessel's :func:`option_features`, takes an index into ``OPTIONS`` and is
    rewarded with the vessel's ``vessel_reward`` (the team's reward with ``team_reward``)."""
    from gymnasium import spaces
    from stable_baselines3.common.vec_env import VecEnv

    from velmora_tools.rl.sb3 import SB3VecEnv

    class OptionVecEnv(VecEnv):
        def __init__(self) -> None:
            self.team = SB3VecEnv(envs)
            self.vessels = int(envs.template.vessels)
            super().__init__(envs.num_envs * self.vessels,
                             spaces.Box(-np.inf, np.inf, shape=(OPTION_FEATURES,), dtype=np.float32),
                             spaces.Discrete(len(OPTIONS)))
            self.moves = np.zeros((envs.num_envs, self.vessels, len(OPTIONS)), dtype=np.int64)
            self.actions: np.ndarray | None = None

        def _observe(self, obs: dict[str, np.ndarray]) -> np.ndarray:
            features: np.ndarray = np.zeros((self.team.num_envs, self.vessels, OPTION_FEATURES), dtype=np.float32)
            for i in range(self.team.num_envs):
                row = {key: value[i] for key, value in obs.items()}
                plans = option_plans(row)
                features[i] = option_features(row, plans)
                self.moves[i] = option_moves(row, plans)
            return features.reshape(self.num_envs, OPTION_FEATURES)

        def seed(self, seed: int | None = None) -> Any:
            return [s for s in self.team.seed(seed) for _ in range(self.vessels)]

        def reset(self) -> Any:
            return self._observe(self.team.reset())

        def step_async(self, actions: np.ndarray) -> None:
            self.actions = np.asarray(actions).reshape(self.team.num_envs, self.vessels)

        def step_wait(self) -> Any:
            if self.actions is None:
                raise RuntimeError("step_async() first")
            picked = np.take_along_axis(self.moves, self.actions[..., None], axis=2)[..., 0]
            self.actions = None
            obs: Any
            obs, _, dones, infos = self.team.step(picked if self.vessels > 1 else picked[:, 0])
            rewards: np.ndarray = np.zeros(self.num_envs, dtype=np.float32)
            out: list[dict[str, Any]] = []
            for i, info in enumerate(infos):
                final = None
                if dones[i]:
                    last = info["terminal_observation"]
                    final = option_features(last, option_plans(last))
                for k in range(self.vessels):
                    rewards[i * self.vessels + k] = (np.sum(info["vessel_reward"]) if team_reward
                                                     else info["vessel_reward"][k])
                    own: dict[str, Any] = {}
                    if final is not None:
                        own = {"TimeLimit.truncated": info["TimeLimit.truncated"], "terminal_observation": final[k]}
                    out.append(own)
            return self._observe(obs), rewards, np.repeat(dones, self.vessels), out

        def close(self) -> None:
            self.team.close()

        def get_attr(self, attr_name: str, indices: Any = None) -> list[Any]:
            values = self.team.get_attr(attr_name)
            return [values[i // self.vessels] for i in self._get_indices(indices)]

        def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
            self.team.set_attr(attr_name, value)

        def env_method(self, method_name: str, *method_args: Any, indices: Any = None, **method_kwargs: Any) -> Any:
            values = self.team.env_method(method_name, *method_args, **method_kwargs)
            return [values[i // self.vessels] for i in self._get_indices(indices)]

        def env_is_wrapped(self, wrapper_class: Any, indices: Any = None) -> list[bool]:
            return [False for _ in self._get_indices(indices)]

    return OptionVecEnv()


def export_policy(model: Any, path: Path, normalize: Any = None) -> None:
    """The actor of an SB3 ``MultiInputPolicy`` (plain MLP, tanh) as a float16 ``.npz``, with the
    observation statistics of ``normalize`` (a ``VecNormalize`` with ``norm_obs``) in float32."""
    from velmora_tools.rl.response import SHARED_KEYS

    policy = model.policy
    linears = [m for m in policy.mlp_extractor.policy_net if hasattr(m, "weight")]
    arrays: dict[str, Any] = {"layers": np.array(len(linears)),
                              "keys": np.array(list(policy.observation_space.spaces.keys())),
                              "shared": np.array(list(SHARED_KEYS))}
    for i, layer in enumerate(linears):
        arrays[f"w{i}"] = layer.weight.detach().numpy().astype(np.float16)
        arrays[f"b{i}"] = layer.bias.detach().numpy().astype(np.float16)
    arrays["w_out"] = policy.action_net.weight.detach().numpy().astype(np.float16)
    arrays["b_out"] = policy.action_net.bias.detach().numpy().astype(np.float16)
    if normalize is not None and normalize.norm_obs:
        arrays["clip"] = np.array(normalize.clip_obs)
        for key, rms in normalize.obs_rms.items():
            arrays[f"mean_{key}"] = rms.mean.astype(np.float32)
            arrays[f"std_{key}"] = np.sqrt(rms.var + normalize.epsilon).astype(np.float32)
    np.savez_compressed(path, **arrays)


def hold_potential(obs: dict[str, np.ndarray], weight: float) -> np.ndarray:
    """Each vessel's potential for the shaping: minus ``weight`` times its hold's share times
    its distance to the port (Chebyshev, over half the wide view's span, as ``port`` shows it)."""
    distance = np.abs(obs["port"].astype(np.float64) - 0.5).max(axis=-1) * 2.0
    return -weight * obs["hold"][..., 0].astype(np.float64) * distance


def shaped(venv: Any, weight: float, gamma: float, bonus: float = 0.0, capacity: int = 1) -> Any:
    """``venv`` (SB3, one environment per vessel) with the potential-based shaping
    ``gamma * phi(s') - phi(s)`` of :func:`hold_potential` added to the rewards it trains on,
    so that a hold pays its way back to the port at once (such a term leaves the best
    policies of the task's own reward unchanged), and ``bonus`` per particle offloaded (read
    from the hold's fall). Every evaluation reads the task's own reward alone."""
    from stable_baselines3.common.vec_env import VecEnvWrapper

    class Shaped(VecEnvWrapper):
        def reset(self) -> Any:
            obs: Any = self.venv.reset()  # a Dict space's observation
            self.phi = hold_potential(obs, weight)
            self.hold = obs["hold"][:, 0].astype(np.float64)
            return obs

        def step_wait(self) -> Any:
            obs: Any
            obs, rewards, dones, infos = self.venv.step_wait()
            after = hold_potential(obs, weight)
            ended = np.zeros_like(after)  # an episode's last state has no future: its potential is 0
            shaping = np.where(dones, ended, gamma * after) - self.phi
            hold = obs["hold"][:, 0].astype(np.float64)
            offloaded = np.where(dones, 0.0, np.maximum(self.hold - hold, 0.0) * capacity)
            self.phi, self.hold = after, hold
            return obs, rewards + (shaping + bonus * offloaded).astype(rewards.dtype), dones, infos

    return Shaped(venv) if weight > 0 or bonus > 0 else venv


def port_featured(venv: Any) -> Any:
    """``venv`` (SB3, one environment per vessel) with the key ``to_port`` of :func:`port_features`
    added to its observations."""
    from gymnasium import spaces
    from stable_baselines3.common.vec_env import VecEnvWrapper

    space = spaces.Dict({**venv.observation_space.spaces,
                         PORT_KEY: spaces.Box(-1.0, 1.0, shape=(6,), dtype=np.float32)})

    class PortFeatured(VecEnvWrapper):
        def reset(self) -> Any:
            obs: Any = self.venv.reset()  # a Dict space's observation
            return with_port_features(obs)

        def step_wait(self) -> Any:
            obs: Any
            obs, rewards, dones, infos = self.venv.step_wait()
            for info in infos:
                if "terminal_observation" in info:
                    info["terminal_observation"] = with_port_features(info["terminal_observation"])
            return with_port_features(obs), rewards, dones, infos

    return PortFeatured(venv, observation_space=space)


def expert_data(episodes: int, seed: int, env_kwargs: dict[str, Any], gamma: float, reward_scale: float,
                driver: Any = None, port: bool = False) -> tuple[dict[str, np.ndarray], np.ndarray, np.ndarray]:
    """Every vessel's observations, the expert's moves and the discounted returns of its
    ``vessel_reward`` (times ``reward_scale``) over ``episodes`` episodes on the training maps.
    With a ``driver`` policy, the driver's moves are taken and the expert's only recorded
    (the states a learner visits, labelled by the expert)."""
    from velmora_tools.rl.baselines_v1 import expert_policy
    from velmora_tools.rl.response import vessel_observation
    from velmora_tools.rl.response_v1 import SpillResponseV1Env

    env = SpillResponseV1Env(**env_kwargs)
    observations: dict[str, list[np.ndarray]] = {}
    actions: list[np.ndarray] = []
    returns: list[np.ndarray] = []
    for e in range(episodes):
        obs, _ = env.reset(seed=seed + e, options={"map_set": "train"})
        rewards, done = [], False
        while not done:
            moves = np.atleast_1d(expert_policy(obs))
            for k in range(env.vessels):
                own = vessel_observation(obs, k)
                for key, value in (with_port_features(own) if port else own).items():
                    observations.setdefault(key, []).append(value)
            actions.append(moves)
            if driver is not None:
                moves = np.atleast_1d(driver(obs))
            obs, _, terminated, truncated, info = env.step(moves if env.vessels > 1 else int(moves[0]))
            rewards.append(info["vessel_reward"] * reward_scale)
            done = terminated or truncated
        g = np.zeros(env.vessels)
        episode = np.zeros((len(rewards), env.vessels))
        for t in range(len(rewards) - 1, -1, -1):
            g = rewards[t] + gamma * g
            episode[t] = g
        returns.append(episode.reshape(-1))
    stacked = {key: np.stack(values).astype(np.float32) for key, values in observations.items()}
    return stacked, np.concatenate(actions).astype(np.int64), np.concatenate(returns).astype(np.float32)


def clone(model: Any, data: tuple[dict[str, np.ndarray], np.ndarray, np.ndarray], epochs: int, seed: int) -> float:
    """Fits the policy's actor to the expert's moves (cross-entropy) and its critic to the
    returns (squared error); returns the share of moves the actor then agrees on."""
    import torch

    observations, actions, returns = data
    policy = model.policy
    optimiser = torch.optim.Adam(policy.parameters(), lr=1e-3)
    n = len(actions)
    rng = np.random.default_rng(seed)
    tensors = {key: torch.as_tensor(value) for key, value in observations.items()}
    acts, rets = torch.as_tensor(actions), torch.as_tensor(returns)
    for _ in range(epochs):
        order = rng.permutation(n)
        for first in range(0, n, 512):
            idx = torch.as_tensor(order[first : first + 512])
            values, log_prob, _ = policy.evaluate_actions({k: v[idx] for k, v in tensors.items()}, acts[idx])
            loss = -log_prob.mean() + 0.5 * ((values.flatten() - rets[idx]) ** 2).mean()
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
    with torch.no_grad():
        chosen = policy.get_distribution({k: v[:20000] for k, v in tensors.items()}).distribution.probs.argmax(dim=1)
    return float((chosen == acts[:20000]).float().mean())


def _write_json(path: Path, payload: Any) -> None:
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name, suffix=".tmp")
    with os.fdopen(fd, "w") as f:
        json.dump(payload, f, indent=1)
    os.replace(tmp, path)


def evaluate_policy(policy: Any, episodes: int, seed: int, env_kwargs: dict[str, Any],
                    map_set: str = "heldout") -> tuple[np.ndarray, np.ndarray]:
    from velmora_tools.rl.baselines_v1 import evaluate
    from velmora_tools.rl.response_v1 import SpillResponseV1Env

    return evaluate(SpillResponseV1Env(**env_kwargs), policy, episodes, seed, map_set)


def paired(a: np.ndarray, b: np.ndarray) -> tuple[float, float]:
    d = a - b
    return float(d.mean()), float(d.std(ddof=1) / np.sqrt(len(d)))


def table(out: Path, env_kwargs: dict[str, Any], episodes: int, seed: int) -> str:
    """The baselines and every exported policy of ``out`` on both map sets, as Markdown."""
    from velmora_tools.rl import baselines
    from velmora_tools.rl import baselines_v1 as b

    rng = np.random.default_rng(0)
    policies: list[tuple[str, Any]] = [
        ("random", lambda obs: baselines.random_policy(obs, rng)), ("stay", baselines.stay_policy),
        ("greedy", b.greedy_policy), ("expert", b.expert_policy)]
    for path in sorted(out.glob("policy_seed*.npz")):
        loaded = load_policy(path)
        kind = "learned options" if isinstance(loaded, OptionPolicy) else "PPO"
        policies.append((f"{kind}, {path.stem.replace('policy_', '').replace('seed', 'seed ')}", loaded))
    lines = ["| policy | maps | mean return ± SE | share of the ceiling ± SE | minus expert, paired |",
             "|---|---|---|---|---|"]
    for map_set in ("heldout", "train"):
        results = {}
        for name, policy in policies:
            if name == "random":
                rng = np.random.default_rng(0)
            results[name] = evaluate_policy(policy, episodes, seed, env_kwargs, map_set)
        expert = results["expert"][0]
        for name, (returns, ceilings) in results.items():
            s = b.summary(returns, ceilings)
            diff = "" if name == "expert" else "{:+.1f} ± {:.1f}".format(*paired(returns, expert))
            maps = {"heldout": "held-out", "train": "training"}[map_set]
            lines.append(f"| {name} | {maps} | {s['mean']:.1f} ± {s['se']:.1f} | "
                         f"{s['share']:.3f} ± {s['share_se']:.3f} | {diff} |")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--steps", type=int, default=DEFAULT_STEPS, help="environment steps (each moves every vessel)")
    parser.add_argument("--envs", type=int, default=16, help="environments of the batched engine")
    parser.add_argument("--threads", type=int, default=1, help="CPU threads for torch and for the engine")
    parser.add_argument("--eval-every", type=int, default=100_000)
    parser.add_argument("--eval-episodes", type=int, default=20, help="held-out episodes per point of the curve")
    parser.add_argument("--final-episodes", type=int, default=100)
    parser.add_argument("--eval-seed", type=int, default=10_000)
    parser.add_argument("--out", type=Path, default=Path("runs/v1"))
    parser.add_argument("--env-kwargs", type=json.loads, default={}, help="SpillResponseV1Env keywords, as JSON")
    parser.add_argument("--train-kwargs", type=json.loads, default={},
                        help="keywords over --env-kwargs for the training environments only, as JSON (for instance "
                             "costs set to 0, so that each vessel learns from its own skim); evaluations use --env-kwargs")
    parser.add_argument("--net", type=int, nargs="+", default=[128, 128], help="hidden layer sizes")
    parser.add_argument("--epochs", type=int, default=4)
    parser.add_argument("--n-steps", type=int, default=256, help="steps per SB3 environment (vessel) and update")
    parser.add_argument("--batch-size", type=int, default=2048)
    parser.add_argument("--lr", type=float, default=1e-4, help="learning rate at the start, falling linearly to 0")
    parser.add_argument("--gamma", type=float, default=0.99)
    parser.add_argument("--gae-lambda", type=float, default=0.95)
    parser.add_argument("--ent-coef", type=float, default=0.003)
    parser.add_argument("--shaping", type=float, default=0.0,
                        help="weight of the hold-to-port shaping of the training rewards (0: none)")
    parser.add_argument("--offload-bonus", type=float, default=0.0,
                        help="training reward per particle offloaded at the port (0: none)")
    parser.add_argument("--port-features", action="store_true",
                        help="add the key to_port (the hold full, the port's direction gated by it, the distance) "
                             "to each vessel's observation; the exported policy derives it too")
    parser.add_argument("--norm-obs", action=argparse.BooleanOptionalAction, default=True,
                        help="normalise the observations (VecNormalize); the statistics go with the exported policy")
    parser.add_argument("--clone-episodes", type=int, default=300,
                        help="start from the expert: fit the policy to its moves on this many training episodes "
                             "first (then rewards are scaled by --reward-scale instead of normalised; 0: from scratch)")
    parser.add_argument("--clone-epochs", type=int, default=10)
    parser.add_argument("--reward-scale", type=float, default=0.1)
    parser.add_argument("--dagger-rounds", type=int, default=0,
                        help="after the first fit, rounds of episodes driven by the fitted policy, their states "
                             "labelled by the expert and added to the fit")
    parser.add_argument("--dagger-episodes", type=int, default=100, help="training episodes per such round")
    parser.add_argument("--options", action="store_true",
                        help="the learner picks each vessel's target among OPTIONS (the expert's pick, the port, "
                             "the best patch, the next one, another wide block, stay) from a few features, and the "
                             "expert's controller steers to it; no cloning")
    parser.add_argument("--expert-bias", type=float, default=2.0,
                        help="with --options, the initial logit of the expert's pick over the others")
    parser.add_argument("--team-reward", action="store_true",
                        help="with --options, train every vessel on the team's reward instead of its own")
    parser.add_argument("--critic-episodes", type=int, default=200,
                        help="with --options, fit the critic to the expert's returns over this many training "
                             "episodes first (their features also start the normalisation; 0: neither)")
    parser.add_argument("--evaluate", type=Path, help="evaluate an exported policy (.npz) on the held-out maps")
    parser.add_argument("--table", action="store_true", help="print the baselines and the policies of --out")
    given = sys.argv[1:] if argv is None else list(argv)
    args = parser.parse_args(given)
    if args.evaluate is not None:
        from velmora_tools.rl.baselines_v1 import summary

        s = summary(*evaluate_policy(load_policy(args.evaluate), args.final_episodes, args.eval_seed,
                                     args.env_kwargs))
        print(f"{args.evaluate}: held-out maps, {int(s['episodes'])} episodes from seed {args.eval_seed}: "
              f"return {s['mean']:.1f} ± {s['se']:.1f}, share of the ceiling {s['share']:.3f} ± {s['share_se']:.3f}")
        return 0
    if args.table:
        print(table(args.out, args.env_kwargs, args.final_episodes, args.eval_seed))
        return 0

    import torch
    from stable_baselines3 import PPO
    from stable_baselines3.common.callbacks import BaseCallback
    from stable_baselines3.common.vec_env import VecNormalize

    from velmora_tools.rl.response_v1 import make_vector_env
    from velmora_tools.rl.sb3 import reproducibility, to_sb3

    recorded = reproducibility(args.seed, args.threads)
    args.out.mkdir(parents=True, exist_ok=True)
    envs = make_vector_env(args.envs, max_workers=args.threads, **{**args.env_kwargs, **args.train_kwargs})
    template: Any = envs.template  # a SpillResponseV1Env, typed as its v0 base
    vessels = template.vessels
    base = option_vec_env(envs, args.team_reward) if args.options else to_sb3(envs, per_vessel=True)
    inner = shaped(base, args.shaping, args.gamma, args.offload_bonus, template.capacity)
    if args.port_features:
        inner = port_featured(inner)
    if args.clone_episodes or args.options:
        # the cloned critic's returns are in scaled particles: the rewards are scaled alike, not normalised
        from stable_baselines3.common.vec_env import VecEnvWrapper

        class Scaled(VecEnvWrapper):
            def reset(self) -> Any:
                return self.venv.reset()

            def step_wait(self) -> Any:
                obs, rewards, dones, infos = self.venv.step_wait()
                return obs, rewards * np.float32(args.reward_scale), dones, infos

        venv = VecNormalize(Scaled(inner), norm_obs=args.norm_obs, norm_reward=False, gamma=args.gamma)
    else:
        venv = VecNormalize(inner, norm_obs=args.norm_obs, norm_reward=True, gamma=args.gamma)
    venv.seed(args.seed)
    curve: dict[str, Any] = {"seed": args.seed, "steps": [], "mean_return": [], "share": [], "seconds": [],
                             "env_kwargs": args.env_kwargs, "reproducibility": recorded,
                             "command": " ".join(["python", "examples/train_response_v1_ppo.py", *given])}
    started = time.monotonic()
    curve_path = args.out / f"curve_seed{args.seed}.json"
    policy_path = args.out / f"policy_seed{args.seed}.npz"

    class Curve(BaseCallback):
        def __init__(self) -> None:
            super().__init__()
            self.next_eval = 0

        def _on_step(self) -> bool:
            if self.num_timesteps >= self.next_eval * vessels:
                self.next_eval += args.eval_every
                export(self.model)
                returns, ceilings = evaluate_policy(load_policy(policy_path), args.eval_episodes,
                                                    args.eval_seed + 1_000_000, args.env_kwargs)
                curve["steps"].append(int(self.num_timesteps // vessels))
                curve["mean_return"].append(float(returns.mean()))
                curve["share"].append(float((returns / ceilings).mean()))
                curve["seconds"].append(time.monotonic() - started)
                _write_json(curve_path, curve)
                print(f"seed {args.seed}: {self.num_timesteps // vessels} steps, held-out return {returns.mean():.1f} "
                      f"(share {curve['share'][-1]:.3f}), {curve['seconds'][-1]:.0f} s", flush=True)
            return True

    def export(model: Any) -> None:
        if args.options:
            export_option_policy(model, policy_path, venv)
        else:
            export_policy(model, policy_path, venv)

    lr = args.lr
    model = PPO("MlpPolicy" if args.options else "MultiInputPolicy", venv, n_steps=args.n_steps, batch_size=args.batch_size, n_epochs=args.epochs,
                learning_rate=lambda left: lr * left, gamma=args.gamma, gae_lambda=args.gae_lambda,
                ent_coef=args.ent_coef, seed=args.seed, device="cpu", verbose=0,
                policy_kwargs={"net_arch": list(args.net)})
    if args.options:
        # the expert's pick leads from the start: the deterministic policy is the expert until PPO moves it
        with torch.no_grad():
            bias: Any = model.policy.action_net.bias
            bias[0] += args.expert_bias
        if args.critic_episodes:
            features, targets = option_data(args.critic_episodes, 30_000 + 1000 * args.seed,
                                            {**args.env_kwargs, **args.train_kwargs}, args.gamma, args.reward_scale,
                                            args.team_reward)
            if args.norm_obs:
                rms: Any = venv.obs_rms  # one RunningMeanStd: the features are a Box
                rms.mean = features.mean(axis=0).astype(np.float64)
                rms.var = features.var(axis=0).astype(np.float64)
                rms.count = float(len(features))
                features = np.asarray(venv.normalize_obs(features), dtype=np.float32)
            loss = fit_critic(model, features, targets, 10, args.seed)
            curve["critic"] = {"episodes": args.critic_episodes, "samples": len(targets), "loss": loss}
            print(f"seed {args.seed}: critic fitted on {len(targets)} expert states, loss {loss:.3f}", flush=True)
    elif args.clone_episodes:
        data = expert_data(args.clone_episodes, 30_000 + 1000 * args.seed, {**args.env_kwargs, **args.train_kwargs},
                           args.gamma, args.reward_scale, port=args.port_features)
        if args.norm_obs:  # the observations' statistics start from the expert's episodes
            for key, value in data[0].items():
                rms = venv.obs_rms[key]
                rms.mean, rms.var, rms.count = value.mean(axis=0).astype(np.float64), value.var(axis=0).astype(
                    np.float64), float(len(value))
            normalised: Any = venv.normalize_obs(data[0])  # a dict in, a dict out
            data = (normalised, data[1], data[2])
        agreement = clone(model, data, args.clone_epochs, args.seed)
        from velmora_tools.rl.response import SHARED_KEYS

        def learner(obs: dict[str, np.ndarray]) -> np.ndarray:
            k = obs["density"].shape[0]
            batch = {key: np.repeat(v[None], k, axis=0) if key in SHARED_KEYS else v for key, v in obs.items()}
            if args.port_features:
                batch = with_port_features(batch)
            return model.predict(venv.normalize_obs(batch), deterministic=True)[0]

        for r in range(args.dagger_rounds):
            more = expert_data(args.dagger_episodes, 60_000 + 1000 * args.seed + 100 * r,
                               {**args.env_kwargs, **args.train_kwargs}, args.gamma, args.reward_scale, learner,
                               args.port_features)
            more_obs: Any = venv.normalize_obs(more[0]) if args.norm_obs else more[0]
            more = (more_obs, more[1], more[2])
            data = ({key: np.concatenate([data[0][key], more[0][key]]) for key in data[0]},
                    np.concatenate([data[1], more[1]]), np.concatenate([data[2], more[2]]))
            agreement = clone(model, data, args.clone_epochs, args.seed + r + 1)
            print(f"seed {args.seed}: round {r + 1}, {len(data[1])} moves, agreeing on {agreement:.3f}", flush=True)
        curve["clone"] = {"episodes": args.clone_episodes, "samples": len(data[1]), "agreement": agreement,
                          "dagger_rounds": args.dagger_rounds}
        print(f"seed {args.seed}: cloned the expert on {len(data[1])} moves, agreeing on {agreement:.3f}", flush=True)
    model.learn(args.steps * vessels, callback=Curve())
    curve["train_seconds"] = time.monotonic() - started
    model.save(args.out / f"model_seed{args.seed}.zip")
    export(model)
    returns, ceilings = evaluate_policy(load_policy(policy_path), args.final_episodes, args.eval_seed, args.env_kwargs)
    curve["final_returns"] = returns.tolist()
    curve["final_ceilings"] = ceilings.tolist()
    curve["eval_seed"] = args.eval_seed
    _write_json(curve_path, curve)
    share = returns / ceilings
    print(f"seed {args.seed}: trained {args.steps} steps in {curve['train_seconds']:.0f} s; held-out return over "
          f"{len(returns)} episodes {returns.mean():.1f} ± {returns.std(ddof=1) / np.sqrt(len(returns)):.1f}, "
          f"share {share.mean():.3f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
