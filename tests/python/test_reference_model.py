"""The extension against an independent plain-Python model, bit for bit, after every call."""

from __future__ import annotations

import numpy as np
import pytest

import velmora
from real_maps import real_map
from reference_model import Reference

PARAMS = ("_dt", "_kw", "_kc", "_gamma", "_flow", "_number_of_sources", "_max_contamination_value",
          "_source_fuel", "_random_seed", "_triangular")


def build(base, **params):
    sim = velmora.velmora(base, **params)
    names = dict(zip(PARAMS, ("dt", "kw", "kc", "gamma", "flow", "sources", "mcv", "fuel", "seed", "triangular")))
    ref = Reference(base, **{names[k]: v for k, v in params.items()})
    return sim, ref


def assert_same(sim, ref):
    np.testing.assert_array_equal(sim.contamination_position, ref.positions())
    np.testing.assert_array_equal(sim.density, ref.density)
    np.testing.assert_array_equal(sim.source_points, ref.source_points)
    np.testing.assert_array_equal(sim.wind_speed, np.array(ref.wind))
    np.testing.assert_array_equal(sim.u, ref.u)
    np.testing.assert_array_equal(sim.v, ref.v)


SCENARIOS = {
    "defaults": dict(_random_seed=11),
    "triangular-crowded": dict(_random_seed=3, _triangular=True, _max_contamination_value=2, _gamma=0.7, _dt=1.0,
                               _flow=4.0),
    "full-cells": dict(_random_seed=5, _max_contamination_value=1, _gamma=0.4, _dt=0.5, _flow=3.0,
                       _number_of_sources=2),
    "fuel-runs-out": dict(_random_seed=8, _source_fuel=37, _dt=0.1, _flow=50.0, _gamma=0.3),
    "single-precision-accumulator": dict(_random_seed=9, _flow=0.1, _dt=10.0, _gamma=0.5, _number_of_sources=1),
    "negative-capacity": dict(_random_seed=12, _max_contamination_value=-1, _flow=1.0, _dt=1.5),
    "windy": dict(_random_seed=21, _kw=3.0, _kc=0.2, _gamma=0.2, _flow=2.5, _dt=1.0),
}


@pytest.mark.parametrize("params", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_generated_episodes_match(island, params):
    sim, ref = build(island, **params)
    for episode in range(2):
        sim.reset()
        ref.reset()
        assert_same(sim, ref)
        for _ in range(25):
            sim.step()
            ref.step()
            assert_same(sim, ref)
        for gaussian in (False, True):
            np.testing.assert_array_equal(sim.get_normalized_density(gaussian), ref.normalized(gaussian))


def test_given_inputs_and_reseeding_match(island):
    sim, ref = build(island, _random_seed=1, _number_of_sources=2, _max_contamination_value=3, _dt=1.0, _flow=1.5)
    rng = np.random.default_rng(0)
    sources = np.array([[2, 9], [4, 1]], dtype=np.int32)
    u = rng.uniform(-1, 1, (15, 12))
    v = rng.uniform(-1, 1, (15, 12))
    particles = np.vstack([rng.uniform(0, 11.9, 40), rng.uniform(-0.9, 13.9, 40)])
    for seed in (4, 4, -1, 77):
        sim.reset(seed, sources, v, u, np.array([0.3, -0.6]), particles)
        ref.reset(seed, sources, v, u, [0.3, -0.6], particles)
        assert_same(sim, ref)
        for _ in range(8):
            sim.step()
            ref.step()
            assert_same(sim, ref)


def test_real_map_matches():
    base = real_map("strait_of_gibraltar")
    sim, ref = build(base, _random_seed=2024, _number_of_sources=1)
    source = np.array([[40], [78]], dtype=np.int32)
    sim.reset(_source_points_pos=source)
    ref.reset(sources=source)
    for _ in range(6):
        sim.step()
        ref.step()
    assert_same(sim, ref)
    np.testing.assert_array_equal(sim.get_normalized_density(True), ref.normalized(True))


def sparse_drift_inputs(capacity: int):
    """A 40 x 36 map with land blocks and blocked values and open edges; particles on
    distinct cells (few enough that full cells stay rare), some in (-1, 0), plus
    stacks of capacity - 1, capacity and capacity + 1 particles; a current that is
    calm on one half and carries particles off every edge on the other, with cells
    of NaN and of values beyond the 32-bit range."""
    rng = np.random.default_rng(capacity)
    base = np.ones((40, 36), dtype=np.int32)
    base[10:14, 10:20] = 0
    base[25, 3:30] = 0
    base[30:33, 5] = 2
    base[5, 28:31] = -1
    water = np.argwhere(base == 1)
    cells = water[rng.choice(len(water), 150, replace=False)]
    xs = cells[:, 0] + rng.random(150)
    ys = cells[:, 1] + rng.random(150)
    xs[cells[:, 0] == 0] *= -1.0  # (-1, 0) is cell 0
    ys[cells[:, 1] == 0] *= -1.0
    stacks = [] if capacity > 100 else [(capacity - 1, (20, 30)), (capacity, (21, 30)), (capacity + 1, (20, 31))]
    for n, (x, y) in stacks:
        xs = np.append(xs, x + rng.random(n))
        ys = np.append(ys, y + rng.random(n))
    v = np.where(np.arange(40)[None, :] < 20, 0.0, rng.uniform(-1.5, 1.5, (36, 40)))
    u = np.where(np.arange(40)[None, :] < 20, 0.0, rng.uniform(-1.5, 1.5, (36, 40)))
    for (x, y), (dv, du) in zip(cells[:8], [(np.nan, 0.0), (0.0, np.nan), (1e10, 0.0), (0.0, -1e10),
                                            (2.5e9, 0.0), (0.0, -3e9), (45.0, 0.0), (0.0, -40.0)]):
        v[y, x], u[y, x] = dv, du
    return base, v, u, np.vstack([xs, ys])


@pytest.mark.parametrize("capacity", [2, 3, 6, 2**31 - 1])
def test_sparse_drift_around_the_capacity_matches(capacity):
    # Cells fill, reach and leave the capacity, particles stay in their own cell,
    # leave the map over each edge and through NaN and out-of-range coordinates,
    # while the pass never counts as crowded.
    base, v, u, particles = sparse_drift_inputs(capacity)
    sim, ref = build(base, _random_seed=17, _number_of_sources=1, _max_contamination_value=capacity, _dt=1.3,
                     _kw=0.4, _kc=0.7, _gamma=0.15, _flow=2.0, _source_fuel=30)
    source = np.array([[22], [12]], dtype=np.int32)
    sim.reset(17, source, v, u, np.array([0.3, -0.2]), particles)
    ref.reset(17, source, v, u, [0.3, -0.2], particles)
    for _ in range(12):
        sim.step()
        ref.step()
        assert_same(sim, ref)
