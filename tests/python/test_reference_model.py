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
