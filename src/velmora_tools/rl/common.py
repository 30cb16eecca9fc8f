"""What the RL tasks share: the moves, the colours and outline of their frames, the
episodes' seeds and each task's table of outputs, read from the C++ engine.

Each task declares its outputs once, in its C++ header: name, dtype, one environment's
shape and kind (``observation``, ``info`` or ``step``). :class:`Outputs` reads that
table from the task's configuration, so the observation space, the observations and the
infos of the single environments and of the vector envs all follow it.
"""

from __future__ import annotations

import contextlib
import contextvars
import copy
import math
import numbers
import os
import sys
from collections.abc import Collection, Iterator, Mapping, Sequence
from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium import spaces

from .._common import SEED_LIMIT, sim_keywords
from .._memory import require_memory
from .._simulator_keywords import INT32_MAX, check_keywords

__all__ = [
    "ACTIONS",
    "ACTION_NAMES",
    "FlatObservation",
    "HumanWindow",
    "NO_LIMIT",
    "VESSEL_COLOUR",
    "Outputs",
    "building",
    "check_action",
    "check_actions",
    "check_int",
    "check_options",
    "draw_sim_seed",
    "outline",
    "RebuiltWhenCopied",
    "require_env_memory",
    "require_memory",
    "require_display",
    "tile_frames",
    "to_aec",
]

# Moves as (dx, dy) with x the map row and y the map column: stay, then the
# compass points clockwise from north (up the map).
ACTIONS = np.array(
    [(0, 0), (-1, 0), (-1, 1), (0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1)],
    dtype=np.int64,
)
ACTION_NAMES = ("stay", "N", "NE", "E", "SE", "S", "SW", "W", "NW")

# Magenta is far from every colour of the density ramp, so the vessel stays visible on the slick.
VESSEL_COLOUR = (255, 0, 200)

NO_LIMIT = 2**31 - 1  # an environment without a step limit never reaches it


class RebuiltWhenCopied:
    """Pickled as the keywords it was built with: a copy is a new environment built from
    them where it is loaded, with no episode under way and a new random generator, so
    that ``reset(seed=s)`` gives it the episodes of the original. Its native engine and
    maps never cross processes. The map arguments are kept as given (a bundled name, a
    file every process can read, an array), the others as they were when it was built."""

    _arguments: dict[str, Any]

    def _keep_arguments(self, given: Mapping[str, Any]) -> None:
        kept: dict[str, Any] = {}
        for key, value in given.items():
            if key in ("self", "__class__"):
                continue
            if key == "map":
                kept[key] = value  # maps may be large: not copied
            elif key == "maps":
                kept[key] = None if value is None else list(value)
            else:
                kept[key] = copy.deepcopy(value)
        self._arguments = kept

    def __reduce__(self) -> tuple[Any, ...]:
        # gym.make's registration rides along; everything else is rebuilt
        registration = self.spec if isinstance(self, gym.Env) else None
        return _rebuilt, (type(self), self._arguments, registration)

    def __copy__(self) -> Any:
        # a shallow copy shares the running engine, as it did before pickling was possible
        clone = object.__new__(type(self))
        clone.__dict__.update(self.__dict__)
        return clone


def _rebuilt(cls: type, arguments: dict[str, Any], registration: Any = None) -> Any:
    env = cls(**arguments)
    if registration is not None:
        env.spec = registration
    return env


def draw_sim_seed(rng: np.random.Generator) -> int:
    """An episode's simulator seed, drawn from the environment's generator."""
    return int(rng.integers(0, SEED_LIMIT))


def check_int(name: str, value: Any, low: int | None = 0, high: int | None = INT32_MAX) -> int:
    """An integer argument (a NumPy integer too; bools refused) within ``low..high`` (None: unbounded)."""
    span = "" if low is None and high is None else f" in {'' if low is None else low}..{'' if high is None else high}"
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer{span}, got {value!r}")
    number = int(value)
    if low is not None and number < low:
        raise ValueError(f"{name} must be >= {low}, got {value!r}")
    if high is not None and number > high:
        raise ValueError(f"{name} must be an integer{span}, got {value!r}")
    return number


def check_action(action: Any, what: str = "action") -> int:
    """A move as ``Discrete(9).contains`` takes it: an integer or a NumPy integer (also 0-d),
    in [0, 9); bools, floats, strings and complex numbers are not moves."""
    value = action.item() if isinstance(action, np.ndarray) and action.ndim == 0 and action.dtype.kind in "iu" else action
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{what} must be an integer in [0, {len(ACTIONS)}), got {action!r}")
    if not 0 <= int(value) < len(ACTIONS):
        raise ValueError(f"{what} must be in [0, {len(ACTIONS)}), got {action!r}")
    return int(value)


def check_actions(actions: Any, shape: tuple[int, ...], what: str = "actions") -> np.ndarray:
    """Moves as ``MultiDiscrete`` takes them: an integer array (not bool) of ``shape``, each in
    [0, 9); as int64."""
    given = np.asarray(actions)
    if given.shape != shape:
        raise ValueError(f"expected {what} of shape {shape}, got an array of shape {given.shape}")
    if given.dtype.kind not in "iu":
        raise ValueError(f"{what} must be integers in [0, {len(ACTIONS)}), got an array of {given.dtype}")
    chosen = given.astype(np.int64)
    bad = np.flatnonzero((chosen < 0) | (chosen >= len(ACTIONS)))
    if bad.size:
        raise ValueError(f"action must be in [0, {len(ACTIONS)}), got {given.reshape(-1)[bad[0]]!r}")
    return chosen


def check_options(options: Any, allowed: Collection[str], task: str) -> dict[str, Any]:
    """A reset's options as a dict, refused unless a mapping of the ``allowed`` keys."""
    if options is None:
        return {}
    if not isinstance(options, Mapping):
        raise TypeError(f"options must be a dict or None, got {options!r}")
    unknown = sorted(str(key) for key in options if key not in allowed)
    if unknown:
        takes = f"takes the reset options {', '.join(map(repr, allowed))}" if allowed else "takes no reset options"
        raise ValueError(f"{task} {takes}, got {', '.join(unknown)}")
    return dict(options)


# How many environments (and PettingZoo agents) the environment being built stands for: a
# vector env builds its template under building(n), so that the template's estimate covers
# all n before anything of theirs, the template's spaces included, is allocated.
_BUILDING: contextvars.ContextVar[tuple[int, int]] = contextvars.ContextVar("building", default=(1, 0))


@contextlib.contextmanager
def building(num_envs: int = 1, agents: int = 0) -> Iterator[None]:
    """Environments built inside estimate their memory for ``num_envs`` of them and ``agents`` spaces."""
    token = _BUILDING.set((num_envs, agents))
    try:
        yield
    finally:
        _BUILDING.reset(token)


# A gym.Env's seeding object, the lists that hold it and the engine's entry per environment.
_PER_ENV_BYTES = 4096.0


def require_env_memory(outputs: Outputs, simulator_bytes: float, extra: float = 0.0) -> None:
    """``MemoryError`` naming the size, before anything is allocated, when the environments
    being built (one, or those of :func:`building`) of this table of outputs would not fit.

    Counted: the observation space (a Box holds low, high and two masks per value, and
    its temporaries), once more per PettingZoo agent's space (``agents``: their sum is
    the space once); per environment the engine's arrays, the simulator
    (``simulator_bytes``), a copy of each observation and info, and for a vector env its
    batched space; and ``extra`` bytes the caller holds besides.
    """
    num_envs, agents = _BUILDING.get()
    observed = sum(float(np.prod(outputs.shapes[key], dtype=np.float64)) * outputs.dtypes[key].itemsize
                   for key in outputs.observation_keys)
    values = sum(float(np.prod(outputs.shapes[key], dtype=np.float64)) for key in outputs.observation_keys)
    table = sum(float(np.prod(shape, dtype=np.float64)) * dtype.itemsize for _, dtype, shape, _ in outputs.table)
    space = 2 * observed + 4.0 * values
    per_env = 2 * table + simulator_bytes + _PER_ENV_BYTES + (space if num_envs > 1 else 0.0)
    total = space * (2.0 if agents else 1.0) + float(num_envs) * per_env + extra
    what = "building one environment" if num_envs == 1 else f"building {num_envs} environments"
    require_memory(total, what)


def outline(image: np.ndarray, r0: int, c0: int, r1: int, c1: int, colour: tuple[int, int, int]) -> None:
    """Draw a one-pixel rectangle, clipped to the image."""
    h, w = image.shape[:2]
    ra, rb = max(r0, 0), min(r1, h - 1)
    ca, cb = max(c0, 0), min(c1, w - 1)
    if ra > rb or ca > cb:
        return
    for r in (r0, r1):
        if 0 <= r < h:
            image[r, ca : cb + 1] = colour
    for c in (c0, c1):
        if 0 <= c < w:
            image[ra : rb + 1, c] = colour


class Outputs:
    """A task's table of outputs for one configuration, as its C++ header declares it."""

    def __init__(self, table: list[tuple[str, str, tuple[int, ...], str]]) -> None:
        self.table = [(name, np.dtype(dtype), tuple(shape), kind) for name, dtype, shape, kind in table]
        self.observation_keys = tuple(name for name, _, _, kind in self.table if kind == "observation")
        self.info_keys = tuple(name for name, _, _, kind in self.table if kind == "info")
        self.shapes = {name: shape for name, _, shape, _ in self.table}
        self.dtypes = {name: dtype for name, dtype, _, _ in self.table}
        # the infos' scalars are Python numbers, as an environment written in Python gives them
        self._scalars = frozenset(name for name in self.info_keys if self.shapes[name] == ())

    def observation_space(self) -> spaces.Dict:
        """Every observation key as a Box over [0, 1] of its shape and dtype."""
        return spaces.Dict(
            {key: spaces.Box(0.0, 1.0, shape=self.shapes[key], dtype=self.dtypes[key])
             for key in self.observation_keys}
        )

    def observation(self, arrays: dict[str, np.ndarray], i: int) -> dict[str, np.ndarray]:
        """Environment ``i``'s observation from the engine's arrays (copies)."""
        return {key: arrays[key][i].copy() for key in self.observation_keys}

    def info(self, arrays: dict[str, np.ndarray], i: int) -> dict[str, Any]:
        """Environment ``i``'s info from the engine's arrays (copies)."""
        return {key: arrays[key][i].item() if key in self._scalars else arrays[key][i].copy()
                for key in self.info_keys}


class FlatObservation:
    """A ``Dict`` of float Boxes as one float vector, for stacks that take flat vectors only.

    The arrays are raveled in the Dict's key order, as ``gymnasium.spaces.flatten`` lays
    them out, into a ``Box`` of the common dtype whose bounds are the parts' bounds.
    """

    def __init__(self, space: spaces.Dict) -> None:
        if not isinstance(space, spaces.Dict) or not all(isinstance(s, spaces.Box) for s in space.spaces.values()):
            raise TypeError(f"a flat observation needs a Dict of Boxes, got {space!r}")
        self.source = space
        flat = spaces.flatten_space(space)
        assert isinstance(flat, spaces.Box)
        self.space: spaces.Box = flat
        self._dtype = np.dtype(flat.dtype)
        self.layout: dict[str, tuple[int, int, tuple[int, ...]]] = {}
        start = 0
        for key, part in space.spaces.items():
            shape = tuple(part.shape or ())
            size = int(np.prod(shape, dtype=np.int64))
            self.layout[key] = (start, start + size, shape)
            start += size

    def __call__(self, obs: Mapping[str, np.ndarray]) -> np.ndarray:
        flat = np.empty(self.space.shape, dtype=self._dtype)
        for key, (start, stop, _) in self.layout.items():
            flat[start:stop] = np.asarray(obs[key]).reshape(-1)
        return flat

    def unflatten(self, flat: np.ndarray) -> dict[str, np.ndarray]:
        """The ``Dict`` observation a flat vector came from."""
        return {key: np.asarray(flat[start:stop]).reshape(shape) for key, (start, stop, shape) in self.layout.items()}


def to_aec(parallel: Any) -> Any:
    """A PettingZoo ``ParallelEnv`` of a task as an ``AECEnv``, through PettingZoo's own
    converter: the agents act in turn and the step runs once the last has acted."""
    from .._optional import require

    conversions = require("pettingzoo.utils.conversions", "rl")
    return conversions.parallel_to_aec(parallel)


def require_display() -> None:
    """Refuses ``render_mode="human"`` where no window can open: on Linux and the BSDs a
    window needs an X or Wayland display, named by ``DISPLAY`` or ``WAYLAND_DISPLAY``."""
    if sys.platform.startswith(("win", "darwin")):
        return
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        raise RuntimeError("render_mode='human' needs a display to open a window on, and neither DISPLAY nor "
                           "WAYLAND_DISPLAY is set; use render_mode='rgb_array' and save or show the frames")


class HumanWindow:
    """The ``"human"`` render mode: frames shown in one matplotlib window, refreshed at
    ``fps``. Built only where a display exists (:func:`require_display`)."""

    def __init__(self, title: str, fps: float) -> None:
        from .._optional import require

        require_display()
        self._plt = require("matplotlib.pyplot", "plot")
        self.title = title
        self.fps = float(fps)
        self.figure: Any = None
        self._artist: Any = None

    def show(self, frame: np.ndarray) -> None:
        plt = self._plt
        if self.figure is None or not plt.fignum_exists(self.figure.number):
            self.figure, ax = plt.subplots(num=self.title)
            ax.set_axis_off()
            self._artist = ax.imshow(frame, interpolation="nearest")
            plt.show(block=False)
        else:
            self._artist.set_data(frame)
        self.figure.canvas.draw_idle()
        plt.pause(1.0 / self.fps)

    @property
    def image(self) -> np.ndarray | None:
        """The frame on show, None before the first."""
        return None if self._artist is None else np.asarray(self._artist.get_array())

    def close(self) -> None:
        if self.figure is not None:
            self._plt.close(self.figure)
        self.figure = None
        self._artist = None


def tile_frames(frames: Sequence[np.ndarray], gap: int = 2) -> np.ndarray:
    """RGB frames side by side in rows of ``ceil(sqrt(n))``, each in a cell of the largest
    frame's size, black between and around them."""
    columns = math.ceil(math.sqrt(len(frames)))
    rows = math.ceil(len(frames) / columns)
    h = max(f.shape[0] for f in frames)
    w = max(f.shape[1] for f in frames)
    out = np.zeros((rows * (h + gap) + gap, columns * (w + gap) + gap, 3), dtype=np.uint8)
    for k, frame in enumerate(frames):
        r, c = divmod(k, columns)
        top, left = gap + r * (h + gap), gap + c * (w + gap)
        out[top : top + frame.shape[0], left : left + frame.shape[1]] = frame
    return out


def task_keywords(defaults: Mapping[str, Any], given: dict[str, Any] | None) -> dict[str, Any]:
    """A skimming task's simulator keywords: its ``defaults`` updated by the caller's, checked;
    the seed and the number of sources are the task's own."""
    kwargs = dict(defaults)
    kwargs.update(sim_keywords(given or {}))
    for reserved in ("_random_seed", "_number_of_sources"):
        if reserved in kwargs:
            raise TypeError(f"{reserved} is fixed by the task; do not pass it")
    return check_keywords(kwargs)
