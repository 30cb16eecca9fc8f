"""Maps on the Earth: the bundled maps' georeference, cell_of/centre, cell sizes, maps of any box."""

from __future__ import annotations

import numpy as np
import pytest

from velmora_tools import geo, maps

# The published spill points of the bundled maps, their cells and the cell centres.
SITES = [
    ("gulf_of_mexico", 28.736, -88.387, (135, 186), (28.7417, -88.3917)),
    ("north_sea", 56.549, 3.210, (327, 492), (56.5417, 3.2083)),
    ("strait_of_gibraltar", 35.960, -5.550, (40, 78), (35.9625, -5.5458)),
]


@pytest.mark.parametrize("name, lat, lon, cell, centre", SITES)
def test_bundled_maps_place_their_spill_sites(name, lat, lon, cell, centre):
    bundled = maps.get(name)
    assert bundled.cell_of(lat, lon) == cell
    assert bundled.centre(*cell) == pytest.approx(centre, abs=5e-5)
    assert bundled.cell_of(*bundled.centre(*cell)) == cell
    # The suggested source cell is the spill site's cell.
    assert bundled.source == cell


def test_corners_and_edges_follow_pixel_registration():
    gulf = maps.get("gulf_of_mexico")
    g = gulf.georeference
    assert (g.west, g.east, g.south, g.north) == pytest.approx((-91.5, -84.0, 27.0, 31.0))
    assert g.cell(31.0, -91.5) == (0, 0)  # north-west corner
    assert g.cell(27.0, -84.0) == (239, 449)  # south-east corner belongs to the last cell
    assert g.cell(31.0 - 1e-9, -91.5 + 1 / 60 + 1e-9) == (0, 1)
    assert g.cell(31.0 - 1 / 60 - 1e-9, -91.5) == (1, 0)
    assert gulf.cell_of(28.736, 360.0 - 88.387) == (135, 186)  # 0..360 longitudes
    lat, lon = gulf.lat, gulf.lon
    assert lat[0] == pytest.approx(31.0 - 1 / 120) and np.all(np.diff(lat) < 0)
    assert lon[-1] == pytest.approx(-84.0 - 1 / 120) and np.all(np.diff(lon) > 0)


@pytest.mark.parametrize("lat, lon, error, words", [
    (31.2, -88.0, geo.OffMapError, "off the map"),
    (28.0, -92.0, geo.OffMapError, "off the map"),
    (30.5, -90.0, geo.OnLandError, "on land"),  # Louisiana
    (float("nan"), -88.0, ValueError, "finite"),
])
def test_cell_of_refuses_points_off_the_map_or_on_land(lat, lon, error, words):
    with pytest.raises(error, match=words):
        maps.get("gulf_of_mexico").cell_of(lat, lon)


def test_centre_refuses_cells_outside_the_map():
    with pytest.raises(IndexError, match="outside"):
        maps.get("strait_of_gibraltar").centre(72, 0)


def test_cell_sizes_in_metres_per_row():
    north_sea = maps.get("north_sea")
    ns = north_sea.cell_ns_m
    assert ns == pytest.approx(1853.3, abs=0.5)  # one arc minute
    ew = north_sea.cell_ew_m
    assert ew.shape == (720,)
    assert ew == pytest.approx(ns * np.cos(np.radians(north_sea.lat)))
    # At the Ekofisk row the README gives about 1.02 km east-west.
    assert ew[327] == pytest.approx(1020, abs=5)


def test_from_bbox_matches_the_bundled_gulf_map():
    pytest.importorskip("global_land_mask")
    cell_km = geo.METRES_PER_DEGREE / 60 / 1000
    built = maps.from_bbox(-91.5, 27.0, -84.0, 31.0, cell_km=cell_km)
    bundled = maps.get("gulf_of_mexico")
    g = built.georeference
    assert built.grid.dtype == np.int32 and g.north == 31.0 and g.west == -91.5
    assert built.grid.shape == (240, 394)  # an arc minute tall, as wide in metres at 29 N
    # Two coastlines of different origin agree on nearly every cell (the bundled cell under
    # each built centre); a flipped grid would not.
    rows = ((31.0 - g.lat) * 60).astype(int)
    columns = ((g.lon + 91.5) * 60).astype(int)
    under = bundled.grid[rows[:, None], columns[None, :]]
    agree = np.mean(built.grid == under)
    assert agree > 0.97
    assert agree > np.mean(built.grid[::-1] == under) + 0.3
    assert agree > np.mean(built.grid[:, ::-1] == under) + 0.05
    assert built.cell_of(28.736, -88.387) == (135, 163)
    with pytest.raises(geo.OnLandError):
        built.cell_of(30.5, -90.0)


@pytest.mark.parametrize("box", [(3.0, 56.0, 3.5, 56.3), (-20.0, 59.0, -18.0, 61.0), (100.0, -1.0, 101.0, 1.0)])
def test_from_bbox_cells_are_square_in_metres_at_the_middle_latitude(box):
    pytest.importorskip("global_land_mask")
    built = maps.from_bbox(*box, cell_km=2.0)
    g = built.georeference
    middle = (box[1] + box[3]) / 2
    assert built.cell_ns_m == pytest.approx(2000.0)
    assert g.cell_ew_m_at(middle) == pytest.approx(2000.0)
    assert g.south <= box[1] < g.south + g.cell_deg
    assert g.east >= box[2] > g.east - g.cell_deg_lon
    assert built.source is None
    # The centres of the columns are where the land mask was asked.
    assert g.lon[0] == pytest.approx(box[0] + g.cell_deg_lon / 2)
    assert g.centre(0, built.grid.shape[1] - 1)[1] == pytest.approx(g.lon[-1])


def test_from_bbox_across_the_antimeridian():
    pytest.importorskip("global_land_mask")
    from global_land_mask import globe

    box = maps.from_bbox(179.0, -17.5, 181.0, -16.0, cell_km=2.0)  # Vanua Levu and Taveuni, Fiji
    g = box.georeference
    assert g.east > 181.0 and box.grid.shape == (84, 107)
    wrapped = np.where(g.lon >= 180.0, g.lon - 360.0, g.lon)
    expected = globe.is_ocean(np.repeat(g.lat, g.lon.size), np.tile(wrapped, g.lat.size))
    assert np.array_equal(box.grid.reshape(-1), expected.astype(np.int32))
    assert (box.grid[:, g.lon > 180.0] == 0).any() and (box.grid[:, g.lon < 180.0] == 0).any()
    # Either name of a longitude east of 180 finds the same cell.
    assert g.cell(-16.9, -179.95) == g.cell(-16.9, 180.05) == (50, 55)
    west = maps.from_bbox(-181.0, -17.5, -179.0, -16.0, cell_km=2.0)
    assert np.array_equal(west.grid, box.grid)


@pytest.mark.parametrize("box, words", [
    ((10.0, 50.0, 5.0, 55.0, 1.0), "west < east"),
    ((-100.0, 50.0, 270.0, 55.0, 1.0), "at most 360"),
    ((190.0, 50.0, 200.0, 55.0, 1.0), "overlapping"),
    ((0.0, 55.0, 5.0, 50.0, 1.0), "south < north"),
    ((0.0, 50.0, 5.0, 55.0, 0.0), "cell_km must be positive"),
    ((-180.0, -90.0, 180.0, 90.0, 1.0), "larger than"),
])
def test_from_bbox_refuses_bad_boxes(box, words):
    with pytest.raises(ValueError, match=words):
        maps.from_bbox(*box[:4], cell_km=box[4])

