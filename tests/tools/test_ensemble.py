from __future__ import annotations

import importlib.util

import types

import numpy as np
import pytest

import velmora
from velmora_tools import ensemble, maps
from velmora_tools._common import SEED_LIMIT
from velmora_tools.ensemble import EnsembleResult, run_ensemble

STRAIT = "strait_of_gibraltar"
# Slow drift, steady release: a small run still spreads over a few dozen cells.
SIM = {"dt": 1.0, "flow": 3.0, "gamma": 0.6, "source_fuel": 10_000}


def same(a: EnsembleResult, b: EnsembleResult) -> bool:
    return (
        np.array_equal(a.probability, b.probability)
        and np.array_equal(a.mean_density, b.mean_density)
        and a.seeds == b.seeds
        and np.array_equal(a.winds, b.winds)
    )


def planned(seed: int, index: int) -> tuple[int, int, np.ndarray]:
    """What member ``index`` of the ensemble seeded ``seed`` draws, in this order: its
    simulator's seed, its current field's seed, two standard normals for its wind."""
    rng = np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(1, index)))
    sim_seed = int(rng.integers(0, SEED_LIMIT))
    field_seed = int(rng.integers(0, SEED_LIMIT))
    return sim_seed, field_seed, rng.normal(0.0, 1.0, size=2)


def member_currents(monkeypatch) -> dict[int, tuple[np.ndarray, np.ndarray]]:
    """Records the current each member's simulator is reset with, by its seed."""
    seen: dict[int, tuple[np.ndarray, np.ndarray]] = {}

    class Recording(velmora.velmora):
        def reset(self, **kwargs):
            if "_u" in kwargs:
                seen[kwargs["_seed"]] = (np.array(kwargs["_u"]), np.array(kwargs["_v"]))
            return super().reset(**kwargs)

    monkeypatch.setattr(ensemble, "velmora", types.SimpleNamespace(velmora=Recording))
    return seen


@pytest.fixture(scope="module")
def base() -> EnsembleResult:
    return run_ensemble(STRAIT, members=6, steps=12, seed=5, wind_sigma=0.2, current_sigma=0.3, **SIM)


def test_result_describes_the_run(base):
    grid = maps.get(STRAIT).grid
    assert base.probability.shape == base.mean_density.shape == grid.shape
    assert base.probability.dtype == np.float64 and base.mean_density.dtype == np.float64
    assert (base.members, base.steps, base.seed, base.backend) == (6, 12, 5, "threads")
    assert len(base.seeds) == 6 and len(set(base.seeds)) == 6
    assert base.winds.shape == (6, 2) and base.particles.shape == (6,)
    assert base.sources.tolist() == [list(maps.get(STRAIT).source)]
    # shares of six members, nothing on land
    assert np.allclose(base.probability * 6, np.round(base.probability * 6))
    assert (base.probability[grid != 1] == 0).all() and (base.mean_density[grid != 1] == 0).all()
    # the last step's releases land within 1.2 cells of the source in every member
    x, y = base.sources[0]
    assert base.probability[x - 2 : x + 3, y - 2 : y + 3].sum() >= 1.0
    assert 0.0 < base.probability.sum() and base.probability.max() <= 1.0


def test_same_seed_same_maps_other_seed_other_maps(base):
    again = run_ensemble(STRAIT, members=6, steps=12, seed=5, wind_sigma=0.2, current_sigma=0.3, **SIM)
    other = run_ensemble(STRAIT, members=6, steps=12, seed=6, wind_sigma=0.2, current_sigma=0.3, **SIM)
    assert same(base, again)
    assert not np.array_equal(base.probability, other.probability)


def test_thread_count_does_not_change_the_result(base):
    serial = run_ensemble(
        STRAIT, members=6, steps=12, seed=5, wind_sigma=0.2, current_sigma=0.3, max_workers=1, **SIM
    )
    assert same(base, serial)


def test_a_member_depends_only_on_the_seed_and_its_index():
    few = run_ensemble(STRAIT, members=2, steps=3, seed=9, wind_sigma=0.5, **SIM)
    more = run_ensemble(STRAIT, members=5, steps=3, seed=9, wind_sigma=0.5, **SIM)
    assert more.seeds[:2] == few.seeds
    np.testing.assert_array_equal(more.winds[:2], few.winds)


def test_seedless_run_records_a_seed_that_repeats_it():
    first = run_ensemble(STRAIT, members=2, steps=3, **SIM)
    again = run_ensemble(STRAIT, members=2, steps=3, seed=first.seed, **SIM)
    assert same(first, again)


@pytest.mark.parametrize(
    "wind, wind_sigma",
    [((0.3, -0.4), 0.0), ((0.3, -0.4), 0.5), (None, 0.0), (None, 0.7)],
)
def test_wind_is_shared_and_optionally_perturbed(wind, wind_sigma):
    result = run_ensemble(STRAIT, members=16, steps=0, seed=2, wind=wind, wind_sigma=wind_sigma, **SIM)
    shared = run_ensemble(STRAIT, members=1, steps=0, seed=2, wind=wind, **SIM).winds[0]
    if wind is not None:
        assert shared.tolist() == list(wind)
    # each member's seed and wind offset by value, from the seed and its index alone
    plans = [planned(2, i) for i in range(16)]
    assert list(result.seeds) == [sim_seed for sim_seed, _, _ in plans]
    np.testing.assert_array_equal(result.winds, [shared + normals * wind_sigma for _, _, normals in plans])


def test_current_perturbation_is_the_simulators_field_at_sigma_rms(monkeypatch):
    grid = maps.get(STRAIT).grid
    sigma = 0.8
    still = (np.zeros(grid.shape), np.zeros(grid.shape))
    seen = member_currents(monkeypatch)
    result = run_ensemble(STRAIT, members=3, steps=0, seed=4, current=still, current_sigma=sigma, **SIM)
    assert sorted(seen) == sorted(result.seeds)
    for index, sim_seed in enumerate(result.seeds):
        field_seed = planned(4, index)[1]
        maker = velmora.velmora(grid, _number_of_sources=1, _random_seed=field_seed, _triangular=False)
        maker.reset(_seed=field_seed)
        fu, fv = np.array(maker.u), np.array(maker.v)
        du, dv = (c / sigma for c in seen[sim_seed])
        # the field of the member's own seed, u with u and v with v, scaled by one factor ...
        k = np.sum(du * fu + dv * fv) / np.sum(fu * fu + fv * fv)
        assert k > 0
        np.testing.assert_allclose(du, k * fu, rtol=1e-12, atol=1e-12 * np.abs(du).max())
        np.testing.assert_allclose(dv, k * fv, rtol=1e-12, atol=1e-12 * np.abs(dv).max())
        # ... to a root mean square of sigma in each component
        assert np.mean(du * du + dv * dv) / 2 == pytest.approx(1.0, rel=1e-12)
    # and it depends on the seed and the member's index alone
    first = dict(seen)
    seen.clear()
    fewer = run_ensemble(STRAIT, members=2, steps=0, seed=4, current=still, current_sigma=sigma, **SIM)
    assert fewer.seeds == result.seeds[:2]
    for sim_seed in fewer.seeds:
        assert all(np.array_equal(a, b) for a, b in zip(seen[sim_seed], first[sim_seed]))


def test_current_sigma_changes_members_reproducibly():
    calm = run_ensemble(STRAIT, members=4, steps=10, seed=4, **SIM)
    stirred = run_ensemble(STRAIT, members=4, steps=10, seed=4, current_sigma=0.8, **SIM)
    again = run_ensemble(STRAIT, members=4, steps=10, seed=4, current_sigma=0.8, **SIM)
    assert calm.seeds == stirred.seeds  # the same random walks ...
    assert not np.array_equal(calm.probability, stirred.probability)  # ... in other currents
    assert same(stirred, again)


def test_given_current_is_in_map_orientation():
    # u pushes along the map's columns (y), v along its rows (x)
    grid = np.ones((20, 40), dtype=np.int32)
    u = np.full(grid.shape, 1.0)
    v = np.zeros(grid.shape)
    result = run_ensemble(
        grid, members=3, steps=8, seed=1, sources=[(10, 5)], wind=(0.0, 0.0), current=(u, v),
        dt=1.0, kc=1.0, gamma=0.05, flow=2.0,
    )
    oiled = np.argwhere(result.probability > 0)
    assert set(oiled[:, 0]) <= {9, 10, 11}  # no drift along the rows
    # released within 0.1 cell of column 5, then carried east along the columns
    assert oiled[:, 1].min() >= 4 and oiled[:, 1].max() >= 12


def test_calm_sea_keeps_oil_near_the_source(asym_grid):
    result = run_ensemble(
        asym_grid, members=4, steps=4, seed=3, sources=[(3, 4)], wind=(0.0, 0.0),
        current=(np.zeros(asym_grid.shape), np.zeros(asym_grid.shape)), dt=1.0, gamma=0.25, flow=2.0,
    )
    oiled = np.argwhere(result.probability > 0)
    # four steps of at most 0.5 cell each, plus the release jitter of 0.5 cell
    assert np.abs(oiled - [3, 4]).max() <= 3


def test_ever_counts_cells_passed_over():
    kw = dict(members=3, steps=15, seed=8, wind=(0.0, 1.0), **SIM)
    final = run_ensemble(STRAIT, **kw)
    ever = run_ensemble(STRAIT, ever=True, **kw)
    assert (ever.probability >= final.probability).all()
    assert ever.probability.sum() > final.probability.sum()
    np.testing.assert_array_equal(ever.mean_density, final.mean_density)


def test_map_from_array_and_file_with_drawn_sources(asym_grid, map_csv):
    a = run_ensemble(asym_grid, members=3, steps=4, seed=1, number_of_sources=2, dt=1.0)
    b = run_ensemble(str(map_csv), members=3, steps=4, seed=1, number_of_sources=2, dt=1.0)
    assert same(a, b)
    assert a.sources.shape == (2, 2)
    assert all(asym_grid[tuple(cell)] == 1 for cell in a.sources)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"members": 0}, ValueError),
        ({"steps": -1}, ValueError),
        ({"backend": "dask"}, ValueError),
        ({"wind_sigma": -0.1}, ValueError),
        ({"sources": [(10, 20)]}, ValueError),  # land
        ({"random_seed": 4}, TypeError),
        ({"windspeed": 1.0}, TypeError),
        ({"current": (np.zeros((2, 2)), np.zeros((2, 2)))}, ValueError),
        ({"wind": (float("nan"), 0.0)}, ValueError),
        ({"wind": (0.0, float("inf"))}, ValueError),
        ({"wind_sigma": float("nan")}, ValueError),
        ({"current_sigma": float("inf")}, ValueError),
        ({"members": 10**12}, ValueError),  # refused at once, before any member is planned
        ({"members": 2.5}, TypeError),
    ],
)
def test_bad_arguments_are_refused(kwargs, error):
    with pytest.raises(error):
        run_ensemble(STRAIT, **{"members": 2, "steps": 1, **kwargs})


def test_members_are_planned_as_they_are_submitted(monkeypatch):
    from velmora_tools import ensemble

    planned = []
    plan = ensemble._Member.plan.__func__

    def counting_plan(cls, root, index, *args):
        planned.append(index)
        return plan(cls, root, index, *args)

    def failing_member(*args, **kwargs):
        raise RuntimeError("the first member fails")

    monkeypatch.setattr(ensemble._Member, "plan", classmethod(counting_plan))
    monkeypatch.setattr(ensemble, "_run_member", failing_member)
    with pytest.raises(RuntimeError, match="first member"):
        run_ensemble(STRAIT, members=ensemble.MAX_MEMBERS, steps=1, seed=1, max_workers=2, **SIM)
    # a window of twice the workers, not the whole ensemble
    assert planned == [0, 1, 2, 3]


def test_picture(base, tmp_path):
    pytest.importorskip("matplotlib")
    from PIL import Image

    fig = base.figure()
    assert "6 members" in fig.axes[0].get_title()
    path = base.save_png(tmp_path / "p.png")
    with Image.open(path) as image:
        assert image.format == "PNG" and image.width > 400 and image.height > 200


@pytest.mark.skipif(
    importlib.util.find_spec("ray") is None, reason="ray is not installed (the 'ray' extra)"
)
def test_ray_backend_gives_the_same_maps_as_threads(ray_local):
    kw = dict(members=4, steps=6, seed=12, wind_sigma=0.3, current_sigma=0.3, **SIM)
    on_ray = run_ensemble(STRAIT, backend="ray", max_workers=2, **kw)
    on_threads = run_ensemble(STRAIT, backend="threads", **kw)
    assert on_ray.backend == "ray"
    assert same(on_ray, on_threads)
    assert on_ray.probability.sum() > 0
