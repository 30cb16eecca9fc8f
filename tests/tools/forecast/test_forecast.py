"""forecast.run: physical units and time, forcing that changes in time, ensembles, the NetCDF output."""

from __future__ import annotations

import datetime as dt
import hashlib
import os
import re
import shutil

import numpy as np
import pytest

from cf_forcing import dataset, uniform, xr
from limited import run_limited

import velmora
from velmora_tools import forecast, geo, maps
from velmora_tools.forecast import forcing

START = dt.datetime(2024, 3, 1, 6)
TEN_MINUTES = dt.timedelta(minutes=10)
BIG = 2**31 - 1  # a cell never fills


def test_a_reset_with_unchanged_fields_continues_the_run_bit_for_bit():
    """The continuation forecast.run uses for time-varying forcing, on the simulator alone:
    random spreading, releases from two sources with a fractional flow (so the emission
    accumulator carries a remainder across each reset), full cells (closest-free-cell
    draws) and a real coast."""
    grid = maps.get("strait_of_gibraltar").grid
    rng = np.random.default_rng(5)
    u = rng.uniform(-0.6, 0.6, (grid.shape[1], grid.shape[0]))
    v = rng.uniform(-0.6, 0.6, (grid.shape[1], grid.shape[0]))
    wind = np.array([0.15, -0.1])
    sources = np.array([[40, 30], [78, 100]], dtype=np.int32)
    start = np.array([[40.2, 40.7, 30.5], [78.1, 78.9, 100.5]])

    def simulate(resets: set[int]) -> list[tuple[np.ndarray, np.ndarray]]:
        sim = velmora.velmora(grid, _dt=1.0, _kw=1.0, _kc=1.0, _gamma=0.8, _flow=3.7,
                              _number_of_sources=2, _max_contamination_value=2, _source_fuel=480,
                              _random_seed=11)
        sim.reset(_source_points_pos=sources, _v=v, _u=u, _wind_speed=wind, _contamination_position=start)
        states = []
        for k in range(70):
            if k in resets:
                sim.reset(_seed=-1, _source_points_pos=np.array(sim.source_points), _v=v, _u=u,
                          _wind_speed=wind, _contamination_position=np.array(sim.contamination_position))
            sim.step()
            states.append((np.array(sim.contamination_position), np.array(sim.density)))
        return states

    plain = simulate(set())
    continued = simulate({1, 9, 10, 33, 40, 69})
    assert plain[41][0].shape[1] > plain[40][0].shape[1] > 3  # still releasing at the reset of step 40
    for k, ((p_pos, p_den), (c_pos, c_den)) in enumerate(zip(plain, continued)):
        assert np.array_equal(p_pos, c_pos), f"positions differ after step {k + 1}"
        assert np.array_equal(p_den, c_den), f"counts differ after step {k + 1}"


def test_a_step_reads_the_fields_only_at_the_cells_that_hold_particles():
    """Why forecast.run fills the fields only around the cloud: fields that are wrong on
    every cell without a particle at the start of each step give the same run."""
    grid = maps.get("strait_of_gibraltar").grid
    rng = np.random.default_rng(8)
    u = rng.uniform(-0.6, 0.6, (grid.shape[1], grid.shape[0]))
    v = rng.uniform(-0.6, 0.6, (grid.shape[1], grid.shape[0]))
    source = np.array([[40], [78]], dtype=np.int32)

    def simulate(garbled: bool) -> list[np.ndarray]:
        sim = velmora.velmora(grid, _dt=1.0, _kw=1.0, _kc=1.0, _gamma=0.8, _flow=3.7,
                              _number_of_sources=1, _max_contamination_value=2, _source_fuel=300,
                              _random_seed=3)
        sim.reset(_source_points_pos=source, _v=v, _u=u, _wind_speed=np.array([0.1, -0.2]),
                  _contamination_position=np.array([[40.2, 40.7], [78.1, 78.9]]))
        states = []
        for _ in range(60):
            here = np.array(sim.contamination_position)
            su, sv = u, v
            if garbled:
                held = np.zeros(u.shape, dtype=bool)
                held[here[1].astype(np.intp), here[0].astype(np.intp)] = True
                su = np.asfortranarray(np.where(held, u, rng.uniform(-50, 50, u.shape)))
                sv = np.asfortranarray(np.where(held, v, rng.uniform(-50, 50, v.shape)))
            sim.reset(_seed=-1, _source_points_pos=source, _v=sv, _u=su, _wind_speed=np.array([0.1, -0.2]),
                      _contamination_position=here)
            sim.step()
            states.append(np.array(sim.contamination_position))
        return states

    plain, garbled = simulate(False), simulate(True)
    assert plain[-1].shape[1] > 100
    for k, (a, b) in enumerate(zip(plain, garbled)):
        assert np.array_equal(a, b), f"positions differ after step {k + 1}"


@pytest.mark.filterwarnings("ignore:currents data end at")
@pytest.mark.parametrize("rule", ["linear", "previous"])
def test_fields_filled_around_the_cloud_give_the_whole_maps_run(rule, monkeypatch):
    """A sheared current and wind that turn in time, a cloud that spreads, crowds, is
    released from the spill cell and drifts through several windows; against fields
    filled in on the whole map at every reset."""
    from velmora_tools.forecast import members

    times = [str(np.datetime64(START) + np.timedelta64(h, "h")) for h in range(0, 8)]
    east = [lambda la, lo, a=a: 0.6 * a * np.cos(np.radians(40 * lo)) for a in (1.0, -0.5, 0.8, 1.2)]
    north = [lambda la, lo, a=a: 0.4 * a * np.sin(np.radians(50 * la)) for a in (1.0, 0.7, -1.0, 0.3)]
    case = dict(currents=dataset(east, north, times=times),
                wind=dataset(uniform(5.0), [uniform(-3.0), uniform(2.0)], kind="wind", times=times),
                diffusivity=30.0, members=3, seed=2, particles=300, radius=2000.0, current_sigma=0.1,
                wind_sigma=1.0, _source_fuel=100, _flow=2.5, _max_contamination_value=3,
                time_interpolation=rule, duration=dt.timedelta(hours=7), transport="cells")
    windowed = _run(**case)
    rows, columns = maps.get("gulf_of_mexico").grid.shape
    monkeypatch.setattr(members, "_cloud_window", lambda here: (0, rows, 0, columns))
    _same_forecast(windowed, _run(**case))


def _run(**kwargs):
    args = dict(map="gulf_of_mexico", lat=28.736, lon=-88.387, start=START,
                duration=dt.timedelta(hours=6), time_step=TEN_MINUTES)
    args.update(kwargs)
    return forecast.run(**args)


def _same_forecast(a, b):
    for name in ("density", "probability_of_oiling", "particle_count", "particle_lat", "particle_lon",
                 "particle_member", "particle_time", "time"):
        assert np.array_equal(a[name].values, b[name].values), name


# Positions and counts of the forecast below, taken from the code before the forcing was
# interpolated in time or the crowding rule became a thickness limit: "previous" and the
# raw capacity of 5 must keep giving exactly these trajectories.
PREVIOUS_RULE_FINGERPRINT = "edbffc20dda1335de10a629021a4053f2802412501ebafef4b095584be51ecbd"


@pytest.mark.filterwarnings("ignore:currents data end at")
def test_the_previous_record_rule_keeps_the_old_trajectories():
    times = [str(np.datetime64(START) + np.timedelta64(h, "h")) for h in (0, 2, 5)]
    east = [lambda la, lo, a=a: 0.3 * a * np.cos(np.radians(3 * lo)) for a in (1.0, -0.5, 0.8)]
    north = [lambda la, lo, a=a: 0.2 * a * np.sin(np.radians(4 * la)) for a in (1.0, 0.7, -1.0)]
    ds = _run(currents=dataset(east, north, times=times), diffusivity=10.0, members=2, seed=4,
              particles=200, _source_fuel=100, _flow=2.5, _max_contamination_value=5,
              time_interpolation="previous", transport="cells")
    digest = hashlib.sha256()
    for name in ("particle_lat", "particle_lon", "particle_count"):
        digest.update(np.ascontiguousarray(ds[name].values).tobytes())
    assert ds["particle_count"].values[:, -1].tolist() == [290, 290]
    assert digest.hexdigest() == PREVIOUS_RULE_FINGERPRINT


@pytest.mark.filterwarnings("ignore:currents data end at")
@pytest.mark.parametrize("scenario", ["ensemble with releases", "cloud gone at a switch"])
def test_forcing_records_that_repeat_give_the_run_of_steady_forcing(scenario):
    if scenario == "ensemble with releases":
        case = dict(members=3, diffusivity=20.0, _source_fuel=200, _flow=2.5, particles=40)
        east, north, hours = uniform(0.3), uniform(-0.2), range(0, 7)
    else:
        # The current carries every particle off the map's west edge within a few steps,
        # long before the next release: a forcing record then starts while no particle is
        # left, and handing back "no particles" would make reset add one.
        case = dict(map="strait_of_gibraltar", lat=35.96, lon=-6.18, _source_fuel=3, _flow=0.05,
                    particles=2, diffusivity=1.0)
        east, north, hours = uniform(-2.0), uniform(0.0), (0, 1, 2, 4)
    steady = dataset(east, north)
    times = [str(np.datetime64(START) + np.timedelta64(h, "h")) for h in hours]
    repeated = dataset([east] * len(times), [north] * len(times), times=times)
    a = _run(currents=steady, output_every=TEN_MINUTES, **case)
    b = _run(currents=repeated, output_every=TEN_MINUTES, **case)
    _same_forecast(a, b)
    if scenario == "cloud gone at a switch":
        assert (b["particle_count"].values == 0).any()


# Cells per hour at 1 m/s: 3600 m over the cell's east-west size at the spill row
# (1.625 km at 28.74 N, 1.022 km at 56.54 N) or its north-south size (1.853 km).
@pytest.mark.parametrize("name, lat, lon, east_cells", [("gulf_of_mexico", 28.736, -88.387, 2.2155),
                                                        ("north_sea", 56.549, 3.210, 3.5234)])
@pytest.mark.parametrize("east, north", [(1.0, 0.0), (0.0, 1.0), (0.0, -1.0)])
def test_a_current_of_one_metre_per_second_moves_the_right_number_of_cells_per_hour(
        name, lat, lon, east_cells, east, north):
    bundled = maps.get(name)
    ds = _run(map=bundled, lat=lat, lon=lon, duration=dt.timedelta(hours=1), particles=1,
              currents=dataset(uniform(east), uniform(north)), _max_contamination_value=BIG, transport="cells")
    g = bundled.georeference
    x0, y0 = g.position(lat, lon)
    x1, y1 = g.position(ds["particle_lat"].values[-1], ds["particle_lon"].values[-1])
    assert y1 - y0 == pytest.approx(east * east_cells, rel=1e-4, abs=1e-9)
    # x grows southward, so northward is -x.
    assert x1 - x0 == pytest.approx(-north * 1.94253, rel=1e-4, abs=1e-9)


@pytest.mark.filterwarnings("ignore:currents data end at")
@pytest.mark.parametrize("switch_minutes", [180, 190])
def test_time_varying_currents_switch_at_the_first_step_from_their_time(switch_minutes):
    times = [str(np.datetime64(START)), str(np.datetime64(START) + np.timedelta64(switch_minutes, "m"))]
    currents = dataset([uniform(1.0), uniform(0.0)], [uniform(0.0), uniform(1.0)], times=times)
    ds = _run(duration=dt.timedelta(hours=6), time_step=dt.timedelta(minutes=30), particles=1,
              currents=currents, time_interpolation="previous", transport="cells")
    g = maps.get("gulf_of_mexico").georeference
    x0, y0 = g.position(28.736, -88.387)
    x1, y1 = g.position(ds["particle_lat"].values[-1], ds["particle_lon"].values[-1])
    east_steps = -(-switch_minutes // 30)  # steps that start before the switch
    assert y1 - y0 == pytest.approx(east_steps * 1800.0 / g.cell_ew_m[int(x0)], rel=1e-9)
    assert x1 - x0 == pytest.approx(-(12 - east_steps) * 1800.0 / g.cell_ns_m, rel=1e-9)


def test_an_aware_start_is_taken_in_utc():
    start = dt.datetime(2024, 3, 1, 8, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    ds = _run(start=start, duration=TEN_MINUTES, particles=1)
    assert ds["time"].values[0] == np.datetime64("2024-03-01T06:00")
    assert ds.attrs["time_coverage_start"] == "2024-03-01T06:00:00Z"


def test_windage_takes_its_share_of_the_wind():
    wind = dataset(uniform(10.0), uniform(0.0), kind="wind")
    ds = _run(duration=dt.timedelta(hours=2), particles=1, wind=wind, windage=0.03, transport="cells")
    g = maps.get("gulf_of_mexico").georeference
    x0, _ = g.position(28.736, -88.387)
    # In cells of the particle's row, as the simulator counts them.
    moved_m = (ds["particle_lon"].values[-1] + 88.387) * g.cell_ew_m[int(x0)] / g.cell_deg_lon
    assert moved_m == pytest.approx(0.3 * 7200.0, rel=1e-9)


@pytest.mark.parametrize("timed", [False, True])
@pytest.mark.parametrize("east, north", [(1.0, 0.0), (0.0, 1.0)])
def test_currents_and_wind_on_the_same_times_move_each_component_by_its_own(timed, east, north):
    # Same record times (none, or the same hours) fold the two into one field per record;
    # both blow along one axis, so the particle stays in its row or column.
    hours = [str(np.datetime64(START) + np.timedelta64(h, "h")) for h in range(3)] if timed else None
    n = len(hours) if timed else 1

    def forcing(east, north, kind):
        if not timed:
            return dataset(uniform(east), uniform(north), kind=kind)
        return dataset([uniform(east)] * n, [uniform(north)] * n, kind=kind, times=hours)

    ds = _run(duration=dt.timedelta(hours=2), particles=1, windage=0.03,
              currents=forcing(0.1 * east, 0.1 * north, "currents"), wind=forcing(10 * east, 10 * north, "wind"),
              transport="cells")
    g = maps.get("gulf_of_mexico").georeference
    x0, _ = g.position(28.736, -88.387)
    east_m = (ds["particle_lon"].values[-1] + 88.387) * g.cell_ew_m[int(x0)] / g.cell_deg_lon
    north_m = (ds["particle_lat"].values[-1] - 28.736) * g.cell_ns_m / g.cell_deg
    # 0.1 m/s of current and 3 % of 10 m/s of wind for 2 h
    assert east_m == pytest.approx(east * 0.4 * 7200.0, rel=1e-9, abs=1e-6)
    assert north_m == pytest.approx(north * 0.4 * 7200.0, rel=1e-9, abs=1e-6)


def test_diffusivity_spreads_the_cloud_by_two_k_t():
    k, hours = 10.0, 6
    # Nothing crowds by default: the particles spread freely.
    ds = _run(map="north_sea", lat=56.549, lon=3.210, duration=dt.timedelta(hours=hours), particles=20000,
              diffusivity=k, seed=3)
    end = ds["particle_time"].values == ds["time"].values[-1]
    g = maps.get("north_sea").georeference
    x, y = g.position(ds["particle_lat"].values[end], ds["particle_lon"].values[end])
    var_ns = np.var(x) * g.cell_ns_m**2
    var_ew = np.var(y) * g.cell_ew_m_at(56.549) ** 2
    # The spread area matches the random walk's (each variance within about 1 % sampling error).
    assert np.sqrt(var_ns * var_ew) == pytest.approx(2 * k * hours * 3600, rel=0.04)


def test_the_dataset_is_cf_and_survives_netcdf(tmp_path):
    ds = _run(members=2, diffusivity=5.0, particles=50, output_every=dt.timedelta(hours=2),
              wind=dataset(uniform(4.0), uniform(1.0), kind="wind"))
    assert list(ds["time"].values) == [np.datetime64(START) + np.timedelta64(h, "h") for h in (0, 2, 4, 6)]
    assert ds["density"].dims == ("time", "lat", "lon")
    assert ds["lat"].attrs["units"] == "degrees_north" and ds["lon"].attrs["standard_name"] == "longitude"
    assert ds.attrs["Conventions"].startswith("CF-") and ds.attrs["featureType"] == "point"
    assert "identity" in ds.attrs["comment"]
    # Each (member, time) run of observations has particle_count entries, in that order.
    counts = ds["particle_count"].values
    assert counts.sum() == ds.sizes["obs"]
    first = counts[0, 0]
    assert (ds["particle_time"].values[:first] == ds["time"].values[0]).all()
    assert (ds["particle_member"].values[counts[0].sum():] == 1).all()
    path = tmp_path / "forecast.nc"
    ds.to_netcdf(path)
    with xr.open_dataset(path) as back:
        xr.testing.assert_identical(ds, back.load())
        assert back["time"].encoding["units"].replace("T", " ") == "seconds since 2024-03-01 06:00:00"


def test_an_ensemble_gives_the_probability_of_oiling():
    ds = _run(members=4, diffusivity=50.0, particles=30)
    probability = ds["probability_of_oiling"].values
    assert set(np.unique(probability)) <= {0.0, 0.25, 0.5, 0.75, 1.0}
    assert (np.diff(probability, axis=0) >= 0).all()  # once oiled, oiled
    assert probability[0][ds["land_binary_mask"].values == 1].max() == 0
    x, y = maps.get("gulf_of_mexico").source
    assert probability[0, x, y] == 1.0
    # Members differ in their spreading, and some cells are reached by only some of them.
    ends = [ds["particle_lon"].values[(ds["particle_member"].values == m)
                                      & (ds["particle_time"].values == ds["time"].values[-1])] for m in range(4)]
    assert not np.array_equal(ends[0], ends[1])
    assert ((probability[-1] > 0) & (probability[-1] < 1)).any()
    assert ds["density"].values[-1].sum() == pytest.approx(1.0, rel=1e-6)  # all the oil, on the map


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(lat=30.5, lon=-90.0), geo.OnLandError, "on land"),
    (dict(lat=40.0), geo.OffMapError, "off the map"),
    (dict(duration=dt.timedelta(minutes=25)), ValueError, "whole number"),
    (dict(output_every=dt.timedelta(minutes=15)), ValueError, "whole number"),
    (dict(time_step=dt.timedelta(0)), ValueError, "positive"),
    (dict(duration=6), TypeError, "timedelta"),
    (dict(seed=-1), ValueError, "other than -1"),
    (dict(members=0), ValueError, "members"),
    (dict(particles=0), ValueError, "particles"),
    (dict(_dt=5.0), TypeError, "sets _dt itself"),
    (dict(_gamma=1.0), TypeError, "diffusivity"),
    (dict(_fuel=1), TypeError, "unknown keyword"),
    (dict(map=np.ones((5, 5), dtype=np.int32)), TypeError, "map must be"),
    (dict(currents=forcing.Wind(dataset(uniform(1), uniform(1), kind="wind"))), TypeError, "forcing.Currents"),
    (dict(_max_contamination_value=0), ValueError, "_max_contamination_value must be an integer in 1"),
    (dict(_flow=float("nan")), ValueError, "_flow must be a finite number >= 0"),
    (dict(_flow=-5), ValueError, "_flow must be a finite number >= 0"),
    (dict(_source_fuel=-1), ValueError, "_source_fuel must be an integer in 0"),
    (dict(_source_fuel=2**40), ValueError, "_source_fuel must be an integer in 0..2147483647"),
    (dict(start=dt.datetime(2300, 1, 1)), ValueError, "from 2300-01-01T00:00 for 6 h leaves the dates"),
    (dict(start=dt.datetime(1, 1, 1)), ValueError, "from 0001-01-01T00:00 for 6 h leaves the dates"),
    (dict(start=dt.datetime(2262, 4, 11, 20)), ValueError, "leaves the dates"),  # the end is past it
    (dict(start=np.datetime64("2300-01-01", "D")), ValueError, "leaves the dates"),
    (dict(members=2**40), ValueError, r"members must be an integer in 1\.\.2147483647"),
    (dict(currents=dataset(uniform(0.1), uniform(0.1), lat=np.arange(40.0, 45.0, 0.5),
                           lon=np.arange(0.0, 10.0, 0.5))), forcing.ForcingError, "cover none of the map's water"),
    # over the map, but nothing there can be used: refused as such, not as another region's
    *[(dict(currents=dataset(uniform(value), uniform(value))), forcing.ForcingError,
       r"currents data in the dataset hold no usable value over the map's water cells \(every value there is missing, "
       r"not finite or faster than 10 m/s\)") for value in (float("nan"), 50.0, 3.4e38)],
    (dict(currents=dataset([uniform(0.1)] * 2, [uniform(0.1)] * 2, times=["2023-03-01T00", "2023-03-02T00"])),
     forcing.ForcingError, "no record in the forecast from 2024-03-01T06"),
])
@pytest.mark.filterwarnings("ignore:currents in the dataset.*treated as missing")
def test_bad_arguments_are_refused_before_running(kwargs, error, words):
    with pytest.raises(error, match=words):
        _run(**kwargs)


@pytest.mark.filterwarnings("ignore:currents data end at")
def test_a_spill_on_the_map_corner_starts_in_the_corner_cell():
    # 35.7 N is the strait map's south edge, 5.0 W its east edge; the corner cell is water.
    ds = _run(map="strait_of_gibraltar", lat=35.7, lon=-5.0, particles=3, duration=TEN_MINUTES)
    assert ds.attrs["spill_cell"].tolist() == [71, 143]
    assert ds["particle_count"].values[0, 0] == 3


GIB = 2**30

# A forecast in a child process (limited.run_limited) on a machine of ``data["physical"]``
# bytes. Its address space may grow by a little more than that, so that the bound the
# estimate compares against is that memory whether or not it also reads the limit; once
# the estimate lets a run through, by 512 MiB only: a run it should have refused then
# fails at once instead of allocating gigabytes.
LIMITED_FORECAST = """
import datetime as dt
from velmora_tools import _memory, forecast
from velmora_tools.forecast import plan

_memory.physical_memory_bytes = lambda: data["physical"]
estimated = plan.require_memory

def require_memory(bytes_needed, what):
    estimated(bytes_needed, what)
    limit_memory(512 << 20)

plan.require_memory = require_memory

def run(**kwargs):
    args = dict(map="gulf_of_mexico", lat=28.736, lon=-88.387, start=dt.datetime(2024, 3, 1, 6),
                duration=dt.timedelta(hours=6), time_step=dt.timedelta(minutes=10))
    args.update(kwargs)
    return forecast.run(**args)
"""


def _refusal(physical, runs):
    """The exception (name, message) of the last of ``runs`` (keyword sets) on a machine of
    ``physical`` bytes; the ones before it must run."""
    code = "for kwargs in data['runs'][:-1]:\n    run(**kwargs)\nrun(**data['runs'][-1])"
    return run_limited(code, int(physical) + GIB, setup=LIMITED_FORECAST,
                       data={"physical": float(physical), "runs": runs})


@pytest.mark.parametrize("kwargs", [
    dict(members=5000, duration=dt.timedelta(hours=48)),
    dict(duration=dt.timedelta(days=3650), time_step=dt.timedelta(seconds=1)),
    dict(duration=dt.timedelta(seconds=20000), time_step=dt.timedelta(seconds=1),
         output_every=dt.timedelta(seconds=1)),
    dict(particles=10**7, members=64),
])
def test_runs_beyond_the_memory_are_refused_naming_the_size_before_allocating(kwargs):
    from velmora_tools.forecast import limits

    raised, message = _refusal(8.0 * GIB, [kwargs])
    assert raised == "MemoryError", message
    assert re.search(r"needs \d+\.\d GiB, more than the 8\.0 GiB of physical memory", message), message
    # a usual ensemble is far from the bound
    assert limits.forecast_bytes(members=16, cells=240 * 450, outputs=49, steps=288,
                                 particles=limits.max_particles(1000, 5000, 50.0, 288)) < 1.0 * GIB


def test_the_memory_estimate_counts_the_forcing_records_of_the_run():
    hourly = [f"2024-03-{day:02d}T{hour:02d}" for day in range(1, 5) for hour in range(24)]
    currents = dataset([uniform(0.1)] * len(hourly), [uniform(0.0)] * len(hourly), times=hourly,
                       lat=np.arange(20.0, 35.01, 1.0), lon=np.arange(-100.0, -75.0, 1.0))
    # without forcing the run fits; 96 hourly records, of which 49 fall in a 48 h run:
    # their fields on the Gulf map do not fit
    raised, message = _refusal(64.0 * 2**20, [dict(particles=10),
                                              dict(particles=10, currents=currents, duration=dt.timedelta(hours=48))])
    assert raised == "MemoryError", message
    assert "more than the 0.1 GiB" in message
    # 6 h: 7 records fit
    assert _refusal(64.0 * 2**20, [dict(particles=10, currents=currents)]) == (None, "")


@pytest.mark.filterwarnings("ignore:currents data end at")
def test_forcing_that_does_not_cover_the_run_warns():
    times = ["2024-03-01T08", "2024-03-01T09"]
    with pytest.warns(UserWarning, match="start at .* after the forecast start"):
        _run(currents=dataset([uniform(0.1)] * 2, [uniform(0.1)] * 2, times=times), particles=5)


def test_a_bbox_map_runs_a_forecast():
    pytest.importorskip("global_land_mask")
    box = maps.from_bbox(-88.6, 28.5, -88.1, 28.9, cell_km=2.0)
    ds = forecast.run(box, 28.736, -88.387, START, dt.timedelta(hours=3), TEN_MINUTES,
                      currents=dataset(uniform(0.2), uniform(0.0)), particles=20)
    assert ds.sizes["lat"] == box.grid.shape[0] and ds.attrs["map"] == box.name
    assert ds["lat"].values == pytest.approx(box.lat)
    assert ds["particle_count"].values[0, -1] == 20


# -- forcing files that change once the forecast is planned ----------------------------------

def _write_day(path, hours, value):
    times = [str(np.datetime64(START) + np.timedelta64(h, "h")) for h in hours]
    dataset([uniform(value)] * len(hours), [uniform(0.0)] * len(hours), times=times,
            lat=np.arange(20.0, 35.01, 0.5), lon=np.arange(-100.0, -75.0, 0.5)).to_netcdf(path)


def _replace(path):
    _write_day(path.with_name("other.nc"), range(3, 7), -0.3)  # the same grid and times, other values
    os.replace(path.with_name("other.nc"), path)


def _rewrite(path):
    _write_day(path.with_name("other.nc"), range(3, 7), -0.3)
    shutil.copyfile(path.with_name("other.nc"), path)  # into the same file


CHANGES = {"replaced": (_replace, "changed after"), "rewritten": (_rewrite, "changed after"),
           "truncated": (lambda p: os.truncate(p, p.stat().st_size // 2), "changed after"),
           "removed": (os.remove, "was removed after")}


@pytest.mark.parametrize("read", ["whole", "by record"])
@pytest.mark.parametrize("change", [*CHANGES, None])
def test_a_forcing_file_changed_during_the_run_is_refused_naming_it(tmp_path, monkeypatch, change, read):
    """The second day's file is first read some steps into the run; it is changed after
    the first step."""
    from velmora_tools.forecast.forcing import products

    if read == "by record":
        monkeypatch.setattr(products, "READ_AT_ONCE_BYTES", 0)
    day0, day1 = tmp_path / "currents_day0.nc", tmp_path / "currents_day1.nc"
    _write_day(day0, range(0, 3), 0.3)
    _write_day(day1, range(3, 7), 0.3)
    changed = []

    def progress(steps):
        if change is not None and not changed:
            changed.append(CHANGES[change][0](day1))

    if change is None:
        ds = _run(currents=[day0, day1], particles=20, progress=progress)
        assert ds.sizes["time"] == 7
        return
    with pytest.raises(forcing.ForcingError, match=rf"currents_day1\.nc {CHANGES[change][1]} the forecast was "
                                                   "planned; run the forecast again"):
        _run(currents=[day0, day1], particles=20, progress=progress)
    assert changed


@pytest.mark.parametrize("change", CHANGES)
def test_a_forcing_file_changed_between_planning_and_the_run_is_refused_naming_it(tmp_path, change):
    from velmora_tools.forecast.plan import plan_forecast
    from velmora_tools.forecast.schedule import ForcingSchedule

    path = tmp_path / "currents.nc"
    _write_day(path, range(3, 7), 0.3)
    plan = plan_forecast("gulf_of_mexico", 28.736, -88.387, START + dt.timedelta(hours=3), dt.timedelta(hours=3),
                         TEN_MINUTES, currents=str(path), particles=20)
    CHANGES[change][0](path)
    with pytest.raises(forcing.ForcingError, match=rf"currents\.nc {CHANGES[change][1]} the forecast was planned"):
        ForcingSchedule(plan)


@pytest.mark.parametrize("read, renamed, words", [
    ("whole", False, r"changed after the forecast was planned \(values of shape \(1, 31, 50\) where \(4, 31, 50\)"),
    ("by record", False, r"cannot be read any more \(IndexError: .*\); if it changed after the forecast was planned"),
    ("whole", True, r"cannot be read any more \(KeyError: 'uo'\)"),
])
def test_a_file_rewritten_under_the_same_size_and_time_is_refused_when_read(tmp_path, monkeypatch, read, renamed,
                                                                           words):
    """Rewritten in place to the same size and with its old modification time, a file looks
    unchanged; the backend reopens it (a file cache of one file) and finds one record where
    there were four, or no variable of the name it had."""
    from velmora_tools.forecast.forcing import products

    if read == "by record":
        monkeypatch.setattr(products, "READ_AT_ONCE_BYTES", 0)
    day0, day1, other = (tmp_path / f"{name}.nc" for name in ("currents_day0", "currents_day1", "other"))
    _write_day(day0, range(0, 3), 0.3)
    _write_day(day1, range(3, 7), 0.3)
    _write_day(other, range(3, 4), -0.3)
    if renamed:
        xr.load_dataset(other).rename(uo="u", vo="v").to_netcdf(other)

    kept = []

    def progress(steps):
        if not kept:
            st = day1.stat()
            with open(day1, "r+b") as file:
                file.write(other.read_bytes() + b"\0" * (st.st_size - other.stat().st_size))
            os.utime(day1, ns=(st.st_atime_ns, st.st_mtime_ns))
            kept.append((st.st_size, st.st_mtime_ns, st.st_ino))

    with xr.set_options(file_cache_maxsize=1):
        with pytest.raises(forcing.ForcingError, match=rf"currents_day1\.nc.*{words}"):
            _run(currents=[day0, day1], particles=20, progress=progress)
    st = day1.stat()
    assert kept == [(st.st_size, st.st_mtime_ns, st.st_ino)]  # the file kept its identity
