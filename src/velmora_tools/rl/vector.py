"""A Gymnasium vector environment that steps its sub-environments on a thread pool.

The simulator releases the interpreter lock inside ``reset``, ``step`` and the density
output, and ``SpillPatrolEnv`` steps in C++ without it, so environments that each own a
simulator advance in parallel on threads, with no process start-up, pickling or shared
memory. Results are those of
``gymnasium.vector.SyncVectorEnv`` over the same environments and seeds.

    from velmora_tools.rl.vector import ThreadVectorEnv
    from velmora_tools.rl.patrol import SpillPatrolEnv
    envs = ThreadVectorEnv([SpillPatrolEnv for _ in range(8)])
    obs, infos = envs.reset(seed=0)
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor, wait
from copy import deepcopy
from functools import partial
from typing import Any

import numpy as np

from .._common import reset_mask, vector_seeds
from .._members import usable_cpus
from .._optional import require

require("gymnasium", "gym")
import gymnasium as gym  # noqa: E402
from gymnasium.vector import AutoresetMode, VectorEnv  # noqa: E402
from gymnasium.vector.utils import batch_space, concatenate, create_empty_array, iterate  # noqa: E402

__all__ = ["ThreadVectorEnv"]


class ThreadVectorEnv(VectorEnv):
    """Runs ``len(env_fns)`` environments, each call fanned out to ``max_workers`` threads.

    An environment is only ever used by one thread at a time: every call waits for all
    sub-environments before it returns. The environments are built on the calling thread.
    ``autoreset_mode`` behaves as in ``SyncVectorEnv`` (next step by default).

    Every environment, wrapped or not, is stepped whole on the threads. Threads pay off
    when a step spends milliseconds without the interpreter lock (large maps, smoothed
    density); for steps of a few hundred microseconds the hand-over to a thread costs
    about as much as it saves, and ``SyncVectorEnv`` is as fast or faster.
    """

    def __init__(
        self,
        env_fns: Sequence[Callable[[], gym.Env]],
        *,
        max_workers: int | None = None,
        copy: bool = True,
        autoreset_mode: str | AutoresetMode = AutoresetMode.NEXT_STEP,
    ) -> None:
        super().__init__()
        if len(env_fns) == 0:
            raise ValueError("need at least one environment")
        self.env_fns = env_fns
        self.copy = copy
        self.autoreset_mode = (
            autoreset_mode if isinstance(autoreset_mode, AutoresetMode) else AutoresetMode(autoreset_mode)
        )
        self.envs = [fn() for fn in env_fns]
        self.num_envs = len(self.envs)

        first = self.envs[0]
        self.metadata = dict(first.metadata)
        self.metadata["autoreset_mode"] = self.autoreset_mode
        self.render_mode = first.render_mode
        self.single_observation_space = first.observation_space
        self.single_action_space = first.action_space
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        for env in self.envs[1:]:
            if env.observation_space != self.single_observation_space:
                raise RuntimeError("sub-environments have different observation spaces")
            if env.action_space != self.single_action_space:
                raise RuntimeError("sub-environments have different action spaces")

        workers = max_workers or min(self.num_envs, usable_cpus())
        self.max_workers = max(int(workers), 1)
        # the calling thread is one of the workers (see _run)
        self._pool = (
            ThreadPoolExecutor(max_workers=self.max_workers - 1, thread_name_prefix="velmora-vector")
            if self.max_workers > 1 and self.num_envs > 1
            else None
        )

        self._env_obs: list[Any] = [None] * self.num_envs
        self._observations: Any = create_empty_array(self.single_observation_space, n=self.num_envs, fn=np.zeros)
        self._rewards = np.zeros(self.num_envs, dtype=np.float64)
        self._terminations = np.zeros(self.num_envs, dtype=np.bool_)
        self._truncations = np.zeros(self.num_envs, dtype=np.bool_)
        self._autoreset_envs = np.zeros(self.num_envs, dtype=np.bool_)

    # -- fan-out ----------------------------------------------------------

    def _run(self, jobs: Sequence[Callable[[], Any]]) -> list[Any]:
        """Run the jobs one slice per worker and return their results in order.

        The calling thread takes the first slice itself: it would only wait otherwise,
        and every hand-over to a pool thread costs a wake-up.
        """
        if self._pool is None or len(jobs) <= 1:
            return [job() for job in jobs]
        workers = min(self.max_workers, len(jobs))

        def run_slice(first: int) -> list[tuple[int, Any]]:
            return [(i, jobs[i]()) for i in range(first, len(jobs), workers)]

        futures = [self._pool.submit(run_slice, k) for k in range(1, workers)]
        try:
            parts = [run_slice(0)]
        finally:
            wait(futures)  # never leave a pool thread inside an environment
        parts.extend(f.result() for f in futures)
        results: list[Any] = [None] * len(jobs)
        for part in parts:
            for i, value in part:
                results[i] = value
        return results

    # One per sub-environment, as SyncVectorEnv has them.
    @property
    def np_random_seed(self) -> tuple[int, ...]:  # type: ignore[override]
        return self.get_attr("np_random_seed")

    @property  # type: ignore[misc]
    def np_random(self) -> tuple[np.random.Generator, ...]:  # type: ignore[override]
        return self.get_attr("np_random")

    # -- API ------------------------------------------------------------

    def reset(
        self, *, seed: int | Sequence[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[Any, dict[str, Any]]:
        seeds = vector_seeds(seed, self.num_envs)

        options, mask = reset_mask(options, self.num_envs)
        indices = [i for i in range(self.num_envs) if mask[i]]
        self._terminations[indices] = False
        self._truncations[indices] = False
        self._autoreset_envs[indices] = False

        results = self._run([partial(self.envs[i].reset, seed=seeds[i], options=options) for i in indices])
        infos: dict[str, Any] = {}
        for i, (obs, info) in zip(indices, results):
            self._env_obs[i] = obs
            infos = self._add_info(infos, info, i)

        self._observations = concatenate(self.single_observation_space, self._env_obs, self._observations)
        return (deepcopy(self._observations) if self.copy else self._observations), infos

    def _step_one(self, i: int, action: Any) -> tuple[Any, ...]:
        env = self.envs[i]
        if self.autoreset_mode == AutoresetMode.NEXT_STEP:
            if self._autoreset_envs[i]:
                obs, info = env.reset()
                return obs, 0.0, False, False, info, None
            obs, reward, terminated, truncated, info = env.step(action)
            return obs, reward, terminated, truncated, info, None
        if self.autoreset_mode == AutoresetMode.DISABLED:
            if self._autoreset_envs[i]:
                raise RuntimeError(f"environment {i} has ended; reset it (autoreset is disabled)")
            obs, reward, terminated, truncated, info = env.step(action)
            return obs, reward, terminated, truncated, info, None
        if self.autoreset_mode == AutoresetMode.SAME_STEP:
            obs, reward, terminated, truncated, info = env.step(action)
            if terminated or truncated:
                final = {"final_obs": obs, "final_info": info}
                obs, info = env.reset()
                return obs, reward, terminated, truncated, info, final
            return obs, reward, terminated, truncated, info, None
        raise ValueError(f"unexpected autoreset mode {self.autoreset_mode}")

    def step(self, actions: Any) -> tuple[Any, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        per_env = list(iterate(self.action_space, actions))
        if len(per_env) != self.num_envs:
            raise ValueError(f"expected {self.num_envs} actions, got {len(per_env)}")
        results = self._run([partial(self._step_one, i, per_env[i]) for i in range(self.num_envs)])

        infos: dict[str, Any] = {}
        for i, (obs, reward, terminated, truncated, info, final) in enumerate(results):
            self._env_obs[i] = obs
            self._rewards[i] = reward
            self._terminations[i] = terminated
            self._truncations[i] = truncated
            if final is not None:
                infos = self._add_info(infos, final, i)
            infos = self._add_info(infos, info, i)

        self._observations = concatenate(self.single_observation_space, self._env_obs, self._observations)
        self._autoreset_envs = np.logical_or(self._terminations, self._truncations)
        return (
            deepcopy(self._observations) if self.copy else self._observations,
            np.copy(self._rewards),
            np.copy(self._terminations),
            np.copy(self._truncations),
            infos,
        )

    def render(self) -> tuple[Any, ...]:
        return tuple(self._run([env.render for env in self.envs]))

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        results = []
        for env in self.envs:
            attr = env.get_wrapper_attr(name)
            results.append(attr(*args, **kwargs) if callable(attr) else attr)
        return tuple(results)

    def get_attr(self, name: str) -> tuple[Any, ...]:
        return self.call(name)

    def set_attr(self, name: str, values: Any) -> None:
        if not isinstance(values, (list, tuple)):
            values = [values] * self.num_envs
        if len(values) != self.num_envs:
            raise ValueError(f"expected {self.num_envs} values, got {len(values)}")
        for env, value in zip(self.envs, values):
            env.set_wrapper_attr(name, value)

    def close_extras(self, **kwargs: Any) -> None:
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None
        for env in getattr(self, "envs", []):
            env.close()

    def __repr__(self) -> str:
        return f"ThreadVectorEnv(num_envs={self.num_envs}, max_workers={self.max_workers})"

