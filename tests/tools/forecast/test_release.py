"""Where and when the oil starts: an observed slick (polygon, shapefile, raster), a source
moving along a track, a release rate that varies in time."""

from __future__ import annotations

import datetime as dt
import json

import numpy as np
import pytest

from cf_forcing import xr  # noqa: F401 - skips without xarray

from velmora_tools import forecast, maps
from velmora_tools.forecast import members, plan as plans

shapely = pytest.importorskip("shapely", reason="shapely is not installed: pip install '.[shapes]'")

START = dt.datetime(2024, 3, 1, 6)
TEN_MINUTES = dt.timedelta(minutes=10)
GULF = maps.get("gulf_of_mexico")
# An area aligned with the cells (rows 90..119, columns 120..149 of the Gulf map) that takes
# in the Mississippi delta: 41 % of its cells are land.
WEST, EAST, SOUTH, NORTH = -89.5, -89.0, 29.0, 29.5
BOX = {"type": "Polygon", "coordinates": [[[WEST, SOUTH], [EAST, SOUTH], [EAST, NORTH], [WEST, NORTH],
                                           [WEST, SOUTH]]]}


def _run(**kwargs):
    args = dict(map="gulf_of_mexico", lat=None, lon=None, start=START, duration=dt.timedelta(hours=1),
                time_step=TEN_MINUTES)
    args.update(kwargs)
    return forecast.run(**args)


@pytest.fixture(params=["particles", "cells"])
def run(request):
    """``_run`` on one of the two paths of a member: every release works on both."""
    return lambda **kwargs: _run(transport=request.param, **kwargs)


def _first(ds, member=0):
    """Cells (row, column) of the particles of a member at the first output."""
    at = (ds["particle_member"].values == member) & (ds["particle_time"].values == ds["time"].values[0])
    x, y = GULF.georeference.position(ds["particle_lat"].values[at], ds["particle_lon"].values[at])
    return np.floor(x).astype(int), np.floor(y).astype(int)


def test_a_seed_area_spreads_the_particles_evenly_over_its_water_and_never_on_land(run):
    ds = run(seed_area=BOX, particles=20000, members=2)
    grid = GULF.grid
    rows, columns = _first(ds)
    assert rows.size == 20000
    assert (grid[rows, columns] == 1).all()
    assert rows.min() >= 90 and rows.max() <= 119 and columns.min() >= 120 and columns.max() <= 149
    # each quadrant holds the share of the particles its water area has
    area = GULF.georeference.cell_ns_m * GULF.georeference.cell_ew_m
    water = (grid[90:120, 120:150] == 1) * area[90:120, None]
    for r, c in ((slice(0, 15), slice(0, 15)), (slice(0, 15), slice(15, 30)),
                 (slice(15, 30), slice(0, 15)), (slice(15, 30), slice(15, 30))):
        expected = water[r, c].sum() / water.sum()
        inside = ((rows - 90 >= r.start) & (rows - 90 < r.stop) & (columns - 120 >= c.start)
                  & (columns - 120 < c.stop)).mean()
        assert inside == pytest.approx(expected, abs=0.012)
    # members draw their own positions
    assert not np.array_equal(_first(ds, 0), _first(ds, 1))


def test_a_polygon_across_cells_is_seeded_in_proportion_to_the_area_inside_it(run):
    # a triangle in open water whose edges cut through cells
    lon0, lat0 = -88.37, 28.41
    triangle = shapely.Polygon([(lon0, lat0), (lon0 + 0.31, lat0 + 0.02), (lon0 + 0.05, lat0 + 0.27)])
    ds = run(seed_area=triangle, particles=20000)
    lat, lon = ds["particle_lat"].values[:20000], ds["particle_lon"].values[:20000]
    assert shapely.contains_xy(triangle.buffer(1e-9), lon, lat).all()
    # halves of the triangle by a line through its middle: shares as their areas
    cut = lon0 + 0.12
    west = triangle.intersection(shapely.box(-180, -90, cut, 90)).area / triangle.area
    assert (lon < cut).mean() == pytest.approx(west, abs=0.012)


def test_a_slick_smaller_than_a_cell_is_seeded_over_itself(run):
    # a triangle about 100 m across, a hundredth of its cell's area
    lon0, lat0 = -88.3771, 28.4129
    tiny = shapely.Polygon([(lon0, lat0), (lon0 + 0.001, lat0), (lon0, lat0 + 0.001)])
    ds = run(seed_area=tiny, particles=2000, duration=dt.timedelta(0))
    lat, lon = ds["particle_lat"].values, ds["particle_lon"].values
    assert shapely.contains_xy(tiny.buffer(1e-9), lon, lat).all()
    assert np.unique(lon).size == 2000
    assert (lon < lon0 + 0.0005).mean() == pytest.approx(0.75, abs=0.04)  # the wide half of the triangle


def test_the_seed_area_is_read_from_geojson_shapefile_and_raster_files(tmp_path, run):
    geojson = tmp_path / "slick.geojson"
    geojson.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": BOX}]}))
    raster = np.zeros(GULF.grid.shape, dtype=bool)
    raster[90:120, 120:150] = True
    np.save(tmp_path / "oiled.npy", raster)
    shapefile = pytest.importorskip("shapefile", reason="pyshp is not installed: pip install '.[shapes]'")
    with shapefile.Writer(str(tmp_path / "slick"), shapeType=shapefile.POLYGON) as writer:
        writer.field("name", "C")
        writer.poly([BOX["coordinates"][0][::-1]])  # clockwise outer ring, as shapefiles have it
        writer.record("slick")
    first = _first(run(seed_area=BOX, particles=500, duration=dt.timedelta(0)))
    for source in (str(geojson), str(tmp_path / "slick.shp")):
        assert np.array_equal(_first(run(seed_area=source, particles=500, duration=dt.timedelta(0))), first), source
    # the raster and a GeoTIFF of the same box (pixels of 1/60 degree from its corner): the same
    # water cells
    tifffile = pytest.importorskip("tifffile", reason="tifffile is not installed: pip install '.[shapes]'")
    geokeys = [1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326]  # lon/lat, pixels are areas, WGS 84
    tifffile.imwrite(tmp_path / "oiled.tif", np.ones((30, 30), dtype=np.uint8), extratags=[
        (33550, "d", 3, (1 / 60, 1 / 60, 0.0), False), (33922, "d", 6, (0, 0, 0, WEST, NORTH, 0), False),
        (34735, "H", len(geokeys), geokeys, False)])
    for source in ("oiled.npy", "oiled.tif"):
        rows, columns = _first(run(seed_area=str(tmp_path / source), particles=500, duration=dt.timedelta(0)))
        assert (GULF.grid[rows, columns] == 1).all()
        assert rows.min() >= 90 and rows.max() <= 119 and columns.min() >= 120 and columns.max() <= 149
        assert np.unique(rows).size > 20 and np.unique(columns).size > 20
    # a GeoTIFF in a projected CRS is refused
    projected = [1, 1, 0, 1, 1024, 0, 1, 1]
    tifffile.imwrite(tmp_path / "utm.tif", np.ones((3, 3), dtype=np.uint8), extratags=[
        (33550, "d", 3, (100.0, 100.0, 0.0), False), (33922, "d", 6, (0, 0, 0, 500000, 3200000, 0), False),
        (34735, "H", len(projected), projected, False)])
    with pytest.raises(ValueError, match="not in longitude/latitude"):
        run(seed_area=str(tmp_path / "utm.tif"))


def test_a_raster_seeds_only_its_water_cells_by_their_area(run):
    raster = np.zeros(GULF.grid.shape, dtype=np.int8)
    raster[150, 180] = raster[150, 181] = 1
    raster[0, 0] = 1  # a land cell: nothing starts there
    assert GULF.grid[0, 0] == 0
    rows, columns = _first(run(seed_area=raster, particles=4000, duration=dt.timedelta(0)))
    assert set(zip(rows.tolist(), columns.tolist())) == {(150, 180), (150, 181)}
    assert (columns == 180).mean() == pytest.approx(0.5, abs=0.03)


def test_a_seed_area_reproduces_from_the_seed_and_carries_the_volume(run):
    a = run(seed_area=BOX, particles=300, oil_volume=50.0, seed=4)
    b = run(seed_area=BOX, particles=300, oil_volume=50.0, seed=4)
    assert np.array_equal(a["particle_lat"].values, b["particle_lat"].values)
    assert a["particles_afloat"].attrs["volume_per_particle_m3"] == pytest.approx(50.0 / 300)
    assert a.attrs["seed_area_m2"] > 0


LAND = {"type": "Polygon", "coordinates": [[[-90.5, 30.4], [-90.2, 30.4], [-90.2, 30.6], [-90.5, 30.4]]]}
OFF = {"type": "Polygon", "coordinates": [[[-95.0, 20.0], [-94.0, 20.0], [-94.0, 21.0], [-95.0, 20.0]]]}


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(seed_area=LAND), ValueError, "covers no water"),
    (dict(seed_area=OFF), ValueError, "covers no water"),
    (dict(seed_area=np.ones((3, 3), dtype=bool)), ValueError, "shape"),
    (dict(seed_area=np.full(GULF.grid.shape, 0.5)), ValueError, "0/1"),
    (dict(seed_area={"type": "LineString", "coordinates": [[-88, 28], [-87, 28]]}), ValueError, "polygons"),
    (dict(seed_area={**BOX, "crs": {"type": "name", "properties": {"name": "EPSG:32616"}}}), ValueError,
     "longitude/latitude"),
    (dict(seed_area={"type": "Polygon", "coordinates": [[[-88, 28], [-87, 29], [-87, 28], [-88, 29],
                                                         [-88, 28]]]}), ValueError, "valid"),
    (dict(seed_area=BOX, lat=28.7, lon=-88.4), TypeError, "not both"),
    (dict(seed_area=BOX, radius=100.0), TypeError, "radius"),
    (dict(seed_area=BOX, _source_fuel=10), TypeError, "_source_fuel"),
    (dict(seed_area="nowhere.geojson"), ValueError, "no such file"),
    (dict(seed_area=3), TypeError, "seed_area must be"),
    (dict(), TypeError, "lat and lon"),
])
def test_seed_areas_that_cannot_apply_are_refused(kwargs, error, words):
    with pytest.raises(error, match=words):
        _run(**kwargs)


# -- a moving source and a rate ---------------------------------------------------------------

SHIP = [(START + dt.timedelta(hours=1), 28.70, -88.40), (START + dt.timedelta(hours=3), 28.70, -88.20),
        (START + dt.timedelta(hours=4), 28.60, -88.20)]


def _by_step(ds):
    """Positions (lat, lon) of the particles of member 0 at each output."""
    out = []
    for t, n in zip(ds["time"].values, ds["particle_count"].values[0]):
        at = (ds["particle_member"].values == 0) & (ds["particle_time"].values == t)
        out.append((ds["particle_lat"].values[at], ds["particle_lon"].values[at]))
    return out


def test_particles_start_along_the_track_where_the_source_is_during_their_step(run):
    ds = run(track=SHIP, particles=1200, duration=dt.timedelta(hours=5), output_every=TEN_MINUTES)
    released = ds["particles_released"].values  # at output k: those placed before step k too
    # released evenly over the track's three hours (steps 6 to 23), none before or after it
    assert released[5] == 0 and released[23] == 1200 and released[-1] == 1200
    assert set(np.diff(released[5:24]).tolist()) <= {66, 67}
    steps = _by_step(ds)
    seconds = np.array([(np.datetime64(t) - np.datetime64(START)) / np.timedelta64(1, "s") for t, *_ in SHIP])
    lats, lons = np.array([p[1] for p in SHIP]), np.array([p[2] for p in SHIP])
    for k in range(6, 24):
        # still water, no diffusion: the newcomers of step k stay where they started, between
        # the source's positions at the two ends of the step
        lat, lon = steps[k][0][released[k - 1]:], steps[k][1][released[k - 1]:]
        ends = np.array([k, k + 1]) * 600.0
        lat_ends, lon_ends = np.interp(ends, seconds, lats), np.interp(ends, seconds, lons)
        assert lat.size == released[k] - released[k - 1]
        assert lat.min() >= lat_ends.min() - 1e-9 and lat.max() <= lat_ends.max() + 1e-9
        assert lon.min() >= lon_ends.min() - 1e-9 and lon.max() <= lon_ends.max() + 1e-9
        # spread along the whole stretch, not bunched at one end
        assert np.ptp(lon) + np.ptp(lat) > 0.8 * (np.ptp(lon_ends) + np.ptp(lat_ends))


def test_the_particles_released_per_step_follow_the_rate(run):
    # ramping up from 0 to 30 m3/h over two hours, then 10 m3/h for an hour, then a stop
    rate = [(START, 0.0), (START + dt.timedelta(hours=2), 30.0), (START + dt.timedelta(hours=2), 10.0),
            (START + dt.timedelta(hours=3), 10.0)]
    ds = run(lat=28.736, lon=-88.387, release_rate=rate, particles=4000, duration=dt.timedelta(hours=4),
             output_every=TEN_MINUTES)
    assert ds.attrs["oil_volume_m3"] == pytest.approx(30.0 + 10.0)
    released = ds["particles_released"].values.astype(float)
    t = np.minimum(np.arange(25) + 1, 24) * 600.0  # output k holds what step k releases
    volume = np.where(t <= 7200, 30.0 * (t / 7200) ** 2, 30.0 + 10.0 * np.clip(t - 7200, 0, 3600) / 3600)
    assert np.abs(released - 4000 * volume / 40.0).max() <= 1.0
    assert released[-1] == 4000


def test_a_track_with_a_rate_releases_by_the_rate_along_the_track(run):
    rate = [(START + dt.timedelta(hours=1), 5.0), (START + dt.timedelta(hours=2), 5.0),
            (START + dt.timedelta(hours=2), 0.0), (START + dt.timedelta(hours=4), 0.0)]
    # the rate gives the oil's volume: without the film's spreading, each particle starts on the track
    ds = run(track=SHIP, release_rate=rate, particles=600, duration=dt.timedelta(hours=5),
             output_every=dt.timedelta(hours=1), spreading=False)
    assert ds["particles_released"].values.tolist() == [0, 100, 600, 600, 600, 600]
    lat, lon = _by_step(ds)[2]
    # the first hour of the track: from 88.40 W to 88.30 W at 28.70 N
    assert lon.min() >= -88.40 - 1e-9 and lon.max() <= -88.30 + 1e-9
    assert np.allclose(lat, 28.70)


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(track=[(START - dt.timedelta(hours=1), 28.7, -88.4), (START, 28.7, -88.3)]), ValueError,
     "outside the run"),
    (dict(track=[(START, 28.7, -88.4), (START + dt.timedelta(hours=9), 28.7, -88.3)]), ValueError,
     "outside the run"),
    (dict(track=[(START, 28.7, -88.4)]), ValueError, "at least two"),
    (dict(track=[(START + dt.timedelta(hours=1), 28.7, -88.4), (START, 28.7, -88.3)]), ValueError, "increase"),
    (dict(track=[(START, 30.5, -90.0), (START + dt.timedelta(hours=1), 28.7, -88.3)]), ValueError, "on land"),
    (dict(lat=28.7, lon=-88.4, release_rate=[(START, -1.0), (START + dt.timedelta(hours=1), 2.0)]),
     ValueError, "negative"),
    (dict(lat=28.7, lon=-88.4, release_rate=[(START, 0.0), (START + dt.timedelta(hours=1), 0.0)]),
     ValueError, "no oil"),
    (dict(lat=28.7, lon=-88.4, release_rate=[(START, 1.0), (START + dt.timedelta(hours=1), 1.0)],
          oil_volume=5.0), ValueError, "differs"),
    (dict(lat=28.7, lon=-88.4, release_rate=[(START, 1.0), (START + dt.timedelta(hours=1), 1.0)],
          release_duration=dt.timedelta(hours=1)), TypeError, "not both"),
    (dict(track=SHIP[:2], release_rate=[(START, 1.0), (START + dt.timedelta(hours=2), 1.0)]), ValueError,
     "cover"),
    (dict(lat=28.7, lon=-88.4, release_rate=[("yesterday", 1.0), (START, 1.0)]), ValueError, "ISO 8601"),
])
def test_tracks_and_rates_that_cannot_apply_are_refused(kwargs, error, words):
    kwargs.setdefault("lat", None)
    kwargs.setdefault("lon", None)
    with pytest.raises(error, match=words):
        _run(duration=dt.timedelta(hours=5), **kwargs)


def test_tracks_and_rates_are_read_from_csv(tmp_path, run):
    track, rate = tmp_path / "track.csv", tmp_path / "rate.csv"
    track.write_text("time,lat,lon\n" + "".join(f"{t.isoformat()}Z,{a},{b}\n" for t, a, b in SHIP))
    rate.write_text("Time, Rate\n2024-03-01T07:00,5\n2024-03-01T08:00,5\n")
    a = run(track=str(track), release_rate=str(rate), particles=200, duration=dt.timedelta(hours=5))
    b = run(track=SHIP, release_rate=[(START + dt.timedelta(hours=1), 5), (START + dt.timedelta(hours=2), 5)],
            particles=200, duration=dt.timedelta(hours=5))
    assert np.array_equal(a["particle_lon"].values, b["particle_lon"].values)
    bad = tmp_path / "bad.csv"
    bad.write_text("when,lat,lon\n")
    with pytest.raises(ValueError, match="header must name time, lat, lon"):
        run(track=str(bad))


def test_without_the_new_options_the_release_is_as_before():
    # the step index is new to release_positions; the disc around the spill is unchanged
    plan = plans.plan_forecast("gulf_of_mexico", 28.736, -88.387, START, dt.timedelta(hours=1), TEN_MINUTES,
                               radius=500.0, release_duration=dt.timedelta(minutes=30), particles=10)
    a = members.release_positions(plan, members.member_generator(3), 7)
    b = members.release_positions(plan, members.member_generator(3), 7, 4)
    assert np.array_equal(a, b)
    assert members._released_by_step(plan).tolist() == [3, 3, 4, 0, 0, 0]
