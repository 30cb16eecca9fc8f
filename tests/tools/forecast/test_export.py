"""The GIS exports read back with GDAL (pyogrio): slick outlines with their holes and areas, the
stranded coast, the spill point, EPSG:4326 and UTC times, and writes that never leave a mixture."""

from __future__ import annotations

import json
import os
import zipfile
import xml.etree.ElementTree as ET

import numpy as np
import pytest

pytest.importorskip("xarray")
shapely = pytest.importorskip("shapely")
pytest.importorskip("shapefile", reason="pyshp is not installed: pip install '.[gis]'")
pyogrio = pytest.importorskip("pyogrio")

from slick_dataset import (CELL, LAND_COLUMNS, NORTH, STRANDED_KG, STRANDED_ROWS, TIMES, WEST,  # noqa: E402
                           slick_cells, slick_dataset)

from velmora_tools.forecast import export  # noqa: E402
from velmora_tools.geo import EARTH_RADIUS_M  # noqa: E402

TIMES_Z = ["2024-03-01T06:00:00Z", "2024-03-01T07:00:00Z", "2024-03-01T08:00:00Z", "2024-03-01T09:00:00Z"]


@pytest.fixture(scope="module")
def ds():
    return slick_dataset()


def sphere_km2(geometry) -> float:
    """Area on the sphere: on (longitude, sin latitude) in radians, lon/lat cells are rectangles."""
    flat = shapely.transform(geometry, lambda xy: np.column_stack([np.radians(xy[:, 0]),
                                                                   np.sin(np.radians(xy[:, 1]))]))
    return flat.area * (EARTH_RADIUS_M / 1000.0) ** 2


def cell_km2(row: int) -> float:
    lat = NORTH - (row + 0.5) * CELL
    return (EARTH_RADIUS_M / 1000.0 * np.radians(CELL)) ** 2 * np.cos(np.radians(lat))


def iso(value) -> str:
    """A time as read back (GDAL parses ISO 8601 text into datetimes) in ISO 8601 with a Z."""
    return value if isinstance(value, str) else str(np.datetime64(value, "s")) + "Z"


def read(path, layer=None):
    meta, _, wkb, values = pyogrio.raw.read(path, layer=layer)
    return meta, shapely.from_wkb(wkb), dict(zip(meta["fields"], values))


def test_geojson_slicks_have_their_holes_areas_times_and_wgs84(ds, tmp_path):
    path = tmp_path / "slick.geojson"
    count = export.save_geojson(ds, path)
    meta, shapes, fields = read(path)
    assert meta["crs"] == "EPSG:4326" and len(shapes) == count
    kinds = list(fields["kind"])
    # two levels of thickness are reached (0.04 and 0.3 µm) at each time, the coast twice, one spill
    assert kinds.count("slick") == 2 * TIMES and kinds.count("stranded_coast") == 2 and kinds.count("spill") == 1
    for k in np.flatnonzero(fields["kind"] == "slick"):
        t = TIMES_Z.index(iso(fields["time"][k]))
        assert iso(fields["time_end"][k]) == TIMES_Z[t + 1]
        ring, core = slick_cells(t)
        level = fields["level"][k]
        cells = ring | core if level == 0.04 else ring  # the 0.1 µm core is a hole above 0.3 µm
        polygons = list(shapes[k].geoms)
        assert len(polygons) == 1 and len(polygons[0].interiors) == (0 if level == 0.04 else 1)
        expected = sum(cell_km2(r) for r, _ in np.argwhere(cells))
        assert sphere_km2(shapes[k]) == pytest.approx(expected, abs=cell_km2(15))
        assert fields["area_km2"][k] == pytest.approx(expected, rel=1e-3)
        assert fields["units"][k] == "µm" and fields["field"][k] == "oil_thickness"
        assert polygons[0].exterior.is_ccw  # RFC 7946: shells counter-clockwise
    written = json.loads(path.read_text(encoding="utf-8"))
    assert "crs" not in written  # RFC 7946: WGS 84 longitude, latitude is implied
    assert {f["properties"]["time"] for f in written["features"]} == set(TIMES_Z[:TIMES])
    spill = shapes[kinds.index("spill")]
    assert (spill.x, spill.y) == pytest.approx((ds.attrs["spill_longitude"], ds.attrs["spill_latitude"]))
    assert -90 < spill.y < 90 and spill.x < -88  # longitude first


def test_the_stranded_coast_lies_on_the_land_water_edge_of_its_cells(ds):
    outlines = export.stranded_outlines(ds)
    assert [str(o.time)[:16] for o in outlines] == ["2024-03-01T07:00", "2024-03-01T08:00"]
    coast_lon = WEST + LAND_COLUMNS * CELL
    for outline in outlines:
        coords = np.concatenate([np.asarray(line.coords) for line in outline.geometry.geoms])
        assert coords[:, 0] == pytest.approx(coast_lon)
        assert (coords[:, 1].min(), coords[:, 1].max()) == pytest.approx(
            (NORTH - (max(STRANDED_ROWS) + 1) * CELL, NORTH - min(STRANDED_ROWS) * CELL))
        assert outline.length_km == pytest.approx(len(STRANDED_ROWS) * 111.195 * CELL, rel=1e-3)
        assert outline.mass == pytest.approx(len(STRANDED_ROWS) * STRANDED_KG)


def test_without_stranded_oil_there_is_no_coast_layer(tmp_path):
    plain = slick_dataset(stranded=False)
    assert export.save_shapefile(plain, tmp_path / "shp") == ["slick", "spill"]
    export.save_geojson(plain, tmp_path / "plain.geojson")
    kinds = {f["properties"]["kind"] for f in json.loads((tmp_path / "plain.geojson").read_text())["features"]}
    assert kinds == {"slick", "spill"}


def test_probability_is_outlined_when_there_is_no_thickness(tmp_path):
    plain = slick_dataset(thickness=False)
    outlines = export.slick_outlines(plain)
    assert {o.level for o in outlines} == set(export.LEVELS["probability_of_oiling"])
    last = [o for o in outlines if o.level == 0.9][-1]
    swept = np.zeros_like(slick_cells(0)[0])
    for t in range(TIMES):
        swept |= np.logical_or(*slick_cells(t))
    assert last.area_km2 == pytest.approx(sum(cell_km2(r) for r, _ in np.argwhere(swept)), rel=1e-3)


@pytest.mark.parametrize("suffix", [".kml", ".kmz"])
def test_kml_has_a_timespan_per_outline_and_reads_back_with_holes(ds, tmp_path, suffix):
    path = tmp_path / f"slick{suffix}"
    export.save_kml(ds, path)
    layers = [name for name, _ in pyogrio.list_layers(path)]
    slick_layer = next(name for name in layers if name.startswith("slick"))
    meta, shapes, fields = read(path, slick_layer)
    assert meta["crs"] == "EPSG:4326" and len(shapes) == 2 * TIMES
    begins = [iso(v) for v in fields["begin"]]
    ends = [iso(v) for v in fields["end"]]
    assert begins == [TIMES_Z[t] for t in range(TIMES) for _ in (0, 1)]
    assert ends == [TIMES_Z[t + 1] for t in range(TIMES) for _ in (0, 1)]
    assert [len(list(s.geoms)[0].interiors) for s in shapes[:2]] == [0, 1]
    if suffix == ".kmz":
        with zipfile.ZipFile(path) as archive:
            assert archive.namelist() == ["doc.kml"]
            document = archive.read("doc.kml")
    else:
        document = path.read_bytes()
    root = ET.fromstring(document)
    ns = {"k": "http://www.opengis.net/kml/2.2"}
    stamp = root.find(".//k:Placemark/k:TimeStamp/k:when", ns)
    assert stamp is not None and stamp.text == TIMES_Z[0]  # the spill, at the start
    assert len(root.findall(".//k:Placemark/k:TimeSpan", ns)) == 2 * TIMES + 2


def test_shapefiles_read_back_with_their_crs_fields_and_areas(ds, tmp_path):
    folder = tmp_path / "shp"
    assert export.save_shapefile(ds, folder) == ["slick", "stranded_coast", "spill"]
    assert sorted(os.listdir(folder)) == sorted(f"{layer}{s}" for layer in export.SHAPEFILE_LAYERS
                                                for s in (".shp", ".shx", ".dbf", ".prj", ".cpg"))
    meta, shapes, fields = read(folder / "slick.shp")
    assert meta["crs"] == "EPSG:4326" and len(shapes) == 2 * TIMES
    assert list(fields["time"][:2]) == [TIMES_Z[0]] * 2
    for shape, area, level in zip(shapes, fields["area_km2"], fields["level"]):
        assert sphere_km2(shape) == pytest.approx(area, rel=1e-6)
        assert sum(len(p.interiors) for p in getattr(shape, "geoms", [shape])) == (0 if level == 0.04 else 1)
    meta, lines, fields = read(folder / "stranded_coast.shp")
    assert meta["crs"] == "EPSG:4326" and list(fields["time"]) == TIMES_Z[1:3]
    meta, points, fields = read(folder / "spill.shp")
    assert (points[0].x, points[0].y) == pytest.approx((ds.attrs["spill_longitude"], ds.attrs["spill_latitude"]))


def test_a_shapefile_directory_is_replaced_whole_or_not_at_all(ds, tmp_path, monkeypatch):
    folder = tmp_path / "shp"
    export.save_shapefile(ds, folder)
    before = {name: (folder / name).read_bytes() for name in os.listdir(folder)}

    def broken(*args, **kwargs):
        (tmp_path / "seen").write_text("")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(export, "_write_layers", broken)
    with pytest.raises(OSError, match="No space"):
        export.save_shapefile(slick_dataset(stranded=False), folder)
    assert {name: (folder / name).read_bytes() for name in os.listdir(folder)} == before
    assert sorted(os.listdir(tmp_path)) == ["seen", "shp"]  # no temporary directory left
    monkeypatch.undo()
    assert export.save_shapefile(slick_dataset(stranded=False), folder) == ["slick", "spill"]
    assert not any(name.startswith("stranded_coast") for name in os.listdir(folder))  # no stale layer


@pytest.mark.parametrize("make, words", [
    (lambda d: (d.write_text("x"), d)[1], "not a directory"),
    (lambda d: (d.mkdir(), (d / "notes.txt").write_text("mine"), d)[2], "holds other files"),
    (lambda d: d / "missing" / "shp", "does not exist"),
])
def test_a_shapefile_target_that_cannot_take_it_is_refused(ds, tmp_path, make, words):
    target = make(tmp_path / "target")
    with pytest.raises(OSError, match=words):
        export.save_shapefile(ds, target)


@pytest.mark.parametrize("call, words", [
    (lambda ds, d: export.save_geojson(ds, d / "x.json", levels=(0.3, 0.04)), "levels must rise"),
    (lambda ds, d: export.save_geojson(ds, d / "x.json", levels=(0.0,)), "positive"),
    (lambda ds, d: export.save_kml(ds, d / "x.kml", field="salinity"), "field must be one of"),
    (lambda ds, d: export.save_kml(slick_dataset(thickness=False), d / "x.kml", field="oil_thickness"),
     "oil_volume"),
    (lambda ds, d: export.save_kml(ds, d / "x.xml"), "KML as .kml or .kmz"),
    (lambda ds, d: export.save_geojson(ds, d / "x.shp"), "GeoJSON as"),
])
def test_what_cannot_apply_is_refused_and_nothing_is_written(ds, tmp_path, call, words):
    with pytest.raises(ValueError, match=words):
        call(ds, tmp_path)
    assert list(tmp_path.iterdir()) == []
