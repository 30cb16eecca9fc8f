"""forecast.run on forcing that is not uniform: wind per cell, forcing in time, spreading that does
not depend on the particle count, square cells, the oil budget, releases, ensembles, parallel members."""

from __future__ import annotations

import datetime as dt
import importlib.util
import warnings

import numpy as np
import pytest

from cf_forcing import dataset, uniform

from velmora_tools import forecast, maps
from velmora_tools.forecast.members import coastal_cells, member_generator

START = dt.datetime(2024, 3, 1)
TEN_MINUTES = dt.timedelta(minutes=10)
LAT, LON = 28.736, -88.387  # open Gulf of Mexico, 77 km from land
GULF = maps.get("gulf_of_mexico").georeference
FINE = dict(lat=np.arange(26.0, 32.0, 0.1), lon=np.arange(-92.0, -83.0, 0.1))


def _run(**kwargs):
    args = dict(map="gulf_of_mexico", lat=LAT, lon=LON, start=START, duration=dt.timedelta(hours=6),
                time_step=TEN_MINUTES)
    args.update(kwargs)
    return forecast.run(**args)


def _km_from_spill(ds):
    """East and north offsets (km) of each particle position from the spill."""
    ew = GULF.cell_ew_m_at(LAT) / GULF.cell_deg_lon
    east = (ds["particle_lon"].values - LON) * ew / 1000
    north = (ds["particle_lat"].values - LAT) * GULF.cell_ns_m / GULF.cell_deg / 1000
    return east, north


def _at_end(ds):
    return ds["particle_time"].values == ds["time"].values[-1]


def test_the_wind_acts_where_the_oil_is():
    # A 10 m/s westerly that falls calm beyond a front 59 km east of the spill: the slick never
    # reaches the front, so it moves 3 % of 10 m/s for 24 h, 25.92 km, as if the calm were not there.
    front = LON + 59.0 / (GULF.cell_ew_m_at(LAT) / GULF.cell_deg_lon / 1000)
    wind = dataset(lambda la, lo: np.where(lo < front, 10.0, 0.0), uniform(0.0), kind="wind", **FINE)
    ds = _run(wind=wind, particles=1, duration=dt.timedelta(hours=24))
    east, north = _km_from_spill(ds)
    assert east[-1] == pytest.approx(25.92, rel=0.02)
    assert north[-1] == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("rule, worst_km", [("linear", (0.0, 0.3)), ("nearest", (0.0, 0.3)),
                                            ("previous", (1.5, 2.1))])
def test_a_tidal_current_is_followed_in_time(rule, worst_km):
    # A current turning with the M2 period, 0.5 m/s on a 3.56 km radius, in hourly records.
    period = 12.42 * 3600
    omega = 2 * np.pi / period
    speed = 3560.0 * omega
    hours = np.arange(25)
    times = [str(np.datetime64(START) + np.timedelta64(int(h), "h")) for h in hours]
    currents = dataset([uniform(speed * np.cos(omega * h * 3600)) for h in hours],
                       [uniform(speed * np.sin(omega * h * 3600)) for h in hours], times=times, **FINE)
    ds = _run(currents=currents, particles=1, duration=dt.timedelta(hours=24), time_interpolation=rule)
    t = (ds["time"].values - ds["time"].values[0]) / np.timedelta64(1, "s")
    east, north = _km_from_spill(ds)
    radius = speed / omega / 1000
    error = np.hypot(east - radius * np.sin(omega * t), north - radius * (1 - np.cos(omega * t)))
    assert worst_km[0] <= error.max() <= worst_km[1]


def test_linear_interpolation_takes_the_forcing_at_each_steps_middle():
    # 1 m/s east at 0 h, 0 at 1 h: a 30-minute step sees 0.75 then 0.25 m/s.
    times = [str(np.datetime64(START)), str(np.datetime64(START) + np.timedelta64(1, "h"))]
    currents = dataset([uniform(1.0), uniform(0.0)], [uniform(0.0)] * 2, times=times)
    ds = _run(currents=currents, particles=1, duration=dt.timedelta(hours=1),
              time_step=dt.timedelta(minutes=30), output_every=dt.timedelta(minutes=30), transport="cells")
    x0, y0 = GULF.position(LAT, LON)
    _, y = GULF.position(ds["particle_lat"].values, ds["particle_lon"].values)
    cells = 1800.0 / GULF.cell_ew_m[int(x0)]
    assert y - y0 == pytest.approx([0.0, 0.75 * cells, cells], rel=1e-12, abs=1e-12)


def test_a_coarse_fallback_is_interpolated_on_its_own_records():
    # A 6-hourly coarse current ramping eastward, alone and behind an hourly regional model
    # over the west of the gulf that the slick, moving east, never reaches: both times the
    # slick follows the coarse records interpolated linearly between their own times.
    hours = np.arange(0, 25, 6)
    speeds = 0.2 + 0.05 * hours / 6  # 0.2 .. 0.4 m/s
    coarse = dataset([uniform(s) for s in speeds], [uniform(0.0)] * hours.size,
                     times=[str(np.datetime64(START) + np.timedelta64(int(h), "h")) for h in hours],
                     lat=np.arange(20.0, 35.01, 1.0), lon=np.arange(-100.0, -75.0, 1.0))
    fine_hours = np.arange(25)
    fine = dataset([uniform(1.0)] * fine_hours.size, [uniform(0.5)] * fine_hours.size,
                   times=[str(np.datetime64(START) + np.timedelta64(int(h), "h")) for h in fine_hours],
                   lat=np.arange(24.0, 31.01, 0.1), lon=np.arange(-98.0, -89.5, 0.1))
    expected_km = np.trapezoid(speeds, hours * 3600.0) / 1000.0  # 25.92 km
    for sources in ([coarse], [fine, coarse]):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the regional model covers part of the map
            ds = _run(currents=sources, particles=1, duration=dt.timedelta(hours=24))
        east, north = _km_from_spill(ds)
        assert east[-1] == pytest.approx(expected_km, abs=0.05), len(sources)
        assert north[-1] == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("limit", ["thickness", "none"])
def test_the_spread_does_not_depend_on_the_particle_count(limit):
    if limit == "thickness":
        # Still water, no diffusion: only the thickness limit spreads the oil.
        kwargs = dict(oil_volume=1500.0, max_thickness=1e-5, duration=dt.timedelta(hours=1), transport="cells")
    else:
        kwargs = dict(diffusivity=10.0, duration=dt.timedelta(hours=3))
    runs = {n: _run(particles=n, **kwargs) for n in (1000, 4000)}
    if limit == "thickness":
        capacities = [runs[n].attrs["simulator_max_contamination_value"] for n in (1000, 4000)]
        assert capacities[1] == 4 * capacities[0]
        areas = [np.count_nonzero(runs[n]["density"].values[-1]) for n in (1000, 4000)]
        assert areas[0] > 20  # the limit spread the oil over many cells
        assert areas[1] == pytest.approx(areas[0], rel=0.15)
        thickness = runs[4000]["oil_thickness"].values[-1]
        assert thickness.max() <= 1e-5 * 1.01
        volume = (thickness * GULF.cell_ns_m * GULF.cell_ew_m[:, None]).sum()
        assert volume == pytest.approx(1500.0, rel=1e-5)
    else:
        for n, ds in runs.items():
            east, north = _km_from_spill(ds)
            end = _at_end(ds)
            spread = np.var(east[end]) * np.var(north[end])
            assert np.sqrt(spread) * 1e6 == pytest.approx(2 * 10.0 * 3 * 3600, rel=0.15), n
    for ds in runs.values():
        assert ds["density"].values[-1].sum() == pytest.approx(1.0, rel=1e-5)


def test_diffusion_is_isotropic_on_square_cells_at_60_north():
    pytest.importorskip("global_land_mask")
    box = maps.from_bbox(1.0, 59.5, 3.0, 60.5, cell_km=1.0)  # open northern North Sea
    k, hours = 10.0, 6
    ds = forecast.run(box, 60.0, 2.0, START, dt.timedelta(hours=hours), TEN_MINUTES, diffusivity=k,
                      particles=20000, seed=2)
    g = box.georeference
    end = _at_end(ds)
    x, y = g.position(ds["particle_lat"].values[end], ds["particle_lon"].values[end])
    expected = 2 * k * hours * 3600
    assert np.var(x) * g.cell_ns_m**2 == pytest.approx(expected, rel=0.1)
    assert np.var(y) * g.cell_ew_m_at(60.0) ** 2 == pytest.approx(expected, rel=0.1)


def test_a_cloud_drifts_across_the_antimeridian():
    pytest.importorskip("global_land_mask")
    box = maps.from_bbox(179.0, -21.0, 181.0, -19.5, cell_km=2.0)  # open ocean south of Fiji
    # Forcing on -180..180: 0.5 m/s east carries the cloud 43 km in 24 h, across 180.
    ds = forecast.run(box, -20.2, 179.9, START, dt.timedelta(hours=24), TEN_MINUTES,
                      currents=dataset(uniform(0.5), uniform(0.0)), diffusivity=1.0, particles=200)
    end = _at_end(ds)
    assert ds["particle_lon"].values[end].mean() == pytest.approx(179.9 + 43.2 / (111.195 * np.cos(np.radians(-20.2))),
                                                                  abs=0.01)
    assert ds["particles_left_map"].values[0, -1] == 0
    assert ds["particles_afloat"].values[0, -1] == 200


@pytest.mark.parametrize("case", ["instant", "release over 2 h", "simulator's own source"])
def test_the_budget_adds_up(case):
    # A current to the north-west carries the oil onto the Spanish coast and off the map.
    kwargs = dict(map="strait_of_gibraltar", lat=36.05, lon=-6.0, particles=300, members=2,
                  diffusivity=5.0, currents=dataset(uniform(-1.0), uniform(2.0)), oil_volume=30.0,
                  transport="cells")
    if case == "release over 2 h":
        kwargs["release_duration"] = dt.timedelta(hours=2)
    elif case == "simulator's own source":
        kwargs.update(_source_fuel=60, _flow=2.5)  # spent after 24 of the 36 steps
    ds = _run(**kwargs)
    afloat, coast = ds["particles_afloat"].values, ds["particles_at_coast"].values
    left, released = ds["particles_left_map"].values, ds["particles_released"].values
    assert (afloat + left == released[None, :]).all()
    assert (np.diff(left, axis=1) >= 0).all() and left[:, -1].min() > 0
    assert ((coast >= 0) & (coast <= afloat)).all() and coast.max() > 0
    # particles, not cells: each output's positions in the cells next to land, counted one by one
    bundled = maps.get("strait_of_gibraltar")
    coastal, g = coastal_cells(bundled.grid), bundled.georeference
    member, when = ds["particle_member"].values, ds["particle_time"].values
    for m in range(2):
        for i, t in enumerate(ds["time"].values):
            here = (member == m) & (when == t)
            x, y = g.position(ds["particle_lat"].values[here], ds["particle_lon"].values[here])
            assert coast[m, i] == coastal[x.astype(int), y.astype(int)].sum(), (m, i)
    assert np.array_equal(afloat, ds["particle_count"].values)
    total = 300 + (60 if case == "simulator's own source" else 0)
    assert released[-1] == total
    if case == "release over 2 h":
        # 25 particles at the start of each of the 12 steps, the outputs at 0 and 1 h included
        assert released[:3].tolist() == [25, 175, 300]
    assert ds["particles_left_map"].attrs["volume_per_particle_m3"] == pytest.approx(0.1)
    # density is a share of the oil released so far
    on_map = afloat.mean(axis=0) / np.maximum(released, 1)
    assert ds["density"].values.sum(axis=(1, 2)) == pytest.approx(on_map, rel=1e-5)


@pytest.mark.parametrize("duration", [dt.timedelta(0), TEN_MINUTES])
def test_an_instant_release_is_on_the_map_at_the_start(duration):
    ds = _run(particles=40, duration=duration, radius=100.0, currents=dataset(uniform(0.1), uniform(0.0)))
    assert ds["particles_afloat"].values[0, 0] == ds["particles_released"].values[0] == 40
    assert ds["density"].values[0].sum() == pytest.approx(1.0, rel=1e-6)


def test_a_release_over_a_disc_starts_at_exact_positions_on_water():
    ds = _run(map="strait_of_gibraltar", lat=35.96, lon=-5.45, particles=2000, radius=3000.0,
              duration=TEN_MINUTES)
    start = ds["particle_time"].values == ds["time"].values[0]
    g = maps.get("strait_of_gibraltar").georeference
    east = (ds["particle_lon"].values[start] + 5.45) * g.cell_ew_m_at(35.96) / g.cell_deg_lon
    north = (ds["particle_lat"].values[start] - 35.96) * g.cell_ns_m / g.cell_deg
    r = np.hypot(east, north)
    assert r.max() <= 3000.0 * (1 + 1e-9) and r.min() < 300.0
    assert np.median(r) == pytest.approx(3000.0 / np.sqrt(2), rel=0.05)  # uniform over the disc
    assert np.unique(east).size == 2000  # not stacked on a cell corner
    x, y = g.position(ds["particle_lat"].values[start], ds["particle_lon"].values[start])
    assert (maps.get("strait_of_gibraltar").grid[x.astype(int), y.astype(int)] == 1).all()


def _ensemble(**kwargs):
    args = dict(members=8, particles=200, diffusivity=2.0, duration=dt.timedelta(hours=24),
                currents=dataset(uniform(0.2), uniform(0.1), **FINE), seed=9,
                wind=dataset(uniform(5.0), uniform(0.0), kind="wind", **FINE))
    args.update(kwargs)
    return _run(**args)


def test_each_members_wind_offset_moves_it_by_windage_times_that_wind():
    # No forcing and no spreading: a member moves only by its drawn wind, east and north
    # each in metres (cells of different sizes, 1.625 km east-west and 1.853 km north-south).
    sigma, hours = 4.0, 3
    ds = _run(members=3, seed=21, particles=1, wind_sigma=sigma, duration=dt.timedelta(hours=hours),
              transport="cells")
    east, north = _km_from_spill(ds)
    members, end = ds["particle_member"].values, _at_end(ds)
    for m in range(3):
        wind_east, wind_north = member_generator(21 + m).normal(0.0, sigma, size=2)
        here = end & (members == m)
        assert east[here][0] == pytest.approx(0.03 * wind_east * hours * 3.6, rel=1e-6), m
        assert north[here][0] == pytest.approx(0.03 * wind_north * hours * 3.6, rel=1e-6), m


def test_ensembles_carry_the_forcings_uncertainty():
    plain = _ensemble()
    perturbed = _ensemble(current_sigma=0.05, wind_sigma=2.0)

    def centre_spread_km(ds):
        east, north = _km_from_spill(ds)
        members, end = ds["particle_member"].values, _at_end(ds)
        centres = [(east[end & (members == m)].mean(), north[end & (members == m)].mean()) for m in range(8)]
        return float(np.sqrt(np.var(centres, axis=0).sum()))

    assert centre_spread_km(plain) < 0.2
    assert centre_spread_km(perturbed) > 1.0
    p = perturbed["probability_of_oiling"].values[-1]
    assert np.count_nonzero((p > 0) & (p < 1)) > np.count_nonzero(p == 1)
    again = _ensemble(current_sigma=0.05, wind_sigma=2.0, workers=1)
    for name in ("density", "probability_of_oiling", "particle_lat", "particle_lon"):
        assert np.array_equal(perturbed[name].values, again[name].values), name


SAME = ("density", "probability_of_oiling", "particle_count", "particle_lat", "particle_lon",
        "particle_member", "particle_time", "particles_at_coast", "particles_left_map", "oil_thickness")


# what only the particle path writes
SAME_PARTICLES = ("stranded_mass", "first_arrival_time", "oiled_coastline_length", "particles_stranded",
                  "mass_released", "mass_surface", "mass_stranded", "mass_left_map")


def _same(a, b):
    for name in SAME:
        assert np.array_equal(a[name].values, b[name].values), name
    for name in SAME_PARTICLES:
        if name in a or name in b:  # NaT where no oil stranded
            assert np.array_equal(a[name].values, b[name].values, equal_nan=True), name


@pytest.mark.parametrize("transport", ["cells", "particles"])
def test_members_on_threads_equal_one_thread(transport):
    kwargs = dict(map="strait_of_gibraltar", lat=35.96, lon=-5.45, members=6, particles=150,
                  diffusivity=5.0, current_sigma=0.1, wind_sigma=1.0, oil_volume=50.0,
                  radius=500.0, currents=dataset(uniform(-0.4), uniform(0.1)),
                  wind=dataset(uniform(3.0), uniform(1.0), kind="wind"), transport=transport)
    if transport == "cells":
        kwargs["max_thickness"] = 2e-5
    else:  # onto the Spanish coast, where the oil strands and floats off again
        kwargs.update(currents=dataset(uniform(-0.4), uniform(0.6)), refloat_half_life=2.0)
    one = _run(workers=1, **kwargs)
    _same(one, _run(workers=6, **kwargs))
    _same(one, _run(workers=4, **kwargs))


@pytest.mark.skipif(importlib.util.find_spec("ray") is None, reason="ray is not installed (the 'ray' extra)")
def test_members_on_ray_equal_threads(ray_local):
    kwargs = dict(members=3, particles=100, diffusivity=5.0, current_sigma=0.05, wind_sigma=1.0,
                  oil_volume=20.0, currents=dataset(uniform(0.2), uniform(0.1)),
                  wind=dataset(uniform(4.0), uniform(0.0), kind="wind"))
    _same(_run(backend="ray", **kwargs), _run(workers=3, **kwargs))


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(time_interpolation="cubic"), ValueError, "time_interpolation"),
    (dict(max_thickness=1e-5), ValueError, "needs oil_volume"),
    (dict(oil_volume=10.0, max_thickness=1e-5, _max_contamination_value=5), TypeError, "not both"),
    (dict(oil_volume=-1.0), ValueError, "oil_volume"),
    (dict(radius=float("nan")), ValueError, "radius"),
    (dict(current_sigma=-0.1), ValueError, "current_sigma"),
    (dict(release_duration=dt.timedelta(hours=7)), ValueError, "at most the duration"),
    (dict(release_duration=dt.timedelta(minutes=25)), ValueError, "whole number"),
    (dict(release_duration=dt.timedelta(hours=1), _source_fuel=10), TypeError, "not both"),
    (dict(workers=0), ValueError, "workers"),
    (dict(backend="dask"), ValueError, "backend"),
])
def test_bad_physics_arguments_are_refused(kwargs, error, words):
    with pytest.raises(error, match=words):
        _run(**kwargs)
