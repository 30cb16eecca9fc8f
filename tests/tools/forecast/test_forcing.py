"""Forcing readers: variable discovery, grids, interpolation to cell centres, units, missing data."""

from __future__ import annotations

import gc
import os
import sys
import warnings

import numpy as np
import pytest

from cf_forcing import dataset, uniform, xr

from velmora_tools import maps
from velmora_tools.forecast import forcing
from velmora_tools.forecast.forcing import layout as forcing_layout
from velmora_tools.forecast.forcing.grid import Grid, GridReader
from velmora_tools.forecast.forcing.sampler import Sampler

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
    # grid-relative, on a grid without an angle: as they are
    (("sea_water_x_velocity", "sea_water_y_velocity"), ("u", "v"), ()),
    # the usual names of products, without standard names
    (("", ""), ("uo", "vo"), ()),
    (("", ""), ("water_u", "water_v"), ()),
    (("", ""), ("u", "v"), ()),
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


@pytest.mark.parametrize("kind, standard", [
    ("currents", ("sea_water_x_velocity", "sea_water_y_velocity")),
    ("currents", ("x_sea_water_velocity", "y_sea_water_velocity")),
    ("wind", ("x_wind", "y_wind")),
])
@pytest.mark.parametrize("units, turn", [("radians", np.radians(30.0)), ("degrees", 30.0)])
def test_grid_relative_components_on_a_regular_grid_are_turned_by_its_angle(kind, standard, units, turn):
    # a grid whose x axis points 30 degrees north of east, carrying 0.4 along x and -0.2 along y
    ds = dataset(uniform(0.4), uniform(-0.2), kind=kind, names=("u", "v"), standard=standard)
    ds["angle"] = (("lat", "lon"), np.full((ds.sizes["lat"], ds.sizes["lon"]), turn), {"units": units})
    a = np.radians(30.0)
    expected = (0.4 * np.cos(a) + 0.2 * np.sin(a), 0.4 * np.sin(a) - 0.2 * np.cos(a))
    if kind == "currents":
        east, north = metres_per_second(*currents_on(ds).fields(0))
        assert close(east[WATER], expected[0]) and close(north[WATER], expected[1])
    else:
        wind = forcing.Wind(ds).on(GULF.georeference, GULF.grid, ref_lat=28.0)
        assert wind.mean_metres_per_second(0) == pytest.approx(expected)


def _vo_on_other_dimensions():
    ds = dataset(uniform(1), uniform(1), standard=("", ""))
    return ds.assign(vo=ds["vo"].isel(lat=0, drop=True))


NOT_BY_NAME = "no variables with standard_name .* nor speeds named uo/vo or water_u/water_v"


@pytest.mark.parametrize("ds, words", [
    (dataset(uniform(1), uniform(1), names=("a", "b"), standard=("", "")), "no variables with standard_name"),
    (dataset(uniform(1), uniform(1), units="furlongs per fortnight"), "unknown units"),
    # usual names, but not a pair of speeds
    (dataset(uniform(1), uniform(1), standard=("", ""), units=""), NOT_BY_NAME),
    (dataset(uniform(1), uniform(1), standard=("sea_water_temperature", "")), NOT_BY_NAME),
    (_vo_on_other_dimensions(), NOT_BY_NAME),
])
def test_unusable_currents_are_refused_with_the_reason(ds, words):
    with pytest.raises(forcing.ForcingError, match=words):
        currents_on(ds)


@pytest.mark.parametrize("names", [("u10", "v10"), ("u", "v")])
def test_the_wind_is_found_by_its_usual_names_after_its_standard_names(names):
    plain = dataset(uniform(4.0), uniform(-2.0), kind="wind", names=names, standard=("", ""))
    assert forcing.Wind(plain).on(GULF.georeference, GULF.grid, ref_lat=28.0).mean_metres_per_second(0) \
        == pytest.approx((4.0, -2.0))
    plain = plain.rename({names[0]: "u10", names[1]: "v10"}) if names != ("u10", "v10") else plain
    # a pair with standard names comes first, whatever the names of the others
    both = plain.assign(ew=plain["u10"] * 2, nw=plain["v10"] * 2)
    both["ew"].attrs.update(standard_name="eastward_wind", units="m s-1")
    both["nw"].attrs.update(standard_name="northward_wind", units="m s-1")
    assert forcing.Wind(both).on(GULF.georeference, GULF.grid, ref_lat=28.0).mean_metres_per_second(0) \
        == pytest.approx((8.0, -4.0))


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
        return 3.0 + 0.01 * east_lon + 0.05 * glat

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
    with pytest.warns(UserWarning, match=r"currents data cover \d+\.\d % of the map's water cells"):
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


# -- several sources, fallbacks, layouts and implausible values ----------------------------

DAYS = ["2020-01-01T00", "2020-01-01T12", "2020-01-02T00", "2020-01-02T12"]


def _four_records(**kwargs):
    return dataset([uniform(0.1), uniform(0.2), uniform(0.3), uniform(0.4)], [uniform(-0.1)] * 4,
                   times=DAYS, lat=np.arange(20.0, 35.01, 0.5), lon=np.arange(-100.0, -75.0, 0.5), **kwargs)


@pytest.mark.parametrize("how", ["list", "glob", "reversed list"])
def test_files_of_one_product_join_along_time_bit_for_bit(tmp_path, how):
    whole = _four_records()
    for day, part in enumerate((whole.isel(time=slice(0, 2)), whole.isel(time=slice(2, 4)))):
        part.to_netcdf(tmp_path / f"currents_day{day}.nc")
    paths = [tmp_path / "currents_day0.nc", tmp_path / "currents_day1.nc"]
    source = {"list": paths, "glob": str(tmp_path / "currents_day*.nc"), "reversed list": paths[::-1]}[how]
    joined, single = currents_on(source), currents_on(whole)
    assert np.array_equal(joined.times, single.times)
    for index in range(4):
        for a, b in zip(joined.fields(index), single.fields(index)):
            assert np.array_equal(a, b)


def test_a_time_in_two_files_is_refused_naming_both(tmp_path):
    whole = _four_records()
    whole.isel(time=slice(0, 3)).to_netcdf(tmp_path / "a.nc")
    (whole.isel(time=slice(2, 4)) * 2).to_netcdf(tmp_path / "b.nc")  # the shared record differs
    with pytest.raises(forcing.ForcingError, match=r"2020-01-02T00.*in both .*a\.nc and .*b\.nc"):
        currents_on([tmp_path / "a.nc", tmp_path / "b.nc"])


def _hourly(hours, scale):
    """Records at ``hours`` after 2020-01-01T00 whose eastward current grows with the hour."""
    times = [str(np.datetime64("2020-01-01T00") + np.timedelta64(h, "h")) for h in hours]
    return dataset([uniform(scale * (1 + h / 24)) for h in hours], [uniform(0.0)] * len(hours), times=times,
                   lat=np.arange(20.0, 35.01, 0.5), lon=np.arange(-100.0, -75.0, 0.5))


# file name: (record hours, scale); a glob takes them in name order
@pytest.mark.parametrize("files, how, refused", [
    # records of two forecasts interleaved: joined, a run would alternate +0.2 and -0.2
    ({"a": (range(0, 25, 6), 0.2), "b": (range(3, 22, 6), -0.2)}, "list",
     r"a\.nc \(2020-01-01T00:00 to 2020-01-02T00:00\) and .*b\.nc .* overlap from 2020-01-01T03:00 "
     r"to 2020-01-01T21:00, with records at other times there \(2020-01-01T06:00 is only in .*a\.nc\)"),
    ({"a": (range(0, 25, 6), 0.2), "b": (range(3, 22, 6), -0.2)}, "glob",
     r"a\.nc .* and .*b\.nc .* overlap from 2020-01-01T03:00 to 2020-01-01T21:00"),
    # the same record times, other values
    ({"a": (range(0, 25, 6), 0.2), "b": (range(12, 37, 6), -0.2)}, "list",
     r"a\.nc .* and .*b\.nc .* overlap from 2020-01-01T12:00 to 2020-01-02T00:00, and time "
     r"2020-01-01T12:00 is in both .*a\.nc and .*b\.nc with other values"),
    ({"a": (range(0, 25, 6), 0.2), "b": (range(12, 37, 6), -0.2)}, "glob", r"a\.nc .* and .*b\.nc .* overlap"),
    # a file with fewer records inside the other's span
    ({"a": (range(0, 25, 6), 0.2), "b": ((6, 18), 0.2)}, "list",
     r"overlap from 2020-01-01T06:00 to 2020-01-01T18:00, with records at other times there "
     r"\(2020-01-01T12:00 is only in .*a\.nc\)"),
    # overlaps in which the files agree, and files that touch, are joined
    ({"a": (range(0, 25, 6), 0.2), "b": (range(12, 37, 6), 0.2)}, "list", None),
    ({"a": (range(0, 25, 6), 0.2), "b": (range(12, 37, 6), 0.2)}, "reversed list", None),
    ({"a": (range(0, 13, 6), 0.2), "b": (range(12, 25, 6), 0.2)}, "glob", None),
    ({"a": (range(0, 13, 6), 0.2), "b": (range(12, 25, 6), 0.2), "c": (range(6, 19, 6), 0.2)}, "glob", None),
], ids=["interleaved-list", "interleaved-glob", "other-values-list", "other-values-glob", "fewer-records-within",
        "agree-list", "agree-reversed-list", "touch-glob", "three-agree-glob"])
def test_files_of_one_product_that_overlap_join_only_where_they_agree(tmp_path, files, how, refused):
    paths = []
    for name, (hours, scale) in files.items():
        paths.append(tmp_path / f"currents_{name}.nc")
        _hourly(hours, scale).to_netcdf(paths[-1])
    source = {"list": paths, "reversed list": paths[::-1], "glob": str(tmp_path / "currents_*.nc")}[how]
    if refused is not None:
        with pytest.raises(forcing.ForcingError, match=refused):
            currents_on(source)
        return
    gridded = currents_on(source)
    hours = sorted({h for record_hours, _ in files.values() for h in record_hours})
    assert np.array_equal(gridded.times, np.datetime64("2020-01-01T00", "ns")
                          + np.array(hours) * np.timedelta64(1, "h"))
    for index, hour in enumerate(hours):
        east, north = metres_per_second(*gridded.fields(index))
        assert close(east[WATER], 0.2 * (1 + hour / 24)) and close(north[WATER], 0.0)


def test_a_second_product_fills_in_where_and_when_the_first_has_no_data():
    # A fine model over the west of the map for the first day, a coarse one everywhere for two.
    fine = dataset([uniform(0.5), uniform(0.5)], [uniform(0.0)] * 2, times=DAYS[:2],
                   lat=np.arange(20.0, 35.01, 0.1), lon=np.arange(-100.0, -88.0, 0.1))
    coarse = dataset([uniform(0.2)] * 4, [uniform(0.0)] * 4, times=DAYS,
                     lat=np.arange(10.0, 40.01, 1.0), lon=np.arange(-110.0, -70.0, 1.0))
    gridded = currents_on([fine, coarse])
    assert gridded.times.size == 4
    west = WATER & (GULF.lon < -88.2)[None, :]
    east_part = WATER & (GULF.lon > -87.9)[None, :]
    first, _ = metres_per_second(*gridded.fields(0))
    assert first[west] == pytest.approx(0.5) and first[east_part] == pytest.approx(0.2)
    assert gridded.coverage == pytest.approx(1.0)
    later, _ = metres_per_second(*gridded.fields(3))  # past the fine model's last time
    assert later[WATER] == pytest.approx(0.2)


@pytest.mark.parametrize("rule, share", [("linear", 4 / 6), ("nearest", 1.0), ("previous", 0.0)])
def test_a_fallback_on_a_coarser_time_axis_is_interpolated_on_its_own_records(rule, share):
    # An hourly model over the west, a 6-hourly one everywhere: at 04:00, a record time of the
    # hourly one only, the 6-hourly one is taken by the rule between its 00:00 and 06:00.
    hours = [f"2020-01-01T{h:02d}" for h in range(7)]
    fine = dataset([uniform(0.5)] * 7, [uniform(0.0)] * 7, times=hours,
                   lat=np.arange(20.0, 35.01, 0.1), lon=np.arange(-100.0, -88.0, 0.1))
    coarse = dataset([uniform(0.2), uniform(0.5)], [uniform(-0.1), uniform(0.1)], times=hours[::6],
                     lat=np.arange(10.0, 40.01, 1.0), lon=np.arange(-110.0, -70.0, 1.0))
    gridded = forcing.Currents([fine, coarse]).on(GULF.georeference, GULF.grid, time_interpolation=rule)
    assert gridded.times.size == 7
    west = WATER & (GULF.lon < -88.2)[None, :]
    east_part = WATER & (GULF.lon > -87.9)[None, :]
    for index, at in ((0, 0.0), (4, share), (6, 1.0)):
        east, north = metres_per_second(*gridded.fields(index))
        assert close(east[west], 0.5) and close(north[west], 0.0)
        assert close(east[east_part], 0.2 + 0.3 * at) and close(north[east_part], -0.1 + 0.2 * at), index


@pytest.mark.parametrize("levels, units, expected", [
    ([1000.0, 850.0, 500.0, 10.0], "hPa", 5.0),  # nearest 0 would be the top of the atmosphere
    ([1000.0, 5000.0, 85000.0, 100000.0], "Pa", 40.0),
    ([100.0, 50.0, 10.0, 2.0], "m", 40.0),
])
def test_the_surface_level_is_chosen_by_what_the_axis_measures(levels, units, expected):
    speeds = [5.0, 10.0, 20.0, 40.0]
    lat, lon = np.arange(20.0, 35.01, 1.0), np.arange(-100.0, -75.0, 1.0)
    field = np.broadcast_to(np.array(speeds)[:, None, None], (len(levels), lat.size, lon.size)).copy()
    coords = {"lat": ("lat", lat, {"units": "degrees_north"}), "lon": ("lon", lon, {"units": "degrees_east"}),
              "level": ("level", np.array(levels), {"units": units})}
    ds = xr.Dataset({"u": (("level", "lat", "lon"), field, {"standard_name": "eastward_wind", "units": "m s-1"}),
                     "v": (("level", "lat", "lon"), 0 * field, {"standard_name": "northward_wind",
                                                               "units": "m s-1"})}, coords=coords)
    wind = forcing.Wind(ds).on(GULF.georeference, GULF.grid, ref_lat=28.0)
    assert wind.mean_metres_per_second(0)[0] == pytest.approx(expected)


def test_a_vertical_axis_of_unknown_meaning_is_refused_by_name():
    ds = dataset(uniform(1.0), uniform(0.0), depths=[1.0, 2.0])
    ds = ds.rename(depth="lev")
    ds["lev"].attrs = {}
    with pytest.raises(forcing.ForcingError, match="vertical axis 'lev' is neither depth"):
        currents_on(ds)


@pytest.mark.parametrize("kind, where", [("currents", "block"), ("wind", "point")])
def test_impossible_speeds_are_missing_values_with_a_warning_that_counts_them(kind, where):
    lat, lon = np.arange(20.0, 35.01, 0.5), np.arange(-100.0, -75.0, 0.5)
    ds = dataset(uniform(0.3), uniform(0.0), lat=lat, lon=lon, kind=kind)
    name = "uo"
    if where == "block":
        ds[name][10:16, 20:28] = 1e30  # 6 x 8 points, no fill attribute
    else:
        ds[name][16, 24] = 1e30
    count = 48 if where == "block" else 1
    with pytest.warns(UserWarning, match=rf"{kind} in the dataset: {count} grid point\(s\) faster than"):
        if kind == "currents":
            east, _ = metres_per_second(*currents_on(ds).fields(0))
            assert east[WATER].max() == pytest.approx(0.3)
        else:
            wind = forcing.Wind(ds).on(GULF.georeference, GULF.grid, ref_lat=28.0)
            assert wind.mean_metres_per_second(0)[0] == pytest.approx(0.3)


# The limits are speeds (10 m/s of current, 100 m/s of wind): components under the limit
# each may still make a speed over it.
@pytest.mark.parametrize("kind, east, north, missing", [
    ("currents", 8.0, 8.0, True),  # 11.3 m/s
    ("currents", 7.0, 7.0, False),  # 9.9 m/s
    ("currents", -9.0, -5.0, True),  # 10.3 m/s
    ("wind", 80.0, 80.0, True),  # 113 m/s
    ("wind", 70.0, -70.0, False),  # 99 m/s
])
def test_a_point_is_implausible_by_its_speed_not_by_each_component(kind, east, north, missing):
    ds = dataset(uniform(0.3), uniform(0.0), lat=np.arange(20.0, 35.01, 0.5), lon=np.arange(-100.0, -75.0, 0.5),
                 kind=kind)
    ds["uo"][16, 24] = east
    ds["vo"][16, 24] = north
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if kind == "currents":
            fastest = metres_per_second(*currents_on(ds).fields(0))[0][WATER].max()
        else:
            fastest = forcing.Wind(ds).on(GULF.georeference, GULF.grid, ref_lat=28.0).mean_metres_per_second(0)[0]
    said = [str(w.message) for w in caught if "faster than" in str(w.message)]
    assert said == ([f"{kind} in the dataset: 1 grid point(s) faster than {10 if kind == 'currents' else 100} "
                     "m/s treated as missing"] if missing else [])
    if missing:
        assert fastest == pytest.approx(0.3)
    else:
        assert fastest > 0.3


def _curvilinear(angle_deg: float, east: float, north: float, names=("u", "v"), standard=("", "")):
    """A ROMS-like grid turned by ``angle_deg``, carrying a uniform (east, north) flow in grid axes."""
    a = np.radians(angle_deg)
    i, j = np.meshgrid(np.arange(40.0), np.arange(60.0), indexing="ij")
    # grid x axis points ``a`` north of east; 0.3 degree spacing from a corner south-west of the Gulf
    lon = -100.0 + 0.3 * (j * np.cos(a) - i * np.sin(a)) + 3.0
    lat = 17.0 + 0.3 * (j * np.sin(a) + i * np.cos(a))
    # grid-relative components of the east/north flow
    x = east * np.cos(a) + north * np.sin(a)
    y = -east * np.sin(a) + north * np.cos(a)
    attrs = [{"units": "m s-1"} | ({"standard_name": s} if s else {}) for s in standard]
    return xr.Dataset({
        names[0]: (("eta_rho", "xi_rho"), np.full(lat.shape, x), attrs[0]),
        names[1]: (("eta_rho", "xi_rho"), np.full(lat.shape, y), attrs[1]),
        "angle": (("eta_rho", "xi_rho"), np.full(lat.shape, a), {"units": "radians"}),
    }, coords={"lat_rho": (("eta_rho", "xi_rho"), lat, {"units": "degree_north"}),
               "lon_rho": (("eta_rho", "xi_rho"), lon, {"units": "degree_east"})})


@pytest.mark.parametrize("angle, standard, given", [
    (0.0, ("x_sea_water_velocity", "y_sea_water_velocity"), ()),
    (30.0, ("x_sea_water_velocity", "y_sea_water_velocity"), ()),
    (30.0, ("sea_water_x_velocity", "sea_water_y_velocity"), ()),
    (30.0, ("", ""), ("u", "v")),  # names without standard names: taken as the grid's own axes
])
def test_a_curvilinear_grid_is_read_and_its_components_turned_to_east_and_north(angle, standard, given):
    ds = _curvilinear(angle, 0.4, -0.2, standard=standard)
    gridded = currents_on(ds, *given)
    east, north = metres_per_second(*gridded.fields(0))
    covered = WATER & (east != 0)
    assert covered.sum() > 0.5 * WATER.sum()
    assert east[covered] == pytest.approx(0.4) and north[covered] == pytest.approx(-0.2)


def test_components_that_say_they_are_east_and_north_are_not_turned():
    ds = _curvilinear(30.0, 0.0, 0.0, standard=("surface_eastward_sea_water_velocity",
                                                 "surface_northward_sea_water_velocity"))
    ds["u"].values[:] = 0.4
    ds["v"].values[:] = -0.2
    for given in ((), ("u", "v")):
        east, north = metres_per_second(*currents_on(ds, *given).fields(0))
        covered = WATER & (east != 0)
        assert covered.sum() > 0.5 * WATER.sum()
        assert east[covered] == pytest.approx(0.4) and north[covered] == pytest.approx(-0.2)


def test_linear_interpolation_over_the_triangulation_is_exact_for_a_linear_field():
    ds = _curvilinear(20.0, 0.0, 0.0, names=("u", "v"))
    ds["u"].values = 0.01 * (ds["lon_rho"].values + 100.0) + 0.02 * (ds["lat_rho"].values - 17.0)
    ds["u"][5, 5] = np.nan  # a missing point: its triangles renormalise over the others
    east, _ = metres_per_second(*currents_on(ds, "u", "v").fields(0))
    glat, glon = np.meshgrid(GULF.lat, GULF.lon, indexing="ij")
    expected = 0.01 * (glon + 100.0) + 0.02 * (glat - 17.0)
    covered = WATER & (east != 0)
    assert covered.sum() > 0.5 * WATER.sum()
    # the given names are grid-relative, so the 20 degree angle turns them; undo that here
    a = np.radians(20.0)
    assert east[covered] == pytest.approx(expected[covered] * np.cos(a), rel=1e-9)


def test_a_curvilinear_grid_of_four_points_around_the_map_covers_every_water_cell():
    # two triangles, each holding half the map: a linear field comes out exact on all of it
    lat = np.array([[25.0, 26.0], [33.0, 32.0]])
    lon = np.array([[-93.0, -82.0], [-94.0, -83.0]])
    ds = xr.Dataset({
        "u": (("eta", "xi"), 0.01 * (lon + 100.0) + 0.02 * (lat - 17.0), {"units": "m s-1"}),
        "v": (("eta", "xi"), np.full(lat.shape, -0.2), {"units": "m s-1"}),
    }, coords={"lat2d": (("eta", "xi"), lat, {"units": "degree_north"}),
               "lon2d": (("eta", "xi"), lon, {"units": "degree_east"})})
    east, north = metres_per_second(*currents_on(ds, "u", "v").fields(0))
    glat, glon = np.meshgrid(GULF.lat, GULF.lon, indexing="ij")
    assert np.count_nonzero(east[WATER]) == WATER.sum()
    assert close(east[WATER], 0.01 * (glon[WATER] + 100.0) + 0.02 * (glat[WATER] - 17.0), rel=1e-9)
    assert close(north[WATER], -0.2, rel=1e-9)


def test_coordinates_are_known_by_units_and_standard_names_before_their_names():
    ds = dataset(uniform(0.3), uniform(0.1), lat=np.arange(20.0, 35.01, 0.5), lon=np.arange(-100.0, -75.0, 0.5))
    ds["lat"].attrs = {"units": "degree"}  # 'degree' ends in 'e' but says nothing of east
    ds["lon"].attrs = {"units": "degree"}
    east, north = metres_per_second(*currents_on(ds).fields(0))
    assert east[WATER] == pytest.approx(0.3) and north[WATER] == pytest.approx(0.1)
    swapped = ds.rename(lat="a", lon="b")
    swapped["a"].attrs = {"units": "degrees_north"}
    swapped["b"].attrs = {"standard_name": "longitude"}
    east, _ = metres_per_second(*currents_on(swapped).fields(0))
    assert east[WATER] == pytest.approx(0.3)


def test_a_curvilinear_grid_without_coordinates_says_what_is_supported():
    ds = _curvilinear(0.0, 0.1, 0.1, standard=("eastward_sea_water_velocity", "northward_sea_water_velocity"))
    ds = ds.drop_vars(["lat_rho", "lon_rho"])
    with pytest.raises(forcing.ForcingError, match="no 2-D latitude/longitude.*supports a regular"):
        currents_on(ds)


@pytest.mark.parametrize("make, words", [
    (lambda p: p.write_bytes(b"\x89HDF\r\n\x1a\n" + b"\0" * 200), "cannot be read as NetCDF"),
    (lambda p: p.mkdir(), "is a directory"),
    (lambda p: os.mkfifo(p), "is not a regular file"),
])
def test_unreadable_forcing_paths_are_refused_naming_the_file(tmp_path, make, words):
    path = tmp_path / "bad.nc"
    make(path)
    with pytest.raises(forcing.ForcingError, match=rf"bad\.nc: {words}"):
        currents_on(path)


def test_forcing_for_another_region_or_another_time_is_refused():
    elsewhere = dataset(uniform(0.3), uniform(0.1), lat=np.arange(40.0, 45.01, 0.5),
                        lon=np.arange(0.0, 10.0, 0.5))
    for source, name in ((elsewhere, "the dataset"), ([_four_records(), elsewhere], "dataset 2 of the list")):
        gridded = currents_on(source)  # alone, or as a useless fallback
        gridded.fields(0)
        with pytest.raises(forcing.ForcingError, match=f"in {name} cover none of the map's water"):
            forcing.warn_coverage(gridded)
    old = currents_on(_four_records())
    start = np.datetime64("2021-01-01T00", "ns")
    with pytest.raises(forcing.ForcingError, match="no record in the forecast from 2021-01-01"):
        forcing.check_span(old, start, start + np.timedelta64(48, "h"))
    forcing.check_span(old, np.datetime64("2020-01-01T06", "ns"), np.datetime64("2020-01-02T12", "ns"))


@pytest.mark.parametrize("engine", ["h5netcdf", "netcdf4"])
def test_a_damaged_file_is_one_error_naming_it_and_nothing_else(tmp_path, monkeypatch, engine):
    pytest.importorskip({"h5netcdf": "h5netcdf", "netcdf4": "netCDF4"}[engine])
    path = tmp_path / "damaged.nc"
    dataset(uniform(0.2), uniform(0.1), times=["2024-03-01T00", "2024-03-01T06"]).to_netcdf(path)
    data = bytearray(path.read_bytes())
    for offset in range(100, 700, 100):  # the superblock and the first object headers
        data[offset] ^= 0xFF
    path.write_bytes(bytes(data))
    opener = xr.open_dataset
    monkeypatch.setattr(xr, "open_dataset", lambda p: opener(p, engine=engine))
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(forcing.ForcingError, match=r"damaged\.nc: cannot be read as NetCDF \(.+\)"):
        currents_on(path)
    gc.collect()
    assert unraisable == []  # no traceback of a half-opened file at exit


class _Nodes(GridReader):
    """Scattered points along one dimension, each cell sampled at the nearest: all that a
    third layout needs."""

    described = "scattered nodes"

    def read(self, ds, var, axes, what):
        if len(axes.other) != 1 or axes.lat or axes.lon:
            return None
        lat, lon = (np.asarray(ds[name].values, dtype=float) for name in ("node_lat", "node_lon"))
        return var.transpose(*axes.time, axes.other[0]), Grid(lat=lat, lon=lon, reader=self)

    def sampler(self, grid, georef, cells, label):
        rows, columns = np.nonzero(cells)
        nearest = np.argmin((georef.lat[rows, None] - grid.lat) ** 2 + (georef.lon[columns, None] - grid.lon) ** 2,
                            axis=1)
        return Sampler(rows, columns, nearest[None, :], np.ones((1, rows.size)), cells.shape)


def test_a_new_grid_layout_is_one_reader_added_to_the_list(monkeypatch):
    rng = np.random.default_rng(1)
    lat, lon = rng.uniform(18.0, 31.0, 12), rng.uniform(-98.0, -80.0, 12)
    ds = xr.Dataset({name: ("node", np.full(12, value), {"standard_name": standard, "units": "m s-1"})
                     for name, value, standard in (("u", 0.3, "eastward_sea_water_velocity"),
                                                   ("v", -0.1, "northward_sea_water_velocity"))},
                    coords={"node_lat": ("node", lat), "node_lon": ("node", lon)})
    with pytest.raises(forcing.ForcingError, match=r"not a grid it can read; .* or a curvilinear one \(2-D"):
        currents_on(ds)
    monkeypatch.setattr(forcing_layout, "READERS", (*forcing_layout.READERS, _Nodes()))
    gridded = currents_on(ds)
    east, north = metres_per_second(*gridded.fields(0))
    assert close(east[WATER], 0.3) and close(north[WATER], -0.1)
    assert gridded.coverage == 1.0
    with pytest.raises(forcing.ForcingError, match=r"curvilinear one \(2-D latitude/longitude coordinates\) or "
                                                   r"scattered nodes, with a time axis"):
        currents_on(ds.expand_dims(member=2, layer=3).transpose("member", "layer", "node"))
