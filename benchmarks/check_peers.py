#!/usr/bin/env python3
"""Checks that the models compared with the simulator do the same work.

The NumPy model, run without spreading on the advect episode, must give the
simulator's particles and cell counts exactly.

Five particles at the Ekofisk cell (open water, far from land) with a
uniform current, a wind and no spreading are stepped 4 times by the
simulator and by each installed peer through the same unit conversion the
benchmark uses; every end position must agree within 0.05 cell.

    python benchmarks/check_peers.py
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402

import peers  # noqa: E402
import workloads  # noqa: E402

STEPS = 4
TOLERANCE = 0.05  # cells


def check_numpy_model(velmora, grid) -> bool:
    """With no spreading the NumPy model must reproduce the simulator's
    particles exactly: same drift arithmetic, same exits, same land test,
    same order of the survivors (cells are never full here)."""
    from numpy_model import NumpyDrift

    start = workloads.advect_episode(velmora, grid, 20_000)
    sim = velmora.velmora(grid, _dt=workloads.ADVECT["dt"], _kw=workloads.ADVECT["kw"], _kc=workloads.ADVECT["kc"],
                          _gamma=0.0, _number_of_sources=1, _max_contamination_value=2**31 - 1, _source_fuel=0,
                          _random_seed=1)
    sim.reset(_seed=1, _source_points_pos=np.array([[workloads.EKOFISK[0]], [workloads.EKOFISK[1]]], dtype=np.int32),
              _u=np.array(start.u), _v=np.array(start.v), _wind_speed=np.array(start.wind_speed),
              _contamination_position=np.array(start.contamination_position))
    p = workloads.ADVECT
    model = NumpyDrift(grid, start.u, start.v, start.wind_speed, start.contamination_position,
                       dt=p["dt"], kw=p["kw"], kc=p["kc"], gamma=0.0)
    for _ in range(30):
        sim.step()
        model.step()
    ours = sim.contamination_position
    same = ours.shape[1] == model.count and np.array_equal(ours[0], model.px) and np.array_equal(ours[1], model.py)
    counts = np.array_equal(sim.density.reshape(-1), model.density)
    print(f"NumPy model, no spreading, 30 steps: {model.count} of {ours.shape[1]} particles, positions "
          f"{'identical' if same else 'DIFFERENT'}, cell counts {'identical' if counts else 'DIFFERENT'}")
    return same and counts


def main() -> int:
    import velmora

    grid, _ = workloads.load_map("north_sea")
    p = dict(workloads.ADVECT, gamma=0.0)
    shape = (grid.shape[1], grid.shape[0])  # (y, x), as the simulator holds u and v
    u = np.full(shape, 0.5)  # 0.5 cell per unit time eastwards
    v = np.full(shape, -0.5)  # 0.5 cell per unit time northwards
    wind = np.array([0.5, 0.3])
    start = np.repeat(np.array([[workloads.EKOFISK[0] + 0.5], [workloads.EKOFISK[1] + 0.5]]), 5, axis=1)

    sim = velmora.velmora(grid, _dt=p["dt"], _kw=p["kw"], _kc=p["kc"], _gamma=0.0, _number_of_sources=1,
                          _max_contamination_value=2**31 - 1, _source_fuel=0, _random_seed=1)
    sim.reset(_seed=1, _source_points_pos=np.array([[workloads.EKOFISK[0]], [workloads.EKOFISK[1]]], dtype=np.int32),
              _u=u, _v=v, _wind_speed=wind, _contamination_position=start)
    for _ in range(STEPS):
        sim.step()
    expected = sim.contamination_position.mean(axis=1)
    rule = start[:, 0] + STEPS * np.array([p["kc"] * v[0, 0] + p["kw"] * wind[0],
                                           p["kc"] * u[0, 0] + p["kw"] * wind[1]]) * p["dt"]
    print(f"simulator: ({expected[0]:.3f}, {expected[1]:.3f}); rule (kc*current + kw*wind)*dt per step: "
          f"({rule[0]:.3f}, {rule[1]:.3f})")
    failed = not np.allclose(expected, rule, atol=1e-9)

    failed |= not check_numpy_model(velmora, grid)

    geo = peers.Geometry("north_sea", grid, u, v, wind, p)
    for fn in (peers.run_opendrift, peers.run_parcels):
        try:
            r = fn(geo, start, STEPS)
        except peers.PeerUnavailable as exc:
            print(f"{fn.__name__}: skipped ({exc})")
            continue
        got = np.array(r["centroid_at_end"])
        off = np.abs(got - expected).max()
        ok = off <= TOLERANCE
        failed |= not ok
        print(f"{r['name']} {r['version']}: ({got[0]:.3f}, {got[1]:.3f}), off by {off:.3f} cell: "
              f"{'ok' if ok else 'MISMATCH'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
