"""Gridded fields over the window the oil reached: the whole map's values there bit for bit,
nothing outside it, a CF sub-grid that every consumer of a forecast reads, and forecasts whose
oil reaches almost nothing."""

from __future__ import annotations

import datetime as dt
import json
import warnings

import numpy as np
import pytest

from cf_forcing import dataset, uniform, xr

from velmora_tools import cli, forecast
from velmora_tools.forecast import budget, export, output
from velmora_tools.geo import GeoMap, GeoReference

SPILL = (28.736, -88.387)
ROWS, COLUMNS = 60, 90
GRIDDED = ("density", "probability_of_oiling", "oil_thickness", "stranded_mass", "first_arrival_time",
           "land_binary_mask")


def _map() -> GeoMap:
    """1/60 degree cells, a land rim in the north and an island east of the spill, which the oil reaches."""
    grid = np.ones((ROWS, COLUMNS), dtype=np.int32)
    grid[:4, :] = 0
    grid[24:36, 52:56] = 0
    georef = GeoReference(west=SPILL[1] - COLUMNS / 120, north=SPILL[0] + ROWS / 120, cell_deg=1 / 60,
                          rows=ROWS, columns=COLUMNS)
    return GeoMap(name="box", grid=grid, georeference=georef, description="a test box", attribution="")


def _run(grid_extent: str | None = None, **kwargs) -> xr.Dataset:
    currents = dataset(uniform(0.8), uniform(0.05), times=["2024-03-01T00", "2024-03-02T00"],
                       lat=np.arange(27.0, 31.01, 0.5), lon=np.arange(-90.0, -86.99, 0.5))
    options = dict(currents=currents, diffusivity=20.0, members=3, particles=300, oil_volume=200.0,
                   current_sigma=0.05, release_duration=dt.timedelta(hours=1))
    options.update(kwargs)
    if grid_extent is not None:
        options["grid_extent"] = grid_extent
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return forecast.run(_map(), *SPILL, dt.datetime(2024, 3, 1), dt.timedelta(hours=5), dt.timedelta(minutes=10),
                            **options)


@pytest.fixture(scope="module", params=["particles", "cells"])
def pair(request):
    """The same forecast gridded over the whole map (the default) and over the oil's window."""
    return _run(transport=request.param), _run("window", transport=request.param)


def _window(ds: xr.Dataset) -> tuple[slice, slice]:
    r0, c0 = (int(v) for v in ds.attrs["grid_window_offset"])
    return slice(r0, r0 + ds.sizes["lat"]), slice(c0, c0 + ds.sizes["lon"])


def test_the_window_holds_the_whole_maps_values_and_nothing_is_left_outside(pair):
    whole, part = pair
    assert whole["density"].shape[1:] == (ROWS, COLUMNS) and "grid_window_offset" not in whole.attrs
    assert part.attrs["grid_extent"] == "window" and list(part.attrs["map_shape"]) == [ROWS, COLUMNS]
    rows, columns = _window(part)
    assert part.sizes["lat"] < ROWS and part.sizes["lon"] < COLUMNS
    if "stranded_mass" in whole:  # the fixture strands oil on the island, which the window must hold
        assert float(whole["stranded_mass"].max()) > 0
    for name in GRIDDED:
        if name not in whole:
            continue
        full, cut = whole[name].values, part[name].values
        inside = full[..., rows, columns]
        assert inside.dtype == cut.dtype and np.array_equal(inside, cut, equal_nan=name == "first_arrival_time"), name
        if name == "land_binary_mask":
            continue
        outside = full.copy()
        outside[..., rows, columns] = 0 if full.dtype.kind != "M" else np.datetime64("NaT")
        assert (np.isnat(outside).all() if full.dtype.kind == "M" else not outside.any()), name
    for name, axis in (("lat", rows), ("lon", columns)):
        np.testing.assert_array_equal(part[name].values, whole[name].values[axis])
        np.testing.assert_array_equal(part[f"{name}_bnds"].values, whole[f"{name}_bnds"].values[axis])
    assert part.attrs["geospatial_lat_max"] == float(part["lat_bnds"].values[0, 0])
    assert part.attrs["geospatial_lon_min"] == float(part["lon_bnds"].values[0, 0])
    # what is not gridded is the same
    for name in ("particle_lat", "particle_count", "particles_afloat", "particles_left_map"):
        np.testing.assert_array_equal(part[name].values, whole[name].values)
    # the spill's cell and the margin lie inside
    r, c = (int(v) for v in part.attrs["spill_cell"])
    assert rows.start + 2 <= r < rows.stop - 2 and columns.start + 2 <= c < columns.stop - 2


def test_the_whole_map_option_is_the_default_and_a_bad_extent_is_refused():
    np.testing.assert_array_equal(_run("map", particles=50, members=1)["density"].values,
                                  _run(particles=50, members=1)["density"].values)
    with pytest.raises(ValueError, match="grid_extent must be one of 'map', 'window'"):
        _run("box", particles=10, members=1)


def test_the_window_file_reads_back_as_its_own_grid(pair, tmp_path):
    _, part = pair
    path = tmp_path / "f.nc"
    output.to_netcdf(part, path)
    with xr.open_dataset(path) as back:
        assert back["density"].encoding["chunksizes"] == (1, part.sizes["lat"], part.sizes["lon"])
        np.testing.assert_array_equal(back["density"].values, part["density"].values)
        np.testing.assert_array_equal(back["lat"].values, part["lat"].values)
        assert list(back.attrs["grid_window_offset"]) == list(part.attrs["grid_window_offset"])


def test_exports_and_the_budget_are_the_same_from_the_window(pair, tmp_path):
    whole, part = pair
    levels = (0.3, 5.0)
    paths = {}
    for label, ds in (("map", whole), ("window", part)):
        paths[label] = tmp_path / f"{label}.geojson"
        export.save_geojson(ds, paths[label], levels=levels)
    features = [json.loads(paths[label].read_text())["features"] for label in ("map", "window")]
    assert features[0] and features[0] == features[1]
    if "mass_surface" in whole:  # the particle path's budget
        assert budget.format_budget(part) == budget.format_budget(whole)


def test_the_pictures_frame_the_oil_within_the_window(pair, tmp_path):
    pytest.importorskip("matplotlib")
    from velmora_tools.forecast import plot

    whole, part = pair
    # the oil's frame lies within the window and holds every cell the oil reached
    west, south, east, north = plot.resolve_view(part, "auto")
    assert west >= float(part["lon_bnds"].min()) and east <= float(part["lon_bnds"].max())
    assert south >= float(part["lat_bnds"].min()) and north <= float(part["lat_bnds"].max())
    oiled = part["density"].values.any(axis=0)
    lat, lon = np.meshgrid(part["lat"].values, part["lon"].values, indexing="ij")
    assert oiled.any() and (west < lon[oiled]).all() and (lon[oiled] < east).all()
    assert (south < lat[oiled]).all() and (lat[oiled] < north).all()
    plot.save_png(part, tmp_path / "f.png")
    assert (tmp_path / "f.png").stat().st_size > 0


def test_the_page_draws_the_window(pair):
    pytest.importorskip("bokeh", reason="bokeh is not installed: pip install '.[page]'")
    from velmora_tools.forecast import page

    whole, part = pair
    text = page.html_page(part)
    assert "<html" in text.lower() and len(text) <= len(page.html_page(whole))


def test_the_command_writes_every_output_from_the_window(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    currents = tmp_path / "currents.nc"
    dataset(uniform(0.0), uniform(1.0)).to_netcdf(currents)  # north onto the Spanish coast
    summaries = {}
    for extent in ("map", "window"):
        out = tmp_path / extent
        out.mkdir()
        argv = ["forecast", "strait_of_gibraltar", "--lat", "36.05", "--lon", "-6.0", "--hours", "6",
                "--step-minutes", "10", "--start", "2024-03-01T00", "--currents", str(currents), "--members", "2",
                "--refloat-hours", "1e9",
                "--particles", "200", "--diffusivity", "5", "--oil", "Brent", "--oil-volume", "50",
                "--grid-extent", extent, "--out", str(out / "f.nc"), "--png", str(out / "f.png"),
                "--geojson", str(out / "f.geojson"), "--budget-png", str(out / "budget.png")]
        assert cli.main(argv) == 0
        summaries[extent] = capsys.readouterr().out.replace(str(out), "")
        assert all((out / name).stat().st_size > 0 for name in ("f.nc", "f.png", "f.geojson", "budget.png"))
    assert "cells oiled" in summaries["map"] and summaries["map"] == summaries["window"]
    with xr.open_dataset(tmp_path / "map" / "f.nc") as whole, xr.open_dataset(tmp_path / "window" / "f.nc") as part:
        rows, columns = _window(part)
        np.testing.assert_array_equal(whole["stranded_mass"].values[:, rows, columns], part["stranded_mass"].values)
        assert float(part["stranded_mass"].max()) > 0


@pytest.mark.parametrize("transport", ["particles", "cells"])
def test_oil_that_leaves_the_map_at_once_leaves_a_window_at_the_spill(transport, tmp_path):
    # 9 m/s east from the map's eastern column: every particle is off the map after the first step
    east_edge = SPILL[1] + COLUMNS / 120 - 1 / 120
    currents = dataset(uniform(9.0), uniform(0.0), times=["2024-03-01T00", "2024-03-02T00"],
                       lat=np.arange(27.0, 31.01, 0.5), lon=np.arange(-90.0, -86.99, 0.5))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = forecast.run(_map(), SPILL[0], east_edge, dt.datetime(2024, 3, 1), dt.timedelta(hours=2),
                          dt.timedelta(minutes=10), currents=currents, particles=100, transport=transport,
                          grid_extent="window")
    assert int(ds["particles_left_map"].values[0, -1]) == 100
    assert (ds.sizes["lat"], ds.sizes["lon"]) == (5, 3)  # the spill's cell, two cells around, the map's edge
    assert not ds["density"].values[1:].any()
    output.to_netcdf(ds, tmp_path / "f.nc")
    assert export.save_geojson(ds, tmp_path / "f.geojson") >= 1  # the spill point at least


def test_outputs_before_any_release_are_empty_in_the_window(tmp_path):
    # a forecast that releases no oil at all is refused; this one releases none for four hours
    rate = [("2024-03-01T00", 0.0), ("2024-03-01T04", 0.0), ("2024-03-01T04", 10.0), ("2024-03-01T05", 10.0)]
    options = dict(particles=20, members=1, release_duration=None, oil_volume=None, release_rate=rate)
    whole, part = _run(**options), _run("window", **options)
    assert list(part["particles_released"].values[:4]) == [0, 0, 0, 0] and int(part["particles_released"][-1]) == 20
    rows, columns = _window(part)
    assert not part["density"].values[:4].any() and part["density"].values[-1].any()
    for name in ("density", "probability_of_oiling", "stranded_mass"):
        np.testing.assert_array_equal(whole[name].values[:, rows, columns], part[name].values)
    output.to_netcdf(part, tmp_path / "f.nc")
    with xr.open_dataset(tmp_path / "f.nc") as back:
        assert not back["density"].values[:4].any()
