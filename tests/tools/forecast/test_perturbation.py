"""The forcing's uncertainty in physical units: a current field with a correlation length in
kilometres and a correlation time, a wind offset with a correlation time."""

from __future__ import annotations

import datetime as dt
import math

import numpy as np
import pytest

from cf_forcing import xr  # noqa: F401 - skips without xarray

from velmora_tools import forecast, geo
from velmora_tools.forecast import members, perturbation, plan as plans

START = dt.datetime(2024, 3, 1)
LAT, LON = 28.736, -88.387
# the members' perturbations act the same on both paths of a member
TRANSPORTS = pytest.mark.parametrize("transport", ["particles", "cells"])


def _open_sea(cell_km: float, lat: float = 0.0, km: float = 120.0, square: bool = True) -> geo.GeoMap:
    """An all-water map ``km`` wide around (lat, 0), cells ``cell_km`` tall (square in metres at
    ``lat``, or equal in degrees)."""
    cell_deg = cell_km * 1000.0 / geo.METRES_PER_DEGREE
    cell_deg_lon = cell_deg / math.cos(math.radians(lat)) if square else cell_deg
    rows = round(km / cell_km)
    columns = round(km * 1000.0 / (cell_deg_lon * geo.METRES_PER_DEGREE * math.cos(math.radians(lat))))
    georef = geo.GeoReference(west=-columns * cell_deg_lon / 2, north=lat + rows * cell_deg / 2, cell_deg=cell_deg,
                              rows=rows, columns=columns, cell_deg_lon=cell_deg_lon)
    return geo.GeoMap(name=f"sea_{cell_km:g}km", grid=np.ones((rows, columns), dtype=np.int32), georeference=georef,
                      description="open sea", attribution="")


def test_the_current_field_has_its_covariance_in_metres_whatever_the_cells():
    # cells equal in degrees at 60 N: half as wide as they are tall
    sea = _open_sea(1.0, lat=60.0, km=300.0, square=False)
    plan = plans.plan_forecast(sea, 60.0, 0.0, START, dt.timedelta(hours=1), dt.timedelta(minutes=10),
                               current_sigma=1.0, current_length_km=15.0)
    nodes = perturbation.node_grid(plan)
    rows, columns = plan.grid.shape
    georef = plan.georef
    ns, ew = georef.cell_ns_m, float(georef.cell_ew_m[rows // 2])
    assert ew == pytest.approx(ns / 2, rel=0.01)
    rng = np.random.default_rng(5)
    lags_km = (0.0, 7.5, 15.0, 30.0)
    along = {axis: np.zeros(len(lags_km)) for axis in ("north", "east")}
    fields = [nodes.sample(nodes.field(rng), (0, rows, 0, columns)) for _ in range(40)]
    for field in fields:
        for i, lag in enumerate(lags_km):
            dx, dy = round(lag * 1000 / ns), round(lag * 1000 / ew)
            along["north"][i] += np.mean(field[dx:, :] * field[:rows - dx, :]) / len(fields)
            along["east"][i] += np.mean(field[:, dy:] * field[:, :columns - dy]) / len(fields)
    expected = np.exp(-np.array(lags_km) ** 2 / (2 * 15.0 ** 2))  # exp(-r² / 2L²), unit variance
    for axis, measured in along.items():
        np.testing.assert_allclose(measured, expected, atol=0.06, err_msg=axis)


def test_an_evolving_field_made_around_the_cloud_keeps_its_variance_and_correlations():
    # the Gulf map with a 20 km field of 1 h: the noise is drawn only around the cells asked
    # for, here a window that moves between the steps
    plan = plans.plan_forecast("gulf_of_mexico", LAT, LON, START, dt.timedelta(hours=2), dt.timedelta(minutes=10),
                               current_sigma=1.0, current_length_km=20.0, current_time_hours=1.0)
    nodes = perturbation.node_grid(plan)
    first, later = (100, 110, 200, 211), (100, 110, 200, 240)
    assert nodes.region(later)[3] - nodes.region(later)[2] < nodes.shape[1] / 2  # a part of the grid
    ew = plan.georef.cell_ew_m[105]
    samples = []
    for m in range(400):
        current = perturbation.CurrentPerturbation(plan, np.random.default_rng(m), nodes)
        du0, _ = current.at(0, first)
        du6, _ = current.at(6, later)
        du7, _ = current.at(7, first)
        # m/s at the cell (105, 205) at steps 0, 6 and 7, and 11 km (about L/2) east of it at step 6
        samples.append((du0[5, 5] * ew, du6[5, 5] * ew, du7[5, 5] * ew, du6[16, 5] * ew))
    at0, at6, at7, east6 = np.array(samples).T
    assert np.var(at0) == pytest.approx(1.0, abs=0.2) and np.var(at6) == pytest.approx(1.0, abs=0.2)
    assert np.corrcoef(at0, at6)[0, 1] == pytest.approx(math.exp(-1.0), abs=0.1)  # one correlation time
    assert np.corrcoef(at6, at7)[0, 1] == pytest.approx(math.exp(-1 / 6), abs=0.05)  # one step
    lag_km = 11 * ew / 1000
    assert np.corrcoef(at6, east6)[0, 1] == pytest.approx(math.exp(-lag_km ** 2 / (2 * 20.0 ** 2)), abs=0.1)


def _spread(ds):
    """Per output time, the standard deviation (m) of the members' centres, both components pooled."""
    lat = ds["particle_lat"].values
    lon = ds["particle_lon"].values
    times = ds["particle_time"].values
    member = ds["particle_member"].values
    out = []
    for t in ds["time"].values:
        at = times == t
        m = member[at]
        count = np.bincount(m)
        east = np.bincount(m, lon[at]) / count * 111195.0 * math.cos(math.radians(ds.attrs["spill_latitude"]))
        north = np.bincount(m, lat[at]) / count * 111195.0
        out.append(np.sqrt((np.var(east) + np.var(north)) / 2))
    return np.array(out)


def _ou_std(sigma, tau_s, t_s):
    t_s = np.asarray(t_s, dtype=float)
    if tau_s is None:
        return sigma * t_s
    return np.sqrt(2 * sigma ** 2 * tau_s ** 2 * (t_s / tau_s - 1 + np.exp(-t_s / tau_s)))


@TRANSPORTS
@pytest.mark.parametrize("kwargs, sigma, tau_hours", [
    (dict(current_sigma=0.1, current_length_km=5000.0, current_time_hours=6.0), 0.1, 6.0),
    (dict(current_sigma=0.1, current_length_km=5000.0), 0.1, None),
    (dict(wind_sigma=2.0, wind_time_hours=6.0, windage=0.03), 0.06, 6.0),
], ids=["current OU", "current frozen", "wind OU"])
def test_the_members_spread_follows_the_processes_analytic_spread(kwargs, sigma, tau_hours, transport):
    # a correlation length far beyond the map: each member drifts with one velocity that
    # follows the process in time, so its centre has the OU variance 2σ²τ²(t/τ - 1 + e^(-t/τ))
    # (σ t at short times, sqrt(2 σ² τ t) at long ones)
    ds = forecast.run("gulf_of_mexico", LAT, LON, START, dt.timedelta(hours=24), dt.timedelta(minutes=30),
                      members=250, particles=1, output_every=dt.timedelta(hours=1), transport=transport,
                      **kwargs)
    hours = np.array([1, 3, 6, 12, 24])
    measured = _spread(ds)[hours]
    expected = _ou_std(sigma, None if tau_hours is None else tau_hours * 3600, hours * 3600.0)
    np.testing.assert_allclose(measured, expected, rtol=0.10)


@TRANSPORTS
def test_the_ensembles_spread_does_not_depend_on_the_cell_size(transport):
    # a field 10 km in correlation and 3 h in time, about as large as the members' drift; the
    # field's nodes lie in metres, so the three maps draw the same fields from the same seeds
    spreads = []
    for cell_km in (0.5, 1.0, 2.0):
        ds = forecast.run(_open_sea(cell_km, km=60.0), 0.0, 0.0, START, dt.timedelta(hours=12),
                          dt.timedelta(minutes=30), members=120, particles=1, output_every=dt.timedelta(hours=4),
                          current_sigma=0.1, current_length_km=10.0, current_time_hours=3.0, transport=transport)
        spreads.append(_spread(ds)[1:])
    spreads = np.array(spreads)
    assert (spreads[:, -1] > 2000).all()  # kilometres of drift, not the cells' widths
    np.testing.assert_allclose(spreads / spreads[1], 1.0, rtol=0.10)


def test_the_old_field_in_cells_is_what_the_defaults_keep():
    plan = plans.plan_forecast("gulf_of_mexico", LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=10),
                               current_sigma=0.05, wind_sigma=1.5, seed=3)
    wind, current = perturbation.member_perturbations(plan, members.member_generator(3))
    rng = members.member_generator(3)
    east, north = rng.normal(0.0, 1.5, size=2)
    from velmora_tools.ensemble import perturbation_field

    pu, _ = perturbation_field(plan.grid, int(rng.integers(0, 2**31 - 1)))
    ew = plan.georef.cell_ew_m
    assert not wind.changes and not current.changes
    assert np.array_equal(wind.at(5), np.array([-north / plan.georef.cell_ns_m,
                                                east / plan.georef.cell_ew_m_at(LAT)]))
    du, _ = current.at(4, (0, plan.grid.shape[0], 0, plan.grid.shape[1]))
    assert np.array_equal(du, np.where(plan.grid.T == 1, 0.05 * pu / ew[None, :], 0.0))


@TRANSPORTS
def test_members_with_evolving_perturbations_reproduce_on_any_number_of_threads(transport):
    common = dict(members=4, particles=50, current_sigma=0.1, current_length_km=20.0, current_time_hours=2.0,
                  wind_sigma=1.0, wind_time_hours=2.0, diffusivity=1.0, seed=11, transport=transport)
    a = forecast.run("gulf_of_mexico", LAT, LON, START, dt.timedelta(hours=3), dt.timedelta(minutes=10), workers=1,
                     **common)
    b = forecast.run("gulf_of_mexico", LAT, LON, START, dt.timedelta(hours=3), dt.timedelta(minutes=10), workers=4,
                     **common)
    assert np.array_equal(a["particle_lat"].values, b["particle_lat"].values)
    assert a.attrs["perturbation_current_length_m"] == 20000.0


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(current_sigma=0.1, current_time_hours=3.0), TypeError, "needs current_length_km"),
    (dict(current_sigma=0.1, current_length_km=-1.0), ValueError, "current_length_km must be"),
    (dict(wind_sigma=1.0, wind_time_hours=0.0), ValueError, "wind_time_hours must be"),
    (dict(current_sigma=0.1, current_length_km=float("nan")), ValueError, "current_length_km must be"),
])
def test_perturbation_settings_that_cannot_apply_are_refused(kwargs, error, words):
    with pytest.raises(error, match=words):
        plans.plan_forecast("gulf_of_mexico", LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=10),
                            **kwargs)
