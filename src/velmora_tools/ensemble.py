"""Ensemble forecasts: many runs of one spill scenario, summarised as a probability-of-oil map.

The members share the scenario (map, source cells, wind, current field) and differ by the
simulator's seed, which drives the random spreading and the release positions; optionally
each member also perturbs the wind and the current. Everything is derived from one seed,
so an ensemble is reproducible, and the same seed gives the same maps on every backend:

    from velmora_tools.ensemble import run_ensemble
    result = run_ensemble("gulf_of_mexico", members=64, steps=80, seed=7, wind_sigma=0.2)
    result.save_png("probability.png")

Members run on a local thread pool (the simulator releases the interpreter lock while it
steps) or as Ray tasks, locally or on a cluster (see :mod:`velmora_tools._members`: a
local instance started here has a bounded object store).
"""

from __future__ import annotations

import contextlib
import math
import operator
import os
import threading
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import velmora

from . import maps
from ._common import SEED_LIMIT, sim_keywords, source_matrix, water_cells
from ._files import atomic_path
from ._members import Stop, on_ray, on_threads, usable_cpus
from ._optional import require

__all__ = ["MAX_MEMBERS", "EnsembleResult", "perturbation_field", "run_ensemble"]

# Each member is a whole simulation and leaves a seed, a wind and a particle count in
# the result; far beyond this an ensemble is a typing slip, not a forecast.
MAX_MEMBERS = 10_000_000


# -- one member -------------------------------------------------------------------------


@dataclass(frozen=True)
class _Member:
    index: int
    sim_seed: int
    field_seed: int
    wind: np.ndarray

    @classmethod
    def plan(cls, root: int, index: int, base_wind: np.ndarray, wind_sigma: float) -> _Member:
        """Member ``index`` of the ensemble seeded ``root``: it depends on nothing else."""
        rng = np.random.default_rng(np.random.SeedSequence(root, spawn_key=(1, index)))
        sim_seed = int(rng.integers(0, SEED_LIMIT))
        field_seed = int(rng.integers(0, SEED_LIMIT))
        offset = rng.normal(0.0, 1.0, size=2) * wind_sigma
        return cls(index, sim_seed, field_seed, base_wind + offset)


_field_makers = threading.local()


def perturbation_field(grid: np.ndarray, seed: int) -> tuple[np.ndarray, np.ndarray]:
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
    stop: Stop | None = None,
) -> tuple[np.ndarray, np.ndarray, int]:
    """Run one member; return its oiled cells, its normalised density and its particle count.
    ``stop`` (on threads) is asked before each step."""
    if current_sigma > 0.0:
        du, dv = perturbation_field(grid, member.field_seed)
        u = u + current_sigma * du
        v = v + current_sigma * dv
    sim = velmora.velmora(
        grid, _random_seed=member.sim_seed, _number_of_sources=sources.shape[1], **sim_kwargs
    )
    sim.reset(_seed=member.sim_seed, _source_points_pos=sources, _wind_speed=member.wind, _u=u, _v=v)
    # the running maximum of the counts is one pass per step, with no temporary array
    peak = np.zeros(grid.shape, dtype=np.int32)
    for _ in range(steps):
        if stop is not None:
            stop.check()
        sim.step()
        if ever:
            np.maximum(peak, sim.density, out=peak)
    np.maximum(peak, sim.density, out=peak)
    oiled = peak > 0
    density = sim.get_normalized_density(gaussian=gaussian)
    return oiled, np.ascontiguousarray(density), int(sim.contamination_position.shape[1])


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
        figure = self.figure(**figure_kwargs)
        with atomic_path(path) as temporary:
            figure.savefig(temporary, dpi=dpi)  # the format by the name's extension, kept by the temporary
        return path


def _title_case(name: str) -> str:
    return " ".join(w if w in ("of", "the", "and") else w.capitalize() for w in name.replace("_", " ").split())


# -- entry point ------------------------------------------------------------------------


def run_ensemble(
    map: maps.MapLike,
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
    max_workers: threads (default the CPUs this process may use), or Ray tasks in flight.
    sim_kwargs: the simulator's keywords (``dt``, ``flow``, ... with or without ``_``).
    """
    members = operator.index(members)
    if not 1 <= members <= MAX_MEMBERS:
        raise ValueError(f"members must be in 1..{MAX_MEMBERS}, got {members}")
    if steps < 0:
        raise ValueError("steps must be >= 0")
    for name, sigma in (("wind_sigma", wind_sigma), ("current_sigma", current_sigma)):
        if not (math.isfinite(sigma) and sigma >= 0):
            raise ValueError(f"{name} must be a finite number >= 0, got {sigma!r}")
    if backend not in ("threads", "ray"):
        raise ValueError(f"backend must be 'threads' or 'ray', got {backend!r}")
    given_wind = None if wind is None else np.asarray(wind, dtype=np.float64).reshape(2)
    if given_wind is not None and not np.isfinite(given_wind).all():
        raise ValueError(f"wind must be two finite numbers, got {wind!r}")

    loaded = maps.load(map)
    grid = loaded.grid
    kwargs = sim_keywords(sim_kwargs)
    if "_random_seed" in kwargs:
        raise TypeError("member seeds are derived from `seed`; do not pass random_seed")
    n_sources = int(kwargs.pop("_number_of_sources", 1))

    entropy = np.random.SeedSequence().entropy if seed is None else seed
    root = int(entropy)  # type: ignore[arg-type]  # a fresh SeedSequence's entropy is an int
    scenario_rng = np.random.default_rng(np.random.SeedSequence(root, spawn_key=(0,)))

    if sources is None and loaded.source is not None:
        sources = [loaded.source]
    if sources is None:
        water = water_cells(grid)
        sources = water[scenario_rng.integers(len(water), size=n_sources)]
    source_cells = source_matrix(sources, grid)
    base_wind = scenario_rng.uniform(-1.0, 1.0, size=2) if given_wind is None else given_wind
    field_seed = int(scenario_rng.integers(0, SEED_LIMIT))
    if current is None:
        ref = velmora.velmora(
            grid, _random_seed=field_seed, _number_of_sources=source_cells.shape[1], **kwargs
        )
        ref.reset(_seed=field_seed, _source_points_pos=source_cells, _wind_speed=base_wind)
        u, v = np.array(ref.u, dtype=np.float64), np.array(ref.v, dtype=np.float64)
        del ref
    else:
        u_map, v_map = (np.asarray(c, dtype=np.float64) for c in current)
        if u_map.shape != grid.shape or v_map.shape != grid.shape:
            raise ValueError(f"current fields must have the map's shape {grid.shape}")
        # the simulator holds its fields transposed, indexed (column, row)
        u, v = np.ascontiguousarray(u_map.T), np.ascontiguousarray(v_map.T)

    def plan(i: int) -> _Member:
        return _Member.plan(root, i, base_wind, wind_sigma)

    fixed: dict[str, Any] = {
        "steps": int(steps),
        "current_sigma": float(current_sigma),
        "ever": bool(ever),
        "gaussian": bool(gaussian),
        "sim_kwargs": kwargs,
    }
    # Members are planned as they are submitted, so a large ensemble never holds more
    # than its window of plans; each result comes back with the plan it ran.
    planned = (plan(i) for i in range(members))
    if backend == "threads":
        results = on_threads(lambda member, stop: _run_member(grid, source_cells, u, v, member, stop=stop, **fixed),
                             planned, max_workers or usable_cpus(), "velmora-ensemble")
    else:
        # one copy of the large arrays in the object store, shared by every task
        results = on_ray(_run_member, planned, (grid, source_cells, u, v), max_workers, **fixed)

    oiled_count = np.zeros(grid.shape, dtype=np.int64)
    density_sum = np.zeros(grid.shape, dtype=np.float64)
    particles = np.zeros(members, dtype=np.int64)
    seeds: list[int] = []
    winds = np.empty((members, 2), dtype=np.float64)
    # closed on the way out, so that Ctrl-C between two results stops the members too
    with contextlib.closing(results):
        for i, (member, (oiled, density, count)) in enumerate(results):
            oiled_count += oiled
            density_sum += density
            particles[i] = count
            seeds.append(member.sim_seed)
            winds[i] = member.wind

    return EnsembleResult(
        probability=oiled_count / members,
        mean_density=density_sum / members,
        members=members,
        steps=int(steps),
        seed=root,
        seeds=tuple(seeds),
        winds=winds,
        sources=np.ascontiguousarray(source_cells.T.astype(np.int64)),
        particles=particles,
        grid=grid,
        map_name=loaded.name,
        backend=backend,
        ever=bool(ever),
    )
