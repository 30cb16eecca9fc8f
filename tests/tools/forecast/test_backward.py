"""Backward runs: time runs from the start back, the forcing is read backwards, the drift is
reversed and the diffusion kept."""

from __future__ import annotations

import datetime as dt

import numpy as np
import pytest

from cf_forcing import dataset, uniform

from velmora_tools import cli, forecast, maps
from velmora_tools.forecast import forcing

START = dt.datetime(2024, 3, 1)
TEN_MINUTES = dt.timedelta(minutes=10)
LAT, LON = 28.736, -88.387
GULF = maps.get("gulf_of_mexico")
FINE = dict(lat=np.arange(26.0, 32.0, 0.1), lon=np.arange(-92.0, -83.0, 0.1))
HOURS = [str(np.datetime64(START) + np.timedelta64(h, "h")) for h in range(0, 31)]
# every backward run is made on both paths of a member
TRANSPORTS = pytest.mark.parametrize("transport", ["particles", "cells"])


def _east_km(ds):
    ew = GULF.georeference.cell_ew_m_at(LAT) / GULF.georeference.cell_deg_lon
    return (ds["particle_lon"].values[-1] - LON) * ew / 1000


@TRANSPORTS
@pytest.mark.parametrize("rule, km", [("linear", 6.48), ("nearest", 6.48), ("previous", 5.40)])
def test_the_forcing_is_read_backwards_by_the_same_rule(rule, km, transport):
    # hourly records of an eastward current of 0.1 m/s times the hour: over six hours the oil moves
    # the integral (6.48 km) forward, or the records held hour by hour (5.40 km); backward from
    # the end it moves as far to the west
    currents = dataset([uniform(0.1 * h) for h in range(7)], uniform(0.0), times=HOURS[:7], **FINE)
    common = dict(currents=currents, particles=1, duration=dt.timedelta(hours=6), time_step=TEN_MINUTES,
                  time_interpolation=rule, transport=transport)
    ahead = forecast.run("gulf_of_mexico", LAT, LON, START, **common)
    back = forecast.run("gulf_of_mexico", LAT, LON, START + dt.timedelta(hours=6), backward=True, **common)
    assert _east_km(ahead) == pytest.approx(km, rel=0.01)
    assert _east_km(back) == pytest.approx(-km, rel=0.01)
    times = back["time"].values
    assert times[0] == np.datetime64(START + dt.timedelta(hours=6)) and times[-1] == np.datetime64(START)
    assert (np.diff(times) < np.timedelta64(0)).all()
    assert back.attrs["time_direction"] == "backward"
    assert back.attrs["time_coverage_start"] == "2024-03-01T00:00:00Z"


def _sheared():
    # currents that turn over the day and shear in space, and a steady wind
    def east(h):
        return lambda la, lo: 0.25 * np.cos(2 * np.pi * h / 30) + 0.1 * (la - LAT)

    def north(h):
        return lambda la, lo: 0.2 * np.sin(2 * np.pi * h / 30) - 0.05 * (lo - LON)

    currents = dataset([east(h) for h in range(31)], [north(h) for h in range(31)], times=HOURS, **FINE)
    wind = dataset(uniform(4.0), uniform(-3.0), kind="wind", **FINE)
    return currents, wind


def _centre_km(ds, time):
    at = ds["particle_time"].values == np.datetime64(time)
    lat, lon = ds["particle_lat"].values[at], ds["particle_lon"].values[at]
    ew = GULF.georeference.cell_ew_m_at(LAT) / GULF.georeference.cell_deg_lon
    return np.array([(lon.mean() - LON) * ew, (lat.mean() - LAT) * 111195.0]) / 1000, \
        np.sqrt(((lon - lon.mean()) * ew) ** 2 + ((lat - lat.mean()) * 111195.0) ** 2).mean() / 1000


@TRANSPORTS
def test_a_backward_run_from_the_forward_runs_cloud_returns_to_the_spill(transport):
    currents, wind = _sheared()
    end = START + dt.timedelta(hours=24)
    common = dict(currents=currents, wind=wind, diffusivity=10.0, duration=dt.timedelta(hours=24),
                  time_step=TEN_MINUTES, output_every=dt.timedelta(hours=24), transport=transport)
    ahead = forecast.run("gulf_of_mexico", LAT, LON, START, particles=2000, **common)
    drift, spread = _centre_km(ahead, end)
    assert np.hypot(*drift) > 5 * spread  # the cloud went somewhere
    oiled = ahead["density"].values[-1] > 0
    back = forecast.run("gulf_of_mexico", None, None, end, seed_area=oiled, backward=True, particles=2000,
                        **common)
    centre, _ = _centre_km(back, START)
    # back to the spill well within the spread the diffusion gave the forward cloud (the seeding
    # over whole oiled cells moves the start's centre by a fraction of a cell)
    assert np.hypot(*centre) < 0.3 * spread, (centre, spread)
    # it started where the forward cloud ended
    assert np.hypot(*(_centre_km(back, end)[0] - drift)) < spread


@TRANSPORTS
def test_a_backward_run_needs_forcing_over_its_whole_span(tmp_path, transport):
    currents = dataset([uniform(0.1)] * 7, uniform(0.0), times=HOURS[:7], **FINE)
    with pytest.raises(forcing.ForcingError, match="backward run from 2024-03-01T06:00 to 2024-02-29T22:00"):
        forecast.run("gulf_of_mexico", LAT, LON, START + dt.timedelta(hours=6), dt.timedelta(hours=8),
                     TEN_MINUTES, currents=currents, backward=True, transport=transport)
    with pytest.raises(ValueError, match="leaves the dates its time axis holds"):
        forecast.run("gulf_of_mexico", LAT, LON, dt.datetime(1700, 1, 1), dt.timedelta(days=365 * 30), TEN_MINUTES,
                     backward=True, transport=transport)
    with pytest.raises(TypeError, match="backward must be"):
        forecast.run("gulf_of_mexico", LAT, LON, START, dt.timedelta(hours=1), TEN_MINUTES, backward="yes",
                     transport=transport)
    # the command starts a backward run at the forcing's last record
    path = tmp_path / "currents.nc"
    currents.to_netcdf(path)
    out = tmp_path / "back.nc"
    assert cli.main(["forecast", "gulf_of_mexico", "--lat", str(LAT), "--lon", str(LON), "--hours", "6",
                     "--step-minutes", "30", "--currents", str(path), "--backward", "--out", str(out),
                     "--transport", transport, "--quiet"]) == 0
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(out) as ds:
        assert ds["time"].values[0] == np.datetime64("2024-03-01T06:00")
        assert ds["time"].values[-1] == np.datetime64("2024-03-01T00:00")


@TRANSPORTS
def test_a_backward_run_releases_along_a_track_and_by_a_rate_in_its_own_order(transport):
    end = START + dt.timedelta(hours=6)
    track = [(end - dt.timedelta(hours=3), 28.7, -88.4), (end - dt.timedelta(hours=1), 28.7, -88.2)]
    common = dict(duration=dt.timedelta(hours=4), time_step=dt.timedelta(minutes=30), particles=400, backward=True,
                  transport=transport)
    ds = forecast.run("gulf_of_mexico", None, None, end, track=track, **common)
    # outputs at 06:00, 05:00, ... 02:00; each holds what the step starting there releases
    assert ds["particles_released"].values.tolist() == [0, 100, 300, 400, 400]
    at = ds["particle_time"].values == np.datetime64(end - dt.timedelta(hours=3))
    lon = ds["particle_lon"].values[at]
    assert lon.min() >= -88.4 - 1e-9 and lon.max() <= -88.2 + 1e-9 and np.ptp(lon) > 0.18
    rate = [(end - dt.timedelta(hours=2), 5.0), (end, 5.0)]
    ds = forecast.run("gulf_of_mexico", LAT, LON, end, release_rate=rate, **common)
    assert ds["particles_released"].values.tolist() == [100, 300, 400, 400, 400]


def _member_km(ds):
    """(members, 2) east and north km of each member's particle at the last output from the spill."""
    at = ds["particle_time"].values == ds["time"].values[-1]
    order = np.argsort(ds["particle_member"].values[at])
    lat, lon = ds["particle_lat"].values[at][order], ds["particle_lon"].values[at][order]
    ew = GULF.georeference.cell_ew_m_at(LAT) / GULF.georeference.cell_deg_lon
    return np.stack([(lon - LON) * ew, (lat - LAT) * 111195.0], axis=1) / 1000


@TRANSPORTS
@pytest.mark.parametrize("kwargs", [
    dict(wind_sigma=2.0, windage=0.03),
    dict(wind_sigma=2.0, windage=0.03, wind_time_hours=3.0),
    dict(current_sigma=0.1, current_length_km=5000.0),
    dict(current_sigma=0.1, current_length_km=5000.0, current_time_hours=3.0),
], ids=["wind", "wind OU", "current", "current OU"])
def test_a_members_perturbation_is_reversed_too(kwargs, transport):
    # in still water a member drifts by its own perturbation alone (nearly uniform in space):
    # the same member run backward from the same place moves as far the other way
    common = dict(particles=1, members=3, duration=dt.timedelta(hours=6), time_step=TEN_MINUTES, seed=5,
                  transport=transport, **kwargs)
    ahead = _member_km(forecast.run("gulf_of_mexico", LAT, LON, START, **common))
    back = _member_km(forecast.run("gulf_of_mexico", LAT, LON, START, backward=True, **common))
    assert (np.hypot(*ahead.T) > 0.2).all()  # every member moved
    np.testing.assert_allclose(back, -ahead, atol=0.02 * np.abs(ahead).max())
