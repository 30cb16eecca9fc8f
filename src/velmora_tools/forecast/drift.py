"""The particle path of a forecast member: particles at continuous positions, each keeping
its place in the arrays for the whole run (leaving the surface is a status, never a
reordering).

A step samples the forcing bilinearly at each particle (from the schedule's fields at the
cell centres, over the water corners only), integrates the drift by Euler, RK2 (midpoint)
or RK4, adds a random walk of variance ``2 K dt`` m² per axis in metres, and walks the
segment from the old to the new position cell by cell: the first land cell on the way
strands the particle at its last water position (or, with ``coast_action="previous"``,
cancels the move), the first cell beyond an edge takes it off the map. Stranded oil
floats off again with a half-life, at the place it stranded.

Every random draw comes from the member's seed, so a member is the same on any thread,
process or machine; the member sums are integers or per-member rows, so the ensemble is
the same whatever order the members finish in.
"""

from __future__ import annotations

import math
import os
import threading
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import velmora

from .._members import usable_cpus
from ..geo import METRES_PER_DEGREE
from .members import (EnsembleSums, _cloud_window, _union, coastal_cells, marked_window, member_generator,
                      release_positions)
from .perturbation import CurrentPerturbation, member_perturbations
from .physics import OIL_DENSITY_KG_M3, oil_density
from .plan import ForecastPlan
from .schedule import ForcingSchedule, Window, window_contains

__all__ = ["AFLOAT", "LEFT_MAP", "MASS_UNITS", "OIL_DENSITY_KG_M3", "ParticleSums", "STRANDED", "UNRELEASED",
           "coast_edge_lengths", "first_obstacle", "oil_density", "run_member"]

UNRELEASED, AFLOAT, STRANDED, LEFT_MAP = -1, 0, 1, 2
#: Masses are summed over members as integers of this many units per particle's initial
#: mass, so the ensemble sums do not depend on the order the members finish in.
MASS_UNITS = 2**20
#: Sea temperature handed to weathering while the forcing carries none, K.
DEFAULT_SEA_TEMPERATURE_K = 288.15
# Edges of a cell, by the face a move leaves it through: north (x - 1), south, west, east.
_NORTH, _SOUTH, _WEST, _EAST = 0, 1, 2, 3


@dataclass
class ParticleSums(EnsembleSums):
    """The cell path's sums and what only particles have: stranded oil and the mass budget."""

    # (outputs, coastal cells): stranded oil lies in a water cell beside land
    stranded_units: np.ndarray = field(default_factory=lambda: np.zeros((0, 0), dtype=np.int64))
    first_step: np.ndarray = field(default_factory=lambda: np.zeros((0, 0), dtype=np.int32))
    stranded: np.ndarray = field(default_factory=lambda: np.zeros((0, 0), dtype=np.int32))
    coastline_m: np.ndarray = field(default_factory=lambda: np.zeros((0, 0)))
    masses: dict[str, np.ndarray] = field(default_factory=dict)
    # per member, per output: the index of each afloat particle, in the order of the positions
    indices: dict[int, list[np.ndarray]] = field(default_factory=dict)

    BUDGET = ("released", "surface", "stranded", "left_map", "evaporated", "dispersed", "biodegraded")

    @classmethod
    def empty(cls, plan: ForecastPlan, members: int) -> ParticleSums:
        base = EnsembleSums.empty(plan, members)
        n_out = len(plan.outputs)
        rows, columns = plan.grid.shape
        return cls(**{k: v for k, v in base.__dict__.items() if k != "_lock"},
                   stranded_units=np.zeros((n_out, int(np.count_nonzero(coastal_cells(plan.grid)))),
                                           dtype=np.int64),
                   first_step=np.full((rows, columns), np.iinfo(np.int32).max, dtype=np.int32),
                   stranded=np.zeros((members, n_out), dtype=np.int32),
                   coastline_m=np.zeros((members, n_out)),
                   masses={name: np.zeros((members, n_out)) for name in cls.BUDGET})

    def add(self, other: EnsembleSums, m: int) -> None:
        assert isinstance(other, ParticleSums)
        super().add(other, m)
        with self._lock:
            self.stranded_units += other.stranded_units
            np.minimum(self.first_step, other.first_step, out=self.first_step)
            self.stranded[m] = other.stranded[0]
            self.coastline_m[m] = other.coastline_m[0]
            for name in self.BUDGET:
                self.masses[name][m] = other.masses[name][0]
            self.indices[m] = other.indices[0]


def coast_edge_lengths(plan: ForecastPlan) -> np.ndarray:
    """Length in metres of each cell face (rows, columns, 4: north, south, west, east)."""
    georef = plan.georef
    rows, columns = plan.grid.shape
    edge_lat = georef.north - np.arange(rows + 1) * georef.cell_deg
    ew = georef.cell_deg_lon * METRES_PER_DEGREE * np.cos(np.radians(edge_lat))
    out = np.empty((rows, columns, 4))
    out[:, :, _NORTH] = ew[:-1, None]
    out[:, :, _SOUTH] = ew[1:, None]
    out[:, :, _WEST] = out[:, :, _EAST] = georef.cell_ns_m
    return out


def first_obstacle(x0: np.ndarray, y0: np.ndarray, x1: np.ndarray, y1: np.ndarray, water: np.ndarray
                   ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Walk each segment (x0, y0) -> (x1, y1) cell by cell, the start on water.

    Returns ``what`` (0 nothing in the way, 1 land, 2 off the map), the fraction ``t`` of
    the segment at which it is met, the last water cell (i, j) before it and the ``face``
    of that cell the segment leaves through. A segment through a corner passes the row
    boundary first, so a move between two land cells that touch at a corner is stopped.
    """
    rows, columns = water.shape
    n = x0.size
    what = np.zeros(n, dtype=np.int8)
    t = np.ones(n)
    face = np.zeros(n, dtype=np.int8)
    i = np.floor(x0).astype(np.intp)
    j = np.floor(y0).astype(np.intp)
    todo = np.abs(np.floor(x1).astype(np.intp) - i) + np.abs(np.floor(y1).astype(np.intp) - j)
    active = np.nonzero(todo > 0)[0]
    if active.size == 0:  # most moves stay in their cell
        return what, t, i, j, face
    # per particle, only for those that leave their cell
    dx = np.zeros(n)
    dy = np.zeros(n)
    dx[active] = x1[active] - x0[active]
    dy[active] = y1[active] - y0[active]
    sx = np.where(dx > 0, 1, -1)
    sy = np.where(dy > 0, 1, -1)
    tx = np.full(n, np.inf)
    ty = np.full(n, np.inf)
    step_x = np.full(n, np.inf)
    step_y = np.full(n, np.inf)
    with np.errstate(divide="ignore", invalid="ignore"):
        a, ax, ay = active, dx[active], dy[active]
        tx[a] = np.where(ax > 0, (i[a] + 1 - x0[a]) / ax, np.where(ax < 0, (i[a] - x0[a]) / ax, np.inf))
        ty[a] = np.where(ay > 0, (j[a] + 1 - y0[a]) / ay, np.where(ay < 0, (j[a] - y0[a]) / ay, np.inf))
        step_x[a] = np.where(ax != 0, 1.0 / np.abs(ax), np.inf)
        step_y[a] = np.where(ay != 0, 1.0 / np.abs(ay), np.inf)
    while active.size:
        along_x = tx[active] <= ty[active]
        ni = i[active] + np.where(along_x, sx[active], 0)
        nj = j[active] + np.where(along_x, 0, sy[active])
        t_cross = np.where(along_x, tx[active], ty[active])
        off = (ni < 0) | (ni >= rows) | (nj < 0) | (nj >= columns)
        land = np.zeros(active.size, dtype=bool)
        on = ~off
        land[on] = water[ni[on], nj[on]] == 0
        stop = off | land
        hit = active[stop]
        what[hit] = np.where(off[stop], 2, 1)
        t[hit] = t_cross[stop]
        face[hit] = np.where(along_x[stop], np.where(sx[hit] > 0, _SOUTH, _NORTH),
                             np.where(sy[hit] > 0, _EAST, _WEST))
        go = ~stop
        moved = active[go]
        i[moved], j[moved] = ni[go], nj[go]
        gx = moved[along_x[go]]
        gy = moved[~along_x[go]]
        tx[gx] += step_x[gx]
        ty[gy] += step_y[gy]
        todo[moved] -= 1
        active = moved[todo[moved] > 0]
    return what, t, i, j, face


class _Sampler:
    """The forcing of one member at particle positions: the schedule's fields (plus the
    member's current perturbation) over a window of the map, bilinear between cell
    centres over the water corners (a land corner's zero would slow the oil by the coast)."""

    def __init__(self, plan: ForecastPlan, schedule: ForcingSchedule, du: np.ndarray | None,
                 dv: np.ndarray | None, source: Any = None):
        self._source = schedule.fields_in if source is None else source
        self._du, self._dv = du, dv
        self._water = (plan.grid == 1).astype(np.float64)
        self._rows, self._columns = plan.grid.shape
        georef = plan.georef
        self._ew = georef.cell_ew_m
        edge_lat = georef.north - np.arange(self._rows + 1) * georef.cell_deg
        self._ew_edges = georef.cell_deg_lon * METRES_PER_DEGREE * np.cos(np.radians(edge_lat))
        self._cache: dict[Any, tuple[Window, np.ndarray]] = {}

    def _fields(self, key: Any, need: Window) -> tuple[Window, np.ndarray]:
        found = self._cache.get(key)
        if found is not None and window_contains(found[0], need):
            return found
        part, (u, v) = self._source(key, need)
        r0, r1, c0, c1 = part
        if self._du is not None and self._dv is not None:
            u = u + self._du[c0:c1, r0:r1]
            v = v + self._dv[c0:c1, r0:r1]
        # One array of (southward cells/s, eastward m/s, water) per cell, rows first as the
        # positions are (x, y), with a rim that repeats the edge (beyond the map's edge a
        # particle takes the edge's values). Eastward is back in m/s, so that a particle
        # between two rows moves by the metres of its own latitude.
        stacked = np.empty((r1 - r0 + 2, c1 - c0 + 2, 3))
        inner = stacked[1:-1, 1:-1]
        inner[..., 0] = v.T
        np.multiply(u.T, self._ew[r0:r1, None], out=inner[..., 1])
        inner[..., 2] = self._water[r0:r1, c0:c1]
        stacked[0], stacked[-1] = stacked[1], stacked[-2]
        stacked[:, 0], stacked[:, -1] = stacked[:, 1], stacked[:, -2]
        found = (part, stacked.reshape(-1, 3))
        if len(self._cache) >= 4:
            self._cache.pop(next(iter(self._cache)))
        self._cache[key] = found
        return found

    def __call__(self, key: Any, x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Velocity (cells per second along x and y) at positions (x, y)."""
        if x.size == 0:
            return np.zeros(0), np.zeros(0)
        rows, columns = self._rows, self._columns
        # the cell centres around a position are rows ip - 1 and ip (ip = floor(x + 0.5))
        xi = np.clip(x + 0.5, 0.0, float(rows))
        yi = np.clip(y + 0.5, 0.0, float(columns))
        ip = xi.astype(np.intp)
        jp = yi.astype(np.intp)
        wx = (xi - ip)[:, None]
        wy = (yi - jp)[:, None]
        need = (max(int(ip.min()) - 1, 0), min(int(ip.max()), rows - 1) + 1,
                max(int(jp.min()) - 1, 0), min(int(jp.max()), columns - 1) + 1)
        (r0, r1, c0, c1), stacked = self._fields(key, need)
        width = c1 - c0 + 2
        # index in the rimmed window of the corner (ip - 1, jp - 1)
        corner = (ip - r0) * width + (jp - c0)
        g00, g01 = np.take(stacked, corner, axis=0), np.take(stacked, corner + 1, axis=0)
        g10, g11 = np.take(stacked, corner + width, axis=0), np.take(stacked, corner + width + 1, axis=0)
        g00 += wy * (g01 - g00)
        g10 += wy * (g11 - g10)
        g00 += wx * (g10 - g00)
        # land corners weigh nothing: the sum over water corners, over their weight
        water = g00[:, 2]
        np.divide(1.0, water, out=water, where=water > 0)
        return g00[:, 0] * water, g00[:, 1] * water / self.ew_at(x)

    def ew_at(self, x: np.ndarray) -> np.ndarray:
        """East-west size (m) of a cell at the latitude of rows ``x``: linear between the
        rows' edges: on cells of up to 0.1 degree within 1e-6 of the cosine,
        which costs some 20 times as much per particle."""
        xc = np.clip(x, 0.0, np.nextafter(float(self._rows), 0.0))
        k = xc.astype(np.intp)
        edges = self._ew_edges
        low = np.take(edges, k)
        return low + (xc - k) * (np.take(edges, k + 1) - low)


class _EvolvingCurrent:
    """A member's evolving current perturbation as a source of fields for a :class:`_Sampler`
    (keyed by the step): made over a window around the member's own particles, grown as
    they ask for more, since the schedule's window depends on the other members."""

    # cells around the particles the window takes in, so that a step's later stages
    # seldom grow it
    MARGIN = 2

    def __init__(self, plan: ForecastPlan, current: CurrentPerturbation):
        self._current = current
        self._rows, self._columns = plan.grid.shape
        self._step = -1
        self._window: Window | None = None

    def __call__(self, k: int, need: Window) -> tuple[Window, tuple[np.ndarray, np.ndarray]]:
        if k != self._step:
            self._step, self._window = k, None
        now = self._window
        if now is not None:
            need = (min(now[0], need[0]), max(now[1], need[1]), min(now[2], need[2]), max(now[3], need[3]))
        r0, r1, c0, c1 = need
        g = self.MARGIN
        window = (max(r0 - g, 0), min(r1 + g, self._rows), max(c0 - g, 0), min(c1 + g, self._columns))
        self._window = window
        return window, self._current.at(k, window)


def _advect(sample: _Sampler, scheme: str, keys: tuple[Any, ...], x: np.ndarray, y: np.ndarray,
            dt: float, drift: tuple[Any, Any], extra: Any = None) -> tuple[np.ndarray, np.ndarray]:
    """The displacement (cells) over a step from (x, y); ``drift`` adds a velocity that holds
    over the step (the member's wind offset, cells per second), ``extra(x, y)`` one that
    holds over the step's positions (the member's evolving current perturbation)."""
    start, middle, end = keys
    ox, oy = drift

    def velocity(key: Any, px: np.ndarray, py: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        ax, ay = sample(key, px, py)
        if extra is not None:
            bx, by = extra(px, py)
            ax, ay = ax + bx, ay + by
        return ax + ox, ay + oy

    if scheme == "euler":
        ax, ay = velocity(middle, x, y)
        return ax * dt, ay * dt
    k1x, k1y = velocity(start, x, y)
    if scheme == "rk2":
        k2x, k2y = velocity(middle, x + 0.5 * dt * k1x, y + 0.5 * dt * k1y)
        return k2x * dt, k2y * dt
    k2x, k2y = velocity(middle, x + 0.5 * dt * k1x, y + 0.5 * dt * k1y)
    k3x, k3y = velocity(middle, x + 0.5 * dt * k2x, y + 0.5 * dt * k2y)
    k4x, k4y = velocity(end, x + dt * k3x, y + dt * k3y)
    return ((k1x + 2 * k2x + 2 * k3x + k4x) * (dt / 6.0), (k1y + 2 * k2y + 2 * k3y + k4y) * (dt / 6.0))


def _released_by_step(plan: ForecastPlan) -> np.ndarray:
    from .members import _emissions, _released_by_step as cells_release

    added = cells_release(plan).copy()
    if plan.fuel > 0:
        # the simulator's own source: what it would emit during a step starts that step
        added[:plan.steps] += _emissions(plan)
    return added


def run_member(plan: ForecastPlan, schedule: ForcingSchedule, m: int, sums: ParticleSums, row: int,
               progress: Any = None, stop: Any = None, nodes: Any = None) -> None:
    """Member ``m`` on the particle path, added into ``sums`` (its rows at ``row``); ``nodes``
    is the plan's :func:`~velmora_tools.forecast.perturbation.node_grid`, shared by the members."""
    grid, georef = plan.grid, plan.georef
    rows, columns = grid.shape
    out_index = {k: i for i, k in enumerate(plan.outputs)}
    coast = coastal_cells(grid).reshape(-1)
    coast_slot = np.full(grid.size, -1, dtype=np.intp)
    coast_slot[coast] = np.arange(int(np.count_nonzero(coast)))
    edges = coast_edge_lengths(plan).reshape(-1)
    added = _released_by_step(plan)
    capacity = int(added.sum())
    rng = member_generator(plan.seeds[m])
    # drawn as the cell path draws them, from the member's generator
    offset, current = member_perturbations(plan, rng, nodes)
    du = dv = None
    evolving = None
    if current is not None and not current.changes:
        # a frozen field is added to the fields at the cell centres, then sampled with them
        du, dv = current.at(0, (0, rows, 0, columns))
    elif current is not None:
        evolving = _Sampler(plan, schedule, None, None, _EvolvingCurrent(plan, current))
    # diffusion and refloating draw from a stream of their own
    walk = np.random.default_rng(np.random.SeedSequence(plan.seeds[m] % 2**32, spawn_key=(29,)))
    sample = _Sampler(plan, schedule, du, dv)
    # the 10 m wind alone, for weathering
    wind_sample = _Sampler(plan, schedule, None, None, schedule.wind_in) \
        if plan.weathering is not None and schedule.has_wind else None
    water = grid == 1
    dt = plan.dt_s
    sigma_m = math.sqrt(2.0 * plan.diffusivity * dt)
    ns = georef.cell_ns_m
    half_life = plan.refloat_half_life
    refloat = None if np.ndim(half_life) else (1.0 - 0.5 ** (dt / 3600.0 / half_life))
    refloat_cells = None if np.ndim(half_life) == 0 else (1.0 - 0.5 ** (dt / 3600.0 / np.ravel(half_life)))
    stranding = plan.coast_action == "stranding"
    spread = None
    if plan.spreading:
        from .spreading import Spreading

        spread = Spreading(plan, capacity, oil_density(plan), plan.terminal_thickness, plan.seeds[m])
    # The C++ step does what the NumPy step below does, without an evolving current field;
    # the rest stays in NumPy.
    kernel = _Kernel(plan, sample, water, _step_threads(plan)) if _KERNEL and evolving is None else None
    # the random walk's draws of a step, without an array per step
    draws = np.empty(2 * capacity) if kernel is not None and sigma_m > 0 else None

    x = np.zeros(capacity)
    y = np.zeros(capacity)
    status = np.full(capacity, UNRELEASED, dtype=np.int8)
    edge = np.full(capacity, -1, dtype=np.int64)  # the cell face a stranded particle lies against
    m0 = (plan.oil_volume * oil_density(plan) if plan.oil_volume is not None else 1.0) / plan.particles
    state = {"mass": np.zeros(capacity), "water": np.zeros(capacity), "age": np.zeros(capacity)}
    removed = {"evaporated": 0.0, "dispersed": 0.0, "biodegraded": 0.0}
    left_mass = 0.0
    released = 0
    first_step = np.full(grid.size, np.iinfo(np.int32).max, dtype=np.int32)
    ever = np.zeros(grid.size, dtype=bool)
    positions: list[np.ndarray] = []
    indices: list[np.ndarray] = []

    def cells_of(idx: np.ndarray) -> np.ndarray:
        return x[idx].astype(np.intp) * columns + y[idx].astype(np.intp)

    def record(k: int) -> None:
        i = out_index[k]
        afloat = np.nonzero(status == AFLOAT)[0]
        ashore = np.nonzero(status == STRANDED)[0]
        cells = cells_of(afloat)
        # the gridded sums over the cells the oil has reached, not over the map
        reached = marked_window(ever.reshape(grid.shape))
        if afloat.size:
            here = _cloud_window(np.stack([x[afloat], y[afloat]]))
            reached = here if reached is None else _union(reached, here)
        if reached is not None:
            r0, r1, c0, c1 = reached
            local = (cells // columns - r0) * (c1 - c0) + (cells % columns - c0)
            counts = np.bincount(local, minlength=(r1 - r0) * (c1 - c0)).reshape(r1 - r0, c1 - c0)
            patch = ever.reshape(grid.shape)[r0:r1, c0:c1]
        mass = state["mass"]
        units = np.rint(mass[ashore] * (MASS_UNITS / m0)).astype(np.int64)
        ashore_units = np.bincount(coast_slot[cells_of(ashore)], weights=units,
                                   minlength=sums.stranded_units.shape[1])
        faces = np.unique(edge[ashore])
        with sums._lock:
            if reached is not None:
                sums.add_patch(i, reached, counts, patch)
            sums.afloat[row, i] = afloat.size
            sums.at_coast[row, i] = int(coast[cells].sum())
            sums.left_map[row, i] = int(np.count_nonzero(status == LEFT_MAP))
            sums.released[i] = released
            sums.stranded_units[i] += ashore_units.astype(np.int64)
            sums.stranded[row, i] = ashore.size
            sums.coastline_m[row, i] = float(edges[faces].sum())
            budget = sums.masses
            budget["released"][row, i] = released * m0
            budget["surface"][row, i] = float(mass[afloat].sum())
            budget["stranded"][row, i] = float(mass[ashore].sum())
            budget["left_map"][row, i] = left_mass
            for name, kg in removed.items():
                budget[name][row, i] = kg
        positions.append(np.stack([x[afloat], y[afloat]]))
        indices.append(afloat.astype(np.int32))

    for k in range(plan.steps + 1):
        if stop is not None:
            stop.check()
        count = int(added[k]) if k < added.size else 0
        if count:
            new = release_positions(plan, rng, count, k)  # a track's source moves with the step
            part = slice(released, released + count)
            x[part], y[part] = new[0], new[1]
            status[part] = AFLOAT
            state["mass"][part] = m0
            if spread is not None:
                spread.release(part, count * plan.volume_per_particle, k, x, y, water, sample.ew_at, ns,
                               first_obstacle)
            ever[cells_of(np.arange(released, released + count))] = True
            released += count
        if k in out_index:
            record(k)
        if k == plan.steps:
            break
        if refloat is not None or refloat_cells is not None:
            ashore = np.nonzero(status == STRANDED)[0]
            if ashore.size:
                chance: Any = refloat if refloat_cells is None else refloat_cells[cells_of(ashore)]
                off = ashore[walk.random(ashore.size) < chance]
                status[off] = AFLOAT
                edge[off] = -1
        afloat = np.nonzero(status == AFLOAT)[0]
        east, north = offset.metres_per_second(k)
        ahead = None
        if afloat.size and kernel is not None:
            # the offset moves against the wind in a backward run, as the forcing does
            wind_x, wind_east = (-plan.windage * (plan.direction * north) / ns, plan.windage * (plan.direction * east)) \
                if plan.wind_sigma > 0 else (0.0, 0.0)
            # the scheme's part of the moves, on other threads while this one weathers and draws
            ahead = kernel.advect(schedule.keys_within(k), afloat, (wind_x, wind_east), x, y, status, edge, ever,
                                  first_step)
        if plan.weathering is not None and afloat.size:
            x0, y0 = (x[afloat], y[afloat]) if ahead is None else (ahead.x0, ahead.y0)
            if wind_sample is not None:
                wx, wy = wind_sample(schedule.key(k), x0, y0) if kernel is None else \
                    kernel.sample(wind_sample, schedule.key(k), afloat, x, y, x0, y0)
                speed = np.hypot(wy * wind_sample.ew_at(x0) + east, north - wx * ns)
            else:
                speed = np.full(afloat.size, math.hypot(east, north))
            temperature = getattr(plan.weathering, "temperature_k", None)  # None: not given
            temperature = np.full(afloat.size, DEFAULT_SEA_TEMPERATURE_K if temperature is None else temperature)
            height: Any = None
            period: dict[str, Any] = {}
            try:
                if plan.sea_state is not None:  # the temperature and the waves of forcing files
                    temperature, height, period = plan.sea_state.sample(k, x0, y0, temperature, speed)
                gone = plan.weathering.step(state, afloat, dt, temperature, speed, height, **period)
            except BaseException:
                if ahead is not None:
                    ahead.wait()
                raise
            for name in removed:
                removed[name] += float(gone.get(name, 0.0))
        if plan.weathering is not None:
            np.add(state["age"], dt, out=state["age"], where=status >= AFLOAT)
        if ahead is not None and kernel is not None:
            noise = None if draws is None else walk.standard_normal(out=draws[:2 * afloat.size].reshape(2, -1))
            spread_x = spread_east = None
            if spread is not None:
                south, spread_east = spread.step(afloat, k)
                spread_x = south / ns
            left = kernel.settle(ahead, k + 1, noise, spread_x, spread_east)
            if left.size:
                left_mass += float(state["mass"][left].sum())
        elif afloat.size:
            x0, y0 = x[afloat], y[afloat]
            ew = sample.ew_at(x0)
            # the offset moves against the wind in a backward run, as the forcing does
            wind = (-plan.windage * (plan.direction * north) / ns, plan.windage * (plan.direction * east) / ew) \
                if plan.wind_sigma > 0 else (0.0, 0.0)
            extra = None if evolving is None else (lambda px, py, k=k: evolving(k, px, py))
            ddx, ddy = _advect(sample, plan.advection, schedule.keys_within(k), x0, y0, dt, wind, extra)
            x1, y1 = x0 + ddx, y0 + ddy
            if sigma_m > 0:
                noise = walk.standard_normal((2, afloat.size))
                x1 -= noise[0] * (sigma_m / ns)
                y1 += noise[1] * sigma_m / ew
            if spread is not None:
                south, east_m = spread.step(afloat, k)
                x1 += south / ns
                y1 += east_m / ew
            what, t, wi, wj, face = first_obstacle(x0, y0, x1, y1, water)
            free = what == 0
            x[afloat[free]], y[afloat[free]] = x1[free], y1[free]
            gone = what == 2
            if gone.any():
                status[afloat[gone]] = LEFT_MAP
                left_mass += float(state["mass"][afloat[gone]].sum())
            hit = np.nonzero(what == 1)[0]
            if hit.size and stranding:
                p = afloat[hit]
                th = t[hit]
                # the point where the segment meets the coast, kept inside the last water cell
                hx = np.clip(x0[hit] + th * (x1[hit] - x0[hit]), wi[hit], np.nextafter(wi[hit] + 1.0, 0.0))
                hy = np.clip(y0[hit] + th * (y1[hit] - y0[hit]), wj[hit], np.nextafter(wj[hit] + 1.0, 0.0))
                x[p], y[p] = hx, hy
                status[p] = STRANDED
                cell = wi[hit] * columns + wj[hit]
                edge[p] = cell * 4 + face[hit]
                np.minimum.at(first_step, cell, k + 1)
            moved = np.nonzero(status == AFLOAT)[0]
            ever[cells_of(moved)] = True
            ever[cells_of(np.nonzero(status == STRANDED)[0])] = True
        if progress is not None:
            with sums._lock:
                progress(1)
    with sums._lock:
        np.minimum(sums.first_step, first_step.reshape(grid.shape), out=sums.first_step)
        sums.positions[row] = positions
        sums.indices[row] = indices


def oiled_window(plan: ForecastPlan, sums: ParticleSums) -> Window | None:
    """The cells that any member's oil reached, stranded oil and its first arrivals included."""
    found = sums.reached()
    ashore = np.flatnonzero(sums.stranded_units.any(axis=0))
    if ashore.size:
        r, c = np.divmod(np.flatnonzero(coastal_cells(plan.grid).reshape(-1))[ashore], plan.grid.shape[1])
        here = (int(r.min()), int(r.max()) + 1, int(c.min()), int(c.max()) + 1)
        found = here if found is None else _union(found, here)
    first = marked_window(sums.first_step < np.iinfo(np.int32).max)
    if first is not None:
        found = first if found is None else _union(found, first)
    return found


def dataset_additions(plan: ForecastPlan, sums: ParticleSums, time_units: str, window: Window | None = None
                      ) -> tuple[dict[str, Any], dict[str, Any]]:
    """The particle path's variables of the forecast dataset, and its global attributes; the gridded
    ones over ``window`` of the map (default the whole map)."""
    members = sums.afloat.shape[0]
    m0 = (plan.oil_volume * oil_density(plan) if plan.oil_volume is not None else 1.0) / plan.particles
    unit = "kg" if plan.oil_volume is not None else "1"
    what = "kg of oil" if plan.oil_volume is not None else "fraction of the oil released"
    r0, r1, c0, c1 = (0, plan.grid.shape[0], 0, plan.grid.shape[1]) if window is None else window
    shape = (r1 - r0, c1 - c0)
    r, c = np.divmod(np.flatnonzero(coastal_cells(plan.grid).reshape(-1)), plan.grid.shape[1])
    inside = np.flatnonzero((r >= r0) & (r < r1) & (c >= c0) & (c < c1))
    stranded = np.zeros((sums.stranded_units.shape[0], shape[0] * shape[1]), dtype=np.float32)
    stranded[:, (r[inside] - r0) * shape[1] + (c[inside] - c0)] = \
        sums.stranded_units[:, inside] * (m0 / MASS_UNITS / members)
    stranded = stranded.reshape((-1,) + shape)
    first_step = sums.first_step[r0:r1, c0:c1]
    reached = first_step < np.iinfo(np.int32).max
    first = np.full(shape, np.datetime64("NaT"), dtype="datetime64[ns]")
    first[reached] = (plan.first + first_step[reached].astype(np.int64) * np.timedelta64(plan.step_us, "us")
                      ).astype("datetime64[ns]")
    variables: dict[str, Any] = {
        "stranded_mass": (("time", "lat", "lon"), stranded, {
            "long_name": f"{what} stranded on the coast of the cell, ensemble mean", "units": unit,
            "cell_methods": "time: point", "comment": "mean over the ensemble members", "grid_mapping": "crs"}),
        "first_arrival_time": (("lat", "lon"), first, {
            "long_name": "first time oil stranded in the cell in any member"}),
        "oiled_coastline_length": (("member", "time"), sums.coastline_m, {
            "long_name": "length of the cell edges between water and land with stranded oil", "units": "m"}),
        "particles_stranded": (("member", "time"), sums.stranded, {
            "long_name": "oil particles stranded on the coast", "units": "1"}),
        "particle_index": (("obs",), np.concatenate(
            [i for m in range(members) for i in sums.indices[m]] or [np.zeros(0, dtype=np.int32)]), {
            "long_name": "index of the particle within its member, the same at every time "
                         "(joins positions into trajectories)"}),
    }
    descriptions = {
        "released": "released by this time", "surface": "afloat on the map",
        "stranded": "stranded on the coast", "left_map": "carried off the map by this time",
        "evaporated": "evaporated by this time", "dispersed": "dispersed into the water column by this time",
        "biodegraded": "biodegraded by this time"}
    for name in ParticleSums.BUDGET:
        variables[f"mass_{name}"] = (("member", "time"), sums.masses[name], {
            "long_name": f"{what} {descriptions[name]}", "units": unit})
    attrs = {"comment": "Particle positions are point observations of the particles afloat; each "
                        "particle keeps its identity, named by particle_index with particle_member, "
                        "so positions at different times can be joined into trajectories.",
             "transport": "particles", "advection": plan.advection, "coast_action": plan.coast_action,
             "refloat_half_life_hours": (float(plan.refloat_half_life) if np.ndim(plan.refloat_half_life) == 0
                                         else "per cell"),
             "oil_density_kg_m3": oil_density(plan)}
    return variables, attrs


#: The C++ step of the afloat particles (velmora._drift_step); False keeps the NumPy step
#: above, which is the reference the C++ one is tested against bit for bit.
_KERNEL = hasattr(velmora, "_drift_step")
_SCHEMES = {"euler": 0, "rk2": 1, "rk4": 2}
# the process that imported the module: a forked child steps on its own thread only
_LOADED_BY = os.getpid()


def _step_threads(plan: ForecastPlan) -> int:
    """Threads one member's step may use: the forecast's workers beyond the members that run
    at once, within the CPUs this process may use (one per Ray task)."""
    if plan.backend != "threads" or os.getpid() != _LOADED_BY:
        return 1
    return max(1, min(plan.workers, usable_cpus()) // min(plan.workers, plan.members))


class _Kernel:
    """A member's moves in one C++ call per step, without the interpreter lock: the same
    sampling, scheme, walk and segment walk as the NumPy step, in the same order, the
    particles split over ``threads`` (the same result for any number)."""

    def __init__(self, plan: ForecastPlan, sample: _Sampler, water: np.ndarray, threads: int = 1):
        self._sample = sample
        self._water = np.ascontiguousarray(water, dtype=bool)
        self._rows, self._columns = plan.grid.shape
        self._scheme = _SCHEMES[plan.advection]
        self._stranding = plan.coast_action == "stranding"
        self._dt = plan.dt_s
        self._sigma_m = math.sqrt(2.0 * plan.diffusivity * plan.dt_s)
        self._noise_x = self._sigma_m / plan.georef.cell_ns_m
        self._threads = threads
        self._moved: np.ndarray | None = None
        # cells around the cloud's start the forcing windows hold; grown when a move needs more
        self._margin = 2

    def _need(self, x0: np.ndarray, y0: np.ndarray) -> Window:
        rows, columns, m = self._rows, self._columns, self._margin
        ip = (int(min(max(float(x0.min()) + 0.5, 0.0), rows)), int(min(max(float(x0.max()) + 0.5, 0.0), rows)))
        jp = (int(min(max(float(y0.min()) + 0.5, 0.0), columns)),
              int(min(max(float(y0.max()) + 0.5, 0.0), columns)))
        return (max(ip[0] - 1 - m, 0), min(ip[1] + m, rows - 1) + 1,
                max(jp[0] - 1 - m, 0), min(jp[1] + m, columns - 1) + 1)

    def sample(self, sample: _Sampler, key: Any, afloat: np.ndarray, x: np.ndarray, y: np.ndarray,
               x0: np.ndarray, y0: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """What ``sample(key, x0, y0)`` gives for the particles ``afloat`` at (x0, y0), in C++."""
        while True:
            window, values = sample._fields(key, self._need(x0, y0))
            found = velmora._drift_sample(x, y, afloat, self._water, sample._ew_edges, values, window)
            if found is not None:
                return found
            self._margin *= 4

    def advect(self, keys: tuple[Any, ...], afloat: np.ndarray, drift: tuple[float, float], x: np.ndarray,
               y: np.ndarray, status: np.ndarray, edge: np.ndarray, ever: np.ndarray,
               first_step: np.ndarray) -> _Ahead:
        """Starts a step of the afloat particles: with threads to spare, the scheme's part of
        the moves runs on them at once (it writes only a buffer of its own); ``drift`` is the
        wind offset (cells/s along x, m/s eastward)."""
        start, middle, end = keys
        used = (middle, middle, middle) if self._scheme == 0 else \
            (start, middle, middle) if self._scheme == 1 else (start, middle, end)
        ahead = _Ahead(used, afloat, drift, (x, y, status, edge, ever, first_step), x[afloat], y[afloat])
        if self._threads > 1:
            if self._moved is None or self._moved.size < 2 * afloat.size:
                self._moved = np.empty(2 * x.size)
            ahead.moved = self._moved[:2 * afloat.size]
            found = self._found(ahead)
            ahead.start(lambda: self._call(ahead, found, None, None, None, 0, 1, ahead.moved, self._threads - 1))
        return ahead

    def settle(self, ahead: _Ahead, arrival: int, noise: np.ndarray | None, spread_x: np.ndarray | None,
               spread_east: np.ndarray | None) -> np.ndarray:
        """Ends the step :meth:`advect` started: the walk from ``noise``, the film's spreading
        (``spread_x`` cells along x, ``spread_east`` m eastward, per afloat particle, or None),
        the segment walk; returns the particles that left the map."""
        if ahead.wait() is not None and ahead.found is not None:
            gone = self._call(ahead, ahead.found, noise, spread_x, spread_east, arrival, 2, ahead.moved,
                              self._threads)
            assert gone is not None  # the rest of a step reads no forcing
            return gone
        while True:
            if ahead.found is not None:
                # a stage went beyond the windows (nothing was moved): wider ones, for good
                self._margin *= 4
            found = self._found(ahead)
            gone = self._call(ahead, found, noise, spread_x, spread_east, arrival, 0, None, self._threads)
            if gone is not None:
                return gone

    def _found(self, ahead: _Ahead) -> list[tuple[Window, np.ndarray]]:
        need = self._need(ahead.x0, ahead.y0)
        ahead.found = [self._sample._fields(key, need) for key in ahead.used]
        return ahead.found

    def _call(self, ahead: _Ahead, found: list[tuple[Window, np.ndarray]], noise: np.ndarray | None,
              spread_x: np.ndarray | None, spread_east: np.ndarray | None, arrival: int, part: int,
              moved: np.ndarray | None, threads: int) -> np.ndarray | None:
        x, y, status, edge, ever, first_step = ahead.arrays
        return velmora._drift_step(
            x, y, status, edge, ever, first_step, ahead.afloat, self._water, self._sample._ew_edges,
            tuple(f[1] for f in found), tuple(f[0] for f in found), self._scheme, self._dt,
            ahead.drift[0], ahead.drift[1], noise, self._noise_x, self._sigma_m, self._stranding, arrival,
            threads=max(threads, 1), spread_x=spread_x, spread_east=spread_east, part=part, moved=moved)


class _Ahead:
    """A step of the C++ kernel under way: what it moves, and the scheme's part on a thread."""

    def __init__(self, used: tuple[Any, ...], afloat: np.ndarray, drift: tuple[float, float],
                 arrays: tuple[np.ndarray, ...], x0: np.ndarray, y0: np.ndarray):
        self.used, self.afloat, self.drift, self.arrays, self.x0, self.y0 = used, afloat, drift, arrays, x0, y0
        self.found: list[tuple[Window, np.ndarray]] | None = None
        self.moved: np.ndarray | None = None
        self._thread: threading.Thread | None = None
        self._result: Any = None

    def start(self, call: Any) -> None:
        def run() -> None:
            self._result = call()

        self._thread = threading.Thread(target=run, name="velmora-drift", daemon=True)
        self._thread.start()

    def wait(self) -> Any:
        """The scheme's part: its result (None outside the windows, or when not started)."""
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        return self._result
