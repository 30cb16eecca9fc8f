"""``velmora/SpillResponse-v1``: skimmer vessels with holds to empty at a port, a shoreline
of three classes of value, oil lost off the map, and the wind and current in sight.

Importing ``velmora_tools.rl`` registers the id::

    import gymnasium as gym
    import velmora_tools.rl
    env = gym.make("velmora/SpillResponse-v1")                     # the training regions
    obs, info = env.reset(seed=0, options={"map_set": "heldout"})  # a held-out region

Each episode draws a region of a real coastline (a 96 x 96 cut of a bundled map, or a
whole small map) from the training set, or from the held-out set that training never
sees. The dynamics run in C++ (``batched/response_v1.hpp``), for one environment here
and for many in :class:`BatchedResponseV1VectorEnv`; :func:`parallel_env` is the
PettingZoo form.
"""

from __future__ import annotations

import dataclasses
import operator
import zlib
from collections.abc import Mapping, Sequence
from functools import cached_property
from typing import Any

import numpy as np

from .._optional import require

require("gymnasium", "gym")
from gymnasium.vector import AutoresetMode  # noqa: E402

from .. import maps  # noqa: E402
from . import _batched  # noqa: E402
from .batched import BatchedResponseVectorEnv  # noqa: E402
from .common import NO_LIMIT, check_int, check_options, draw_sim_seed, task_keywords  # noqa: E402
from .patrol import DEFAULT_SIM_KWARGS as PATROL_SIM_KWARGS  # noqa: E402
from .response import (ResponseLayout, SpillResponseEnv, SpillResponseParallelEnv, _chebyshev_distance,  # noqa: E402
                       render_frame)

__all__ = [
    "DEFAULT_SIM_KWARGS",
    "ENV_ID",
    "HELDOUT_REGIONS",
    "MAP_SETS",
    "MAX_EPISODE_STEPS",
    "Region",
    "SHORE_SHARES",
    "TRAIN_REGIONS",
    "BatchedResponseV1VectorEnv",
    "ResponseV1Layout",
    "SpillResponseV1Env",
    "SpillResponseV1ParallelEnv",
    "draw_episode_v1",
    "make_registered_env",
    "make_vector_env",
    "parallel_env",
    "shore_classes",
]

ENV_ID = "velmora/SpillResponse-v1"

# One source releasing 4 particles a step runs dry after 75 steps; the episode leaves
# the vessels as long again and more to clean up what is still afloat. The wind and
# the current carry oil at half v0's pace, so that vessels moving a cell a step can
# work a slick that reaches the coast within tens of steps.
DEFAULT_SIM_KWARGS: dict[str, Any] = {**PATROL_SIM_KWARGS, "_kw": 0.25, "_kc": 0.25, "_source_fuel": 300}
MAX_EPISODE_STEPS = 200
MAP_SETS = ("train", "heldout")


@dataclasses.dataclass(frozen=True)
class Region:
    """Rows ``row:row + rows`` and columns ``col:col + cols`` of a bundled map (None: all of it)."""

    source: str
    row: int = 0
    col: int = 0
    rows: int | None = None
    cols: int | None = None

    @property
    def name(self) -> str:
        if self.rows is None and self.cols is None:
            return self.source
        return f"{self.source}[{self.row}:{self.row + (self.rows or 0)},{self.col}:{self.col + (self.cols or 0)}]"

    @cached_property
    def grid(self) -> np.ndarray:
        whole = maps.get(self.source).grid
        r1 = whole.shape[0] if self.rows is None else self.row + self.rows
        c1 = whole.shape[1] if self.cols is None else self.col + self.cols
        return np.ascontiguousarray(whole[self.row : r1, self.col : c1], dtype=np.int32)

    def __getstate__(self) -> dict[str, Any]:  # the cut is made again where it is loaded
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for key, value in state.items():
            object.__setattr__(self, key, value)


def _tiles(source: str, corners: Sequence[tuple[int, int]], size: int = 96) -> list[Region]:
    return [Region(source, r, c, size, size) for r, c in corners]


# Tiles of one 96-cell grid over each bundled map, so no two overlap: every tile with
# 30 % to 90 % water, split into a training set and a held-out set on other tiles
# (and the whole Strait of Gibraltar held out).
TRAIN_REGIONS: tuple[Region, ...] = (
    *_tiles("gulf_of_mexico", [(0, 96), (0, 192)]),
    *_tiles("north_sea", [(0, 576), (96, 576), (192, 96), (192, 960), (288, 96), (288, 864), (288, 960), (384, 0),
                          (384, 768), (384, 960), (480, 0), (480, 576), (576, 0), (576, 480)]),
)
HELDOUT_REGIONS: tuple[Region, ...] = (
    *_tiles("gulf_of_mexico", [(0, 288)]),
    *_tiles("north_sea", [(192, 672), (384, 864), (480, 288)]),
    Region("strait_of_gibraltar"),
)

# The shares of the coast in classes 1, 2 and 3 (least to most sensitive).
SHORE_SHARES = (0.5, 0.3, 0.2)


def shore_classes(coast: np.ndarray, name: str) -> np.ndarray:
    """Each coast cell's class (1 to 3; 0 off the coast) for the map called ``name``.

    A smooth field of three waves, drawn from a generator seeded by the map's name, is
    cut at its quantiles over the coast into :data:`SHORE_SHARES`: stretches of shore of
    one class, the same for a map wherever it is built.
    """
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    rows, cols = coast.shape
    x, y = np.meshgrid(np.arange(rows, dtype=np.float64), np.arange(cols, dtype=np.float64), indexing="ij")
    field = np.zeros(coast.shape)
    for _ in range(3):
        angle = rng.uniform(0, np.pi)
        length = rng.uniform(20.0, 60.0)
        field += np.cos((x * np.cos(angle) + y * np.sin(angle)) * 2 * np.pi / length + rng.uniform(0, 2 * np.pi))
    classes = np.zeros(coast.shape, dtype=np.int32)
    values = field[coast]
    if values.size:
        cuts = np.quantile(values, np.cumsum(SHORE_SHARES)[:-1])
        classes[coast] = 1 + np.searchsorted(cuts, values, side="right")
    return classes


class ResponseV1Layout(ResponseLayout):
    """v0's map (grid, coast, source cells) with its shore classes and the cells a port may take.

    Ports are water cells at most one cell from the coast.
    """

    def __init__(self, map_arg: maps.MapLike | Region, coarse: int, source_distance: tuple[int, int]) -> None:
        super().__init__(map_arg, coarse, source_distance)
        self.shore = shore_classes(self.coast, self.name)
        self.native_v1 = _batched.ResponseV1Map(self.grid, coarse, self.shore)
        near_coast = _chebyshev_distance(self.coast, 1) <= 1
        self.harbours = np.argwhere(near_coast & self.water)


def draw_episode_v1(
    rng: np.random.Generator, layouts: Sequence[ResponseV1Layout], choices: Sequence[int], vessels: int,
    port_distance: tuple[int, int],
) -> tuple[int, int, np.ndarray, np.ndarray, np.ndarray]:
    """An episode's map index (one of ``choices``), simulator seed, source, port and vessel starts.

    The source is a water cell ``source_distance`` from the coast; the port a water cell
    next to the coast at a Chebyshev distance of ``port_distance`` from the source (else
    the one nearest that range); every vessel starts at the port.
    """
    index = int(choices[int(rng.integers(len(choices)))]) if len(choices) > 1 else int(choices[0])
    layout = layouts[index]
    sim_seed = draw_sim_seed(rng)
    source = layout.sources[int(rng.integers(len(layout.sources)))]
    near, far = port_distance
    distance = np.abs(layout.harbours - source).max(axis=1)
    inside = np.flatnonzero((distance >= near) & (distance <= far))
    if inside.size:
        port = layout.harbours[inside[int(rng.integers(inside.size))]]
    else:
        port = layout.harbours[int(np.argmin(np.maximum(near - distance, distance - far)))]
    starts = np.repeat(port[None, :], vessels, axis=0)
    return index, sim_seed, source.astype(np.int64), port.astype(np.int64), starts.astype(np.int64)


class SpillResponseV1Env(SpillResponseEnv):
    """Skimmer vessels with a hold and a port answer a spill on a shore of three values.

    ## Description

    Each episode draws a region (``maps``, the training set, or ``heldout_maps`` with
    ``map_set="heldout"`` or the reset option ``{"map_set": "heldout"}``), a source
    ``source_distance`` (6 to 20) cells from its coast, the wind and the current field
    (from the simulator seed), and a port on the coast ``port_distance`` (10 to 20) cells
    from the source, where the K vessels start. Each step: the vessels move (one of 9
    moves, as in v0); a vessel within ``port_radius`` of the port offloads up to
    ``offload_rate`` particles of its hold; each vessel skims up to ``skim_rate``
    particles of its footprint, never more than its hold (``capacity``) still takes;
    the spill advances; particles that left the map are lost, particles on a coast cell
    strand there and are taken out of the simulation.

    ## Rewards

    In particles: ``skimmed - coast_cost - lost_cost * lost - move_cost * moves``, where
    ``coast_cost`` sums ``shore_cost[c - 1]`` over the particles stranded on a coast cell
    of class ``c``. The ceiling of an episode is the oil released (``info["ceiling"]``),
    the return of skimming all of it; ``info["share"]`` is the return so far over it.

    ## Observation Space

    v0's keys (``density``, ``water``, ``others``, ``coarse``, ``position``, ``fuel``,
    ``wide``) and, per vessel: ``shore`` ``(K, w, w)`` the class of each window cell over
    3; ``wide_shore`` ``(K, s, s)`` the shore's value in each wide block (class sum over
    3 * w, clipped); ``wind`` and ``current`` ``(K, 2)`` the wind's and the current's
    drift at the vessel's cell in cells per step along (row, column), as 0.5 + 0.5 * drift
    clipped to [0, 1]; ``hold`` ``(K, 1)`` the hold's load over ``capacity``; ``port``
    ``(K, 2)`` the port's offset as 0.5 + offset / (s * w), clipped.

    ## Version History

    - v1: holds and a port, three shore classes where oil strands, lost oil, wind and
      current observed, regions of real coastlines with a held-out set.
    """

    metadata: dict[str, Any] = {"render_modes": ["rgb_array"], "render_fps": 8}
    config: _batched.ResponseV1Config
    layouts: Sequence[ResponseV1Layout]

    def __init__(
        self,
        *,
        maps: Sequence[maps.MapLike | Region] | None = None,
        heldout_maps: Sequence[maps.MapLike | Region] | None = None,
        map_set: str = "train",
        vessels: int = 2,
        view_radius: int = 5,
        skim_radius: int = 1,
        skim_rate: int = 2,
        capacity: int = 30,
        offload_rate: int = 30,
        port_radius: int = 1,
        coarse: int = 8,
        wide_radius: int = 4,
        shore_cost: Sequence[float] = (0.5, 1.0, 2.0),
        lost_cost: float = 0.5,
        move_cost: float = 0.01,
        max_episode_steps: int | None = MAX_EPISODE_STEPS,
        warmup_steps: int = 0,
        source_distance: tuple[int, int] = (6, 20),
        port_distance: tuple[int, int] = (10, 20),
        gaussian: bool = False,
        render_mode: str | None = None,
        cell_size: int | None = None,
        sim_kwargs: dict[str, Any] | None = None,
    ) -> None:
        self._keep_arguments(locals())
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be one of {self.metadata['render_modes']}, got {render_mode!r}")
        if map_set not in MAP_SETS:
            raise ValueError(f"map_set must be one of {MAP_SETS}, got {map_set!r}")
        vessels = check_int("vessels", vessels, 1)
        ints = {name: check_int(name, value, least) for name, value, least in (
            ("view_radius", view_radius, 0), ("skim_radius", skim_radius, 0), ("skim_rate", skim_rate, 0),
            ("capacity", capacity, 1), ("offload_rate", offload_rate, 1), ("port_radius", port_radius, 0),
            ("coarse", coarse, 1), ("wide_radius", wide_radius, 0), ("warmup_steps", warmup_steps, 0))}
        if max_episode_steps is not None:
            max_episode_steps = check_int("max_episode_steps", max_episode_steps, 1)
        costs = [float(c) for c in shore_cost]
        if len(costs) != 3 or not all(np.isfinite(c) and c >= 0 for c in costs):
            raise ValueError(f"shore_cost must be three finite costs >= 0 (classes 1 to 3), got {shore_cost!r}")
        for name, value in (("lost_cost", lost_cost), ("move_cost", move_cost)):
            if isinstance(value, bool) or not np.isfinite(value) or value < 0:
                raise ValueError(f"{name} must be a finite number >= 0, got {value!r}")
        near, far = (operator.index(d) for d in source_distance)
        if not 1 <= near <= far:
            raise ValueError(f"source_distance must be (near, far) with 1 <= near <= far, got {source_distance!r}")
        port_near, port_far = (operator.index(d) for d in port_distance)
        if not 0 <= port_near <= port_far:
            raise ValueError(f"port_distance must be (near, far) with 0 <= near <= far, got {port_distance!r}")
        if cell_size is not None:
            cell_size = check_int("cell_size", cell_size, 1, None)

        kwargs = task_keywords(DEFAULT_SIM_KWARGS, sim_kwargs)

        train = list(TRAIN_REGIONS if maps is None else maps)
        heldout = list(HELDOUT_REGIONS if heldout_maps is None else heldout_maps)
        if not train:
            raise ValueError("maps must name at least one map")
        self.layouts = [ResponseV1Layout(m, ints["coarse"], (near, far)) for m in train + heldout]
        # the map sets as indices into layouts
        self.map_sets: dict[str, tuple[int, ...]] = {
            "train": tuple(range(len(train))), "heldout": tuple(range(len(train), len(train) + len(heldout)))}
        if not self.map_sets[map_set]:
            raise ValueError(f"the {map_set!r} map set is empty")
        self.map_set = map_set
        self.vessels = vessels
        for name, value in ints.items():
            setattr(self, name, value)
        self.shore_cost = tuple(costs)
        self.lost_cost = float(lost_cost)
        self.move_cost = float(move_cost)
        self.max_episode_steps = None if max_episode_steps is None else int(max_episode_steps)
        self.source_distance = (near, far)
        self.port_distance = (port_near, port_far)
        self.start_radius = 0  # every vessel starts at the port
        self.gaussian = bool(gaussian)
        self.render_mode = render_mode
        self._window = None  # rgb_array only: no window of v0's human mode
        self.cell_size = None if cell_size is None else int(cell_size)
        self.sim_kwargs = kwargs

        self.config = _batched.ResponseV1Config(
            [layout.native_v1 for layout in self.layouts], vessels, self.view_radius, self.skim_radius,
            self.skim_rate, self.coarse, self.wide_radius,
            NO_LIMIT if self.max_episode_steps is None else self.max_episode_steps, self.warmup_steps,
            self.gaussian, self.capacity, self.offload_rate, self.port_radius, list(self.shore_cost),
            self.lost_cost, self.move_cost, **kwargs,
        )
        self._use_engine(_batched.ResponseV1Engine)

    def choices(self, options: Mapping[str, Any] | None) -> tuple[int, ...]:
        """The layouts a reset with ``options`` draws from (``map_set``, else the environment's)."""
        chosen = (options or {}).get("map_set", self.map_set)
        if chosen not in MAP_SETS:
            raise ValueError(f"map_set must be one of {MAP_SETS}, got {chosen!r}")
        if not self.map_sets[chosen]:
            raise ValueError(f"the {chosen!r} map set is empty")
        return self.map_sets[chosen]

    def _choices_of(self, options: dict[str, Any] | None) -> tuple[int, ...]:
        return self.choices(check_options(options, ("map_set",), "SpillResponseV1Env"))

    def _draw(self, rng: np.random.Generator, choices: tuple[int, ...]) -> tuple[Any, ...]:
        return draw_episode_v1(rng, self.layouts, choices, self.vessels, self.port_distance)

    def _idle_cells(self) -> list[np.ndarray]:
        return [np.zeros(2, np.int64), np.zeros(2, np.int64), np.zeros((self.vessels, 2), np.int64)]

    def render(self) -> np.ndarray | None:
        image = super().render()
        if image is None:
            return None
        layout = self.layouts[int(self._arrays["map_index"][0])]
        cs = max(image.shape[0] // layout.grid.shape[0], 1)
        # the coast's dots in the colour of their class, the port as a square
        for c, colour in enumerate(SHORE_COLOURS, start=1):
            cx, cy = np.nonzero(layout.shore == c)
            for d in range(max(cs // 2, 1)):
                image[cx * cs + d, cy * cs] = colour
                image[cx * cs, cy * cs + d] = colour
        px, py = (int(v) for v in self._arrays["port_cell"][0])
        image[px * cs : (px + 1) * cs, py * cs : (py + 1) * cs] = PORT_COLOUR
        return image


PORT_COLOUR = (40, 220, 255)
SHORE_COLOURS = ((240, 220, 80), (240, 140, 40), (210, 30, 30))  # classes 1 to 3


def make_registered_env(**kwargs: Any) -> SpillResponseV1Env:
    """The registered id's entry point: no step limit of its own (``TimeLimit`` applies it)."""
    return SpillResponseV1Env(max_episode_steps=None, **kwargs)


class BatchedResponseV1VectorEnv(BatchedResponseVectorEnv):
    """``num_envs`` SpillResponse-v1 environments stepped together in C++ on ``max_workers`` threads.

    The same results as ``SyncVectorEnv`` over ``SpillResponseV1Env(**env_kwargs)`` with
    the same seeds and actions; ``reset(options={"map_set": ...})`` draws that reset's
    episodes from the set, the autoresets from the environments' own ``map_set``.
    """

    _task = "SpillResponseV1Env"
    _render_hint = "render a SpillResponseV1Env"
    _env_class = SpillResponseV1Env
    _engine_class = _batched.ResponseV1Engine
    _env: SpillResponseV1Env

    def __init__(
        self,
        num_envs: int,
        *,
        max_workers: int | None = None,
        autoreset_mode: str | AutoresetMode = AutoresetMode.NEXT_STEP,
        copy: bool = True,
        wrappers: Sequence[Any] | None = None,
        **env_kwargs: Any,
    ) -> None:
        self._build(num_envs, max_workers, autoreset_mode, copy, wrappers, None, env_kwargs)
        self._ports: np.ndarray = np.zeros((self.num_envs, 2), dtype=np.int64)

    def _reset_options(self, options: dict[str, Any] | None) -> tuple[dict[str, Any] | None, np.ndarray]:
        from .._common import reset_mask

        if options is not None:
            check_options(options, ("reset_mask", "map_set"), "SpillResponseV1Env")
            self._env.choices(options)  # refused before anything changes
        options, mask = reset_mask(options, self.num_envs)
        self._live()
        return options, mask

    def _choices(self, options: Mapping[str, Any] | None) -> tuple[int, ...]:
        return self._env.choices(options)  # an autoreset, as SpillResponseV1Env's, draws from the env's own set

    def _cells(self) -> list[np.ndarray]:
        return [self._sources, self._ports, self._starts]


def make_vector_env(num_envs: int, *, max_workers: int | None = None, **env_kwargs: Any) -> BatchedResponseV1VectorEnv:
    """``num_envs`` SpillResponse-v1 environments stepped together in C++ (the id's vector entry point)."""
    return BatchedResponseV1VectorEnv(num_envs, max_workers=max_workers, **env_kwargs)


class SpillResponseV1ParallelEnv(SpillResponseParallelEnv):
    """SpillResponse-v1 as a PettingZoo ``ParallelEnv``, one agent per vessel, as for v0.

    Each agent is rewarded with ``vessel_reward``: its own skim and move cost and an
    equal share of the oil's costs (stranded and lost). ``reset(options={"map_set": ...})``
    picks the map set; other options are ignored, as PettingZoo's API test passes some.
    """

    metadata: dict[str, Any] = {"render_modes": ["rgb_array"], "name": "velmora_spill_response_v1"}
    env_class = SpillResponseV1Env

    def _env_options(self, options: Mapping[str, Any] | None) -> dict[str, Any] | None:
        return {"map_set": options["map_set"]} if options and "map_set" in options else None

    def _infos(self, info: dict[str, Any]) -> dict[str, dict[str, Any]]:
        return {
            agent: {"skimmed": float(info["vessel_skimmed"][k]), "offloaded": float(info["vessel_offloaded"][k]),
                    "load": int(info["vessel_load"][k]), "move_cost": float(info["vessel_move_cost"][k]),
                    "coast_cost": info["coast_cost"], "lost_cost": info["lost_cost"], "particles": info["particles"],
                    "step": info["step"], "ceiling": info["ceiling"], "share": info["share"]}
            for k, agent in enumerate(self.possible_agents)
        }


def parallel_env(**kwargs: Any) -> SpillResponseV1ParallelEnv:
    """A PettingZoo ``ParallelEnv`` of SpillResponse-v1 with one agent per vessel."""
    return SpillResponseV1ParallelEnv(**kwargs)
