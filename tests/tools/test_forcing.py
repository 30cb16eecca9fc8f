"""Forcing readers: variable discovery, grids, interpolation to cell centres, units, missing data."""

from __future__ import annotations

import numpy as np
import pytest

from cf_forcing import dataset, uniform

from velmora_tools import maps
from velmora_tools.forecast import forcing

GULF = maps.get("gulf_of_mexico")
WATER = GULF.grid == 1


def currents_on(ds, *names):
    return forcing.Currents(ds, *names).on(GULF.georeference, GULF.grid)


def close(actual, expected, rel=1e-6, absolute=1e-12) -> bool:
    """pytest.approx's test, |actual - expected| <= max(rel |expected|, absolute), on whole
    arrays at once (approx walks them element by element in Python)."""
    actual, expected = np.asarray(actual, dtype=float), np.asarray(expected, dtype=float)
    return actual.size > 0 and bool((np.abs(actual - expected) <= np.maximum(rel * np.abs(expected), absolute)).all())


def metres_per_second(u, v):
    """Back from the simulator's (y, x) cells per second to eastward/northward m/s, (x, y)."""
    return u.T * GULF.cell_ew_m[:, None], -v.T * GULF.cell_ns_m


@pytest.mark.parametrize("standard, names, given", [
    (("eastward_sea_water_velocity", "northward_sea_water_velocity"), ("uo", "vo"), ()),
    (("surface_eastward_sea_water_velocity", "surface_northward_sea_water_velocity"), ("a", "b"), ()),
    (("x_sea_water_velocity", "y_sea_water_velocity"), ("u", "v"), ()),
    (("", ""), ("water_u", "water_v"), ("water_u", "water_v")),
    (("eastward_sea_water_velocity", "northward_sea_water_velocity"), ("uo", "vo"), ("vo", "uo")),
])
def test_currents_are_found_by_standard_name_or_by_the_names_given(standard, names, given):
    ds = dataset(uniform(0.5), uniform(-0.25), names=names, standard=standard)
    u, v = currents_on(ds, *given).fields(0)
    assert u.shape == v.shape == (450, 240)  # (columns, rows) of the map: indexed (y, x)
    east, north = metres_per_second(u, v)
    expected = (0.5, -0.25) if given != ("vo", "uo") else (-0.25, 0.5)
    assert close(east[WATER], expected[0]) and close(north[WATER], expected[1])
    assert not east[~WATER].any() and not north[~WATER].any()  # land gets no current


def test_a_northward_current_is_a_negative_v_and_each_row_has_its_own_east_west_scale():
    u, v = currents_on(dataset(uniform(1.0), uniform(1.0))).fields(0)
    x, y = GULF.source
    assert v[y, x] == pytest.approx(-1.0 / GULF.cell_ns_m)
    assert u[y, x] == pytest.approx(1.0 / (GULF.cell_ns_m * np.cos(np.radians(GULF.lat[x]))))
    # The same eastward speed is more cells per second further north (open sea rows).
    assert u[y, 100] > u[y, 150] > u[y, 230]


@pytest.mark.parametrize("ds, words", [
    (dataset(uniform(1), uniform(1), standard=("", "")), "no variables with standard_name"),
    (dataset(uniform(1), uniform(1), units="furlongs per fortnight"), "unknown units"),
])
def test_unusable_currents_are_refused_with_the_reason(ds, words):
    with pytest.raises(forcing.ForcingError, match=words):
        currents_on(ds)


@pytest.mark.parametrize("names, words", [(("uo", "nope"), "no variable 'nope'"),
                                          (("uo", None), "give both")])
def test_wrong_variable_names_are_refused(names, words):
    with pytest.raises(forcing.ForcingError, match=words):
        currents_on(dataset(uniform(1), uniform(1)), *names)


def test_an_extra_axis_that_is_not_time_or_depth_is_refused():
    ds = dataset(uniform(1), uniform(1))
    ds = ds.expand_dims(ensemble=3).transpose("ensemble", ...)
    with pytest.raises(forcing.ForcingError, match="dimension 'ensemble' of size 3"):
        currents_on(ds)


@pytest.mark.parametrize("depths, positive, level", [([0.5, 10.0, 50.0], "down", 0),
                                                     ([-50.0, -10.0, -0.5], "up", 2)])
def test_the_level_nearest_the_surface_is_taken(depths, positive, level):
    ds = dataset(uniform(0.2), uniform(0.0), depths=depths)
    ds["depth"].attrs["positive"] = positive
    east, _ = metres_per_second(*currents_on(ds).fields(0))
    assert close(east[WATER], 0.2 * (1 + level))


@pytest.mark.parametrize("flip_lat, lon_0_360, units, factor", [
    (False, False, "m s-1", 1.0),
    (True, False, "m/s", 1.0),
    (False, True, "m s-1", 1.0),
    (True, True, "cm s-1", 0.01),
    (False, False, "knots", 1852 / 3600),
])
def test_bilinear_interpolation_to_cell_centres_is_exact_for_a_linear_field(flip_lat, lon_0_360, units, factor):
    lat = np.arange(25.0, 33.01, 0.25)
    lon = np.arange(0.0, 360.0, 0.25) if lon_0_360 else np.arange(-95.0, -80.0 + 0.01, 0.25)
    if flip_lat:
        lat = lat[::-1]

    def field(glat, glon):
        # Linear in longitude over the map; on a 0..360 grid the map's -91.5..-84 is 268.5..276.
        east_lon = np.where(glon > 180, glon - 360, glon)
        return 3.0 + 0.1 * east_lon + 0.05 * glat

    ds = dataset(field, uniform(0.0), lat=lat, lon=lon, units=units)
    east, north = metres_per_second(*currents_on(ds).fields(0))
    glat, glon = np.meshgrid(GULF.lat, GULF.lon, indexing="ij")
    assert close(east[WATER], factor * field(glat, glon)[WATER], rel=1e-9)
    assert not north.any()


def test_missing_values_are_left_out_and_uncovered_water_gets_zero():
    lat = np.arange(25.0, 33.01, 0.5)
    lon = np.arange(-95.0, -87.0 + 0.01, 0.5)  # ends at 87 W: the map's east part has no data
    ds = dataset(uniform(0.3), uniform(0.1), lat=lat, lon=lon)
    ds["uo"][5, 6] = np.nan  # one missing grid point inside the map
    ds["vo"][5, 6] = np.nan
    gridded = currents_on(ds)
    east, north = metres_per_second(*gridded.fields(0))
    west_part = GULF.lon < -87.0
    covered = WATER & west_part[None, :]
    # Around the missing point the other corners give the value; nothing is lost or NaN.
    assert close(east[covered], 0.3) and close(north[covered], 0.1)
    assert not east[:, ~west_part].any()
    assert gridded.coverage == pytest.approx(covered.sum() / WATER.sum())
    with pytest.warns(UserWarning, match=r"currents cover \d+\.\d % of the map's water cells"):
        forcing.warn_coverage(gridded)


def test_the_wind_is_its_mean_over_the_water_in_cells_per_second():
    # The eastward wind grows northward, where the land is: the land cells must not count.
    def east(glat, glon):
        return glat - 20.0

    ds = dataset(east, uniform(-2.0), kind="wind", standard=("x_wind", "y_wind"),
                 lat=np.arange(26.0, 32.0, 0.25), lon=np.arange(-92.0, -83.0, 0.25))
    wind = forcing.Wind(ds).on(GULF.georeference, GULF.grid, ref_lat=28.736)
    per_cell = np.broadcast_to((GULF.lat - 20.0)[:, None], WATER.shape)
    mean_east = per_cell[WATER].mean()
    assert abs(mean_east - per_cell.mean()) > 0.1
    assert wind.mean_metres_per_second(0) == pytest.approx((mean_east, -2.0), rel=1e-9)
    wx, wy = wind.vector(0)
    assert wx == pytest.approx(2.0 / GULF.cell_ns_m, rel=1e-6)  # southward wind: +x
    assert wy == pytest.approx(mean_east / GULF.georeference.cell_ew_m_at(28.736), rel=1e-6)


def test_the_record_in_force_is_the_last_one_at_or_before_a_time():
    ds = dataset([uniform(1.0), uniform(2.0), uniform(3.0)], [uniform(0.0)] * 3,
                 times=["2020-01-01T00", "2020-01-01T06", "2020-01-01T12"])
    gridded = currents_on(ds)
    t = np.datetime64("2020-01-01T00", "ns")
    hour = np.timedelta64(1, "h")
    assert [gridded.index_at(t + k * hour) for k in (-3, 0, 5, 6, 11, 12, 40)] == [0, 0, 0, 1, 1, 2, 2]
    east, _ = metres_per_second(*gridded.fields(2))
    assert close(east[WATER], 3.0)


def test_a_netcdf_file_is_read_like_the_dataset(tmp_path):
    ds = dataset(uniform(0.4), uniform(0.2), times=["2020-01-01T00", "2020-01-02T00"])
    path = tmp_path / "currents.nc"
    ds.to_netcdf(path)
    from_file = currents_on(path).fields(1)
    from_memory = currents_on(ds).fields(1)
    assert np.array_equal(from_file[0], from_memory[0]) and np.array_equal(from_file[1], from_memory[1])
    with pytest.raises(FileNotFoundError):
        currents_on(tmp_path / "missing.nc")


@pytest.mark.parametrize("k, dt, ns, ew", [(10.0, 600.0, 1853.0, 1625.0), (0.5, 3600.0, 926.0, 750.0)])
def test_gamma_for_diffusivity_matches_the_variance_of_the_uniform_draw(k, dt, ns, ew):
    gamma = forcing.gamma_for_diffusivity(k, dt, ns, ew)
    # gamma * U(-2, 2) has variance 4 gamma^2 / 3 cells^2; in metres (geometric-mean cell) it is 2 K dt.
    assert 4 * gamma**2 / 3 * ns * ew == pytest.approx(2 * k * dt)
    assert forcing.gamma_for_diffusivity(0.0, dt, ns, ew) == 0.0
    with pytest.raises(ValueError, match="diffusivity"):
        forcing.gamma_for_diffusivity(-1.0, dt, ns, ew)
