"""SpillPatrol environments stepped in C++, many at a time.

``BatchedVectorEnv`` is a Gymnasium ``VectorEnv`` whose sub-environments live in a
compiled engine (``velmora_tools.rl._batched``): one call moves every vessel, steps every
simulator, cuts out the observation windows and computes rewards and truncations on a
pool of native threads with the interpreter lock released, writing into NumPy arrays
allocated once. Only the density cells inside the observation windows are computed.

The results are those of ``gymnasium.vector.SyncVectorEnv`` over ``SpillPatrolEnv``
with the same keywords, seeds and actions, step for step: observations, rewards,
terminations, truncations and infos, in every autoreset mode (``SpillPatrolEnv`` steps
the same C++ task, for one environment). Each environment keeps
its own ``np_random`` in Python and draws its simulator seeds and vessel starts from it
with the same calls as ``SpillPatrolEnv``.

    from velmora_tools.rl.batched import make_vector_env
    envs = make_vector_env(16, map="north_sea")
    obs, infos = envs.reset(seed=0)
"""

from __future__ import annotations

import os
import threading
import weakref
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .._members import usable_cpus
from .._optional import require

require("gymnasium", "gym")
import gymnasium as gym  # noqa: E402
from gymnasium.vector import AutoresetMode, VectorEnv  # noqa: E402
from gymnasium.vector.utils import batch_space  # noqa: E402

from . import _batched  # noqa: E402
from .._common import reset_mask, vector_seeds  # noqa: E402
from .common import (HumanWindow, Outputs, building, check_actions, check_int, check_options,  # noqa: E402
                     draw_sim_seed, require_display, tile_frames)
from .patrol import SimulatorSnapshot, SpillPatrolEnv  # noqa: E402
from .patrol import render_frame as patrol_frame  # noqa: E402
from .response import SpillResponseEnv  # noqa: E402
from .response import render_frame as response_frame  # noqa: E402

__all__ = ["BatchedResponseVectorEnv", "BatchedVectorEnv", "make_response_vector_env", "make_vector_env"]

_NO_SOURCES = np.zeros((0, 0), dtype=np.int32)


class _Randomness(gym.Env):
    """Holds one environment's ``np_random`` with ``gym.Env``'s own seeding rules."""


class _Batched(VectorEnv):
    """What both batched vector envs share: seeding per environment, the lock, the autoreset,
    the observations and infos of the task's table of outputs, refused calls."""

    _task = ""  # the environment's class, for messages
    _random: list[_Randomness]
    _lock: threading.Lock
    _engine: Any
    _arrays: dict[str, np.ndarray]
    _outputs: Outputs
    max_workers: int

    @property
    def np_random_seed(self) -> tuple[int, ...]:  # type: ignore[override]
        return tuple(r.np_random_seed for r in self._random)

    @property  # type: ignore[misc]
    def np_random(self) -> tuple[np.random.Generator, ...]:  # type: ignore[override]
        return tuple(r.np_random for r in self._random)

    def _settings(self, num_envs: int, max_workers: int | None, autoreset_mode: str | AutoresetMode,
                  copy: bool, render_modes: Sequence[Any], render_envs: Sequence[int] | None = None) -> None:
        """The keywords both engines take, checked and kept, before any environment is built."""
        check_int("num_envs", num_envs, None, None)  # no upper bound: how many fit is the memory estimate's
        if int(num_envs) < 1:
            raise ValueError("need at least one environment")
        _LIVE.add(self)
        self.num_envs = int(num_envs)
        modes = list(dict.fromkeys(render_modes))
        if len(modes) > 1:
            raise ValueError(f"the environments must share one render_mode, got {', '.join(map(repr, modes))}")
        if modes[0] not in (None, "rgb_array", "human"):
            raise ValueError(f"render_mode must be 'rgb_array', 'human' or None, got {modes[0]!r}")
        self._render_mode: str | None = modes[0]
        if self._render_mode == "human":
            require_display()  # before anything is built
        self.render_envs: tuple[int, ...] | None = None  # every environment
        if render_envs is not None:
            if self._render_mode is None:
                raise ValueError("render_envs chooses the environments to render: it needs a render_mode")
            chosen = list(render_envs)
            if not chosen:
                raise ValueError("render_envs must name at least one environment")
            self.render_envs = tuple(check_int("render_envs", i, 0, self.num_envs - 1) for i in chosen)
        self.copy = copy
        self.autoreset_mode = (
            autoreset_mode if isinstance(autoreset_mode, AutoresetMode) else AutoresetMode(autoreset_mode)
        )
        if max_workers is not None:
            max_workers = check_int("max_workers", max_workers, 0)  # 0: as None
        workers = max_workers or min(self.num_envs, usable_cpus())
        self.max_workers = max(int(workers), 1)

    def _attach(self, engine: Any, template: SpillPatrolEnv | SpillResponseEnv, action_shape: tuple[int, ...]) -> None:
        """Takes the engine, its arrays and the spaces of ``template``, the environment that is never stepped."""
        self._engine = engine
        self._arrays = engine.arrays()
        self._outputs = template.outputs
        self._random = [_Randomness() for _ in range(self.num_envs)]
        self._lock = threading.Lock()
        self._pending: tuple[threading.Thread, threading.Lock, list[tuple[bool, Any]]] | None = None

        self.metadata = dict(template.metadata)
        self.metadata["autoreset_mode"] = self.autoreset_mode
        self.render_mode = self._render_mode
        self._window = (HumanWindow(f"velmora {self._task} x {self.num_envs}", template.metadata["render_fps"])
                        if self.render_mode == "human" else None)
        self.single_observation_space = template.observation_space
        self.single_action_space = template.action_space
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

        self._started = np.zeros(self.num_envs, dtype=np.bool_)
        self._autoreset_envs = np.zeros(self.num_envs, dtype=np.bool_)
        self._no_actions = np.zeros((self.num_envs,) + action_shape, dtype=np.int64)
        self._step_all = np.full(self.num_envs, _batched.STEP, dtype=np.int8)

    # -- what each task gives ----------------------------------------------

    def _reset_options(self, options: dict[str, Any] | None) -> tuple[dict[str, Any] | None, np.ndarray]:
        """The reset's options without the reset mask, and the mask; refused options raise."""
        raise NotImplementedError

    def _reset_envs(
        self,
        indices: np.ndarray,
        seeds: Sequence[int | None],
        options: Mapping[str, Any] | None,
        step_actions: np.ndarray | None = None,
    ) -> None:
        """New episodes for ``indices``; with ``step_actions`` the others step in the same native call."""
        raise NotImplementedError

    def _step_envs(self, actions: np.ndarray) -> None:
        """One step of every environment."""
        raise NotImplementedError

    def _actions(self, actions: Any) -> np.ndarray:
        raise NotImplementedError

    # -- the vector env's API -----------------------------------------------

    def reset(
        self, *, seed: int | Sequence[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[Any, dict[str, Any]]:
        with self._claim():
            seeds = vector_seeds(seed, self.num_envs)
            options, mask = self._reset_options(options)
            indices = np.flatnonzero(mask)
            self._reset_envs(indices, seeds, options)
            self._started |= mask
            self._autoreset_envs[indices] = False
            result = self._observations(), self._infos(mask)
            self._show()
            return result

    def step(self, actions: Any) -> tuple[Any, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        with self._claim():
            result = self._step(actions)
            self._show()
            return result

    def send(self, actions: Any) -> None:
        """Starts ``step(actions)`` on a background thread and returns at once; ``recv()``
        waits for it and returns what ``step`` would have, or raises what it raised.

        Until ``recv()``, every other call is refused but ``close()``, which waits for the
        step first. Ctrl-C during ``recv()`` stops the step as during ``step()``: every
        environment then needs a reset.
        """
        if self._pending is not None:
            raise RuntimeError("a step started by send() is pending; call recv() before sending another")
        held = _Exclusive(self._lock)
        held.__enter__()  # the worker releases it: no call of another thread slips in between
        try:
            self._live()
            outcome: list[tuple[bool, Any]] = []
            finished = threading.Lock()
            finished.acquire()

            def run() -> None:
                try:
                    outcome.append((True, self._step(actions)))
                except BaseException as error:  # noqa: BLE001 - raised by recv
                    outcome.append((False, error))
                finally:
                    held.__exit__()
                    finished.release()

            worker = threading.Thread(target=run, name="velmora-send", daemon=True)
            self._pending = (worker, finished, outcome)
            worker.start()
        except BaseException:
            self._pending = None
            held.__exit__()
            raise

    def recv(self) -> tuple[Any, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """The results of the step that ``send`` started, once it is done."""
        if self._pending is None:
            raise RuntimeError("recv() needs a step started by send(); none is pending")
        ok, value = self._finish()
        if ok:
            if self._window is not None:
                with self._claim():  # the window is drawn here, on the caller's thread, not on the step's
                    self._show()
            return value  # type: ignore[no-any-return]
        raise value

    def _finish(self) -> tuple[bool, Any]:
        """Waits for the pending step; Ctrl-C stops it and leaves every environment to be reset."""
        assert self._pending is not None
        worker, finished, outcome = self._pending
        try:
            _wait(worker, finished)
        except KeyboardInterrupt:
            self._engine.interrupt(True)
            while True:
                try:
                    _wait(worker, finished)
                    break
                except KeyboardInterrupt:
                    pass  # already stopping
            self._engine.interrupt(False)
            self._started[:] = False
            self._pending = None
            raise
        self._pending = None
        if not outcome:  # in the child of a fork: the step's thread is gone
            raise RuntimeError("the step started by send() was running when this process forked, so it is lost "
                               "here; build new environments in this process")
        return outcome[0]

    def _claim(self) -> _Exclusive:
        if self._pending is not None:
            raise RuntimeError("a step started by send() is pending; call recv() first")
        return _Exclusive(self._lock)

    def _step(self, actions: Any) -> tuple[Any, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        self._live()
        chosen = self._actions(actions)
        ended = self._autoreset_envs
        if ended.any() and self.autoreset_mode == AutoresetMode.DISABLED:
            raise RuntimeError(f"environment {int(np.argmax(ended))} has ended; reset it (autoreset is disabled)")
        if not self._started.all():
            raise RuntimeError("call reset() before step()")
        resetting = ended if self.autoreset_mode == AutoresetMode.NEXT_STEP else np.zeros_like(ended)
        if resetting.any():
            self._reset_envs(np.flatnonzero(resetting), [None] * self.num_envs, None, step_actions=chosen)
        else:
            self._step_envs(chosen)

        a = self._arrays
        rewards = a["rewards"].copy()
        terminations = a["terminated"].copy()
        truncations = a["truncated"].copy()
        rewards[resetting] = 0.0
        terminations[resetting] = False
        truncations[resetting] = False

        done = np.flatnonzero(terminations | truncations)
        if self.autoreset_mode == AutoresetMode.SAME_STEP and done.size:
            final_obs = np.full(self.num_envs, fill_value=None, dtype=object)
            for i in done:
                final_obs[i] = {key: a[key][i].copy() for key in self._outputs.observation_keys}
            done_mask = np.zeros(self.num_envs, dtype=np.bool_)
            done_mask[done] = True
            final = {"final_obs": final_obs, "_final_obs": done_mask, "final_info": self._infos(done_mask),
                     "_final_info": done_mask.copy()}
            self._reset_envs(done, [None] * self.num_envs, None)
            # SyncVectorEnv adds infos env by env, so the final ones come first when env 0 ended
            infos = {**final, **self._infos(None)} if done[0] == 0 else {**self._infos(None), **final}
        else:
            infos = self._infos(None)

        self._autoreset_envs = terminations | truncations
        return self._observations(), rewards, terminations, truncations, infos

    def _live(self) -> Any:
        if self._engine is None:
            raise RuntimeError("the environments are closed")
        return self._engine

    def _run(self, what: np.ndarray, *args: np.ndarray) -> None:
        try:
            self._live().run(what, *args)
        except KeyboardInterrupt:
            self._started[what != _batched.SKIP] = False  # stopped half way: these need a reset
            raise

    def _observations(self) -> dict[str, np.ndarray]:
        keys = sorted(self._outputs.observation_keys)  # spaces.Dict sorts its keys
        return {key: (self._arrays[key].copy() if self.copy else self._arrays[key]) for key in keys}

    def _infos(self, mask: np.ndarray | None) -> dict[str, Any]:
        # int64 and float64 arrays, the dtypes _add_info gives int and float
        return _masked_infos({key: self._arrays[key] for key in self._outputs.info_keys}, mask, self.num_envs)

    def get_attr(self, name: str) -> tuple[Any, ...]:
        raise NotImplementedError

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        if args or kwargs:
            raise AttributeError(f"the batched engine does not run {self._task}'s methods ({name!r})")
        return self.get_attr(name)

    def set_attr(self, name: str, values: Any) -> None:
        raise AttributeError(f"cannot change {name!r} of running batched environments; build new ones")

    def render(self) -> tuple[np.ndarray, ...] | None:
        """``"rgb_array"``: the frames of ``render_envs`` (every environment unless chosen), drawn
        from the engine's state as each environment's own ``render`` draws them. ``"human"``:
        those frames side by side in a matplotlib window."""
        if self.render_mode is None:
            raise NotImplementedError("the batched engine does not render without a render_mode; build it with "
                                      "render_mode='rgb_array' (frames) or 'human' (a window)")
        with self._claim():
            frames = self._frames()
            if self._window is not None:
                self._window.show(tile_frames(frames))
                return None
            return frames

    def _frames(self) -> tuple[np.ndarray, ...]:
        self._live()
        chosen = range(self.num_envs) if self.render_envs is None else self.render_envs
        waiting = [i for i in chosen if not self._started[i]]
        if waiting:
            raise RuntimeError(f"call reset() before render(): environment {waiting[0]} has no episode")
        return tuple(self._frame(i) for i in chosen)

    def _frame(self, i: int) -> np.ndarray:
        """Environment ``i``'s frame, drawn as the task's single environment draws its own."""
        raise NotImplementedError(f"the batched {self._task} does not draw frames")

    def _show(self) -> None:
        """In the ``"human"`` mode, the window after every reset and step."""
        chosen = slice(None) if self.render_envs is None else list(self.render_envs)
        if self._window is not None and self._started[chosen].all():
            self._window.show(tile_frames(self._frames()))

    def close_extras(self, **kwargs: Any) -> None:
        window = getattr(self, "_window", None)
        if window is not None:
            window.close()
        if self._pending is not None:
            try:
                self._finish()
            except Exception:  # noqa: BLE001 - the step's error goes with the environments
                pass
        if isinstance(self._lock, _LostInFork):
            self._engine = None  # the engine leaks what the cut-short call was writing
            return
        with _Exclusive(self._lock):
            self._engine = None  # joins the engine's threads

    def __repr__(self) -> str:
        return f"{type(self).__name__}(num_envs={self.num_envs}, max_workers={self.max_workers})"


def _wait(worker: threading.Thread, finished: threading.Lock) -> None:
    """Until the worker is done. Not Thread.join: on 3.11 a Ctrl-C inside it can mark a
    running thread as stopped."""
    while not finished.acquire(timeout=0.05):
        if not worker.is_alive():  # the child of a fork: the worker is gone
            return


def _no_wrappers(wrappers: Sequence[Any] | None) -> None:
    """Refuses single-environment wrappers: the engine holds no single environments to wrap."""
    if wrappers:
        raise ValueError(
            "the batched engine has no single environments to wrap; for single-environment wrappers use "
            "gym.make_vec(..., vectorization_mode=\"sync\", wrappers=...) (SyncVectorEnv) or "
            "velmora_tools.rl.vector.ThreadVectorEnv, or wrap the batched env in vector wrappers "
            "(gymnasium.wrappers.vector)")


def _masked_infos(values: Mapping[str, np.ndarray], mask: np.ndarray | None, n: int) -> dict[str, Any]:
    """Info arrays with their masks, as VectorEnv._add_info builds them from the environments' infos."""
    infos: dict[str, Any] = {}
    # without a mask every entry is set: one mask copied per key, faster than building each
    every = np.ones(n, dtype=np.bool_)
    for key, array in values.items():
        if mask is None:
            infos[key] = array.copy()
            infos["_" + key] = every.copy()
        else:
            shaped = mask.reshape((-1,) + (1,) * (array.ndim - 1))
            infos[key] = np.where(shaped, array, array.dtype.type(0))
            infos["_" + key] = mask.copy()
    return infos


class BatchedVectorEnv(_Batched):
    """``num_envs`` SpillPatrol environments, stepped together in C++ on ``max_workers`` threads.

    ``env_kwargs`` are ``SpillPatrolEnv``'s keywords (``map``, ``view_radius``, ``gaussian``,
    ``sim_kwargs``, ...); ``per_env``, if given, holds one dict of keyword overrides per
    environment (for instance different ``max_episode_steps``), as long as the observation
    spaces agree. ``autoreset_mode`` and ``copy`` behave as in ``SyncVectorEnv``.

    The simulators live in the engine: ``render_mode="rgb_array"`` renders the frames of
    ``render_envs`` (all by default) from its state, ``"human"`` shows them in a window;
    ``get_attr`` reads the environments' settings (plus ``position``, ``np_random`` and
    ``np_random_seed``).
    """

    _task = "SpillPatrolEnv"

    def __init__(
        self,
        num_envs: int,
        *,
        max_workers: int | None = None,
        autoreset_mode: str | AutoresetMode = AutoresetMode.NEXT_STEP,
        copy: bool = True,
        per_env: Sequence[Mapping[str, Any]] | None = None,
        wrappers: Sequence[Any] | None = None,
        render_envs: Sequence[int] | None = None,
        **env_kwargs: Any,
    ) -> None:
        super().__init__()
        _no_wrappers(wrappers)
        self._settings(num_envs, max_workers, autoreset_mode, copy,
                       [env_kwargs.get("render_mode")] + [{**env_kwargs, **(kw or {})}.get("render_mode")
                                                          for kw in per_env or ()], render_envs)
        if per_env is not None and len(per_env) != self.num_envs:
            raise ValueError(f"per_env must hold {self.num_envs} dicts, got {len(per_env)}")

        # One SpillPatrolEnv per distinct set of keywords: it checks them, holds the map and
        # the settings, and is never stepped itself. Each estimates the memory of all of them.
        with building(self.num_envs):
            if per_env is None:
                self._envs = [SpillPatrolEnv(**env_kwargs)] * self.num_envs
            else:
                self._envs = [SpillPatrolEnv(**{**env_kwargs, **dict(kw)}) for kw in per_env]
        first = self._envs[0]
        for env in self._envs[1:]:
            if env.observation_space != first.observation_space:
                raise ValueError("sub-environments have different observation spaces")
        self._attach(_batched.PatrolEngine([env.config for env in self._envs], self.max_workers), first, ())

    def _reset_options(self, options: dict[str, Any] | None) -> tuple[dict[str, Any] | None, np.ndarray]:
        self._live()
        if options is not None:
            check_options(options, ("start", "source", "reset_mask"), "SpillPatrolEnv")
        return reset_mask(options, self.num_envs)

    def _reset_envs(
        self,
        indices: np.ndarray,
        seeds: Sequence[int | None],
        options: Mapping[str, Any] | None,
        step_actions: np.ndarray | None = None,
    ) -> None:
        """Simulator seeds and starts drawn as SpillPatrolEnv.reset draws them."""
        options = options or {}
        source = options.get("source")
        start_given = "start" in options
        # Checked up front, so that a bad option leaves every environment as it was.
        source_cells = None
        if source is not None:
            # once per distinct environment: without per_env they are one object
            for env in dict.fromkeys(self._envs[i] for i in indices):
                cells = env.check_sources(source)
                source_cells = cells if source_cells is None else source_cells
        starts = {}
        for i in indices:
            env = self._envs[i]
            start = options["start"] if start_given else env.start
            if start is not None:
                starts[i] = env.check_start(start)

        sim_seeds = np.zeros(self.num_envs, dtype=np.int64)
        what = np.full(self.num_envs, _batched.SKIP if step_actions is None else _batched.STEP, dtype=np.int8)
        for i in indices:
            gym.Env.reset(self._random[i], seed=seeds[i])
            sim_seeds[i] = draw_sim_seed(self._random[i].np_random)
            what[i] = _batched.RESET
        actions = self._no_actions if step_actions is None else step_actions
        self._run(what, actions, sim_seeds, _NO_SOURCES if source_cells is None else source_cells)

        xs = np.zeros(self.num_envs, dtype=np.int64)
        ys = np.zeros(self.num_envs, dtype=np.int64)
        for i in indices:
            cell = starts.get(i)
            if cell is None:
                cell = self._envs[i].draw_start(np.array(self._live().source_cell(i)), self._random[i].np_random)
            xs[i], ys[i] = int(cell[0]), int(cell[1])
        self._live().place(what == _batched.RESET, xs, ys)

    def _step_envs(self, actions: np.ndarray) -> None:
        self._run(self._step_all, actions, self._no_actions, _NO_SOURCES)

    def _frame(self, i: int) -> np.ndarray:
        env = self._envs[i]
        snapshot = SimulatorSnapshot(self._engine.snapshot(i), env.gaussian)
        position = (int(self._arrays["x"][i]), int(self._arrays["y"][i]))
        return patrol_frame(snapshot, env.grid, position, env.view_radius, env.gaussian, env.cell_size)

    def _actions(self, actions: Any) -> np.ndarray:
        given = np.asarray(actions)
        if given.shape != (self.num_envs,):
            raise ValueError(f"expected {self.num_envs} actions, got an array of shape {given.shape}")
        return check_actions(given, (self.num_envs,))

    def get_attr(self, name: str) -> tuple[Any, ...]:
        with self._claim():
            if name == "position":
                xs, ys = self._arrays["x"], self._arrays["y"]
                return tuple((int(xs[i]), int(ys[i])) for i in range(self.num_envs))
            if name in ("np_random", "np_random_seed"):
                return getattr(self, name)
            if name == "simulator":
                raise AttributeError("the batched engine keeps its simulators in C++; use ThreadVectorEnv to read "
                                     "their snapshots")
            values = tuple(getattr(env, name) for env in self._envs)
            if any(callable(v) for v in values):
                raise AttributeError(f"{name!r} is a method; the batched engine does not run SpillPatrolEnv's methods")
            return values


def make_vector_env(num_envs: int, *, max_workers: int | None = None, **env_kwargs: Any):
    """``num_envs`` SpillPatrol environments stepped together in C++.

    The same results as ``SyncVectorEnv`` over ``SpillPatrolEnv(**env_kwargs)``; the id's
    vector entry point, so ``gym.make_vec`` returns it too.
    """
    return BatchedVectorEnv(num_envs, max_workers=max_workers, **env_kwargs)


class BatchedResponseVectorEnv(_Batched):
    """``num_envs`` SpillResponse environments, stepped together in C++ on ``max_workers`` threads.

    ``env_kwargs`` are ``SpillResponseEnv``'s keywords. The results are those of
    ``SyncVectorEnv`` over ``SpillResponseEnv(**env_kwargs)`` with the same seeds and
    actions, in every autoreset mode: both step the same C++ task, and each environment
    draws its episodes from its own ``np_random`` with the same calls. A call made while
    another thread is inside one of this object's calls is refused.
    """

    _task = "SpillResponseEnv"
    _env_class: type[SpillResponseEnv] = SpillResponseEnv
    _engine_class: Any = _batched.ResponseEngine

    def __init__(
        self,
        num_envs: int,
        *,
        max_workers: int | None = None,
        autoreset_mode: str | AutoresetMode = AutoresetMode.NEXT_STEP,
        copy: bool = True,
        wrappers: Sequence[Any] | None = None,
        render_envs: Sequence[int] | None = None,
        **env_kwargs: Any,
    ) -> None:
        self._build(num_envs, max_workers, autoreset_mode, copy, wrappers, render_envs, env_kwargs)

    def _build(self, num_envs: int, max_workers: int | None, autoreset_mode: str | AutoresetMode, copy: bool,
               wrappers: Sequence[Any] | None, render_envs: Sequence[int] | None, env_kwargs: dict[str, Any]) -> None:
        """The template of ``_env_class`` and ``_engine_class``'s engine over ``num_envs`` of it."""
        _Batched.__init__(self)
        _no_wrappers(wrappers)
        self._settings(num_envs, max_workers, autoreset_mode, copy, [env_kwargs.get("render_mode")], render_envs)
        with building(self.num_envs):  # its estimate covers every environment
            self._env = self._env_class(**env_kwargs)  # checks the keywords, holds the maps; never stepped
        k = self._env.vessels
        self._attach(self._engine_class([self._env.config] * self.num_envs, self.max_workers), self._env, (k,))
        self._maps: np.ndarray = np.zeros(self.num_envs, dtype=np.int64)
        self._seeds: np.ndarray = np.zeros(self.num_envs, dtype=np.int64)
        self._sources: np.ndarray = np.zeros((self.num_envs, 2), dtype=np.int64)
        self._starts: np.ndarray = np.zeros((self.num_envs, k, 2), dtype=np.int64)

    @property
    def template(self) -> SpillResponseEnv:
        """The environment built from the keywords: it holds the maps and settings, and is never stepped."""
        return self._env

    def _reset_options(self, options: dict[str, Any] | None) -> tuple[dict[str, Any] | None, np.ndarray]:
        if options is not None:
            check_options(options, ("reset_mask",), "SpillResponseEnv")
        options, mask = reset_mask(options, self.num_envs)
        self._live()
        return options, mask

    def _reset_envs(
        self,
        indices: np.ndarray,
        seeds: Sequence[int | None],
        options: Mapping[str, Any] | None,
        step_actions: np.ndarray | None = None,
    ) -> None:
        """Each episode's map, seed and cells drawn as the template's reset draws them."""
        env = self._env
        choices = self._choices(options)
        what: np.ndarray = np.full(self.num_envs, _batched.SKIP if step_actions is None else _batched.STEP,
                                   dtype=np.int8)
        for i in indices:
            gym.Env.reset(self._random[i], seed=seeds[i])
            self._maps[i], self._seeds[i], *cells = env._draw(self._random[i].np_random, choices)
            for kept, cell in zip(self._cells(), cells):
                kept[i] = cell
            what[i] = _batched.RESET
        self._run_all(what, self._no_actions if step_actions is None else step_actions)

    def _choices(self, options: Mapping[str, Any] | None) -> Any:
        """What the resets draw from: every map of the task."""
        return None

    def _cells(self) -> list[np.ndarray]:
        """The reset's cells, one array per environment, in the order the engine takes them."""
        return [self._sources, self._starts]

    def _step_envs(self, actions: np.ndarray) -> None:
        self._run_all(self._step_all, actions)

    def _run_all(self, what: np.ndarray, actions: np.ndarray) -> None:
        self._run(what, actions, self._seeds, self._maps, *self._cells())

    def _frame(self, i: int) -> np.ndarray:
        env = self._env
        return response_frame(dict(self._engine.snapshot(i)), env.layouts[int(self._arrays["map_index"][i])],
                              self._arrays["positions"][i].copy(), env.skim_radius, env.gaussian, env.cell_size)

    def _actions(self, actions: Any) -> np.ndarray:
        k = self._env.vessels
        chosen = check_actions(actions, (self.num_envs,) if k == 1 else (self.num_envs, k)).reshape(self.num_envs, k)
        return np.ascontiguousarray(chosen)

    def get_attr(self, name: str) -> tuple[Any, ...]:
        with self._claim():
            if name in ("np_random", "np_random_seed"):
                return getattr(self, name)
            if name == "positions":
                return tuple(self._arrays["positions"][i].copy() for i in range(self.num_envs))
            value = getattr(self._env, name)
            if callable(value):
                raise AttributeError(f"{name!r} is a method; the batched engine does not run SpillResponseEnv's methods")
            return (value,) * self.num_envs


class _Exclusive:
    """Holds a lock for one call, refusing (not waiting) when another thread holds it."""

    def __init__(self, lock: threading.Lock) -> None:
        self._lock = lock

    def __enter__(self) -> None:
        if not self._lock.acquire(blocking=False):
            raise RuntimeError("the batched environments are in use by another thread")

    def __exit__(self, *exc: Any) -> None:
        self._lock.release()


class _LostInFork:
    """Stands, in a forked child, for the lock of environments that another thread of the
    parent was inside a call of: that call's state is lost, so every call is refused."""

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        raise RuntimeError("the batched environments were inside a call on another thread when this process "
                           "forked, so their state is lost here; build new ones in this process")

    def release(self) -> None:
        pass

    def locked(self) -> bool:
        return True


# Every batched vector env alive, for the fork handler below.
_LIVE: weakref.WeakSet[_Batched] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for envs in list(_LIVE):
        lock = getattr(envs, "_lock", None)
        if lock is not None and lock.locked():
            envs._lock = _LostInFork()  # type: ignore[assignment]


os.register_at_fork(after_in_child=_after_fork_in_child)


def make_response_vector_env(num_envs: int, *, max_workers: int | None = None, **env_kwargs: Any):
    """``num_envs`` SpillResponse environments stepped together in C++ (the id's vector entry point)."""
    return BatchedResponseVectorEnv(num_envs, max_workers=max_workers, **env_kwargs)
