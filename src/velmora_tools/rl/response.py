"""A Gymnasium task where the agent changes the outcome: skimmer vessels that keep oil off the coast.

Importing ``velmora_tools.rl`` registers ``velmora/SpillResponse-v0``::

    import gymnasium as gym
    import velmora_tools.rl  # registers the ids
    env = gym.make("velmora/SpillResponse-v0", vessels=3)

The dynamics (moves, skimming, the simulation, observation and reward) run in C++, in
the same engine that steps many environments at once (:mod:`velmora_tools.rl.batched`),
so one environment and a batch of them give the same results by construction. The
multi-agent form, one agent per vessel, is :func:`parallel_env` (PettingZoo).
"""

from __future__ import annotations

import operator
from collections.abc import Mapping, Sequence
from typing import Any, Protocol, cast

import numpy as np

from .._optional import require

require("gymnasium", "gym")
import gymnasium as gym  # noqa: E402
from gymnasium import spaces  # noqa: E402

from .. import maps  # noqa: E402
from .._common import water_cells  # noqa: E402
from . import _batched  # noqa: E402
from .common import (ACTION_NAMES, ACTIONS, NO_LIMIT, VESSEL_COLOUR, FlatObservation, HumanWindow,  # noqa: E402
                     Outputs, RebuiltWhenCopied, building, check_action, check_actions, check_int, check_options,
                     draw_sim_seed, outline, require_env_memory, task_keywords, to_aec)
from .patrol import DEFAULT_SIM_KWARGS as PATROL_SIM_KWARGS  # noqa: E402

__all__ = [
    "DEFAULT_SIM_KWARGS",
    "ENV_ID",
    "MAX_EPISODE_STEPS",
    "ResponseLayout",
    "SpillResponseEnv",
    "SpillResponseParallelEnv",
    "draw_episode",
    "vessel_observation",
    "vessel_spaces",
    "aec_env",
    "make_registered_env",
    "parallel_env",
]

ENV_ID = "velmora/SpillResponse-v0"

# The patrol's simulator settings with less fuel: one source releasing flow * dt = 4
# particles a step runs dry after 100 steps; oil drifts about a cell a step, as fast as
# a vessel moves. Three release times leave the vessels as long again to clean up what
# reached the coast.
DEFAULT_SIM_KWARGS: dict[str, Any] = {**PATROL_SIM_KWARGS, "_source_fuel": 400}
MAX_EPISODE_STEPS = 300

FOOTPRINT_COLOUR = (255, 255, 255)
COAST_COLOUR = (200, 120, 40)


class _Gridded(Protocol):
    """A map that carries its own grid and name (a region cut from a bundled map)."""

    @property
    def grid(self) -> np.ndarray: ...

    @property
    def name(self) -> str: ...


class ResponseLayout:
    """One map of the task: its grid, coast, and the cells a source may be drawn from.

    Sources are water cells at a Chebyshev distance of ``source_distance[0]`` to
    ``source_distance[1]`` cells from the coast (the water cells next to land): near
    enough for the oil to reach it, far enough for the vessels to get there first.
    """

    def __init__(self, map_arg: maps.MapLike | _Gridded, coarse: int, source_distance: tuple[int, int]) -> None:
        # a georeferenced map (maps.from_bbox, maps.get) by its grid; anything else as maps.load reads it
        grid = getattr(map_arg, "grid", None)
        loaded = maps.load(grid if isinstance(grid, np.ndarray) else cast(maps.MapLike, map_arg))
        self.name = str(getattr(map_arg, "name", loaded.name))
        self.grid = np.ascontiguousarray(loaded.grid, dtype=np.int32)
        self.native = _batched.ResponseMap(self.grid, coarse)
        self.coast = np.asarray(self.native.coast)
        self.water = self.grid == 1
        self.water_cells = water_cells(self.grid)
        if not self.coast.any():
            raise ValueError(f"map {self.name!r} has no coast: no water cell lies next to land")
        near, far = source_distance
        distance = _chebyshev_distance(self.coast, far)
        at = distance[self.water_cells[:, 0], self.water_cells[:, 1]]
        self.sources = self.water_cells[(at >= near) & (at <= far)]
        if len(self.sources) == 0:
            raise ValueError(f"map {self.name!r} has no water cell {near} to {far} cells from the coast")


def _chebyshev_distance(mask: np.ndarray, limit: int) -> np.ndarray:
    """Cells' Chebyshev distance to the nearest True cell of ``mask``, up to ``limit + 1``."""
    distance = np.where(mask, 0, limit + 1).astype(np.int64)
    reached = mask.copy()
    for d in range(1, limit + 1):
        grown = reached.copy()
        grown[1:, :] |= reached[:-1, :]
        grown[:-1, :] |= reached[1:, :]
        grown[:, 1:] |= grown[:, :-1].copy()
        grown[:, :-1] |= grown[:, 1:].copy()
        grown[1:, 1:] |= reached[:-1, :-1]
        distance[grown & ~reached] = d
        reached = grown
    return distance


def draw_episode(
    rng: np.random.Generator, layouts: Sequence[ResponseLayout], vessels: int, start_radius: int
) -> tuple[int, int, np.ndarray, np.ndarray]:
    """An episode's map index, simulator seed, source cell and vessel starts, drawn from ``rng``.

    The simulator seed also draws the wind and the current field. Vessels start on
    water cells within ``start_radius`` of the source (a square; the source is one).
    """
    index = int(rng.integers(len(layouts))) if len(layouts) > 1 else 0
    layout = layouts[index]
    sim_seed = draw_sim_seed(rng)
    source = layout.sources[int(rng.integers(len(layout.sources)))]
    # the water cells of the square around the source, in the row-major order of the map
    x0, y0 = max(int(source[0]) - start_radius, 0), max(int(source[1]) - start_radius, 0)
    window = layout.water[x0 : int(source[0]) + start_radius + 1, y0 : int(source[1]) + start_radius + 1]
    cells = np.argwhere(window) + np.array([x0, y0])
    starts = cells[rng.integers(len(cells), size=vessels)]
    return index, sim_seed, source.astype(np.int64), starts.astype(np.int64)


class SpillResponseEnv(RebuiltWhenCopied, gym.Env):
    """Skimmer vessels respond to a spill and keep its oil off the coast.

    ## Description

    A source near the coast releases oil that drifts with the wind and the current
    (both drawn for each episode) and spreads. K vessels (``vessels``, default 2) move
    one cell a step and skim: each takes up to ``skim_rate`` particles a step out of the
    cells within ``skim_radius`` of it (a square). Particles are visited oldest first;
    each goes to the first vessel, by index, that covers it and still has capacity.

    ## Action Space

    One of 9 moves per vessel (0 stays; 1 to 8 move N, NE, E, SE, S, SW, W, NW; land and
    the map's edge stop a vessel): ``Discrete(9)`` for one vessel,
    ``MultiDiscrete([9] * K)`` for several.

    ## Observation Space

    A ``Dict`` of float32 arrays in [0, 1]:

    - ``density`` ``(K, w, w)``: the normalised oil density of each vessel's window
      (``w = 2 * view_radius + 1``), clipped; 0 off the map.
    - ``water`` ``(K, w, w)``: 1 where the window covers water.
    - ``others`` ``(K, K - 1, 2)`` (only for K > 1): for vessel k the positions of vessels
      k + 1, k + 2, ... (wrapping around).
    - ``coarse`` ``(coarse, coarse)``: the share of the afloat oil in each block of a
      fixed grid laid over the whole map (sums to 1 while oil is afloat), so that oil out
      of sight can be found.
    - ``position`` ``(K, 2)``: each vessel's (row, column) over the map's (rows - 1, columns - 1).
    - ``fuel`` ``(1,)``: the share of the source's oil not yet released.
    - ``wide`` ``(K, s, s)`` (``s = 2 * wide_radius + 1``): the share of the afloat oil in
      each block of a grid of window-sized blocks centred on each vessel (the centre block
      is the vessel's window; 0 off the grid), so that the way to oil out of sight is
      seen from the vessel.

    ## Rewards

    In particles of oil: ``skimmed - coast_weight * at_coast - move_cost * moves``, with
    ``at_coast`` the particles afloat on water cells next to land after the step and
    ``moves`` the vessels that moved. ``info`` holds the three terms (``skimmed``,
    ``at_coast``, ``move_cost`` as the cost subtracted) and their split per vessel
    (``vessel_skimmed``, ``vessel_move_cost``, ``vessel_reward``, the last with an equal
    share of the coast penalty each). Doing nothing lets the coast penalty run for the
    whole episode.

    ## Episode End

    Terminates when no oil is afloat and the source is spent; truncated after
    ``max_episode_steps`` (300 by default: three times the source's release time).

    ## Arguments

    ``map`` (default ``"gulf_of_mexico"``) or ``maps=[...]`` (one drawn per episode:
    bundled names, map files, arrays, ``maps.from_bbox`` maps), ``vessels`` (2),
    ``view_radius`` (5), ``skim_radius`` (1), ``skim_rate`` (3), ``coarse`` (8), ``wide_radius`` (4),
    ``coast_weight`` (0.01), ``move_cost`` (0.01), ``max_episode_steps`` (300, ``None``
    for none), ``warmup_steps`` (0), ``start_radius`` (40), ``source_distance`` ((2, 12)),
    ``gaussian`` (False: plain counts; True: the smoothed density), ``render_mode``
    (``"rgb_array"``, or ``"human"``: the frames in a matplotlib window, which needs the
    ``plot`` extra and a display), ``cell_size`` and ``sim_kwargs`` (over :data:`DEFAULT_SIM_KWARGS`;
    the source is always one cell).

    ## Version History

    - v0: the first version (its observation gained the ``wide`` view before its baselines
      were published).
    """

    metadata: dict[str, Any] = {"render_modes": ["human", "rgb_array"], "render_fps": 8}
    # v1 keeps its own configuration and maps here
    config: _batched.ResponseConfig | _batched.ResponseV1Config
    layouts: Sequence[ResponseLayout]

    def __init__(
        self,
        map: maps.MapLike = "gulf_of_mexico",
        *,
        maps: Sequence[maps.MapLike] | None = None,
        vessels: int = 2,
        view_radius: int = 5,
        skim_radius: int = 1,
        skim_rate: int = 3,
        coarse: int = 8,
        wide_radius: int = 4,
        coast_weight: float = 0.01,
        move_cost: float = 0.01,
        max_episode_steps: int | None = MAX_EPISODE_STEPS,
        warmup_steps: int = 0,
        start_radius: int = 40,
        source_distance: tuple[int, int] = (2, 12),
        gaussian: bool = False,
        render_mode: str | None = None,
        cell_size: int | None = None,
        sim_kwargs: dict[str, Any] | None = None,
    ) -> None:
        self._keep_arguments(locals())
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be one of {self.metadata['render_modes']}, got {render_mode!r}")
        vessels = check_int("vessels", vessels, 1)
        view_radius, skim_radius, skim_rate, coarse, wide_radius, warmup_steps = (
            check_int(name, value, least) for name, value, least in (
                ("view_radius", view_radius, 0), ("skim_radius", skim_radius, 0), ("skim_rate", skim_rate, 0),
                ("coarse", coarse, 1), ("wide_radius", wide_radius, 0), ("warmup_steps", warmup_steps, 0)))
        start_radius = check_int("start_radius", start_radius, 0, None)
        if max_episode_steps is not None:
            max_episode_steps = check_int("max_episode_steps", max_episode_steps, 1)
        if not (np.isfinite(coast_weight) and coast_weight >= 0 and np.isfinite(move_cost) and move_cost >= 0):
            raise ValueError("coast_weight and move_cost must be finite and >= 0")
        near, far = (operator.index(d) for d in source_distance)
        if not 0 <= near <= far:
            raise ValueError(f"source_distance must be (near, far) with 0 <= near <= far, got {source_distance!r}")
        if cell_size is not None:
            cell_size = check_int("cell_size", cell_size, 1, None)

        kwargs = task_keywords(DEFAULT_SIM_KWARGS, sim_kwargs)

        chosen = list(maps) if maps is not None else [map]
        if not chosen:
            raise ValueError("maps must name at least one map")
        self.layouts = [ResponseLayout(m, int(coarse), (near, far)) for m in chosen]
        self.vessels = vessels
        self.view_radius = int(view_radius)
        self.skim_radius = int(skim_radius)
        self.skim_rate = int(skim_rate)
        self.coarse = int(coarse)
        self.wide_radius = int(wide_radius)
        self.coast_weight = float(coast_weight)
        self.move_cost = float(move_cost)
        self.max_episode_steps = None if max_episode_steps is None else int(max_episode_steps)
        self.warmup_steps = int(warmup_steps)
        self.start_radius = int(start_radius)
        self.gaussian = bool(gaussian)
        self.render_mode = render_mode
        self.cell_size = None if cell_size is None else int(cell_size)
        self.sim_kwargs = kwargs

        self.config = _batched.ResponseConfig(
            [layout.native for layout in self.layouts], vessels, self.view_radius, self.skim_radius,
            self.skim_rate, self.coarse, NO_LIMIT if self.max_episode_steps is None else self.max_episode_steps,
            self.warmup_steps, self.gaussian, self.coast_weight, self.move_cost, **kwargs,
            wide_radius=self.wide_radius,
        )
        self._use_engine(_batched.ResponseEngine)
        # a window only where one can open: refused here, before any episode
        self._window = (HumanWindow(f"velmora SpillResponse ({self.layouts[0].name})", self.metadata["render_fps"])
                        if render_mode == "human" else None)

    def _use_engine(self, engine_class: Any) -> None:
        """The outputs and spaces of ``self.config`` and its engine for this one environment."""
        self.outputs = Outputs(self.config.outputs())
        require_env_memory(self.outputs, self.config.bytes())
        self.observation_keys = self.outputs.observation_keys
        self.observation_shapes: dict[str, tuple[int, ...]] = {
            key: self.outputs.shapes[key] for key in self.observation_keys
        }
        self.observation_space = self.outputs.observation_space()
        self.action_space = spaces.Discrete(9) if self.vessels == 1 else spaces.MultiDiscrete([9] * self.vessels)

        self._engine = engine_class([self.config], 1)
        self._arrays = self._engine.arrays()
        self._started = False
        self._ended = False

    # -- gymnasium API --------------------------------------------------

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, np.ndarray], dict[str, Any]]:
        choices = self._choices_of(options)  # refused before the generator is reseeded
        super().reset(seed=seed)
        index, sim_seed, *cells = self._draw(self.np_random, choices)
        self._run_engine(_batched.RESET, np.zeros(self.vessels, dtype=np.int64), sim_seed, index, cells)
        self._started = True
        self._ended = False
        obs, info = self._observation(), self._info()
        if self._window is not None:
            self._window.show(self._frame())
        return obs, info

    def _choices_of(self, options: dict[str, Any] | None) -> Any:
        """The reset's options checked; what :meth:`_draw` draws from."""
        check_options(options, (), "SpillResponseEnv")
        return None

    def _draw(self, rng: np.random.Generator, choices: Any) -> tuple[Any, ...]:
        """An episode drawn from ``rng``: its map index, simulator seed and cells (the source, then
        the vessels' starts), as the vector env draws each of its own."""
        return draw_episode(rng, self.layouts, self.vessels, self.start_radius)

    def _run_engine(self, what: int, actions: np.ndarray, sim_seed: int, index: int, cells: Sequence[np.ndarray]) -> None:
        """One call of the engine for this environment: ``cells`` are the reset's, one array each as
        :meth:`_draw` gives them (a step passes zeros of their shapes)."""
        self._engine.run(
            np.array([what], dtype=np.int8), actions.reshape(1, self.vessels), np.array([sim_seed], dtype=np.int64),
            np.array([index], dtype=np.int64), *(np.asarray(c, dtype=np.int64).reshape(1, *np.shape(c)) for c in cells),
        )

    def _idle_cells(self) -> list[np.ndarray]:
        """Zeros of the shapes of the cells a reset passes."""
        return [np.zeros(2, np.int64), np.zeros((self.vessels, 2), np.int64)]

    def step(self, action: Any) -> tuple[dict[str, np.ndarray], float, bool, bool, dict[str, Any]]:
        if not self._started:
            raise RuntimeError("call reset() before step()")
        actions = self.actions_of(action)
        try:
            self._run_engine(_batched.STEP, actions, 0, 0, self._idle_cells())
        except KeyboardInterrupt:
            self._started = False  # the step stopped half way: the episode cannot go on
            raise
        a = self._arrays
        result = self._observation(), float(a["rewards"][0]), bool(a["terminated"][0]), bool(a["truncated"][0]), self._info()
        if self._window is not None:
            self._window.show(self._frame())
        return result

    def actions_of(self, action: Any) -> np.ndarray:
        """``action`` as one int64 move per vessel, refused unless the action space holds it."""
        if self.vessels == 1 and np.ndim(action) == 0:
            return np.array([check_action(action)], dtype=np.int64)
        return check_actions(action, (self.vessels,))

    def _observation(self) -> dict[str, np.ndarray]:
        return self.outputs.observation(self._arrays, 0)

    def _info(self) -> dict[str, Any]:
        return self.outputs.info(self._arrays, 0)

    # -- reading the episode --------------------------------------------

    @property
    def positions(self) -> np.ndarray:
        """The vessels' cells, (K, 2) of (row, column)."""
        return self._arrays["positions"][0].copy()

    def snapshot(self) -> dict[str, Any]:
        """The running episode's counts, particles, sources and normalised density (copies)."""
        if not self._started:
            raise RuntimeError("call reset() first")
        return dict(self._engine.snapshot(0))

    # -- rendering ------------------------------------------------------

    def render(self) -> np.ndarray | None:
        if self.render_mode is None:
            gym.logger.warn("render() called without a render_mode; pass render_mode='rgb_array'")
            return None
        if not self._started:
            raise RuntimeError("call reset() before render()")
        if self._window is not None:
            self._window.show(self._frame())
            return None
        return self._frame()

    def _frame(self) -> np.ndarray:
        return render_frame(self.snapshot(), self.layouts[int(self._arrays["map_index"][0])], self.positions,
                            self.skim_radius, self.gaussian, self.cell_size)

    def close(self) -> None:
        if self._window is not None:
            self._window.close()
        self._started = False


SHARED_KEYS = ("coarse", "fuel")  # the same for every vessel; the other keys have one row per vessel


def vessel_observation(obs: dict[str, np.ndarray], k: int, batched: bool = False) -> dict[str, np.ndarray]:
    """Vessel ``k``'s own observation (its window, water, others, position; the shared keys).

    ``batched``: ``obs`` is a vector env's, with the environments first.
    """
    if batched:
        return {key: value if key in SHARED_KEYS else value[:, k] for key, value in obs.items()}
    return {key: value if key in SHARED_KEYS else value[k] for key, value in obs.items()}


def vessel_spaces(env: SpillResponseEnv) -> spaces.Dict:
    """The observation space of one vessel of ``env``."""
    return spaces.Dict(
        {key: spaces.Box(0.0, 1.0, shape=shape if key in SHARED_KEYS else shape[1:], dtype=np.float32)
         for key, shape in env.observation_shapes.items()}
    )


class _Snapshot:
    """A finished picture of an episode, read by :func:`velmora_tools.render.render`."""

    def __init__(self, snap: dict[str, Any], shape: tuple[int, int]) -> None:
        self.density = np.asarray(snap["density"])
        self.contamination_position = np.asarray(snap["contamination_position"])
        self.source_points = np.asarray(snap["source_points"])
        self.x = np.zeros((shape[1], shape[0]), dtype=np.int32)
        self._normalized = np.asarray(snap["normalized_density"])

    def get_normalized_density(self, gaussian: bool = True) -> np.ndarray:
        return self._normalized


def render_frame(
    snap: dict[str, Any], layout: ResponseLayout, positions: np.ndarray, skim_radius: int, gaussian: bool,
    cell_size: int | None,
) -> np.ndarray:
    """The map, the slick, the coast, every vessel and its skim footprint as an RGB image."""
    from .. import render as _render

    kwargs: dict[str, Any] = {"mask": layout.grid, "gaussian": gaussian}
    if cell_size is not None:
        kwargs["cell_size"] = cell_size
    image = np.array(_render.render(_Snapshot(snap, layout.grid.shape), **kwargs), dtype=np.uint8, copy=True)
    cs = max(image.shape[0] // layout.grid.shape[0], 1)
    # the coast as a thin frame of its cells' top-left pixel, so the oil on it stays visible
    cx, cy = np.nonzero(layout.coast)
    image[cx * cs, cy * cs] = COAST_COLOUR
    r = skim_radius
    for x, y in np.asarray(positions).tolist():
        outline(image, (x - r) * cs, (y - r) * cs, (x + r + 1) * cs - 1, (y + r + 1) * cs - 1, FOOTPRINT_COLOUR)
        image[x * cs : (x + 1) * cs, y * cs : (y + 1) * cs] = VESSEL_COLOUR
    return image


def make_registered_env(**kwargs: Any) -> SpillResponseEnv:
    """The registered id's entry point: the environment without a step limit of its own (``TimeLimit`` applies it)."""
    return SpillResponseEnv(max_episode_steps=None, **kwargs)


# -- multi-agent -------------------------------------------------------------

try:
    from pettingzoo import ParallelEnv as _ParallelBase  # type: ignore[import-untyped]
except ImportError:  # the 'rl' extra is not installed: parallel_env() says so
    _ParallelBase = object  # type: ignore[assignment,misc]


class SpillResponseParallelEnv(RebuiltWhenCopied, _ParallelBase):  # type: ignore[misc,valid-type]
    """SpillResponse as a PettingZoo ``ParallelEnv``: one agent per vessel (``vessel_0``, ...).

    Each agent observes its own window, water, the other vessels, the coarse view, its
    position and the fuel left, and is rewarded with the oil it skimmed, minus an equal
    share of the coast penalty and its own move cost (the agents' rewards add up to the
    single-agent reward). The keywords are :class:`SpillResponseEnv`'s.

    ``state()`` is the global state for a centralised critic, one float32 vector in
    [0, 1] of ``state_space`` (a ``Box``), laid out as ``state_layout`` gives it: name to
    ``(start, stop, shape)``, in this order:

    - ``density`` ``(R, C)``: the whole map's normalised oil density, clipped to [0, 1];
    - ``water`` ``(R, C)``: 1 on the map's water cells;
    - ``position`` ``(K, 2)``: the vessels' positions, as in their observations;
    - ``fuel`` ``(1,)``: the share of the source's oil not yet released.

    ``(R, C)`` is the largest number of rows and of columns of the task's maps; a
    smaller map fills the top-left corner, 0 elsewhere.

    ``flat_observation=True`` gives each agent one float32 vector in [0, 1] instead of
    the ``Dict``, for stacks that take flat vectors only (SuperSuit's vector envs, most
    RLlib models): the Dict's arrays raveled in its (sorted) key order, as
    ``gymnasium.spaces.flatten`` lays them out (``flat_layout`` gives each key's slice).
    """

    metadata: dict[str, Any] = {"render_modes": ["human", "rgb_array"], "name": "velmora_spill_response_v0"}
    env_class: type[SpillResponseEnv] = SpillResponseEnv  # the task's single env, one per version

    def __init__(self, *, flat_observation: bool = False, **kwargs: Any) -> None:
        require("pettingzoo", "rl")
        self._keep_arguments({**kwargs, "flat_observation": flat_observation})
        if not isinstance(flat_observation, (bool, np.bool_)):
            raise TypeError(f"flat_observation must be True or False, got {flat_observation!r}")
        with building(1, agents=1):  # the agents' spaces add up to the environment's
            self.env = self.env_class(**kwargs)
        self.render_mode = self.env.render_mode
        k = self.env.vessels
        self.possible_agents = [f"vessel_{i}" for i in range(k)]
        self.agents: list[str] = []
        self.flat_observation = bool(flat_observation)
        self._flat = FlatObservation(vessel_spaces(self.env)) if self.flat_observation else None
        own: spaces.Space = self._flat.space if self._flat is not None else vessel_spaces(self.env)
        self._spaces: dict[str, spaces.Space] = {agent: own for agent in self.possible_agents}
        self._action_space = spaces.Discrete(len(ACTIONS))
        rows = max(layout.grid.shape[0] for layout in self.env.layouts)
        cols = max(layout.grid.shape[1] for layout in self.env.layouts)
        self._state_maps = [np.pad(layout.water.astype(np.float32),
                                   ((0, rows - layout.grid.shape[0]), (0, cols - layout.grid.shape[1])))
                            for layout in self.env.layouts]
        self.state_layout: dict[str, tuple[int, int, tuple[int, ...]]] = {}
        start = 0
        for key, shape in (("density", (rows, cols)), ("water", (rows, cols)), ("position", (k, 2)), ("fuel", (1,))):
            size = int(np.prod(shape))
            self.state_layout[key] = (start, start + size, shape)
            start += size
        self.state_space = spaces.Box(0.0, 1.0, shape=(start,), dtype=np.float32)

    def observation_space(self, agent: str) -> spaces.Space:
        return self._spaces[agent]

    def action_space(self, agent: str) -> spaces.Space:
        if agent not in self._spaces:
            raise KeyError(agent)
        return self._action_space

    def reset(self, seed: int | None = None, options: dict[str, Any] | None = None):
        # PettingZoo's API test resets with options {"options": 1}: a dict's entries are ignored
        if options is not None and not isinstance(options, Mapping):
            raise TypeError(f"options must be a dict or None, got {options!r}")
        obs, info = self.env.reset(seed=seed, options=self._env_options(options))
        self.agents = list(self.possible_agents)
        return self._split(obs), self._infos(info)

    def _env_options(self, options: Mapping[str, Any] | None) -> dict[str, Any] | None:
        """The options the environment's reset takes of the agents' (none here)."""
        return None

    def step(self, actions: dict[str, Any]):
        if not self.agents:
            raise RuntimeError("the episode has ended; call reset()")
        if not isinstance(actions, Mapping):
            raise TypeError(f"actions must be a dict of the agents' moves, got {actions!r}")
        unknown = sorted(str(a) for a in actions if a not in self.possible_agents)
        if unknown:
            raise ValueError(f"no agent {', '.join(unknown)}; the agents are {', '.join(self.possible_agents)}")
        missing = [a for a in self.agents if a not in actions]
        if missing:
            raise ValueError(f"no action for {', '.join(missing)}")
        moves = [check_action(actions[a], f"the action of {a}") for a in self.possible_agents]
        obs, _, terminated, truncated, info = self.env.step(moves if self.env.vessels > 1 else moves[0])
        rewards = {a: float(info["vessel_reward"][k]) for k, a in enumerate(self.possible_agents)}
        terminations = {a: terminated for a in self.possible_agents}
        truncations = {a: truncated for a in self.possible_agents}
        observations = self._split(obs)
        infos = self._infos(info)
        if terminated or truncated:
            self.agents = []
        return observations, rewards, terminations, truncations, infos

    @property
    def flat_layout(self) -> dict[str, tuple[int, int, tuple[int, ...]]]:
        """With ``flat_observation``: each key's ``(start, stop, shape)`` in an agent's vector."""
        if self._flat is None:
            raise AttributeError("flat_layout needs flat_observation=True")
        return dict(self._flat.layout)

    def _split(self, obs: dict[str, np.ndarray]) -> dict[str, Any]:
        if self._flat is not None:
            return {agent: self._flat(vessel_observation(obs, k)) for k, agent in enumerate(self.possible_agents)}
        return {agent: {key: value.copy() for key, value in vessel_observation(obs, k).items()}
                for k, agent in enumerate(self.possible_agents)}

    def _infos(self, info: dict[str, Any]) -> dict[str, dict[str, Any]]:
        return {
            agent: {"skimmed": float(info["vessel_skimmed"][k]), "move_cost": float(info["vessel_move_cost"][k]),
                    "at_coast": info["at_coast"], "particles": info["particles"], "step": info["step"]}
            for k, agent in enumerate(self.possible_agents)
        }

    def render(self) -> np.ndarray | None:
        return self.env.render()

    def close(self) -> None:
        self.env.close()

    def state(self) -> np.ndarray:
        """The global state: the whole map's density, its water, the vessels and the fuel (see the class)."""
        env = self.env
        if not env._started:
            raise RuntimeError("call reset() first")
        index = int(env._arrays["map_index"][0])
        state = np.zeros(self.state_space.shape, dtype=np.float32)
        water = self._state_maps[index]
        density = np.asarray(env._engine.snapshot(0)["normalized_density"])
        rows, cols = density.shape
        for key, (start, stop, shape) in self.state_layout.items():
            if key == "density":
                block = np.zeros(shape, dtype=np.float32)
                block[:rows, :cols] = np.clip(density, 0.0, 1.0)
                state[start:stop] = block.ravel()
            elif key == "water":
                state[start:stop] = water.ravel()
            else:
                state[start:stop] = env._arrays[key][0].ravel()
        return state


def parallel_env(**kwargs: Any) -> SpillResponseParallelEnv:
    """A PettingZoo ``ParallelEnv`` with one agent per vessel (see :class:`SpillResponseParallelEnv`)."""
    return SpillResponseParallelEnv(**kwargs)


def aec_env(**kwargs: Any) -> Any:
    """The same task as a PettingZoo ``AECEnv``, the vessels moving in turn within a step:
    :func:`parallel_env` through PettingZoo's own ``parallel_to_aec``, so the two agree."""
    return to_aec(parallel_env(**kwargs))


__all__ += ["ACTION_NAMES"]
