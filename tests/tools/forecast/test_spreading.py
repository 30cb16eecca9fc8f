"""The film's spreading on the particle path, on by default with ``oil_volume``: never across
land, no thicker than the terminal thickness once it has stopped (or a warning), an oiled area
independent of the particle count and the cell size, and the gravity-viscous law of its growth."""

from __future__ import annotations

import datetime as dt
import math
import warnings

import numpy as np
import pytest

from velmora_tools import forecast
from velmora_tools.forecast.spreading import area, start_time
from velmora_tools.geo import METRES_PER_DEGREE, GeoReference
from velmora_tools.maps import GeoMap

START = dt.datetime(2024, 1, 1)
LAT, LON = 30.0, 0.0
DENSITY = 900.0  # the particle path's density without an oil
# a Gaussian holds 90 % of its oil within pi r90^2 = (ln 10 / 2) A, A the disc of its variance
GAUSS_90 = math.log(10.0) / 2.0


def _map(km: float, rows: int, columns: int, grid: np.ndarray | None = None) -> GeoMap:
    cell = km / 111.195
    lon_deg = cell / math.cos(math.radians(LAT))
    georef = GeoReference(west=LON - columns / 2 * lon_deg, north=LAT + rows / 2 * cell, cell_deg=cell,
                          rows=rows, columns=columns, cell_deg_lon=lon_deg)
    water = np.ones((rows, columns), dtype=np.int32) if grid is None else grid
    return GeoMap(name="test", grid=water, georeference=georef, description="", attribution="")


def _run(geomap: GeoMap, hours: float, **kwargs):
    # the default spreads wherever oil_volume is given: the cases below run it
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ds = forecast.run(geomap, LAT, LON, START, dt.timedelta(hours=hours), dt.timedelta(minutes=15),
                          windage=0.0, **kwargs)
    return ds, [str(w.message) for w in caught]


def _afloat(ds, t: int):
    counts = ds.particle_count.values.reshape(-1)
    t %= counts.size
    end = int(counts[: t + 1].sum())
    return slice(end - int(counts[t]), end)


def _area_90(ds, t: int) -> float:
    """m2 of the disc about the particles' centre that holds 90 % of the oil afloat."""
    part = _afloat(ds, t)
    plat, plon = ds.particle_lat.values[part], ds.particle_lon.values[part]
    east = (plon - plon.mean()) * METRES_PER_DEGREE * np.cos(np.radians(plat))
    north = (plat - plat.mean()) * METRES_PER_DEGREE
    return math.pi * float(np.quantile(np.hypot(east, north), 0.9)) ** 2


def _law(volume: float, hours: float) -> float:
    return float(area(volume, start_time(volume, DENSITY) + hours * 3600.0, DENSITY))


@pytest.mark.parametrize("terminal", [1e-5, 1e-4, 1e-3])
def test_the_film_never_spreads_across_land(terminal):
    # a land strip one 250 m cell wide, 250 m east of the spill: inside the initial disc
    grid = np.ones((60, 60), dtype=np.int32)
    grid[:, 31] = 0
    geomap = _map(0.25, 60, 60, grid)
    strip_lon = geomap.georeference.west + 31 * geomap.georeference.cell_deg_lon
    ds, _ = _run(geomap, 12, particles=2000, oil_volume=1500.0, terminal_thickness=terminal,
                 diffusivity=1.0, refloat_half_life=1.0)
    # stranded oil floats off at the coast: its longitude may round to the strip's edge
    assert ds.particle_lon.size > 0 and float(ds.particle_lon.max()) < strip_lon + 1e-9
    assert int(ds.particles_stranded.values.max()) > 0  # the film did reach the strip
    east = ds.lon.values >= strip_lon
    assert float(ds.oil_thickness.values[:, :, east].max()) == 0.0


@pytest.mark.parametrize("volume, terminal, km, stops_by", [
    (100.0, 1e-3, 0.1, 6.0),   # 100 m cells: finer than the film at its end (sigma 126 m)
    (20.0, 5e-4, 0.05, 7.0),
    (1500.0, 1e-4, 0.25, None),  # 30 km2 needed: still spreading after 12 h
])
def test_the_film_is_no_thicker_than_terminal_once_it_stops_or_a_warning_says_why(volume, terminal, km, stops_by):
    ds, warned = _run(_map(km, 60, 60), 12, particles=4000, oil_volume=volume, terminal_thickness=terminal)
    times = [np.datetime_as_string(t, unit="m") for t in ds.time.values]
    hours = (ds.time.values - ds.time.values[0]) / np.timedelta64(1, "h")
    # the film stops once its area makes its centre (2 V / A) terminal thick
    stops = next((h for h in np.arange(0, 12.01, 0.25) if _law(volume, h) >= 2 * volume / terminal), math.inf)
    assert stops <= stops_by if stops_by is not None else stops == math.inf
    thickest = ds.oil_thickness.values.reshape(ds.sizes["time"], -1).max(axis=1)
    for t, when in enumerate(times):
        said = [w for w in warned if f"at {when} " in w]
        if hours[t] >= stops:
            assert not said, said
        if said:
            assert "still spreading" in said[0] and hours[t] < stops
        else:
            # the cell-mean of a film whose centre is terminal thick, and the particles' noise
            assert thickest[t] <= 1.2 * terminal, (when, thickest[t])
    # at release the film is thicker than that, and the warning says so
    assert any(f"at {times[0]} " in w for w in warned)
    assert ds.attrs["terminal_thickness_m"] == terminal


@pytest.fixture(scope="module")
def areas():
    """The 90 % area after 6 h for each particle count and cell size, and the law's."""
    found = {}
    for particles in (250, 1000, 4000):
        for km, cells in ((0.25, 80), (1.0, 20)):
            ds, _ = _run(_map(km, cells, cells), 6, particles=particles, oil_volume=1500.0, seed=7)
            found[particles, km] = _area_90(ds, -1)
    return found, GAUSS_90 * _law(1500.0, 6)


@pytest.mark.parametrize("particles", [250, 1000, 4000])
@pytest.mark.parametrize("km", [0.25, 1.0])
def test_the_oiled_area_does_not_depend_on_the_particle_count_or_the_cell_size(areas, particles, km):
    found, law = areas
    # the sampling error of a 90 % quantile's square: some 6 % at 250 particles
    assert found[particles, km] == pytest.approx(law, rel=0.15 if particles == 250 else 0.08)
    assert found[particles, km] == pytest.approx(found[4000, 1.0], rel=0.15 if particles == 250 else 0.08)


def test_the_area_grows_as_the_gravity_viscous_law():
    ds, _ = _run(_map(0.25, 80, 80), 12, particles=4000, oil_volume=1500.0)
    hours = (ds.time.values - ds.time.values[0]) / np.timedelta64(1, "h")
    # at release a uniform disc: 90 % of it within 0.9 of its area
    assert _area_90(ds, 0) == pytest.approx(0.9 * _law(1500.0, 0), rel=0.05)
    for t in (2, 4, 8, 12):
        i = int(np.argmin(np.abs(hours - t)))
        assert _area_90(ds, i) == pytest.approx(GAUSS_90 * _law(1500.0, t), rel=0.08), t
    # A ~ (t0 + t)^(1/2): from 2 h to 12 h the area grows by the law's factor
    ratio = _area_90(ds, int(np.argmin(np.abs(hours - 12)))) / _area_90(ds, int(np.argmin(np.abs(hours - 2))))
    assert ratio == pytest.approx(_law(1500.0, 12) / _law(1500.0, 2), rel=0.1)


@pytest.mark.parametrize("given", [{"spreading": True}, {}])
def test_the_default_is_spreading_true_wherever_oil_volume_is_given(given):
    ds, _ = _run(_map(0.25, 20, 20), 2, particles=200, oil_volume=100.0, diffusivity=1.0, **given)
    alone, _ = _run(_map(0.25, 20, 20), 2, particles=200, oil_volume=100.0, diffusivity=1.0, spreading=False)
    spread, _ = _run(_map(0.25, 20, 20), 2, particles=200, oil_volume=100.0, diffusivity=1.0, spreading=True)
    assert ds.attrs["spreading"] == "gravity-viscous"
    for name in ("particle_lat", "particle_lon", "oil_thickness"):
        np.testing.assert_array_equal(ds[name].values, spread[name].values)
    assert not np.array_equal(ds.particle_lon.values, alone.particle_lon.values)
    assert "spreading" not in alone.attrs


@pytest.mark.parametrize("arguments", [dict(oil_volume=None), dict(transport="cells"), dict(backward=True)])
def test_by_default_the_film_does_not_spread_where_it_cannot(arguments):
    kwargs = dict(particles=10, oil_volume=100.0) | arguments
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = forecast.run(_map(0.25, 20, 20), LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=15),
                          **kwargs)
    assert "spreading" not in ds.attrs


@pytest.mark.parametrize("arguments, message", [
    (dict(oil_volume=None), "needs oil_volume"),
    (dict(transport="cells"), "transport='particles'"),
    (dict(backward=True), "cannot run backward"),
    (dict(spreading=1), "True or False"),
    (dict(spreading=False, terminal_thickness=1e-4), "applies to spreading=True"),
    (dict(terminal_thickness=-1.0), "terminal_thickness"),
    (dict(max_thickness=1e-4), "terminal_thickness"),
])
def test_spreading_that_cannot_apply_is_refused(arguments, message):
    kwargs = dict(particles=10, oil_volume=100.0, spreading=True) | arguments
    with pytest.raises((ValueError, TypeError), match=message):
        forecast.run(_map(0.25, 20, 20), LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=15),
                     **kwargs)


def test_the_command_line_spreads():
    from velmora_tools import cli

    args = cli.build_parser().parse_args(["forecast", "gulf_of_mexico", "--lat", "28.7", "--lon", "-88.4",
                                          "--hours", "1", "--step-minutes", "10", "--out", "f.nc", "--spreading", "--terminal-thickness", "1e-4"])
    assert args.spreading is True and args.terminal_thickness == 1e-4
    spill = ["forecast", "gulf_of_mexico", "--lat", "28.7", "--lon", "-88.4", "--hours", "1", "--step-minutes", "10",
             "--out", "f.nc"]
    assert cli.build_parser().parse_args(spill).spreading is None  # the forecast's default
    assert cli.build_parser().parse_args([*spill, "--no-spreading"]).spreading is False


def _per_particle_step(self, afloat, k):
    # the plain form: each particle's sigma from its own volume and age
    volume = self.volume[afloat]
    age = (k - self.born[afloat]) * self.dt
    sigma = np.sqrt(np.maximum(self._variance(volume, age + self.dt) - self._variance(volume, age), 0.0))
    noise = self.rng.standard_normal((2, afloat.size))
    return noise[0] * sigma, noise[1] * sigma


@pytest.mark.parametrize("kernel", [True, False])
def test_the_sigma_worked_out_per_release_is_the_per_particle_one_bit_for_bit(monkeypatch, kernel):
    from velmora_tools.forecast import drift, spreading

    monkeypatch.setattr(drift, "_KERNEL", kernel)
    geomap = _map(0.5, 60, 60)
    options = dict(particles=600, oil_volume=500.0, release_duration=dt.timedelta(hours=2), members=2)
    fast, _ = _run(geomap, 4, **options)
    monkeypatch.setattr(spreading.Spreading, "step", _per_particle_step)
    plain, _ = _run(geomap, 4, **options)
    for name in plain.data_vars:
        np.testing.assert_array_equal(fast[name].values, plain[name].values, err_msg=name)
