"""Where and when a forecast's oil starts: an observed slick (a polygon or a raster of oiled
cells), a source moving along a track, and a release rate that varies in time.

Everything here is checked when the forecast is planned and kept in the plan in map
positions (cells) and seconds; the members draw their own positions from it with their
own generators (:func:`velmora_tools.forecast.members.release_positions`).
"""

from __future__ import annotations

import csv
import datetime as _dt
import json
import math
import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..geo import GeoReference, Georeferenced

__all__ = ["Area", "Rate", "Track", "read_area", "read_rate", "read_track", "table_times"]

# Draws inside a partly covered cell that fall outside the polygon are drawn again this many
# times; the rest go to a point of the polygon in that cell.
_AREA_TRIES = 256


def _shapely() -> Any:
    from .._optional import require

    return require("shapely", "shapes")


@dataclass(frozen=True)
class Area:
    """The water cells an observed slick covers, each with the m² of it that is oiled."""

    rows: np.ndarray  # (n,) cell rows
    columns: np.ndarray  # (n,) cell columns
    cumulative: np.ndarray  # (n,) running sum of the oiled m² of each cell
    partial: np.ndarray  # (n,) bool: the polygon covers only part of the cell
    bounds: np.ndarray  # (n, 4) the box (x0, y0, x1, y1) around the oiled part of each cell
    shape: Any  # the polygon in map positions (x = row, y = column), None for a raster
    centre: tuple[int, int]  # a seeded cell near the slick's centre of area
    described: str

    @property
    def square_metres(self) -> float:
        return float(self.cumulative[-1])

    def draw(self, rng: np.random.Generator, count: int) -> np.ndarray:
        """``count`` positions (2, count) uniform over the oiled water."""
        out = np.empty((2, count))
        todo = np.arange(count)
        total = self.cumulative[-1]
        for attempt in range(_AREA_TRIES + 1):
            which = np.searchsorted(self.cumulative, rng.random(todo.size) * total, side="right")
            which = np.minimum(which, self.rows.size - 1)
            rows, columns = self.rows[which], self.columns[which]
            box = self.bounds[which]
            # Uniform over the box around the oiled part of the cell (a small slick is not
            # drawn over its whole cell); a point rounded up to the next row stays in the cell.
            x = np.minimum(box[:, 0] + rng.random(todo.size) * (box[:, 2] - box[:, 0]), np.nextafter(rows + 1.0, 0.0))
            y = np.minimum(box[:, 1] + rng.random(todo.size) * (box[:, 3] - box[:, 1]),
                           np.nextafter(columns + 1.0, 0.0))
            ok = ~self.partial[which]
            if not ok.all():
                test = ~ok
                ok[test] = _shapely().contains_xy(self.shape, x[test], y[test])
            out[0, todo[ok]], out[1, todo[ok]] = x[ok], y[ok]
            todo, which = todo[~ok], which[~ok]
            if todo.size == 0:
                return out
            if attempt == _AREA_TRIES:
                break
        shapely = _shapely()
        for i, cell in zip(todo, which):
            r, c = float(self.rows[cell]), float(self.columns[cell])
            point = shapely.box(r, c, r + 1.0, c + 1.0).intersection(self.shape).representative_point()
            out[0, i], out[1, i] = point.x, point.y
        return out


@dataclass(frozen=True)
class Track:
    """A moving source: its times (seconds from the start) and positions in cells."""

    seconds: np.ndarray
    x: np.ndarray
    y: np.ndarray

    def at(self, seconds: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return np.interp(seconds, self.seconds, self.x), np.interp(seconds, self.seconds, self.y)


@dataclass(frozen=True)
class Rate:
    """A release rate in m³/h, linear between its times (seconds from the start), 0 outside."""

    seconds: np.ndarray
    per_hour: np.ndarray

    def volume_by(self, seconds: np.ndarray) -> np.ndarray:
        """m³ released from the first time to each of ``seconds`` (trapezoids; a repeated
        time is a jump)."""
        t, r = self.seconds, self.per_hour / 3600.0
        done = np.concatenate([[0.0], np.cumsum(np.diff(t) * (r[1:] + r[:-1]) / 2.0)])
        s = np.clip(np.asarray(seconds, dtype=np.float64), t[0], t[-1])
        i = np.clip(np.searchsorted(t, s, side="right") - 1, 0, t.size - 2)
        span = t[i + 1] - t[i]
        share = np.divide(s - t[i], span, out=np.zeros_like(s), where=span > 0)
        here = r[i] + share * (r[i + 1] - r[i])
        return done[i] + (s - t[i]) * (r[i] + here) / 2.0

    @property
    def volume(self) -> float:
        return float(self.volume_by(self.seconds[-1:])[0])


# -- reading ----------------------------------------------------------------------------


def _polygon_of(geojson: Any, where: str) -> Any:
    from .._optional import require

    shapely = _shapely()
    make_shape = require("shapely.geometry", "shapes").shape

    if not isinstance(geojson, dict):
        raise ValueError(f"{where}: not a GeoJSON object")
    crs = geojson.get("crs")
    if crs is not None:
        name = str(((crs or {}).get("properties") or {}).get("name", "")).upper()
        if not (name.endswith("CRS84") or name.endswith("4326")):
            raise ValueError(f"{where}: coordinates in {name or 'an unknown CRS'}; "
                             "give longitude/latitude (WGS 84)")
    kind = geojson.get("type")
    if kind == "FeatureCollection":
        geometries = [f.get("geometry") for f in geojson.get("features") or []]
    elif kind == "Feature":
        geometries = [geojson.get("geometry")]
    else:
        geometries = [geojson]
    shapes = []
    for geometry in geometries:
        if not isinstance(geometry, dict) or geometry.get("type") not in ("Polygon", "MultiPolygon"):
            got = geometry.get("type") if isinstance(geometry, dict) else geometry
            raise ValueError(f"{where}: a seed area must be polygons, got a {got}")
        try:
            shapes.append(make_shape(geometry))
        except (ValueError, TypeError, AttributeError, IndexError) as err:
            raise ValueError(f"{where}: unreadable polygon ({err})") from None
    if not shapes:
        raise ValueError(f"{where}: no polygon")
    return _valid(shapely.union_all(shapes) if len(shapes) > 1 else shapes[0], where)


def _valid(polygon: Any, where: str) -> Any:
    shapely = _shapely()
    if polygon.geom_type not in ("Polygon", "MultiPolygon"):
        raise ValueError(f"{where}: a seed area must be polygons, got a {polygon.geom_type}")
    if not shapely.is_valid(polygon):
        raise ValueError(f"{where}: not a valid polygon ({shapely.is_valid_reason(polygon)})")
    if polygon.is_empty or polygon.area == 0:
        raise ValueError(f"{where}: the polygon is empty (no area)")
    coords = shapely.get_coordinates(polygon)
    if not np.isfinite(coords).all() or (np.abs(coords[:, 1]) > 90).any():
        raise ValueError(f"{where}: coordinates are not longitude/latitude in degrees")
    return polygon


def _shapefile(path: str) -> Any:
    from .._optional import require

    shapefile = require("shapefile", "shapes")
    prj = os.path.splitext(path)[0] + ".prj"
    if os.path.exists(prj):
        with open(prj, encoding="utf-8", errors="replace") as f:
            if "PROJCS" in f.read().upper():
                raise ValueError(f"{path}: projected coordinates ({os.path.basename(prj)}); "
                                 "give longitude/latitude (WGS 84)")
    try:
        with shapefile.Reader(path) as reader:
            shapes = [s.__geo_interface__ for s in reader.shapes() if s.shapeType != shapefile.NULL]
    except shapefile.ShapefileException as err:
        raise ValueError(f"{path}: not a readable shapefile ({err})") from None
    return _polygon_of({"type": "FeatureCollection",
                        "features": [{"type": "Feature", "geometry": s} for s in shapes]}, path)


def _geotiff(path: str) -> Any:
    """The oiled pixels (non-zero) of a GeoTIFF in longitude/latitude, as one polygon."""
    from .._optional import require

    tifffile = require("tifffile", "shapes")
    shapely = _shapely()
    try:
        with tifffile.TiffFile(path) as tif:
            page = tif.pages[0]
            tags = page.geotiff_tags or {}
            data = page.asarray()
    except (tifffile.TiffFileError, ValueError, OSError) as err:
        raise ValueError(f"seed area {path}: not a readable TIFF ({err})") from None
    scale, tie = tags.get("ModelPixelScale"), tags.get("ModelTiepoint")
    if scale is None or tie is None or len(tie) < 6:
        raise ValueError(f"seed area {path}: not a GeoTIFF with a pixel scale and a tie point "
                         "(a transformation matrix is not read)")
    model, gcs = tags.get("GTModelTypeGeoKey"), tags.get("GeographicTypeGeoKey")
    if model is not None and int(model) != 2 or gcs is not None and int(gcs) not in (4326, 32767):
        raise ValueError(f"seed area {path}: not in longitude/latitude on WGS 84 (model type {model}, "
                         f"geographic type {gcs})")
    if data.ndim != 2:
        raise ValueError(f"seed area {path}: a GeoTIFF of one band is read, got shape {data.shape}")
    if data.dtype != bool and not np.isin(data, (0, 1)).all():
        raise ValueError(f"seed area {path}: a GeoTIFF must hold 0/1 (oiled pixels are 1)")
    rows, columns = np.nonzero(data)
    if rows.size == 0:
        raise ValueError(f"seed area {path}: no oiled pixel")
    dx, dy = float(scale[0]), float(scale[1])
    # the tie point maps raster (I, J) to (lon, lat); pixels are areas unless said to be points
    shift = 0.5 if int(tags.get("GTRasterTypeGeoKey", 1)) == 2 else 0.0
    west = float(tie[3]) + (-float(tie[0]) - shift) * dx
    north = float(tie[4]) - (-float(tie[1]) - shift) * dy
    lon0, lat0 = west + columns * dx, north - rows * dy
    boxes = shapely.box(lon0, lat0 - dy, lon0 + dx, lat0)
    return _valid(shapely.coverage_union_all(boxes), f"seed area {path}")


def _load(source: Any) -> tuple[Any, str]:
    """A polygon in lon/lat or a raster, and how to name it."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        extension = os.path.splitext(path)[1].lower()
        if not os.path.isfile(path):
            raise ValueError(f"seed area {path}: no such file")
        name = os.path.basename(path)
        if extension in (".geojson", ".json"):
            try:
                with open(path, encoding="utf-8") as f:
                    content = json.load(f)
            except (UnicodeDecodeError, json.JSONDecodeError) as err:
                raise ValueError(f"seed area {path}: not GeoJSON ({err})") from None
            return _polygon_of(content, f"seed area {path}"), name
        if extension == ".shp":
            return _shapefile(path), name
        if extension in (".tif", ".tiff"):
            return _geotiff(path), name
        if extension == ".npy":
            try:
                return np.load(path, allow_pickle=False), name
            except ValueError as err:
                raise ValueError(f"seed area {path}: not a NumPy array file ({err})") from None
        raise ValueError(f"seed area {path}: give a .geojson, .json, .shp, .tif or .npy file")
    if isinstance(source, np.ndarray):
        return source, "raster"
    if isinstance(source, dict):
        return _polygon_of(source, "seed area"), "polygon"
    if hasattr(source, "geom_type"):
        return _valid(source, "seed area"), "polygon"
    if hasattr(source, "__geo_interface__"):
        return _polygon_of(source.__geo_interface__, "seed area"), "polygon"
    raise TypeError("seed_area must be a path (.geojson, .json, .shp, .tif, .npy), a GeoJSON dict, "
                    f"a shapely polygon or a 2-D array of the map's cells, got {type(source).__name__}")


def read_area(source: Any, geomap: Georeferenced) -> Area:
    """The water a seed area covers on the map; refused when it covers none."""
    loaded, described = _load(source)
    georef, grid = geomap._georef(), np.asarray(geomap.grid)
    area_m2 = georef.cell_ns_m * georef.cell_ew_m  # per row
    rows: np.ndarray
    columns: np.ndarray
    weights: np.ndarray
    partial: np.ndarray
    bounds: np.ndarray
    if isinstance(loaded, np.ndarray):
        raster = loaded
        if raster.shape != grid.shape:
            raise ValueError(f"seed area {described}: a raster of shape {raster.shape}, the map has "
                             f"{grid.shape[0]} x {grid.shape[1]} cells")
        if raster.dtype != bool:
            if not np.issubdtype(raster.dtype, np.number) or not np.isin(raster, (0, 1)).all():
                raise ValueError(f"seed area {described}: a raster must hold 0/1 or booleans")
        rows, columns = np.nonzero((raster != 0) & (grid == 1))
        weights = area_m2[rows]
        partial = np.zeros(rows.size, dtype=bool)
        bounds = np.column_stack([rows, columns, rows + 1.0, columns + 1.0]).astype(np.float64)
        shape = None
    else:
        shapely = _shapely()
        # the whole polygon is moved by the turn that brings its centre onto the map
        middle = float(loaded.centroid.x)
        shift = georef.wrap_lon(middle) - middle
        shape = shapely.transform(loaded, lambda c: np.column_stack(
            georef.position(c[:, 1], c[:, 0] + shift)))
        x0, y0, x1, y1 = shape.bounds
        r0, r1 = max(int(math.floor(x0)), 0), min(int(math.ceil(x1)), grid.shape[0])
        c0, c1 = max(int(math.floor(y0)), 0), min(int(math.ceil(y1)), grid.shape[1])
        rows, columns = np.zeros(0, dtype=np.intp), np.zeros(0, dtype=np.intp)
        weights, partial = np.zeros(0), np.zeros(0, dtype=bool)
        bounds = np.zeros((0, 4))
        if r0 < r1 and c0 < c1:
            rr, cc = np.nonzero(grid[r0:r1, c0:c1] == 1)
            rr, cc = rr + r0, cc + c0
            boxes = shapely.box(rr, cc, rr + 1.0, cc + 1.0)
            shapely.prepare(shape)
            pieces = shapely.intersection(boxes, shape)
            fraction = shapely.area(pieces)
            keep = fraction > 0
            rows, columns, fraction = rr[keep], cc[keep], fraction[keep]
            bounds = shapely.bounds(pieces[keep])
            weights = fraction * area_m2[rows]
            partial = fraction < 1.0 - 1e-12
    if rows.size == 0:
        raise ValueError(f"seed area {described}: covers no water cell of map "
                         f"{getattr(geomap, 'name', '?')!r} (it is on land or off the map)")
    cumulative = np.cumsum(weights)
    # the seeded cell nearest the centre of the oiled area stands for the spill
    cx = float(np.sum((rows + 0.5) * weights) / cumulative[-1])
    cy = float(np.sum((columns + 0.5) * weights) / cumulative[-1])
    nearest = int(np.argmin((rows + 0.5 - cx) ** 2 + (columns + 0.5 - cy) ** 2))
    return Area(rows=np.asarray(rows, dtype=np.float64), columns=np.asarray(columns, dtype=np.float64),
                cumulative=cumulative, partial=np.asarray(partial, dtype=bool), bounds=bounds, shape=shape,
                centre=(int(rows[nearest]), int(columns[nearest])), described=described)


def _when(value: Any, where: str) -> np.datetime64:
    if isinstance(value, str):
        try:
            value = _dt.datetime.fromisoformat(value.strip().replace("Z", "+00:00"))
        except ValueError:
            raise ValueError(f"{where}: not an ISO 8601 time: {value!r}") from None
    if isinstance(value, _dt.datetime) and value.tzinfo is not None:
        value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    if isinstance(value, (_dt.datetime, np.datetime64)):
        when: Any = np.asarray(value, dtype="datetime64[us]")[()]
        if np.isnat(when):
            raise ValueError(f"{where}: a time is NaT")
        return when
    raise ValueError(f"{where}: a time must be a datetime or ISO 8601 text, got {value!r}")


def _number(value: Any, where: str, what: str) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{where}: {what} {value!r} is not a number") from None
    if not math.isfinite(number):
        raise ValueError(f"{where}: {what} {value!r} is not finite")
    return number


def _rows(source: Any, columns: tuple[str, ...], where: str) -> list[Sequence[Any]]:
    """The rows of a table given as a sequence or a CSV file with a header naming ``columns``."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        try:
            with open(path, newline="", encoding="utf-8") as f:
                table = list(csv.reader(f))
        except (OSError, UnicodeDecodeError, csv.Error) as err:
            raise ValueError(f"{where} {path}: cannot be read ({err})") from None
        header = [h.strip().lower() for h in table[0]] if table else []
        missing = [c for c in columns if c not in header]
        if missing:
            raise ValueError(f"{where} {path}: the header must name {', '.join(columns)} "
                             f"(found {', '.join(header) or 'nothing'})")
        index = [header.index(c) for c in columns]
        return [[row[i] if i < len(row) else "" for i in index]
                for row in table[1:] if any(cell.strip() for cell in row)]
    if isinstance(source, (str, bytes)) or not isinstance(source, Sequence):
        raise TypeError(f"{where} must be a list of ({', '.join(columns)}) or a CSV file, "
                        f"got {type(source).__name__}")
    rows = list(source)
    for row in rows:
        if isinstance(row, (str, bytes)) or not isinstance(row, Sequence) or len(row) != len(columns):
            raise ValueError(f"{where}: each entry must be ({', '.join(columns)}), got {row!r}")
    return rows


def table_times(path: str, where: str) -> np.ndarray:
    """The times (datetime64[us]) of a track or rate CSV file, in the file's order."""
    columns = ("time", "lat", "lon") if where == "track" else ("time", "rate")
    return np.array([_when(row[0], where) for row in _rows(path, columns, where)], dtype="datetime64[us]")


def _times(rows: list[Sequence[Any]], start: np.datetime64, low: np.datetime64, high: np.datetime64,
           where: str, strictly: bool) -> np.ndarray:
    times = np.array([_when(row[0], where) for row in rows], dtype="datetime64[us]")
    steps = np.diff(times)
    if (steps < np.timedelta64(0)).any() or (strictly and (steps == np.timedelta64(0)).any()):
        raise ValueError(f"{where}: times must {'increase' if strictly else 'not decrease'} from row to row")
    outside = (times < low) | (times > high)
    if outside.any():
        bad = times[outside][0]
        raise ValueError(f"{where}: the time {np.datetime_as_string(bad, unit='m')} is outside the run "
                         f"({np.datetime_as_string(low, unit='m')} to {np.datetime_as_string(high, unit='m')})")
    return (times - start) / np.timedelta64(1, "s")


def read_track(source: Any, geomap: Georeferenced, start: np.datetime64, low: np.datetime64,
               high: np.datetime64) -> Track:
    """A track of (time, lat, lon): at least two points, times increasing within the run,
    every point on a water cell."""
    where = "track"
    rows = _rows(source, ("time", "lat", "lon"), where)
    if len(rows) < 2:
        raise ValueError(f"{where}: needs at least two points (time, lat, lon), got {len(rows)}")
    seconds = _times(rows, start, low, high, where, strictly=True)
    lat = np.array([_number(row[1], where, "latitude") for row in rows])
    lon = np.unwrap(np.array([_number(row[2], where, "longitude") for row in rows]), period=360.0)
    georef = geomap._georef()
    lon = lon + (georef.wrap_lon(float(lon[0])) - lon[0])
    for a, b in zip(lat, lon):
        try:
            geomap.cell_of(float(a), float(b))
        except ValueError as err:
            raise ValueError(f"{where}: {err}") from None
    x, y = georef.position(lat, lon)
    return Track(seconds=seconds, x=np.asarray(x), y=np.asarray(y))


def read_rate(source: Any, start: np.datetime64, low: np.datetime64, high: np.datetime64) -> Rate:
    """A release rate of (time, m³/h): times not decreasing within the run, rates >= 0, some oil."""
    where = "release_rate"
    rows = _rows(source, ("time", "rate"), where)
    if len(rows) < 2:
        raise ValueError(f"{where}: needs at least two rows (time, rate in m3/h), got {len(rows)}")
    seconds = _times(rows, start, low, high, where, strictly=False)
    per_hour = np.array([_number(row[1], where, "rate") for row in rows])
    if (per_hour < 0).any():
        raise ValueError(f"{where}: a rate must not be negative, got {per_hour[per_hour < 0][0]:g} m3/h")
    if seconds[0] > seconds[-1] or seconds[-1] == seconds[0]:
        raise ValueError(f"{where}: its times span no time")
    rate = Rate(seconds=seconds, per_hour=per_hour)
    if not rate.volume > 0:
        raise ValueError(f"{where}: releases no oil (every rate is 0)")
    return rate
