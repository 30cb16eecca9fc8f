"""Stable-Baselines3 on velmora's vector environments.

``to_sb3(vec_env)`` wraps any Gymnasium ``VectorEnv`` of velmora (the batched engines,
``ThreadVectorEnv``, or ``SyncVectorEnv`` over one of the environments) as an SB3
``VecEnv``::

    from stable_baselines3 import PPO
    from velmora_tools.rl.batched import make_response_vector_env
    from velmora_tools.rl.sb3 import to_sb3

    venv = to_sb3(make_response_vector_env(16))
    PPO("MultiInputPolicy", venv).learn(100_000)

SB3 resets an environment in the step that ends it and puts the last observation in
``info["terminal_observation"]``; the wrapper does so in every autoreset mode of the
vector env (a partial reset through ``reset_mask`` where the mode would only reset on
the next step). CleanRL-style loops can use the Gymnasium vector env directly.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .._optional import require

require("stable_baselines3", "rl")
import gymnasium as gym  # noqa: E402
from gymnasium.vector import AutoresetMode, VectorEnv  # noqa: E402
from stable_baselines3.common.vec_env import VecEnv  # noqa: E402

__all__ = ["SB3VecEnv", "SB3VesselVecEnv", "reproducibility", "to_sb3"]


class SB3VecEnv(VecEnv):
    """An SB3 ``VecEnv`` over a Gymnasium ``VectorEnv`` (see :func:`to_sb3`)."""

    def __init__(self, venv: VectorEnv) -> None:
        if not isinstance(venv, VectorEnv):
            raise TypeError(f"expected a gymnasium VectorEnv, got {type(venv).__name__}")
        self.venv: Any = venv  # get_attr, set_attr and call are on every concrete vector env
        self.autoreset_mode = venv.metadata.get("autoreset_mode", AutoresetMode.NEXT_STEP)
        super().__init__(venv.num_envs, venv.single_observation_space, venv.single_action_space)
        self._actions: np.ndarray | None = None

    def reset(self) -> Any:
        seeds = list(self._seeds)
        options = self._options[0] if self._options and all(o == self._options[0] for o in self._options) else None
        given: Any = seeds if any(s is not None for s in seeds) else None  # one seed per environment
        obs, infos = self.venv.reset(seed=given, options=options or None)
        self._reset_seeds()
        self._reset_options()
        self.reset_infos = _split_infos(infos, self.num_envs)
        return obs

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = actions

    def step_wait(self) -> Any:
        if self._actions is None:
            raise RuntimeError("step_async() first")
        obs, rewards, terminated, truncated, infos = self.venv.step(self._actions)
        self._actions = None
        dones = terminated | truncated
        per_env = _split_infos(infos, self.num_envs)
        if dones.any():
            ended = np.flatnonzero(dones)
            if self.autoreset_mode == AutoresetMode.SAME_STEP:
                finals = infos["final_obs"]
                final_infos = _split_infos(infos["final_info"], self.num_envs)
                for i in ended:
                    per_env[i] = {**final_infos[i], "terminal_observation": self._ordered(finals[i])}
            else:
                for i in ended:
                    per_env[i]["terminal_observation"] = self._ordered(_row(obs, int(i)))
                mask = np.zeros(self.num_envs, dtype=np.bool_)
                mask[ended] = True
                fresh, reset_infos = self.venv.reset(options={"reset_mask": mask})
                obs = _merge(obs, fresh, mask)
                split = _split_infos(reset_infos, self.num_envs)
                for i in ended:
                    self.reset_infos[i] = split[i]
            for i in ended:
                per_env[i]["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
        return obs, np.asarray(rewards, dtype=np.float32), dones, per_env

    def _ordered(self, obs: Any) -> Any:
        """A dict observation with its keys in the observation space's order, whichever way it came."""
        if isinstance(obs, dict) and isinstance(self.observation_space, gym.spaces.Dict):
            return {key: obs[key] for key in self.observation_space.spaces}
        return obs

    def close(self) -> None:
        self.venv.close()

    def get_attr(self, attr_name: str, indices: Any = None) -> list[Any]:
        values = self.venv.get_attr(attr_name)
        return [values[i] for i in self._get_indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
        if indices is not None and list(self._get_indices(indices)) != list(range(self.num_envs)):
            raise AttributeError("set_attr applies to every environment of a velmora vector env at once")
        self.venv.set_attr(attr_name, value)

    def env_method(self, method_name: str, *method_args: Any, indices: Any = None, **method_kwargs: Any) -> list[Any]:
        values = self.venv.call(method_name, *method_args, **method_kwargs)
        return [values[i] for i in self._get_indices(indices)]

    def env_is_wrapped(self, wrapper_class: type[gym.Wrapper], indices: Any = None) -> list[bool]:
        return [False for _ in self._get_indices(indices)]

    def get_images(self) -> Sequence[np.ndarray | None]:
        return [None] * self.num_envs


class SB3VesselVecEnv(VecEnv):
    """One SB3 environment per vessel of a SpillResponse vector env (see :func:`to_sb3`).

    Environment ``i * K + k`` is vessel ``k`` of environment ``i``: it observes that
    vessel's own observation, takes its move, and is rewarded with its
    ``info["vessel_reward"]``; the vessels of an environment end their episodes together.
    """

    def __init__(self, venv: VectorEnv) -> None:
        from .response import vessel_spaces

        from .response import SpillResponseEnv

        self.team = SB3VecEnv(venv)
        inner = venv.unwrapped
        single = getattr(inner, "template", None)
        if single is None and isinstance(inner, gym.vector.SyncVectorEnv):
            single = inner.envs[0].unwrapped
        if not isinstance(single, SpillResponseEnv):
            raise TypeError("per_vessel needs a vector env of SpillResponse environments")
        self.vessels = int(single.vessels)
        self._single = single
        super().__init__(venv.num_envs * self.vessels, vessel_spaces(single), gym.spaces.Discrete(9))
        self._actions: np.ndarray | None = None

    def _split(self, obs: Any) -> dict[str, np.ndarray]:
        from .response import SHARED_KEYS

        k = self.vessels
        return {key: (np.repeat(value, k, axis=0) if key in SHARED_KEYS else value.reshape((-1,) + value.shape[2:]))
                for key, value in obs.items()}

    def seed(self, seed: int | None = None) -> Sequence[int | None]:
        """Seeds the environments as the team env would (``seed + i`` for environment i)."""
        return [s for s in self.team.seed(seed) for _ in range(self.vessels)]

    def reset(self) -> Any:
        return self._split(self.team.reset())

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = np.asarray(actions).reshape(self.team.num_envs, self.vessels)

    def step_wait(self) -> Any:
        if self._actions is None:
            raise RuntimeError("step_async() first")
        moves = self._actions if self.vessels > 1 else self._actions[:, 0]
        self._actions = None
        obs, _, dones, infos = self.team.step(moves)
        from .response import vessel_observation

        rewards = np.zeros(self.num_envs, dtype=np.float32)
        out: list[dict[str, Any]] = []
        for i, info in enumerate(infos):
            for k in range(self.vessels):
                rewards[i * self.vessels + k] = info["vessel_reward"][k]
                own: dict[str, Any] = {"TimeLimit.truncated": info["TimeLimit.truncated"]} if dones[i] else {}
                if dones[i]:
                    own["terminal_observation"] = vessel_observation(info["terminal_observation"], k)
                out.append(own)
        return self._split(obs), rewards, np.repeat(dones, self.vessels), out

    def close(self) -> None:
        self.team.close()

    def get_attr(self, attr_name: str, indices: Any = None) -> list[Any]:
        values = self.team.get_attr(attr_name)
        return [values[i // self.vessels] for i in self._get_indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
        self.team.set_attr(attr_name, value)

    def env_method(self, method_name: str, *method_args: Any, indices: Any = None, **method_kwargs: Any) -> list[Any]:
        values = self.team.env_method(method_name, *method_args, **method_kwargs)
        return [values[i // self.vessels] for i in self._get_indices(indices)]

    def env_is_wrapped(self, wrapper_class: type[gym.Wrapper], indices: Any = None) -> list[bool]:
        return [False for _ in self._get_indices(indices)]

    def get_images(self) -> Sequence[np.ndarray | None]:
        return [None] * self.num_envs


def to_sb3(vec_env: VectorEnv, *, per_vessel: bool = False) -> VecEnv:
    """``vec_env`` as a Stable-Baselines3 ``VecEnv``.

    ``per_vessel`` (SpillResponse only) makes every vessel an environment of its own, so
    that one policy, shared by all vessels, learns from each vessel's observation and
    reward (the usual way to train a multi-agent task with a single-agent library).
    """
    return SB3VesselVecEnv(vec_env) if per_vessel else SB3VecEnv(vec_env)


def _row(obs: Any, i: int) -> Any:
    if isinstance(obs, dict):
        return {key: np.array(value[i]) for key, value in obs.items()}
    return np.array(obs[i])


def _merge(obs: Any, fresh: Any, mask: np.ndarray) -> Any:
    if isinstance(obs, dict):
        return {key: _merge(obs[key], fresh[key], mask) for key in obs}
    shaped = mask.reshape((-1,) + (1,) * (np.ndim(obs) - 1))
    return np.where(shaped, fresh, obs)


def _split_infos(infos: dict[str, Any], n: int) -> list[dict[str, Any]]:
    """A vector env's info dict as one dict per environment (the keys its mask sets)."""
    out: list[dict[str, Any]] = [{} for _ in range(n)]
    for key, value in infos.items():
        if key.startswith("_") or key in ("final_obs", "final_info"):
            continue
        mask = infos.get("_" + key)
        for i in range(n):
            if mask is None or mask[i]:
                out[i][key] = _split_infos(value, n)[i] if isinstance(value, dict) else value[i]
    return out


def reproducibility(seed: int, threads: int) -> dict[str, Any]:
    """Seeds everything a run draws from and pins torch to ``threads`` threads and one
    inter-op thread; returns what the run's results depend on, for its curve file."""
    import importlib.metadata
    import platform
    import random

    import torch

    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)
    torch.set_num_threads(threads)
    try:
        torch.set_num_interop_threads(1)  # allowed once per process, before any parallel work
    except RuntimeError:
        pass
    try:
        torch.use_deterministic_algorithms(True)
    except (AttributeError, RuntimeError):  # where the build has no deterministic mode
        pass
    versions: dict[str, str | None] = {"python": platform.python_version()}
    for name in ("torch", "stable-baselines3", "gymnasium", "numpy", "velmora"):
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            versions[name] = None
    return {"versions": versions, "seed": seed,
            "threads": {"torch": torch.get_num_threads(), "torch_interop": torch.get_num_interop_threads(),
                        "engine": threads},
            "deterministic_algorithms": bool(torch.are_deterministic_algorithms_enabled())}
