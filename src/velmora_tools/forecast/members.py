"""The members' run: one simulator per member, stepped through the forcing schedule."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

import velmora

from .plan import ForecastPlan
from .schedule import ForcingSchedule

__all__ = ["EnsembleSums", "MemberRun", "run_member", "run_members"]


@dataclass
class MemberRun:
    """One member at the output times: density grids, cells oiled so far, particle positions."""

    density: np.ndarray  # (outputs, rows, columns) float32
    oiled: np.ndarray  # (outputs, rows, columns) bool
    counts: np.ndarray  # (outputs,) int32
    positions: list[np.ndarray]  # one (2, n) array per output


@dataclass
class EnsembleSums:
    """The members folded together, in member order (so the sums do not depend on who ran first)."""

    density: np.ndarray
    oiled: np.ndarray
    counts: np.ndarray  # (members, outputs)
    positions: list[np.ndarray]  # member by member, output by output


Progress = Callable[[int], object]


def run_member(plan: ForecastPlan, schedule: ForcingSchedule, m: int, progress: Progress | None = None
               ) -> MemberRun:
    """Member ``m`` of the plan, from its own seed; ``progress(1)`` after each step."""
    grid = plan.grid
    px, py = plan.position
    out_index = {k: i for i, k in enumerate(plan.outputs)}
    n_out = len(plan.outputs)
    rows, columns = grid.shape
    density = np.zeros((n_out, rows, columns), dtype=np.float32)
    oiled = np.zeros((n_out, rows, columns), dtype=bool)
    counts = np.zeros(n_out, dtype=np.int32)
    positions: list[np.ndarray] = []

    held = schedule.initial
    u, v, w = schedule.fields(held)
    sim = velmora.velmora(
        grid, _dt=plan.dt_s, _kw=plan.windage, _kc=1.0, _gamma=plan.gamma, _flow=plan.flow,
        _number_of_sources=1, _max_contamination_value=plan.capacity, _source_fuel=plan.fuel,
        _random_seed=plan.seeds[m],
    )
    source = np.array([[plan.cell[0]], [plan.cell[1]]], dtype=np.int32)
    sim.reset(_seed=-1, _source_points_pos=source, _v=v, _u=u, _wind_speed=w,
              _contamination_position=np.repeat(np.array([[px], [py]]), plan.particles, axis=1))
    ever = np.asarray(sim.density) > 0

    def record(k: int) -> None:
        i = out_index[k]
        density[i] = sim.get_normalized_density(False)
        oiled[i] = ever
        here = np.array(sim.contamination_position)
        counts[i] = here.shape[1]
        positions.append(here)

    record(0)
    for k in range(plan.steps):
        wanted = schedule.key(k)
        # With no particles the fields act on nothing; the switch waits for the next ones.
        if wanted != held and sim.contamination_position.shape[1] > 0:
            u, v, w = schedule.fields(wanted)
            sim.reset(_seed=-1, _source_points_pos=np.array(sim.source_points), _v=v, _u=u,
                      _wind_speed=w, _contamination_position=np.array(sim.contamination_position))
            held = wanted
        sim.step()
        ever |= np.asarray(sim.density) > 0
        if k + 1 in out_index:
            record(k + 1)
        if progress is not None:
            progress(1)
    return MemberRun(density, oiled, counts, positions)


def run_members(plan: ForecastPlan, schedule: ForcingSchedule, progress: Progress | None = None
                ) -> EnsembleSums:
    n_out = len(plan.outputs)
    rows, columns = plan.grid.shape
    # Single precision and integer counts keep a large map's hourly grids affordable.
    sums = EnsembleSums(
        density=np.zeros((n_out, rows, columns), dtype=np.float32),
        oiled=np.zeros((n_out, rows, columns), dtype=np.int32),
        counts=np.zeros((plan.members, n_out), dtype=np.int32), positions=[])
    for m in range(plan.members):
        one = run_member(plan, schedule, m, progress)
        sums.density += one.density
        sums.oiled += one.oiled
        sums.counts[m] = one.counts
        sums.positions.extend(one.positions)
    return sums
