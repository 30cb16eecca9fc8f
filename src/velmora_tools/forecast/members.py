"""The members' run: one simulator per member, stepped through the forcing schedule.

A member draws everything of its own from its seed: the simulator's engine
(spreading, crowding) and, from a separate generator, its wind offset, its
current perturbation and its release positions. So a member's result does not
depend on which thread, process or machine runs it, and the integer sums the
members are folded into do not depend on the order they finish in.
"""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np

import velmora

from .._members import Stop, on_ray, on_threads
from .perturbation import member_perturbations, node_grid
from .plan import ForecastPlan
from .schedule import ForcingSchedule, Window, window_contains

__all__ = ["WINDOW_MARGIN", "EnsembleSums", "Progress", "coastal_cells", "marked_window", "member_generator", "release_positions", "run_members"]

Progress = Callable[[int], object]

# Release positions that land on land or off the map are drawn again this many times
# before the rest start at the spill itself.
_RELEASE_TRIES = 64


def _cloud_window(here: np.ndarray) -> Window:
    """The cells of the particles ``here`` (2, n > 0)."""
    # Positions on the map are not negative, so truncation is the floor, as the cells.
    return int(here[0].min()), int(here[0].max()) + 1, int(here[1].min()), int(here[1].max()) + 1


def _union(a: Window, b: Window) -> Window:
    return min(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), max(a[3], b[3])


def coastal_cells(grid: np.ndarray) -> np.ndarray:
    """Water cells with land among their eight neighbours (the map's edge is not land)."""
    land = np.pad(grid != 1, 1, constant_values=False)
    rows, columns = grid.shape
    near = np.zeros(grid.shape, dtype=bool)
    for dx in (0, 1, 2):
        for dy in (0, 1, 2):
            if (dx, dy) != (1, 1):
                near |= land[dx:dx + rows, dy:dy + columns]
    return near & (grid == 1)


def member_generator(seed: int) -> np.random.Generator:
    """The generator of a member's own draws (wind offset, current perturbation, releases)."""
    return np.random.default_rng(np.random.SeedSequence(seed % 2**32, spawn_key=(17,)))


def _release_window(plan: ForecastPlan) -> tuple[float, float]:
    """Seconds from the start between which a track or a rate releases."""
    if plan.rate is not None:
        return float(plan.rate.seconds[0]), float(plan.rate.seconds[-1])
    assert plan.track is not None
    return float(plan.track.seconds[0]), float(plan.track.seconds[-1])


def _step_span(plan: ForecastPlan, k: int) -> tuple[float, float]:
    """Seconds from the start of the earlier and the later end of step ``k``, within the release."""
    ends = sorted((plan.direction * k * plan.dt_s, plan.direction * (k + 1) * plan.dt_s))
    a, b = _release_window(plan)
    return max(ends[0], a), min(ends[1], b)


def _on_water(plan: ForecastPlan, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    rows, columns = plan.grid.shape
    inside = (x >= 0) & (x < rows) & (y >= 0) & (y < columns)
    ok = inside.copy()
    ok[inside] = plan.grid[x[inside].astype(np.intp), y[inside].astype(np.intp)] == 1
    return ok


def _along_track(plan: ForecastPlan, rng: np.random.Generator, count: int, k: int) -> tuple[np.ndarray, np.ndarray]:
    """Where the source is at times drawn uniformly over the part of step ``k`` it releases in;
    a point between two track points that falls on land is drawn again, and at last taken at
    the track point nearest in time (on water)."""
    track = plan.track
    assert track is not None
    lo, hi = _step_span(plan, k)
    cx, cy = np.empty(count), np.empty(count)
    todo = np.arange(count)
    for _ in range(_RELEASE_TRIES):
        t = lo + rng.random(todo.size) * (hi - lo)
        x, y = track.at(t)
        ok = _on_water(plan, x, y)
        cx[todo[ok]], cy[todo[ok]] = x[ok], y[ok]
        todo = todo[~ok]
        if todo.size == 0:
            return cx, cy
    nearest = int(np.argmin(np.abs(track.seconds - (lo + hi) / 2.0)))
    cx[todo], cy[todo] = track.x[nearest], track.y[nearest]
    return cx, cy


def release_positions(plan: ForecastPlan, rng: np.random.Generator, count: int, k: int = 0) -> np.ndarray:
    """``count`` positions (2, count) of the particles released before step ``k``: uniform
    over the seed area's water, or over the release disc (around the spill, or around the
    point of the track where the source is during step ``k``), on water."""
    if plan.area is not None:
        return plan.area.draw(rng, count)
    px, py = plan.position
    centres: tuple[Any, Any] = (px, py)
    if plan.track is not None:
        centres = _along_track(plan, rng, count, k)
    out = np.empty((2, count))
    out[0], out[1] = centres
    if plan.radius == 0.0 or count == 0:
        return out
    ns, ew = plan.georef.cell_ns_m, plan.georef.cell_ew_m_at(plan.lat)
    todo = np.arange(count)
    for _ in range(_RELEASE_TRIES):
        cx, cy = (c if np.ndim(c) == 0 else c[todo] for c in centres)
        r = plan.radius * np.sqrt(rng.random(todo.size))
        angle = 2.0 * np.pi * rng.random(todo.size)
        x = cx - r * np.sin(angle) / ns
        y = cy + r * np.cos(angle) / ew
        ok = _on_water(plan, x, y)
        out[0, todo[ok]], out[1, todo[ok]] = x[ok], y[ok]
        todo = todo[~ok]
        if todo.size == 0:
            break
    return out


def _released_by_step(plan: ForecastPlan) -> np.ndarray:
    """Particles placed before each step (the instant release all before step 0); with a
    track or a release rate, as many as the source releases during the step."""
    added = np.zeros(max(plan.steps, 1), dtype=np.int64)
    if plan.rate is not None or plan.track is not None:
        edges = plan.direction * np.arange(plan.steps + 1) * plan.dt_s
        a, b = _release_window(plan)
        if plan.rate is not None:
            done = plan.rate.volume_by(edges) / plan.rate.volume
        else:
            done = (np.clip(edges, a, b) - a) / (b - a)
        if plan.backward:
            done = 1.0 - done
        finished = edges <= a if plan.backward else edges >= b
        cumulative = np.where(finished, plan.particles,
                              np.minimum(np.floor(done * plan.particles), plan.particles)).astype(np.int64)
        cumulative = np.maximum.accumulate(np.maximum(cumulative, 0))
        added[:plan.steps] = np.diff(cumulative)
    elif plan.release_steps == 0:
        added[0] = plan.particles
    else:
        k = np.arange(plan.release_steps + 1, dtype=np.int64)
        added[:plan.release_steps] = np.diff(k * plan.particles // plan.release_steps)
    return added


def _emissions(plan: ForecastPlan) -> np.ndarray:
    """Particles the simulator's own source releases in each step (``_source_fuel``), by its
    rule: the accumulator in single precision, one particle per unit while it exceeds 1 / dt.
    (A release drawn off the map, which the simulator reports on its console, is counted.)"""
    out = np.zeros(plan.steps, dtype=np.int64)
    fuel, acc, flow, dt = plan.fuel, np.float32(0.0), plan.flow, plan.dt_s
    for k in range(plan.steps):
        if fuel <= 0:
            break
        acc = np.float32(float(acc) + flow)
        while float(acc) * dt > 1.0 and fuel > 0:
            fuel -= 1
            out[k] += 1
            acc = np.float32(acc - np.float32(1.0))
    return out


def _paste(values: np.ndarray, held: Window, grown: Window) -> np.ndarray:
    """``values`` over window ``held`` placed into zeros over the larger window ``grown``."""
    out = np.zeros((grown[1] - grown[0], grown[3] - grown[2]), dtype=values.dtype)
    r0, c0 = held[0] - grown[0], held[2] - grown[2]
    out[r0:r0 + values.shape[0], c0:c0 + values.shape[1]] = values
    return out


def marked_window(mask: np.ndarray) -> Window | None:
    """The smallest window that holds every True cell of a 2-D mask; None when there is none."""
    rows = np.flatnonzero(mask.any(axis=1))
    if rows.size == 0:
        return None
    columns = np.flatnonzero(mask[rows[0]:rows[-1] + 1].any(axis=0))
    return int(rows[0]), int(rows[-1]) + 1, int(columns[0]), int(columns[-1]) + 1


#: Cells of water or land kept around the oil's window in the gridded fields.
WINDOW_MARGIN = 2


@dataclass
class EnsembleSums:
    """The members folded together: integer sums (order-free) and per-member rows.

    The gridded sums of each output time are kept over the window of the map the oil of the
    members added so far had reached by then (grown as members add to it), so no output time
    costs work or memory over the whole map; :meth:`gridded` gives them over any window."""

    shape: tuple[int, int]  # the map's rows and columns
    outputs: int
    wide: bool  # particles per cell summed over members may pass 2**31
    afloat: np.ndarray  # (members, outputs)
    at_coast: np.ndarray  # (members, outputs)
    left_map: np.ndarray  # (members, outputs), cumulative
    released: np.ndarray  # (outputs,) particles released so far, the same in every member
    # output -> (its window, particles per cell, members whose oil had reached the cell)
    grids: dict[int, tuple[Window, np.ndarray, np.ndarray]] = field(default_factory=dict)
    positions: dict[int, list[np.ndarray]] = field(default_factory=dict)
    _lock: Any = field(default_factory=threading.Lock, repr=False)

    @classmethod
    def empty(cls, plan: ForecastPlan, members: int) -> EnsembleSums:
        n_out = len(plan.outputs)
        return cls(
            shape=(int(plan.grid.shape[0]), int(plan.grid.shape[1])), outputs=n_out,
            wide=members * (plan.particles + plan.fuel) >= 2**31,
            afloat=np.zeros((members, n_out), dtype=np.int32),
            at_coast=np.zeros((members, n_out), dtype=np.int32),
            left_map=np.zeros((members, n_out), dtype=np.int32),
            released=np.zeros(n_out, dtype=np.int64))

    def add_patch(self, i: int, window: Window, counts: np.ndarray, oiled: np.ndarray) -> None:
        """Add to output ``i`` over ``window``: particles per cell and the cells the oil had
        reached (1 or True), or members that had, both of the window's shape. Call with
        ``_lock`` held."""
        kind = np.int64 if self.wide else np.int32
        if i not in self.grids:
            self.grids[i] = (window, counts.astype(kind), oiled.astype(np.int32))
            return
        held, total, members = self.grids[i]
        grown = _union(held, window)
        if grown != held:
            total, members = _paste(total, held, grown), _paste(members, held, grown)
            self.grids[i] = (grown, total, members)
        r0, c0 = window[0] - grown[0], window[2] - grown[2]
        part = (slice(r0, r0 + counts.shape[0]), slice(c0, c0 + counts.shape[1]))
        total[part] += counts
        members[part] += oiled

    def reached(self) -> Window | None:
        """The cells any member's oil reached at any output time; None when it reached none."""
        found: Window | None = None
        for window, _, _ in self.grids.values():
            found = window if found is None else _union(found, window)
        return found

    def gridded(self, window: Window | None = None) -> tuple[np.ndarray, np.ndarray]:
        """Particles per cell summed over members and members whose oil had reached the cell,
        (outputs, rows, columns) over ``window`` (default the whole map)."""
        r0, r1, c0, c1 = (0, self.shape[0], 0, self.shape[1]) if window is None else window
        counts = np.zeros((self.outputs, r1 - r0, c1 - c0), dtype=np.int64 if self.wide else np.int32)
        oiled = np.zeros(counts.shape, dtype=np.int32)
        for i, ((p0, p1, q0, q1), total, members) in self.grids.items():
            a0, a1, b0, b1 = max(p0, r0), min(p1, r1), max(q0, c0), min(q1, c1)
            if a0 >= a1 or b0 >= b1:
                continue
            into = (i, slice(a0 - r0, a1 - r0), slice(b0 - c0, b1 - c0))
            part = (slice(a0 - p0, a1 - p0), slice(b0 - q0, b1 - q0))
            counts[into] = total[part]
            oiled[into] = members[part]
        return counts, oiled

    @property
    def counts(self) -> np.ndarray:
        """(outputs, rows, columns) particles per cell over the whole map, summed over members."""
        return self.gridded()[0]

    @property
    def oiled(self) -> np.ndarray:
        """(outputs, rows, columns) members in which the cell held oil so far, over the whole map."""
        return self.gridded()[1]

    def add(self, other: EnsembleSums, m: int) -> None:
        """Fold in a one-member result computed elsewhere (another process)."""
        with self._lock:
            for i, (window, counts, oiled) in other.grids.items():
                self.add_patch(i, window, counts, oiled)
            for name in ("afloat", "at_coast", "left_map"):
                getattr(self, name)[m] = getattr(other, name)[0]
            self.released[:] = other.released
            self.positions[m] = other.positions[0]

    def __getstate__(self) -> dict[str, Any]:
        return {k: v for k, v in self.__dict__.items() if k != "_lock"}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state, _lock=threading.Lock())


def _run_member(plan: ForecastPlan, schedule: ForcingSchedule, m: int, sums: EnsembleSums, row: int,
                progress: Progress | None = None, stop: Stop | None = None, nodes: Any = None) -> None:
    """Member ``m``, added into ``sums`` (its per-member rows at ``row``); ``progress(1)``
    after each step; ``stop`` (on threads) is asked before each step."""
    grid = plan.grid
    out_index = {k: i for i, k in enumerate(plan.outputs)}
    coast = np.nonzero(coastal_cells(grid))
    added = _released_by_step(plan)
    emitted = _emissions(plan) if plan.fuel > 0 else np.zeros(plan.steps, dtype=np.int64)
    rng = member_generator(plan.seeds[m])
    wind, current = member_perturbations(plan, rng, nodes)
    # a perturbation that evolves in time hands new fields to every step
    evolving = wind.changes or (current is not None and current.changes)

    # The fields handed to reset: the step reads them only at the cells that hold particles
    # as it starts, so only a window around the cloud is filled in (``loaded``); the other
    # cells keep what they had and are never read.
    u_full = np.zeros((grid.shape[1], grid.shape[0]), order="F")
    v_full = np.zeros_like(u_full)
    loaded: Window | None = None

    def load(key: Any, cells: Window, k: int, here: np.ndarray) -> None:
        nonlocal loaded
        part, (u, v) = schedule.fields_in(key, cells)
        r0, r1, c0, c1 = part
        step = min(k, max(plan.steps - 1, 0))
        if current is None:
            u_full[c0:c1, r0:r1] = u
            v_full[c0:c1, r0:r1] = v
        elif current.changes:
            # An evolving field is made around the particles' own cells (the schedule's
            # window depends on the other members); a reset comes before every step, so
            # the cells beyond them are not read.
            u_full[c0:c1, r0:r1] = u
            v_full[c0:c1, r0:r1] = v
            o0, o1, p0, p1 = _cloud_window(here)
            du, dv = current.at(step, (o0, o1, p0, p1))
            u_full[p0:p1, o0:o1] += du
            v_full[p0:p1, o0:o1] += dv
        else:
            du, dv = current.at(step, part)
            np.add(u, du, out=u_full[c0:c1, r0:r1])
            np.add(v, dv, out=v_full[c0:c1, r0:r1])
        loaded = part

    sim = velmora.velmora(
        grid, _dt=plan.dt_s, _kw=plan.windage, _kc=1.0, _gamma=plan.gamma, _flow=plan.flow,
        _number_of_sources=1, _max_contamination_value=plan.capacity, _source_fuel=plan.fuel,
        _random_seed=plan.seeds[m],
    )
    source = np.array([[plan.cell[0]], [plan.cell[1]]], dtype=np.int32)
    positions: list[np.ndarray] = []
    held: Any = None
    started = False
    released = 0
    ever = np.zeros(grid.shape, dtype=bool)
    cloud: Window | None = None  # the cells of the particles now

    def record(k: int) -> None:
        i = out_index[k]
        density = np.asarray(sim.density) if started else np.zeros(grid.shape, dtype=np.int32)
        here = np.array(sim.contamination_position) if started else np.zeros((2, 0))
        reached = marked_window(ever)
        if here.shape[1]:
            reached = _cloud_window(here) if reached is None else _union(reached, _cloud_window(here))
        with sums._lock:
            if reached is not None:
                r0, r1, c0, c1 = reached
                sums.add_patch(i, reached, density[r0:r1, c0:c1], ever[r0:r1, c0:c1])
            sums.afloat[row, i] = here.shape[1]
            sums.at_coast[row, i] = int(density[coast].sum())
            sums.left_map[row, i] = released - here.shape[1]
            sums.released[i] = released
        positions.append(here)

    for k in range(plan.steps + 1):
        if stop is not None:
            stop.check()
        # Releases come before the step they start with (an instant one before step 0, also
        # in a run of no steps).
        new = release_positions(plan, rng, int(added[k]), k) if k < added.size and added[k] else None
        if new is not None:
            released += new.shape[1]
        key = schedule.key(k) if k < plan.steps else (held if started else schedule.initial)
        if new is not None or (k < plan.steps and cloud is not None
                               and (key != held or evolving or loaded is None
                                    or not window_contains(loaded, cloud))):
            # A reset that hands everything back continues the episode exactly: the engine,
            # fuel and emission accumulator carry on. With no particles the fields act on
            # nothing, so a switch waits for the next ones; a cloud that moves beyond the
            # filled window is handed the same fields over a larger one.
            here = np.array(sim.contamination_position) if started else np.zeros((2, 0))
            cells = cloud
            if new is not None:
                here = np.concatenate([here, new], axis=1)
                cells = _cloud_window(new) if cells is None else _union(cells, _cloud_window(new))
            assert cells is not None
            load(key, cells, k, here)
            sim.reset(_seed=-1, _source_points_pos=source, _v=v_full, _u=u_full,
                      _wind_speed=wind.at(min(k, max(plan.steps - 1, 0))),
                      _contamination_position=here)
            started, held = True, key
            if new is not None:  # otherwise the particles are where the last step left them
                cloud = _mark(ever, sim, loaded)
        if k in out_index:
            record(k)
        if k < plan.steps and started:
            sim.step()
            released += int(emitted[k])
            cloud = _mark(ever, sim, loaded)
        if k < plan.steps and progress is not None:
            with sums._lock:
                progress(1)
    with sums._lock:
        sums.positions[row] = positions


def _mark(ever: np.ndarray, sim: Any, hint: Window | None) -> Window | None:
    """Mark the cells that hold oil now; a window that holds them all (``hint`` when it
    does), None without particles.

    The counts per cell are the particles' (a reset recounts them, a step moves them
    along), so ``hint`` holds every particle when its counts add up to them all: one
    sum over a small window instead of the extremes of every position."""
    here = np.asarray(sim.contamination_position)
    n = here.shape[1]
    if n == 0:
        return None
    density = np.asarray(sim.density)
    window = None
    if hint is not None:
        r0, r1, c0, c1 = hint
        if int(density[r0:r1, c0:c1].sum()) == n:
            window = hint
    if window is None:
        window = _cloud_window(here)
    r0, r1, c0, c1 = window
    if n * 8 < (r1 - r0) * (c1 - c0):
        ever[here[0].astype(np.intp), here[1].astype(np.intp)] = True  # truncation, as the cells
    else:
        ever[r0:r1, c0:c1] |= density[r0:r1, c0:c1] > 0
    return window


def _member_alone(plan: ForecastPlan, schedule: ForcingSchedule, member: Any, kind: type[EnsembleSums],
                  m: int) -> EnsembleSums:
    one = kind.empty(plan, 1)
    member(plan, schedule, m, one, 0)
    return one


def run_members(plan: ForecastPlan, schedule: ForcingSchedule, progress: Progress | None = None,
                member: Any = None, kind: type[EnsembleSums] = EnsembleSums) -> EnsembleSums:
    """Every member of the plan, on ``plan.workers`` threads or as Ray tasks; ``progress(n)``
    as steps are done (from one thread at a time). ``member`` runs one member into sums of
    ``kind`` (default: the cell simulator's members)."""
    run_one = _run_member if member is None else member
    sums = kind.empty(plan, plan.members)
    # The perturbation's nodes are built once for every member.
    nodes = node_grid(plan) if plan.current_sigma > 0 else None
    extra = {} if nodes is None else {"nodes": nodes}
    if plan.backend == "ray":
        # The readers stay here: the schedule travels with the converted records its steps need.
        shared = (replace(plan, currents=None, wind=None), schedule, run_one, kind)
        for m, one in on_ray(_member_alone, range(plan.members), shared, None):
            sums.add(one, m)
            if progress is not None:
                progress(plan.steps)
    elif plan.workers == 1 or plan.members == 1:
        for m in range(plan.members):
            run_one(plan, schedule, m, sums, m, progress, **extra)
    else:
        # Each member adds itself into the sums; all are queued at once.
        members = on_threads(lambda m, stop: run_one(plan, schedule, m, sums, m, progress, stop, **extra),
                             range(plan.members), plan.workers, "velmora-forecast", window=plan.members)
        with contextlib.closing(members):
            for _ in members:
                pass
    return sums
