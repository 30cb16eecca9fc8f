"""A Gymnasium environment: a patrol vessel that looks for oil on a spill simulated by velmora.

Importing ``velmora_tools.rl`` (which importing this module does first) registers
``velmora/SpillPatrol-v0`` with Gymnasium, with a time limit of 200 steps that
``gym.make`` applies through its ``TimeLimit`` wrapper::

    import gymnasium as gym
    import velmora_tools.rl  # registers the id
    env = gym.make("velmora/SpillPatrol-v0", map="strait_of_gibraltar", max_episode_steps=500)

or, without the explicit import, ``gym.make("velmora_tools.rl:velmora/SpillPatrol-v0")``.

The dynamics (the vessel's move, the simulation, observation, reward and truncation) run
in C++, in the engine that also steps many environments at once
(:mod:`velmora_tools.rl.batched`), so one environment and a batch of them give the same
results by construction.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NoReturn

import numpy as np

from .._optional import require

require("gymnasium", "gym")
import gymnasium as gym  # noqa: E402
from gymnasium import spaces  # noqa: E402

from .. import maps  # noqa: E402
from .._common import checked_cells, sim_keywords, source_matrix, water_cells  # noqa: E402
from .._simulator_keywords import check_keywords  # noqa: E402
from . import _batched  # noqa: E402
from .common import (ACTION_NAMES, ACTIONS, NO_LIMIT, VESSEL_COLOUR, Outputs, RebuiltWhenCopied,  # noqa: E402
                     check_action, check_int, check_options, draw_sim_seed, outline, require_env_memory)

__all__ = [
    "ACTIONS",
    "ACTION_NAMES",
    "DEFAULT_SIM_KWARGS",
    "ENV_ID",
    "MAX_EPISODE_STEPS",
    "SimulatorSnapshot",
    "SpillPatrolEnv",
    "make_registered_env",
]

ENV_ID = "velmora/SpillPatrol-v0"
MAX_EPISODE_STEPS = 200

# The simulator defaults (dt 10) carry oil up to ten cells a step; a vessel
# that moves one cell a step needs the spill to evolve on its own time scale.
DEFAULT_SIM_KWARGS: dict[str, Any] = {
    "_dt": 1.0,
    "_kw": 0.5,
    "_kc": 0.5,
    "_gamma": 0.4,
    "_flow": 4.0,
    "_max_contamination_value": 4,
    "_source_fuel": 100_000,
}

VIEW_COLOUR = (255, 255, 255)

_NO_SOURCES = np.zeros((0, 0), dtype=np.int32)


class _SplitStepGone:
    """A part of the three-part step the environment had while its simulation ran in Python."""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, obj: object, owner: type | None = None) -> NoReturn:
        raise AttributeError(
            f"SpillPatrolEnv has no {self.name}(): the whole step runs in C++ without the interpreter "
            "lock; call step()"
        )


class SimulatorSnapshot:
    """A read-only picture of a running episode's simulator, taken after the latest reset or step.

    It holds what :func:`velmora_tools.render.render` and most readers need: ``density``
    (particle counts per cell), ``contamination_position`` (2 x particles),
    ``source_points`` (2 x sources) and :meth:`get_normalized_density` for the density the
    environment observes (smoothed or plain, as its ``gaussian``). The arrays are copies,
    marked read-only.
    """

    def __init__(self, snap: dict[str, Any], gaussian: bool) -> None:
        self.density = _frozen(snap["density"])
        self.contamination_position = _frozen(snap["contamination_position"])
        self.source_points = _frozen(snap["source_points"])
        self._normalized = _frozen(snap["normalized_density"])
        self._gaussian = gaussian

    @property
    def x(self) -> np.ndarray:
        """The shape the renderer reads before a reset: (columns, rows), as the simulator's grids."""
        rows, cols = self.density.shape
        return np.zeros((cols, rows), dtype=np.int32)

    def get_normalized_density(self, gaussian: bool = True) -> np.ndarray:
        """The normalised density of the whole map; only the kind the environment observes is held."""
        if bool(gaussian) != self._gaussian:
            raise ValueError(
                f"this snapshot holds the {'smoothed' if self._gaussian else 'plain'} density only "
                f"(the environment's gaussian={self._gaussian}); build the environment with "
                f"gaussian={bool(gaussian)} to read the other"
            )
        return self._normalized

    def __getattr__(self, name: str) -> NoReturn:
        if name.startswith("__"):
            raise AttributeError(name)
        raise AttributeError(
            f"SimulatorSnapshot has no {name!r}: the simulator runs in the C++ engine; a snapshot holds "
            "density, contamination_position, source_points and get_normalized_density()"
        )


def _frozen(value: Any) -> np.ndarray:
    array = np.asarray(value)
    array.flags.writeable = False
    return array


class SpillPatrolEnv(RebuiltWhenCopied, gym.Env):
    """A patrol vessel looks for oil on a spill that drifts and spreads over a real map.

    ## Description

    A monitoring vessel moves one cell a step over the water of a land/water map while a
    spill simulated by ``velmora`` drifts with the current and the wind and spreads. The
    vessel sees the oil in a square window around itself and is rewarded for the oil it
    sees, so a good policy finds the slick and stays over its thickest part.

    ## Action Space

    ``Discrete(9)``: 0 stays; 1 to 8 move N, NE, E, SE, S, SW, W, NW (north is up the map,
    towards row 0; see :data:`ACTIONS`). A move onto land or off the map leaves the vessel
    where it is.

    ## Observation Space

    A ``Dict`` of float32 arrays, all in [0, 1], each freshly allocated:

    - ``density``: the normalised oil density in the ``(2r+1, 2r+1)`` window centred on the
      vessel (``r = view_radius``), clipped to [0, 1]; cells off the map read 0.
    - ``water``: 1 where the window covers water, 0 on land or off the map.
    - ``position``: the vessel's (row, column) divided by the map's (rows - 1, columns - 1).

    ## Rewards

    The mean of the observed ``density`` window: 1.0 when the whole view is saturated with
    oil, 0 when it holds none.

    ## Starting State

    Every ``reset`` builds a new simulator seeded from the environment's ``np_random`` (the
    seed is ``info["sim_seed"]``), places the sources, runs ``warmup_steps`` steps and puts
    the vessel on ``start`` or on a random water cell within ``start_radius`` cells of the
    first source. A fresh simulator each episode keeps episodes independent: a simulator's
    fuel and emission state carry over between its own episodes. ``reset(options=...)``
    accepts ``start`` and ``source`` cells for one episode.

    ## Episode End

    The episode never terminates. It is truncated after ``max_episode_steps`` steps: made
    with ``gym.make``, by Gymnasium's ``TimeLimit`` (200 steps by default, or
    ``gym.make(..., max_episode_steps=n)``); constructed directly, by the environment itself
    (200 by default; ``None`` leaves truncation to a wrapper).

    ## Arguments

    - ``map``: a bundled map name, a map file, an image or an integer array (1 = water), as
      :func:`velmora_tools.maps.load` reads it. Default ``"strait_of_gibraltar"``.
    - ``render_mode``: ``"rgb_array"`` (the map, the slick, the vessel and its view) or
      ``"human"`` (the same in a matplotlib window, which needs the ``plot`` extra).
    - ``view_radius``: the window is ``2 * view_radius + 1`` cells wide (default 5).
    - ``max_episode_steps``: the environment's own step limit when constructed directly
      (default 200; ``None`` for none). ``gym.make`` consumes this keyword for its
      ``TimeLimit`` and builds the environment without a limit of its own.
    - ``source``: the spill's cell ``(x, y)`` or a list of cells; default the bundled map's
      suggested source; ``"random"`` (always the case for a map without a suggested source)
      lets the simulator draw it each episode.
    - ``start``: the vessel's first cell; default a random water cell within
      ``start_radius`` cells of the first source.
    - ``start_radius``: the reach of that random start, in cells (default 12).
    - ``gaussian``: observe the simulator's smoothed density (default ``True``); ``False``
      reads the plain particle counts of the window only, much cheaper on large maps.
    - ``warmup_steps``: simulation steps before the vessel's first move (default 0).
    - ``cell_size``: pixels per map cell of the rendered frames (at least 1).
    - ``sim_kwargs``: simulator keywords that override :data:`DEFAULT_SIM_KWARGS`, with or
      without the leading underscore; ``max_contamination_value`` must be at least 1.

    ## The engine underneath

    The step runs in C++ (the engine of :mod:`velmora_tools.rl.batched`, for one
    environment) with the interpreter lock released, so threads can step separate
    environments at once with plain ``step()``. :attr:`simulator` is a read-only
    :class:`SimulatorSnapshot` of the running episode (counts, particles, sources and the
    observed normalised density), no longer a ``velmora.velmora`` that could be stepped;
    the three-part step ``step_begin`` / ``step_advance`` / ``step_end`` is gone (an
    AttributeError says to call ``step()``). ``config`` is the engine's configuration of
    this environment, which :class:`~velmora_tools.rl.batched.BatchedVectorEnv` shares.

    ## Version History

    - v0: the first version.
    """

    metadata: dict[str, Any] = {"render_modes": ["human", "rgb_array"], "render_fps": 8}

    step_begin = _SplitStepGone()
    step_advance = _SplitStepGone()
    step_end = _SplitStepGone()

    def __init__(
        self,
        map: maps.MapLike = "strait_of_gibraltar",
        *,
        render_mode: str | None = None,
        view_radius: int = 5,
        max_episode_steps: int | None = MAX_EPISODE_STEPS,
        source: str | Sequence[int] | Sequence[Sequence[int]] | None = None,
        start: Sequence[int] | None = None,
        start_radius: int = 12,
        gaussian: bool = True,
        warmup_steps: int = 0,
        cell_size: int | None = None,
        sim_kwargs: dict[str, Any] | None = None,
    ) -> None:
        self._keep_arguments(locals())
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(
                f"render_mode must be one of {self.metadata['render_modes']}, got {render_mode!r}"
            )
        view_radius = check_int("view_radius", view_radius, 0)
        if max_episode_steps is not None:
            max_episode_steps = check_int("max_episode_steps", max_episode_steps, 1)
        warmup_steps = check_int("warmup_steps", warmup_steps, 0)
        start_radius = check_int("start_radius", start_radius, None, None)  # below 0: anywhere on water
        if cell_size is not None:
            cell_size = check_int("cell_size", cell_size, 1, None)

        loaded = maps.load(map)
        self.map_name = loaded.name
        self.grid = loaded.grid
        self._water = self.grid == 1
        self._water_cells = water_cells(self.grid)

        self.render_mode = render_mode
        self.view_radius = int(view_radius)
        self.max_episode_steps = None if max_episode_steps is None else int(max_episode_steps)
        self.start_radius = int(start_radius)
        self.gaussian = bool(gaussian)
        self.warmup_steps = int(warmup_steps)
        self.cell_size = cell_size

        kwargs = dict(DEFAULT_SIM_KWARGS)
        kwargs.update(sim_keywords(sim_kwargs or {}))
        for reserved in ("_random_seed",):
            if reserved in kwargs:
                raise TypeError(f"{reserved} is derived from the reset seed; do not pass it")
        kwargs = check_keywords(kwargs)

        if isinstance(source, str) and source != "random":
            raise ValueError(f"source must be a cell, a list of cells or 'random', got {source!r}")
        self._sources: np.ndarray | None
        if isinstance(source, str) or (source is None and loaded.source is None):
            self._sources = None
            kwargs.setdefault("_number_of_sources", 1)
        else:
            cells = loaded.source if source is None else source
            self._sources = self.check_sources(cells)
            if "_number_of_sources" in kwargs and kwargs["_number_of_sources"] != self._sources.shape[1]:
                raise ValueError("_number_of_sources disagrees with the sources given")
            kwargs["_number_of_sources"] = self._sources.shape[1]
        self.sim_kwargs = kwargs
        self._start = None if start is None else self.check_start(start)

        self.max_contamination_value = int(kwargs.get("_max_contamination_value", 5))
        if self.max_contamination_value < 1:
            # the density is normalised by it: 0 would make every observation and reward NaN
            raise ValueError(
                f"max_contamination_value must be at least 1, got {self.max_contamination_value}"
            )

        rows, cols = self.grid.shape
        self._scale = np.array([max(rows - 1, 1), max(cols - 1, 1)], dtype=np.float32)

        self.config = _batched.PatrolConfig(
            self.grid, _NO_SOURCES if self._sources is None else self._sources, self.view_radius,
            NO_LIMIT if self.max_episode_steps is None else self.max_episode_steps, self.warmup_steps,
            self.gaussian, **kwargs,
        )
        self.outputs = Outputs(self.config.outputs())
        padded = (rows + 2.0 * self.view_radius) * (cols + 2.0 * self.view_radius) * 4
        require_env_memory(self.outputs, self.config.bytes(), extra=padded)
        self._water_padded = np.pad(self._water.astype(np.float32), self.view_radius)
        self.observation_space = self.outputs.observation_space()
        self.action_space = spaces.Discrete(len(ACTIONS))
        self._engine: _batched.PatrolEngine | None = None
        self._arrays: dict[str, np.ndarray] = {}
        self._started = False
        self._snapshot: SimulatorSnapshot | None = None
        self._figure: Any = None
        self._image_artist: Any = None

    # -- set-up helpers -------------------------------------------------

    def check_start(self, cell: Sequence[int] | np.ndarray) -> np.ndarray:
        """``cell`` as an (x, y) array, refused unless it is one water cell of the map."""
        cells = checked_cells(cell, self.grid, "start")
        if cells.shape != (1, 2):
            raise ValueError(f"start must be one cell (x, y), got {cell!r}")
        return cells[0]

    def check_sources(self, cells: Any) -> np.ndarray:
        """Source cells as the simulator's 2 x n matrix, refused unless all are water cells."""
        return source_matrix(cells, self.grid)

    @property
    def sources(self) -> np.ndarray | None:
        """The source cells every episode uses (2 x n), or None when each draws its own."""
        return None if self._sources is None else self._sources.copy()

    @property
    def start(self) -> np.ndarray | None:
        """The vessel's fixed start cell, or None when each episode draws one."""
        return None if self._start is None else self._start.copy()

    def draw_start(self, source: np.ndarray, rng: np.random.Generator | None = None) -> np.ndarray:
        """A start cell drawn near ``source`` (within ``start_radius``, else anywhere on water)."""
        rng = self.np_random if rng is None else rng
        # the water cells of the square around the source, in the row-major order of
        # the map, read from the square alone: on a large map the whole list is long
        r = self.start_radius
        x0, y0 = max(int(source[0]) - r, 0), max(int(source[1]) - r, 0)
        window = self._water[x0 : max(int(source[0]) + r + 1, 0), y0 : max(int(source[1]) + r + 1, 0)]
        cells = np.argwhere(window) + np.array([x0, y0])
        if len(cells) == 0:
            cells = self._water_cells
        return cells[int(rng.integers(len(cells)))].astype(np.int64)

    # -- gymnasium API --------------------------------------------------

    @property
    def simulator(self) -> SimulatorSnapshot:
        """A read-only :class:`SimulatorSnapshot` of the running episode's simulator, after its latest step."""
        if not self._started:
            raise RuntimeError("call reset() first")
        if self._snapshot is None:
            self._snapshot = SimulatorSnapshot(self._live().snapshot(0), self.gaussian)
        return self._snapshot

    @property
    def position(self) -> tuple[int, int]:
        if not self._arrays:
            return 0, 0
        return int(self._arrays["x"][0]), int(self._arrays["y"][0])

    def _live(self) -> _batched.PatrolEngine:
        if self._engine is None:
            # built at the first reset (and again after close()): it holds the episode's simulator
            self._engine = _batched.PatrolEngine([self.config], 1)
            self._arrays = self._engine.arrays()
        return self._engine

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, np.ndarray], dict[str, Any]]:
        """Start an episode. ``options`` may hold ``start`` (x, y) and ``source`` (x, y) cells."""
        super().reset(seed=seed)
        options = check_options(options, ("start", "source"), "SpillPatrolEnv")

        sim_seed = draw_sim_seed(self.np_random)
        sources = _NO_SOURCES
        if options.get("source") is not None:
            sources = self.check_sources(options["source"])
        start = options.get("start", self._start)
        cell = None if start is None else self.check_start(start)

        engine = self._live()
        self._started = False
        self._snapshot = None
        engine.run(np.array([_batched.RESET], dtype=np.int8), np.zeros(1, dtype=np.int64),
                   np.array([sim_seed], dtype=np.int64), sources)
        if cell is None:
            cell = self.draw_start(np.array(engine.source_cell(0)))
        engine.place(np.ones(1, dtype=np.bool_), np.array([cell[0]], dtype=np.int64),
                     np.array([cell[1]], dtype=np.int64))
        self._started = True

        obs = self._observation()
        info = self._info()
        if self.render_mode == "human":
            self._render_human()
        return obs, info

    def step(self, action: Any) -> tuple[dict[str, np.ndarray], float, bool, bool, dict[str, Any]]:
        if not self._started:
            raise RuntimeError("call reset() before step()")
        a = check_action(action)
        self._snapshot = None
        try:
            self._live().run(np.array([_batched.STEP], dtype=np.int8), np.array([a], dtype=np.int64),
                             np.zeros(1, dtype=np.int64), _NO_SOURCES)
        except KeyboardInterrupt:
            self._started = False  # the step stopped half way: the episode cannot go on
            raise
        arrays = self._arrays
        obs = self._observation()
        info = self._info()
        if self.render_mode == "human":
            self._render_human()
        return obs, float(arrays["rewards"][0]), False, bool(arrays["truncated"][0]), info

    def _observation(self) -> dict[str, np.ndarray]:
        return self.outputs.observation(self._arrays, 0)

    def _info(self) -> dict[str, Any]:
        return self.outputs.info(self._arrays, 0)

    # -- rendering ------------------------------------------------------

    def _frame(self) -> np.ndarray:
        return render_frame(self.simulator, self.grid, self.position, self.view_radius, self.gaussian, self.cell_size)

    def render(self) -> np.ndarray | None:
        if self.render_mode is None:
            gym.logger.warn("render() called without a render_mode; pass render_mode='rgb_array'")
            return None
        if not self._started:
            raise RuntimeError("call reset() before render()")
        if self.render_mode == "rgb_array":
            return self._frame()
        self._render_human()
        return None

    def _render_human(self) -> None:
        plt = require("matplotlib.pyplot", "plot")
        frame = self._frame()
        if self._figure is None or not plt.fignum_exists(self._figure.number):
            self._figure, ax = plt.subplots(num=f"velmora SpillPatrol ({self.map_name})")
            ax.set_axis_off()
            self._image_artist = ax.imshow(frame, interpolation="nearest")
            plt.show(block=False)
        else:
            self._image_artist.set_data(frame)
        self._figure.canvas.draw_idle()
        plt.pause(1.0 / self.metadata["render_fps"])

    def close(self) -> None:
        if self._figure is not None:
            import matplotlib.pyplot as plt

            plt.close(self._figure)
            self._figure = None
            self._image_artist = None
        self._started = False
        self._snapshot = None
        self._engine = None  # frees the simulator; the next reset builds a new engine


def render_frame(simulator: SimulatorSnapshot, grid: np.ndarray, position: tuple[int, int], view_radius: int,
                 gaussian: bool, cell_size: int | None) -> np.ndarray:
    """The map, the slick, the vessel and its view as an RGB image (the batched engine's frames too)."""
    from .. import render as _render

    kwargs: dict[str, Any] = {"mask": grid, "gaussian": gaussian}
    if cell_size is not None:
        kwargs["cell_size"] = cell_size
    image = np.array(_render.render(simulator, **kwargs), dtype=np.uint8, copy=True)
    rows, _ = grid.shape
    cs = max(image.shape[0] // rows, 1)
    x, y = position
    r = view_radius
    outline(image, (x - r) * cs, (y - r) * cs, (x + r + 1) * cs - 1, (y + r + 1) * cs - 1, VIEW_COLOUR)
    image[x * cs : (x + 1) * cs, y * cs : (y + 1) * cs] = VESSEL_COLOUR
    return image


def make_registered_env(**kwargs: Any) -> SpillPatrolEnv:
    """The registered id's entry point: a :class:`SpillPatrolEnv` without a step limit of its own.

    ``gym.make`` consumes ``max_episode_steps`` for its ``TimeLimit`` wrapper, so the
    environment underneath must not truncate earlier on its own default.
    """
    return SpillPatrolEnv(max_episode_steps=None, **kwargs)
