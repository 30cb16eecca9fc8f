"""Ensemble forecasts: many runs of one spill scenario, summarised as a probability-of-oil map.

The members share the scenario (map, source cells, wind, current field) and differ by the
simulator's seed, which drives the random spreading and the release positions; optionally
each member also perturbs the wind and the current. Everything is derived from one seed,
so an ensemble is reproducible, and the same seed gives the same maps on every backend:

    from velmora_tools.ensemble import run_ensemble
    result = run_ensemble("gulf_of_mexico", members=64, steps=80, seed=7, wind_sigma=0.2)
    result.save_png("probability.png")

Members run on a local thread pool (the simulator releases the interpreter lock while it
steps) or as Ray tasks, locally or on a cluster.
"""

from __future__ import annotations

import os
import threading
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Union

import numpy as np

import velmora

from ._optional import require

__all__ = ["EnsembleResult", "run_ensemble"]

MapLike = Union[str, "os.PathLike[str]", np.ndarray, Sequence[Sequence[int]]]

_SEED_LIMIT = 2**31 - 1  # simulator seeds are int32 and -1 means "from entropy"

# Keyword names of the simulator that a caller may set, without the leading underscore.
_SIM_KEYWORDS = (
    "dt",
    "kw",
    "kc",
    "gamma",
    "flow",
    "number_of_sources",
    "max_contamination_value",
    "source_fuel",
    "random_seed",
    "triangular",
)


# -- maps and simulator keywords (shared with velmora_tools.env) ----------------------


@dataclass(frozen=True)
class _LoadedMap:
    name: str | None
    grid: np.ndarray
    source: tuple[int, int] | None


def _load_grid(map_spec: Any) -> _LoadedMap:
    """The integer grid of a bundled map name, a map file or an array, with its suggested source."""
    from . import maps

    if isinstance(map_spec, maps.BundledMap) or (isinstance(map_spec, str) and map_spec in maps.names()):
        bundled = map_spec if isinstance(map_spec, maps.BundledMap) else maps.get(map_spec)
        source = (int(bundled.source[0]), int(bundled.source[1]))
        return _LoadedMap(bundled.name, np.ascontiguousarray(bundled.grid, dtype=np.int32), source)
    resolved = maps.resolve(map_spec)
    if isinstance(resolved, str):
        resolved = maps.read_map_file(resolved)
    if resolved.size == 0:
        raise ValueError("the map is empty")
    name = Path(os.fspath(map_spec)).stem if isinstance(map_spec, (str, os.PathLike)) else None
    return _LoadedMap(name, np.ascontiguousarray(resolved, dtype=np.int32), None)


def _normalise_sim_kwargs(kwargs: dict[str, Any]) -> dict[str, Any]:
    """Accept simulator keywords with or without their leading underscore."""
    out: dict[str, Any] = {}
    for key, value in kwargs.items():
        name = key[1:] if key.startswith("_") else key
        if name not in _SIM_KEYWORDS:
            raise TypeError(f"unknown simulator keyword {key!r}; known: {', '.join(_SIM_KEYWORDS)}")
        if "_" + name in out:
            raise TypeError(f"simulator keyword {name!r} given twice")
        out["_" + name] = value
    return out


def _water_cells_of(grid: np.ndarray) -> np.ndarray:
    cells = np.argwhere(grid == 1)
    if len(cells) == 0:
        raise ValueError("the map has no water cell (value 1)")
    return cells


def _source_matrix(cells: Any, grid: np.ndarray) -> np.ndarray:
    """Source cells as the simulator's 2 x n int32 matrix, each checked to be water."""
    arr = np.asarray(cells, dtype=np.int64)
    if arr.ndim == 1:
        arr = arr.reshape(1, -1)
    if arr.ndim != 2 or arr.shape[1] != 2 or arr.shape[0] == 0:
        raise ValueError("sources must be a cell (x, y) or a sequence of cells")
    rows, cols = grid.shape
    for x, y in arr:
        if not (0 <= x < rows and 0 <= y < cols) or grid[x, y] != 1:
            raise ValueError(f"source {(int(x), int(y))} is not a water cell of the map")
    return np.ascontiguousarray(arr.T, dtype=np.int32)


# -- one member -------------------------------------------------------------------------


@dataclass(frozen=True)
class _Member:
    index: int
    sim_seed: int
    field_seed: int
    wind: np.ndarray


_field_makers = threading.local()


def _perturbation_field(grid: np.ndarray, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """A smooth random current field of unit RMS, made by the simulator's own field generator."""
    # A reseeding reset makes the same field whatever the simulator did before, so each
    # thread keeps one simulator per map: construction holds the interpreter lock.
    key = (grid.shape, hash(grid.tobytes()))
    cached = getattr(_field_makers, "cached", None)
    if cached is None or cached[0] != key:
        maker = velmora.velmora(grid, _number_of_sources=1, _random_seed=seed, _triangular=False)
        _field_makers.cached = cached = (key, maker)
    sim = cached[1]
    sim.reset(_seed=seed)
    u = np.array(sim.u, dtype=np.float64)
    v = np.array(sim.v, dtype=np.float64)
    rms = float(np.sqrt(np.mean(u * u + v * v) / 2.0))
    if rms > 0.0:
        u /= rms
        v /= rms
    return u, v


def _run_member(
    grid: np.ndarray,
    sources: np.ndarray,
    u: np.ndarray,
    v: np.ndarray,
    member: _Member,
    steps: int,
    current_sigma: float,
    ever: bool,
    gaussian: bool,
    sim_kwargs: dict[str, Any],
) -> tuple[np.ndarray, np.ndarray, int]:
    """Run one member; return its oiled cells, its normalised density and its particle count."""
    if current_sigma > 0.0:
        du, dv = _perturbation_field(grid, member.field_seed)
        u = u + current_sigma * du
        v = v + current_sigma * dv
    sim = velmora.velmora(
        grid, _random_seed=member.sim_seed, _number_of_sources=sources.shape[1], **sim_kwargs
    )
    sim.reset(_seed=member.sim_seed, _source_points_pos=sources, _wind_speed=member.wind, _u=u, _v=v)
    # the running maximum of the counts is one pass per step, with no temporary array
    peak = np.zeros(grid.shape, dtype=np.int32)
    for _ in range(steps):
        sim.step()
        if ever:
            np.maximum(peak, sim.density, out=peak)
    np.maximum(peak, sim.density, out=peak)
    oiled = peak > 0
    density = sim.get_normalized_density(gaussian=gaussian)
    return oiled, np.ascontiguousarray(density), int(sim.contamination_position.shape[1])


# -- backends ---------------------------------------------------------------------------


def _ordered(submit: Callable[[int], Any], wait: Callable[[Any], Any], count: int, window: int) -> Iterator[Any]:
    """Results of ``count`` jobs in submission order, with at most ``window`` in flight.

    The order keeps the floating-point sums identical across backends; the window keeps
    memory bounded when members are many and maps large.
    """
    pending: deque = deque()
    for i in range(count):
        pending.append(submit(i))
        if len(pending) >= window:
            yield wait(pending.popleft())
    while pending:
        yield wait(pending.popleft())


def _thread_results(job: Callable[[int], Any], count: int, max_workers: int | None) -> Iterator[Any]:
    from concurrent.futures import ThreadPoolExecutor

    workers = max_workers or os.cpu_count() or 1
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="velmora-ensemble") as pool:
        yield from _ordered(lambda i: pool.submit(job, i), lambda f: f.result(), count, 2 * workers)


_remote_member = None


def _ray_results(
    shared: dict[str, Any], members: Sequence[_Member], fixed: dict[str, Any], max_workers: int | None
) -> Iterator[Any]:
    ray = require("ray", "ray")
    global _remote_member
    if _remote_member is None:
        _remote_member = ray.remote(num_cpus=1)(_run_member)
    if not ray.is_initialized():
        ray.init(include_dashboard=False)
    # one copy of the large arrays in the object store, shared by every task
    refs = {name: ray.put(value) for name, value in shared.items()}
    workers = max_workers or max(int(ray.cluster_resources().get("CPU", 1)), 1)

    def submit(i: int):
        return _remote_member.remote(
            refs["grid"], refs["sources"], refs["u"], refs["v"], members[i], **fixed
        )

    yield from _ordered(submit, ray.get, len(members), 2 * workers)


# -- result -----------------------------------------------------------------------------


@dataclass(frozen=True, eq=False)
class EnsembleResult:
    """Summary of an ensemble. Arrays have the map's shape and are indexed (x, y) = (row, column)."""

    probability: np.ndarray
    """Share of members with at least one particle in the cell (at the end, or at any step with ``ever``)."""
    mean_density: np.ndarray
    """Mean over members of the normalised density at the end of the run."""
    members: int
    steps: int
    seed: int
    """The ensemble seed; drawn from entropy when none was given, so the run can be repeated."""
    seeds: tuple[int, ...]
    """Simulator seed of each member."""
    winds: np.ndarray
    """Wind (x, y) of each member, shape (members, 2)."""
    sources: np.ndarray
    """Source cells, shape (n, 2), each (x, y)."""
    particles: np.ndarray
    """Particles on the map at the end, per member."""
    grid: np.ndarray = field(repr=False)
    map_name: str | None = None
    backend: str = "threads"
    ever: bool = False

    def figure(self, *, title: str | None = None, cmap: str = "inferno_r", width: float = 8.0):
        """A matplotlib Figure of the probability map over land and water (needs the ``plot`` extra)."""
        require("matplotlib", "plot")
        from matplotlib.colors import ListedColormap
        from matplotlib.figure import Figure

        rows, cols = self.grid.shape
        # the colour bar takes about 1.4 inches of the width
        fig = Figure(figsize=(width, max((width - 1.4) * rows / cols, 2.0) + 0.6), layout="constrained")
        ax = fig.subplots()
        water = (self.grid == 1).astype(np.int8)
        ax.imshow(water, cmap=ListedColormap(["#d9d2c3", "#cfe3ef"]), vmin=0, vmax=1, interpolation="nearest")
        shown = np.ma.masked_where(self.probability <= 0.0, self.probability)
        image = ax.imshow(shown, cmap=cmap, vmin=0.0, vmax=1.0, interpolation="nearest")
        ax.scatter(
            self.sources[:, 1], self.sources[:, 0], marker="*", s=160, c="#1f6fd1",
            edgecolors="white", linewidths=1.0, label="source", zorder=3,
        )
        ax.set_xticks([])
        ax.set_yticks([])
        ax.legend(loc="lower right", fontsize=8, framealpha=0.8)
        when = f"within {self.steps} steps" if self.ever else f"after {self.steps} steps"
        label = _title_case(self.map_name) if self.map_name else "map"
        ax.set_title(title or f"Probability of oil {when}: {label}, {self.members} members", fontsize=10)
        fig.colorbar(image, ax=ax, fraction=0.05, pad=0.02, label="share of members with oil in the cell")
        return fig

    def save_png(self, path: str | os.PathLike[str], *, dpi: int = 120, **figure_kwargs: Any) -> Path:
        """Write :meth:`figure` to a PNG file and return its path."""
        path = Path(path)
        self.figure(**figure_kwargs).savefig(path, dpi=dpi)
        return path


def _title_case(name: str) -> str:
    return " ".join(w if w in ("of", "the", "and") else w.capitalize() for w in name.replace("_", " ").split())


# -- entry point ------------------------------------------------------------------------


def run_ensemble(
    map: MapLike,
    members: int = 32,
    steps: int = 50,
    seed: int | None = None,
    backend: str = "threads",
    sources: Any = None,
    wind: Sequence[float] | None = None,
    wind_sigma: float = 0.0,
    current_sigma: float = 0.0,
    max_workers: int | None = None,
    *,
    current: tuple[np.ndarray, np.ndarray] | None = None,
    ever: bool = False,
    gaussian: bool = True,
    **sim_kwargs: Any,
) -> EnsembleResult:
    """Run ``members`` simulations of one scenario for ``steps`` steps and summarise them.

    map: a bundled map name, a map file or an integer array (1 = water).
    sources: cells (x, y); default the bundled map's suggested source, else cells drawn
        from ``seed`` (``number_of_sources`` of them, default 1).
    wind: the scenario's wind (x, y); default drawn once from ``seed`` in [-1, 1]^2.
    current: the scenario's current as ``(u, v)``, each of the map's shape, ``u`` along
        columns and ``v`` along rows; default the simulator's own field for ``seed``.
    wind_sigma: standard deviation of a per-member Gaussian offset of the wind.
    current_sigma: RMS of a smooth random field added to each member's current.
    ever: count a cell as oiled when it held oil at any step, not only at the end.
    gaussian: smooth ``mean_density`` as the simulator's density output does.
    max_workers: threads (default the CPU count), or Ray tasks in flight.
    sim_kwargs: the simulator's keywords (``dt``, ``flow``, ... with or without ``_``).
    """
    if members < 1:
        raise ValueError("members must be >= 1")
    if steps < 0:
        raise ValueError("steps must be >= 0")
    if wind_sigma < 0 or current_sigma < 0:
        raise ValueError("wind_sigma and current_sigma must be >= 0")
    if backend not in ("threads", "ray"):
        raise ValueError(f"backend must be 'threads' or 'ray', got {backend!r}")

    loaded = _load_grid(map)
    grid = loaded.grid
    kwargs = _normalise_sim_kwargs(sim_kwargs)
    if "_random_seed" in kwargs:
        raise TypeError("member seeds are derived from `seed`; do not pass random_seed")
    n_sources = int(kwargs.pop("_number_of_sources", 1))

    entropy = np.random.SeedSequence().entropy if seed is None else seed
    root = int(entropy)  # type: ignore[arg-type]  # a fresh SeedSequence's entropy is an int
    scenario_rng = np.random.default_rng(np.random.SeedSequence(root, spawn_key=(0,)))

    if sources is None and loaded.source is not None:
        sources = [loaded.source]
    if sources is None:
        water = _water_cells_of(grid)
        sources = water[scenario_rng.integers(len(water), size=n_sources)]
    source_matrix = _source_matrix(sources, grid)
    base_wind = (
        scenario_rng.uniform(-1.0, 1.0, size=2)
        if wind is None
        else np.asarray(wind, dtype=np.float64).reshape(2)
    )
    field_seed = int(scenario_rng.integers(0, _SEED_LIMIT))
    if current is None:
        ref = velmora.velmora(
            grid, _random_seed=field_seed, _number_of_sources=source_matrix.shape[1], **kwargs
        )
        ref.reset(_seed=field_seed, _source_points_pos=source_matrix, _wind_speed=base_wind)
        u, v = np.array(ref.u, dtype=np.float64), np.array(ref.v, dtype=np.float64)
        del ref
    else:
        u_map, v_map = (np.asarray(c, dtype=np.float64) for c in current)
        if u_map.shape != grid.shape or v_map.shape != grid.shape:
            raise ValueError(f"current fields must have the map's shape {grid.shape}")
        # the simulator holds its fields transposed, indexed (column, row)
        u, v = np.ascontiguousarray(u_map.T), np.ascontiguousarray(v_map.T)

    plan = []
    for i in range(members):
        rng = np.random.default_rng(np.random.SeedSequence(root, spawn_key=(1, i)))
        sim_seed = int(rng.integers(0, _SEED_LIMIT))
        member_field_seed = int(rng.integers(0, _SEED_LIMIT))
        offset = rng.normal(0.0, 1.0, size=2) * wind_sigma
        plan.append(_Member(i, sim_seed, member_field_seed, base_wind + offset))

    fixed: dict[str, Any] = {
        "steps": int(steps),
        "current_sigma": float(current_sigma),
        "ever": bool(ever),
        "gaussian": bool(gaussian),
        "sim_kwargs": kwargs,
    }
    if backend == "threads":
        results = _thread_results(
            lambda i: _run_member(grid, source_matrix, u, v, plan[i], **fixed), members, max_workers
        )
    else:
        shared = {"grid": grid, "sources": source_matrix, "u": u, "v": v}
        results = _ray_results(shared, plan, fixed, max_workers)

    oiled_count = np.zeros(grid.shape, dtype=np.int64)
    density_sum = np.zeros(grid.shape, dtype=np.float64)
    particles = np.zeros(members, dtype=np.int64)
    for i, (oiled, density, count) in enumerate(results):
        oiled_count += oiled
        density_sum += density
        particles[i] = count

    return EnsembleResult(
        probability=oiled_count / members,
        mean_density=density_sum / members,
        members=members,
        steps=int(steps),
        seed=root,
        seeds=tuple(m.sim_seed for m in plan),
        winds=np.stack([m.wind for m in plan]),
        sources=np.ascontiguousarray(source_matrix.T.astype(np.int64)),
        particles=particles,
        grid=grid,
        map_name=loaded.name,
        backend=backend,
        ever=bool(ever),
    )
