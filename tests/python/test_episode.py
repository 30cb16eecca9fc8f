"""Episodes: reset checks and generated inputs, the time step, the density output."""

from __future__ import annotations

import numpy as np
import pytest

import velmora

SIM = velmora.velmora


def sim_on(base, **params):
    params.setdefault("_random_seed", 1)
    return SIM(np.asarray(base, dtype=np.int32), **params)


# ---------------------------------------------------------------- reset checks

RESET_FAILURES = [
    ({"_source_points_pos": np.zeros((3, 2), dtype=np.int32)}, "bad source points shape 2x3 when it should be 3x2"),
    ({"_source_points_pos": [[1, 12, 1], [1, 1, 1]]}, "bad source point position 12,1 is out of bounds"),
    ({"_source_points_pos": [[1, 1, 1], [1, 15, 1]]}, "bad source point position 1,15 is out of bounds"),
    ({"_source_points_pos": [[1, 0, 2], [1, 1, 1]]}, "bad source point position 0,1 is not visitable"),
    ({"_source_points_pos": [[1, -1, 2], [1, 1, 1]]}, "bad source point position -1,1 is not visitable"),
    ({"_source_points_pos": [[3, 1, 1], [3, 1, 1]]}, "bad source point position 3,3 is not visitable"),
    ({"_wind_speed": [1.0, 2.0, 3.0]}, "bad wind speed shape 1x3 when it should be 2x1"),
    ({"_contamination_position": np.zeros((3, 5))}, "bad contamination position shape 5x3 when it should be 2xN"),
    ({"_contamination_position": [[12.0], [1.0]]}, "bad contamination position 12,1 of particle 0 is outside the map"),
    ({"_contamination_position": [[1.0, 1.0], [1.0, np.nan]]},
     "bad contamination position 1,nan of particle 1 is outside the map"),
    ({"_contamination_position": [[-1.0], [1.0]]}, "bad contamination position -1,1 of particle 0 is outside the map"),
    ({"_u": np.zeros((15, 12))}, "bad u or v shape 12x15  0x0 when it should be 12x15"),
    ({"_u": np.zeros((12, 15)), "_v": np.zeros((12, 15))}, "bad u or v shape 15x12  15x12 when it should be 12x15"),
]


@pytest.mark.parametrize("arguments, message", RESET_FAILURES, ids=[m for _, m in RESET_FAILURES])
def test_reset_checks(island, capfd, arguments, message):
    sim = sim_on(island)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as info:
        sim.reset(**arguments)
    assert str(info.value) == message
    assert capfd.readouterr().out == message + "\n"
    # The failed episode cannot be stepped, and a complete reset makes the simulator usable again.
    with pytest.raises(RuntimeError, match="the last reset failed"):
        sim.step()
    assert sim.get_normalized_density().shape == island.shape
    sim.reset()
    sim.step()


def test_failed_reset_keeps_earlier_steps(island):
    sim = sim_on(island, _number_of_sources=1)
    sim.reset(_seed=5)
    sim.step()
    old_density = sim.density.copy()
    with pytest.raises(RuntimeError):
        sim.reset(_seed=9, _source_points_pos=[[2], [2]], _wind_speed=[0.5, 0.5], _u=np.zeros((1, 1)))
    np.testing.assert_array_equal(sim.source_points, [[2], [2]])
    np.testing.assert_array_equal(sim.wind_speed, [0.5, 0.5])
    np.testing.assert_array_equal(sim.contamination_position, [[2.0], [2.0]])
    np.testing.assert_array_equal(sim.density, old_density)


def test_reset_with_nothing_given(island):
    sim = sim_on(island, _number_of_sources=4)
    sim.reset(_seed=3)
    sources = sim.source_points
    assert all(island[x, y] == 1 for x, y in sources.T)
    np.testing.assert_array_equal(sim.contamination_position, sources.astype(np.float64))
    expected = np.zeros_like(island)
    np.add.at(expected, (sources[0], sources[1]), 1)
    np.testing.assert_array_equal(sim.density, expected)
    assert np.all(np.abs(sim.wind_speed) <= 1.0) and sim.u.shape == (15, 12) == sim.v.shape
    assert np.all(np.abs(sim.u) <= 1.0) and np.all(np.abs(sim.v) <= 1.0)


def test_same_seed_same_episode_and_minus_one_continues(island):
    a, b = sim_on(island, _random_seed=4), sim_on(island, _random_seed=99)
    a.reset(_seed=12)
    b.reset(_seed=12)
    for name in ("source_points", "wind_speed", "contamination_position", "u", "v", "density"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    first = a.wind_speed.copy()
    a.reset()
    assert not np.array_equal(first, a.wind_speed)


def test_cellular_field_zero_lines(island):
    sim = sim_on(island)
    sim.reset(_seed=2)
    u, v = sim.u, sim.v
    x_zero = [c for c in range(u.shape[1]) if np.all(u[:, c] == 0.0)]
    y_zero = [r for r in range(v.shape[0]) if np.all(v[r, :] == 0.0)]
    assert x_zero and y_zero  # u vanishes where x == cx, v where y == cy


def test_triangular_field_around_the_first_source(open_sea):
    base = np.ones((12, 12), dtype=np.int32)
    sim = sim_on(base, _triangular=True, _number_of_sources=1)
    sim.reset(_source_points_pos=[[5], [6]])
    u, v = sim.u, sim.v
    sx, sy = 5, 6
    assert u[sy + 1, sx] == 1.0 and u[sy - 1, sx] == -1.0
    assert v[sy, sx + 2] == 0.8705505632961242 and u[sy, sx + 2] == 0.0
    assert u[sy + 1, sx + 1] == 1.0 and v[sy + 1, sx + 1] == 0.0
    assert u[sy, sx] in (-1.0, 0.0, 1.0) and v[sy, sx] in (-1.0, 0.0, 1.0)
    for field in (u, v):
        assert not field[0].any() and not field[-1].any() and not field[:, 0].any() and not field[:, -1].any()


def test_given_particles_are_counted_beyond_capacity(open_sea):
    sim = sim_on(open_sea, _max_contamination_value=1, _number_of_sources=1)
    sim.reset(_contamination_position=[[2.5, 2.1, -0.5], [3.5, 3.9, 0.2]])
    assert sim.density[2, 3] == 2 and sim.density[0, 0] == 1


@pytest.mark.parametrize("base, params, message", [
    (np.zeros((4, 4)), {}, "cannot draw 3 source points: the map has no visitable cell"),
    (np.ones((4, 4)), {"_number_of_sources": 0, "_triangular": True},
     "cannot generate a triangular current field without a source point"),
], ids=["no-visitable-cell", "triangular-without-source"])
def test_open_cases_refused(base, params, message):
    sim = sim_on(base, **params)
    with pytest.raises(RuntimeError) as info:
        sim.reset()
    assert str(info.value) == message


@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0)])
def test_map_without_cells(shape):
    sim = sim_on(np.ones(shape), _number_of_sources=0)
    sim.reset()
    assert sim.u.size == 0 and sim.density.shape == shape
    sim.step()
    assert sim.get_normalized_density().shape == shape


# ---------------------------------------------------------------- the time step

def calm(base, **params):
    """No current, no wind, no spreading: particles and releases stay put."""
    params = {"_gamma": 0.0, "_kw": 0.0, "_kc": 0.0, **params}
    return sim_on(base, **params)


@pytest.mark.parametrize("sources, dt, flow, releases", [
    (1, 0.5, 3.0, [1, 3, 3, 3]),
    (2, 0.5, 3.0, [4, 6, 6]),
    (1, 0.1, 50.0, [40, 50, 50]),
    (1, 1.0, 1.0, [0, 1, 1]),  # reaching exactly 1.0 releases nothing
])
def test_emission_rates(open_sea, sources, dt, flow, releases):
    sim = calm(open_sea, _number_of_sources=sources, _dt=dt, _flow=flow, _max_contamination_value=10**6,
               _source_fuel=10**6)
    sim.reset(_source_points_pos=[[4] * sources, [5] * sources])
    counts = []
    for _ in releases:
        before = sim.contamination_position.shape[1]
        sim.step()
        counts.append(sim.contamination_position.shape[1] - before)
    assert counts == releases
    assert sim.density[4, 5] == sim.contamination_position.shape[1]


def test_fuel_runs_out_mid_source_and_is_never_restored(open_sea):
    sim = calm(open_sea, _number_of_sources=2, _dt=0.1, _flow=50.0, _source_fuel=45, _max_contamination_value=10**6)
    sim.reset(_source_points_pos=[[1, 8], [1, 8]])
    sim.step()
    positions = sim.contamination_position
    assert positions.shape[1] == 2 + 45
    assert sim.density[1, 1] == 1 + 40 and sim.density[8, 8] == 1 + 5
    sim.reset(_source_points_pos=[[1, 8], [1, 8]])
    sim.step()
    assert sim.contamination_position.shape[1] == 2


def test_release_on_land_lands_on_the_source(capfd):
    base = np.zeros((5, 5), dtype=np.int32)
    base[2, 2] = 1
    sim = sim_on(base, _number_of_sources=1, _gamma=0.45, _dt=1.0, _flow=1.5, _source_fuel=10,
                 _max_contamination_value=100, _kw=0.0, _kc=0.0)
    sim.reset(_source_points_pos=[[2], [2]], _contamination_position=np.zeros((2, 0)) + [[2.0], [2.0]])
    for _ in range(6):
        sim.step()
    positions = sim.contamination_position
    released = positions[:, 1:]
    assert released.shape[1] > 0
    # Whatever the spreading drew onto land (value 0) is put back exactly on the source cell.
    assert np.all((released == 2.0) | (np.trunc(released) == 2))


def test_exits_blocked_cells_and_order():
    base = np.ones((3, 6), dtype=np.int32)
    base[1, 4] = 0
    sim = SIM(base, _random_seed=1, _gamma=0.0, _kc=0.0, _kw=1.0, _dt=1.0, _source_fuel=0, _number_of_sources=1)
    # Wind along y by +1: particles move one column right; column 5 leaves; land at (1, 4) blocks.
    particles = np.array([[0.5, 1.5, 2.5, 1.5], [5.5, 3.5, 1.5, 0.25]])
    sim.reset(_source_points_pos=[[0], [0]], _wind_speed=[0.0, 1.0], _contamination_position=particles,
              _u=np.zeros((6, 3)), _v=np.zeros((6, 3)))
    sim.step()
    np.testing.assert_array_equal(sim.contamination_position, [[1.5, 2.5, 1.5], [3.5, 2.5, 1.25]])
    expected = np.zeros((3, 6), dtype=np.int32)
    expected[1, 3] = 1
    expected[2, 2] = 1
    expected[1, 1] = 1
    np.testing.assert_array_equal(sim.density, expected)
    assert sim.density.sum() == sim.contamination_position.shape[1]


def test_nan_current_removes_the_particle(open_sea):
    sim = SIM(open_sea, _random_seed=1, _source_fuel=0, _number_of_sources=1, _kw=0.0)
    u = np.zeros((10, 10))
    u[5, 5] = np.nan
    sim.reset(_source_points_pos=[[0], [0]], _u=u, _v=np.zeros((10, 10)),
              _contamination_position=[[5.5, 1.5], [5.5, 1.5]])
    sim.step()
    assert sim.contamination_position.shape[1] == 1 and sim.density[5, 5] == 0


def test_lone_particle_with_capacity_one_stays_without_search(capfd):
    base = np.ones((2, 2), dtype=np.int32)  # too small for any ring: a search would say so
    sim = calm(base, _max_contamination_value=1, _source_fuel=0, _number_of_sources=1)
    sim.reset(_source_points_pos=[[0], [0]], _contamination_position=[[1.5], [0.5]])
    capfd.readouterr()
    sim.step()
    assert capfd.readouterr().out == ""
    assert sim.density[1, 0] == 1


def test_full_cell_on_a_tiny_map_overflows(capfd):
    base = np.ones((2, 2), dtype=np.int32)
    sim = calm(base, _max_contamination_value=1, _source_fuel=0, _number_of_sources=1)
    sim.reset(_source_points_pos=[[0], [0]], _contamination_position=[[1.5, 1.5], [0.5, 0.5]])
    capfd.readouterr()
    sim.step()
    assert capfd.readouterr().out.count("looked for too long\n") == 2
    assert sim.density[1, 0] == 2


def test_step_changes_only_iteration_without_particles_or_fuel(open_sea):
    sim = SIM(open_sea, _random_seed=1, _number_of_sources=0)
    sim.reset(_contamination_position=np.zeros((2, 0)))
    sim.step()
    assert sim.contamination_position.shape[1] == 0 and sim.density.sum() == 0


def test_invariants_on_a_real_map():
    from real_maps import real_map

    base = real_map("strait_of_gibraltar")
    sim = SIM(base, _random_seed=7, _max_contamination_value=2, _gamma=2.0, _source_fuel=3000)
    for seed in (1, 2):
        sim.reset(_seed=seed)
        for _ in range(15):
            sim.step()
            positions = sim.contamination_position
            cells = np.trunc(positions).astype(int)
            assert np.all((cells[0] >= 0) & (cells[0] < base.shape[0]) & (cells[1] >= 0) & (cells[1] < base.shape[1]))
            counts = np.zeros_like(base)
            np.add.at(counts, (cells[0], cells[1]), 1)
            np.testing.assert_array_equal(sim.density, counts)
            assert np.all(base[cells[0], cells[1]] != 0)


# ---------------------------------------------------------------- density output

def test_plain_density(open_sea):
    base = open_sea.copy()
    base[0, 0] = 2
    sim = SIM(base, _random_seed=1, _max_contamination_value=10, _number_of_sources=1, _source_fuel=0)
    sim.reset(_source_points_pos=[[3], [3]], _contamination_position=np.array([[3.5] * 5 + [0.5], [3.5] * 5 + [0.5]]))
    plain = sim.get_normalized_density(False)
    assert plain[3, 3] == 0.5 and plain[0, 0] == 0.0 and plain.sum() == 0.5


def test_gaussian_uniform_region_and_empty_band():
    base = np.ones((9, 9), dtype=np.int32)
    sim = SIM(base, _random_seed=1, _max_contamination_value=4, _number_of_sources=1, _source_fuel=0)
    xs, ys = np.meshgrid(np.arange(9) + 0.5, np.arange(9) + 0.5, indexing="ij")
    sim.reset(_source_points_pos=[[0], [0]], _contamination_position=np.vstack([xs.ravel(), ys.ravel()]))
    smooth = sim.get_normalized_density(True)
    np.testing.assert_allclose(smooth, 0.25, rtol=1e-12)
    small = SIM(np.ones((4, 9), dtype=np.int32), _random_seed=1, _number_of_sources=1)
    small.reset()
    assert not small.get_normalized_density(True).any()


def test_density_with_zero_capacity():
    base = np.ones((6, 6), dtype=np.int32)
    sim = SIM(base, _random_seed=1, _max_contamination_value=0, _number_of_sources=1, _source_fuel=0)
    sim.reset(_source_points_pos=[[3], [3]])
    plain = sim.get_normalized_density(False)
    assert plain[3, 3] == np.inf and np.isnan(plain[0, 0])
    assert np.isnan(sim.get_normalized_density(True)[3, 3])


def test_density_before_first_reset(island):
    sim = SIM(island, _random_seed=1)
    for gaussian in (False, True):
        result = sim.get_normalized_density(gaussian)
        assert result.shape == island.shape and not result.any()
