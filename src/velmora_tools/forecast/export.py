"""GIS exports of a forecast: the slick's outline at each output time, the stranded coast and
the spill point, as GeoJSON, KML/KMZ or an ESRI shapefile.

Coordinates are longitude, latitude in degrees on WGS 84 (EPSG:4326); times are UTC in
ISO 8601 with a Z. A slick is the union of the cells whose field is at or above a level
(the cells' own edges, so its area is the cells' area and holes are kept); each output
time's outline holds from that time to the next (the last one for one more interval).

    from velmora_tools.forecast import export
    export.save_geojson(ds, "slick.geojson")
    export.save_kml(ds, "slick.kmz")             # .kml or .kmz; a TimeSpan per outline
    export.save_shapefile(ds, "slick_shp")       # a directory: slick.shp, stranded_coast.shp, spill.shp

Needs shapely (and pyshp for shapefiles): the ``gis`` extra.
"""

from __future__ import annotations

import io
import json
import math
import os
import xml.etree.ElementTree as ET
import zipfile
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from .._files import atomic_directory, atomic_path, write_file
from .._optional import require
from ..geo import EARTH_RADIUS_M
from .video import check_suffix

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["LEVELS", "SHAPEFILE_LAYERS", "Outline", "check_shapefile_target", "export_field", "features",
           "save_geojson", "save_kml", "save_shapefile", "slick_outlines", "stranded_outlines"]

#: Default levels of each field that can be exported, in the units of the export (thickness in µm):
#: for thickness the lower bounds of what an observer sees (sheen, rainbow, metallic, true colour).
LEVELS: dict[str, tuple[float, ...]] = {
    "oil_thickness": (0.04, 0.3, 5.0, 50.0),
    "probability_of_oiling": (0.1, 0.5, 0.9),
    "density": (1e-4, 1e-3, 1e-2),
}
_UNITS = {"oil_thickness": ("µm", 1e6), "probability_of_oiling": ("1", 1.0), "density": ("1", 1.0)}
#: The shapefiles that :func:`save_shapefile` writes into its directory (each with .shx, .dbf, .prj, .cpg).
SHAPEFILE_LAYERS = ("slick", "stranded_coast", "spill")
_SIDECARS = (".shp", ".shx", ".dbf", ".prj", ".cpg")
_WGS84_WKT = ('GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],'
              'PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]]')
_KML_NS = "http://www.opengis.net/kml/2.2"


@dataclass(frozen=True)
class Outline:
    """One exported shape: a slick at a level, or the stranded coast, over [time, end)."""

    kind: str  # "slick" or "stranded_coast"
    time: np.datetime64
    end: np.datetime64
    geometry: Any  # a shapely MultiPolygon (slick) or MultiLineString (coast)
    level: float | None = None
    area_km2: float | None = None  # the cells' area on the sphere
    length_km: float | None = None
    mass: float | None = None  # stranded oil in the dataset's units


def _iso(when: np.datetime64) -> str:
    return str(np.asarray(when).astype("datetime64[s]")) + "Z"


def export_field(ds: xr.Dataset, field: str | None = None) -> str:
    """The field outlined: ``field``, else the oil's thickness where the dataset has it, else the
    probability of oiling."""
    name = field if field is not None else "oil_thickness" if "oil_thickness" in ds else "probability_of_oiling"
    if name not in LEVELS:
        raise ValueError(f"field must be one of {', '.join(LEVELS)}, got {name!r}")
    if name not in ds:
        raise ValueError(f"the forecast has no {name}" + (" (run it with oil_volume)"
                                                           if name == "oil_thickness" else ""))
    return name


def _levels(field: str, levels: Sequence[float] | None) -> tuple[float, ...]:
    chosen = tuple(float(v) for v in (LEVELS[field] if levels is None else levels))
    if not chosen or not all(math.isfinite(v) and v > 0 for v in chosen):
        raise ValueError(f"levels must be positive numbers, got {levels}")
    if list(chosen) != sorted(set(chosen)):
        raise ValueError(f"levels must rise, each once, got {levels}")
    return chosen


def _ends(ds: xr.Dataset) -> np.ndarray:
    times = np.asarray(ds["time"].values)
    step = times[-1] - times[-2] if times.size > 1 else np.timedelta64(1, "h")
    return np.append(times[1:], times[-1] + step)


def _cell_areas_km2(ds: xr.Dataset) -> np.ndarray:
    """Each cell's area on the sphere, km², shape (lat, lon)."""
    lat_b = np.radians(np.asarray(ds["lat_bnds"].values, dtype=np.float64))
    lon_b = np.radians(np.asarray(ds["lon_bnds"].values, dtype=np.float64))
    rows = np.abs(np.sin(lat_b[:, 0]) - np.sin(lat_b[:, 1]))
    columns = np.abs(lon_b[:, 1] - lon_b[:, 0])
    return (EARTH_RADIUS_M / 1000.0) ** 2 * rows[:, None] * columns[None, :]


def _cells_polygon(mask: np.ndarray, lat_b: np.ndarray, lon_b: np.ndarray) -> Any:
    """The union of the cells of ``mask`` as a MultiPolygon with counter-clockwise shells."""
    shapely = require("shapely", "gis")
    from shapely.geometry import MultiPolygon
    from shapely.geometry.polygon import orient

    boxes = []
    for row in np.nonzero(mask.any(axis=1))[0]:
        line = np.concatenate([[False], mask[row], [False]])
        edges = np.flatnonzero(line[1:] != line[:-1])  # runs of cells along the row
        starts, stops = edges[0::2], edges[1::2] - 1
        boxes.append(shapely.box(lon_b[starts, 0], lat_b[row, 1], lon_b[stops, 1], lat_b[row, 0]))
    if not boxes:
        return MultiPolygon()
    union = shapely.union_all(np.concatenate(boxes)).simplify(0.0)
    parts = list(union.geoms) if hasattr(union, "geoms") else [union]
    return MultiPolygon([orient(p, 1.0) for p in parts if p.geom_type == "Polygon" and not p.is_empty])


def slick_outlines(ds: xr.Dataset, field: str | None = None,
                   levels: Sequence[float] | None = None) -> list[Outline]:
    """The slick at each level and output time (times without such cells are left out)."""
    name = export_field(ds, field)
    chosen = _levels(name, levels)
    factor = _UNITS[name][1]
    lat_b = np.asarray(ds["lat_bnds"].values, dtype=np.float64)
    lon_b = np.asarray(ds["lon_bnds"].values, dtype=np.float64)
    area = _cell_areas_km2(ds)
    values = np.nan_to_num(np.asarray(ds[name].values, dtype=np.float64)) * factor
    times, ends = np.asarray(ds["time"].values), _ends(ds)
    found = []
    for index in range(times.size):
        for level in chosen:
            mask = values[index] >= level
            if mask.any():
                found.append(Outline("slick", times[index], ends[index], _cells_polygon(mask, lat_b, lon_b),
                                     level=level, area_km2=float(area[mask].sum())))
    return found


def stranded_outlines(ds: xr.Dataset) -> list[Outline]:
    """The coast where oil is stranded at each output time: the cell edges between a cell that
    holds stranded oil and its land (or, for a land cell, water) neighbours. Empty when the
    dataset has no ``stranded_mass``."""
    if "stranded_mass" not in ds:
        return []
    require("shapely", "gis")
    from shapely.geometry import MultiLineString
    from shapely.ops import linemerge

    lat_b = np.asarray(ds["lat_bnds"].values, dtype=np.float64)
    lon_b = np.asarray(ds["lon_bnds"].values, dtype=np.float64)
    land = np.asarray(ds["land_binary_mask"].values) != 0
    rows, columns = land.shape
    mass = np.nan_to_num(np.asarray(ds["stranded_mass"].values, dtype=np.float64))
    times, ends = np.asarray(ds["time"].values), _ends(ds)
    found = []
    for index in range(times.size):
        segments = []
        for r, c in zip(*np.nonzero(mass[index] > 0)):
            north, south, west, east = lat_b[r, 0], lat_b[r, 1], lon_b[c, 0], lon_b[c, 1]
            sides = (((r - 1, c), ((west, north), (east, north))), ((r + 1, c), ((west, south), (east, south))),
                     ((r, c - 1), ((west, south), (west, north))), ((r, c + 1), ((east, south), (east, north))))
            touching = [line for (nr, nc), line in sides
                        if 0 <= nr < rows and 0 <= nc < columns and land[nr, nc] != land[r, c]]
            # a cell with no neighbour of the other kind is outlined whole
            segments += touching or [line for _, line in sides]
        if not segments:
            continue
        merged = linemerge(MultiLineString(segments))
        lines = MultiLineString(list(merged.geoms) if hasattr(merged, "geoms") else [merged])
        length = sum(_line_km(line) for line in lines.geoms)
        found.append(Outline("stranded_coast", times[index], ends[index], lines, length_km=length,
                             mass=float(mass[index].sum())))
    return found


def _line_km(line: Any) -> float:
    xy = np.radians(np.asarray(line.coords))
    lat = 0.5 * (xy[1:, 1] + xy[:-1, 1])
    dx = np.diff(xy[:, 0]) * np.cos(lat)
    dy = np.diff(xy[:, 1])
    return float(np.hypot(dx, dy).sum() * EARTH_RADIUS_M / 1000.0)


def _spill(ds: xr.Dataset) -> tuple[float, float, np.datetime64]:
    return (float(ds.attrs["spill_longitude"]), float(ds.attrs["spill_latitude"]),
            np.asarray(ds["time"].values)[0])


def _properties(ds: xr.Dataset, outline: Outline, field: str) -> dict[str, Any]:
    found: dict[str, Any] = {"kind": outline.kind, "time": _iso(outline.time), "time_end": _iso(outline.end)}
    if outline.kind == "slick":
        found.update(field=field, level=outline.level, units=_UNITS[field][0], area_km2=outline.area_km2)
    else:
        found.update(stranded_mass=outline.mass, units=str(ds["stranded_mass"].attrs.get("units", "1")),
                     length_km=outline.length_km)
    return found


def features(ds: xr.Dataset, field: str | None = None,
             levels: Sequence[float] | None = None) -> list[dict[str, Any]]:
    """GeoJSON features: the slick outlines, the stranded coast and the spill point."""
    shapely = require("shapely", "gis")
    name = export_field(ds, field)
    found = []
    for outline in slick_outlines(ds, name, levels) + stranded_outlines(ds):
        found.append({"type": "Feature", "geometry": json.loads(shapely.to_geojson(outline.geometry)),
                      "properties": _properties(ds, outline, name)})
    lon, lat, start = _spill(ds)
    found.append({"type": "Feature", "geometry": {"type": "Point", "coordinates": [lon, lat]},
                  "properties": {"kind": "spill", "time": _iso(start)}})
    return found


def save_geojson(ds: xr.Dataset, path: str | os.PathLike[str], field: str | None = None,
                 levels: Sequence[float] | None = None) -> int:
    """Write :func:`features` as a GeoJSON FeatureCollection (.geojson or .json); returns the feature count."""
    check_suffix(path, (".geojson", ".json"), "GeoJSON")
    found = features(ds, field, levels)
    collection = {"type": "FeatureCollection", "name": str(ds.attrs.get("title", "velmora forecast")),
                  "features": found}
    with atomic_path(path) as temporary:
        write_file(temporary, json.dumps(collection, ensure_ascii=False).encode("utf-8"))
    return len(found)


def _kml_colour(level_index: int, count: int) -> str:
    # aabbggrr: pale yellow to dark brown as the level rises, half transparent
    t = level_index / max(count - 1, 1)
    stops = np.array([(255, 236, 120), (236, 160, 40), (200, 70, 20), (80, 35, 10)], dtype=np.float64)
    at = t * (len(stops) - 1)
    low = int(math.floor(at))
    high = min(low + 1, len(stops) - 1)
    r, g, b = np.rint(stops[low] + (stops[high] - stops[low]) * (at - low)).astype(int)
    return f"a0{b:02x}{g:02x}{r:02x}"


def _ring(coords: Any) -> str:
    return " ".join(f"{x:.8f},{y:.8f}" for x, y in coords)


def _kml(ds: xr.Dataset, field: str | None, levels: Sequence[float] | None) -> bytes:
    name = export_field(ds, field)
    chosen = _levels(name, levels)
    unit = _UNITS[name][0]
    unit_text = "" if unit == "1" else f" {unit}"
    E = ET.Element
    kml = E("kml", xmlns=_KML_NS)
    doc = ET.SubElement(kml, "Document")
    ET.SubElement(doc, "name").text = str(ds.attrs.get("title", "velmora forecast"))
    for k, level in enumerate(chosen):
        style = ET.SubElement(doc, "Style", id=f"level{k}")
        line = ET.SubElement(style, "LineStyle")
        ET.SubElement(line, "color").text = "ff" + _kml_colour(k, len(chosen))[2:]
        ET.SubElement(line, "width").text = "1"
        poly = ET.SubElement(style, "PolyStyle")
        ET.SubElement(poly, "color").text = _kml_colour(k, len(chosen))
    coast_style = ET.SubElement(doc, "Style", id="stranded")
    coast_line = ET.SubElement(coast_style, "LineStyle")
    ET.SubElement(coast_line, "color").text = "ff7814a0"
    ET.SubElement(coast_line, "width").text = "4"

    def span(placemark: ET.Element, outline: Outline) -> None:
        when = ET.SubElement(placemark, "TimeSpan")
        ET.SubElement(when, "begin").text = _iso(outline.time)
        ET.SubElement(when, "end").text = _iso(outline.end)

    slick = ET.SubElement(doc, "Folder")
    ET.SubElement(slick, "name").text = f"slick: {name} at {', '.join(f'{v:g}' for v in chosen)}{unit_text}"
    for outline in slick_outlines(ds, name, chosen):
        mark = ET.SubElement(slick, "Placemark")
        ET.SubElement(mark, "name").text = f"{name} >= {outline.level:g}{unit_text}, {_iso(outline.time)}"
        ET.SubElement(mark, "description").text = f"area {outline.area_km2:.3f} km2"
        span(mark, outline)
        ET.SubElement(mark, "styleUrl").text = f"#level{chosen.index(outline.level)}"
        multi = ET.SubElement(mark, "MultiGeometry")
        for polygon in outline.geometry.geoms:
            shape = ET.SubElement(multi, "Polygon")
            outer = ET.SubElement(ET.SubElement(shape, "outerBoundaryIs"), "LinearRing")
            ET.SubElement(outer, "coordinates").text = _ring(polygon.exterior.coords)
            for hole in polygon.interiors:
                inner = ET.SubElement(ET.SubElement(shape, "innerBoundaryIs"), "LinearRing")
                ET.SubElement(inner, "coordinates").text = _ring(hole.coords)
    stranded = stranded_outlines(ds)
    if stranded:
        coast = ET.SubElement(doc, "Folder")
        ET.SubElement(coast, "name").text = "stranded coast"
        units = str(ds["stranded_mass"].attrs.get("units", "1"))
        for outline in stranded:
            mark = ET.SubElement(coast, "Placemark")
            ET.SubElement(mark, "name").text = f"stranded oil, {_iso(outline.time)}"
            ET.SubElement(mark, "description").text = (f"{outline.mass:g} {units} stranded along "
                                                       f"{outline.length_km:.3f} km")
            span(mark, outline)
            ET.SubElement(mark, "styleUrl").text = "#stranded"
            multi = ET.SubElement(mark, "MultiGeometry")
            for line in outline.geometry.geoms:
                ET.SubElement(ET.SubElement(multi, "LineString"), "coordinates").text = _ring(line.coords)
    lon, lat, start = _spill(ds)
    mark = ET.SubElement(doc, "Placemark")
    ET.SubElement(mark, "name").text = "spill"
    ET.SubElement(ET.SubElement(mark, "TimeStamp"), "when").text = _iso(start)
    ET.SubElement(ET.SubElement(mark, "Point"), "coordinates").text = f"{lon:.8f},{lat:.8f}"
    buffer = io.BytesIO()
    ET.ElementTree(kml).write(buffer, encoding="utf-8", xml_declaration=True)
    return buffer.getvalue()


def save_kml(ds: xr.Dataset, path: str | os.PathLike[str], field: str | None = None,
             levels: Sequence[float] | None = None) -> None:
    """Write the outlines as KML (.kml) or zipped KML (.kmz), each with its TimeSpan."""
    suffix = check_suffix(path, (".kml", ".kmz"), "KML")
    document = _kml(ds, field, levels)
    with atomic_path(path) as temporary:
        if suffix == ".kml":
            write_file(temporary, document)
        else:
            packed = io.BytesIO()
            with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as archive:
                archive.writestr("doc.kml", document)
            write_file(temporary, packed.getvalue())


def check_shapefile_target(path: str | os.PathLike[str]) -> None:
    """Refuse a shapefile directory that cannot be written or replaced: a file, a directory
    holding anything but the layers this module writes, or one whose parent is missing."""
    target = Path(path)
    if target.exists() and not target.is_dir():
        raise NotADirectoryError(f"{os.fspath(path)}: exists and is not a directory (shapefiles are written "
                                 "into a directory)")
    if target.is_dir():
        ours = {layer + suffix for layer in SHAPEFILE_LAYERS for suffix in _SIDECARS}
        other = sorted(entry.name for entry in target.iterdir() if entry.name not in ours)
        if other:
            raise FileExistsError(f"{os.fspath(path)}: the directory holds other files ({', '.join(other[:3])}"
                                  f"{', ...' if len(other) > 3 else ''}); give a new or a shapefile directory")
    parent = target.resolve().parent
    if not parent.is_dir():
        raise FileNotFoundError(f"{os.fspath(path)}: directory {parent} does not exist")
    if not os.access(parent, os.W_OK):
        raise PermissionError(f"{os.fspath(path)}: cannot write in {parent}")


def _write_layers(ds: xr.Dataset, folder: str, field: str | None, levels: Sequence[float] | None) -> list[str]:
    shp = require("shapefile", "gis")
    name = export_field(ds, field)
    written = []

    def sidecars(layer: str) -> None:
        for suffix, text in ((".prj", _WGS84_WKT), (".cpg", "UTF-8")):
            write_file(os.path.join(folder, layer + suffix), text.encode("ascii"))
        written.append(layer)

    with shp.Writer(os.path.join(folder, "slick"), shapeType=shp.POLYGON, encoding="utf-8") as out:
        out.field("time", "C", 20)
        out.field("time_end", "C", 20)
        out.field("field", "C", 24)
        out.field("level", "N", 24, 10)
        out.field("units", "C", 8)
        out.field("area_km2", "N", 24, 6)
        for outline in slick_outlines(ds, name, levels):
            rings = []
            for polygon in outline.geometry.geoms:  # shells clockwise, holes counter-clockwise
                rings.append(list(polygon.exterior.coords)[::-1])
                rings += [list(hole.coords)[::-1] for hole in polygon.interiors]
            out.poly(rings)
            out.record(_iso(outline.time), _iso(outline.end), name, outline.level, _UNITS[name][0],
                       outline.area_km2)
    sidecars("slick")
    stranded = stranded_outlines(ds)
    if stranded:
        with shp.Writer(os.path.join(folder, "stranded_coast"), shapeType=shp.POLYLINE, encoding="utf-8") as out:
            out.field("time", "C", 20)
            out.field("time_end", "C", 20)
            out.field("mass", "N", 24, 6)
            out.field("units", "C", 8)
            out.field("length_km", "N", 24, 6)
            units = str(ds["stranded_mass"].attrs.get("units", "1"))
            for outline in stranded:
                out.line([list(line.coords) for line in outline.geometry.geoms])
                out.record(_iso(outline.time), _iso(outline.end), outline.mass, units, outline.length_km)
        sidecars("stranded_coast")
    lon, lat, start = _spill(ds)
    with shp.Writer(os.path.join(folder, "spill"), shapeType=shp.POINT, encoding="utf-8") as out:
        out.field("time", "C", 20)
        out.point(lon, lat)
        out.record(_iso(start))
    sidecars("spill")
    return written


def save_shapefile(ds: xr.Dataset, path: str | os.PathLike[str], field: str | None = None,
                   levels: Sequence[float] | None = None) -> list[str]:
    """Write the outlines as ESRI shapefiles into the directory ``path`` (created, or replaced
    whole): ``slick``, ``stranded_coast`` (when the dataset has stranded oil) and ``spill``,
    each .shp, .shx, .dbf, .prj (WGS 84) and .cpg. Returns the layers written."""
    check_shapefile_target(path)
    with atomic_directory(path) as folder:
        return write_shapefile_layers(ds, folder, field, levels)


def write_shapefile_layers(ds: xr.Dataset, folder: str | os.PathLike[str], field: str | None = None,
                           levels: Sequence[float] | None = None) -> list[str]:
    """The layers of :func:`save_shapefile` written into an existing, empty ``folder``."""
    return _write_layers(ds, os.fspath(folder), field, levels)
