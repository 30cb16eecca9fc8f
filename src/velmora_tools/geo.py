"""Maps on the real Earth: the georeference of a grid and maps of any region.

A georeferenced map has cells of ``cell_deg`` degrees of latitude and
``cell_deg_lon`` degrees of longitude (the same unless given), pixel-registered
from its north-west corner: cell (x, y) spans latitudes
``north - (x + 1) * cell_deg .. north - x * cell_deg`` and longitudes
``west + y * cell_deg_lon .. west + (y + 1) * cell_deg_lon``, so row x counts
from the north edge and column y from the west edge, as in the simulator.
Longitudes may run past 180 (a map across the antimeridian).

A simulator position (x, y) is a real coordinate in cells: latitude
``north - x * cell_deg``, longitude ``west + y * cell_deg_lon``. The cell centre
of (x, y) is therefore the position (x + 0.5, y + 0.5).

Distances use a spherical Earth of radius :data:`EARTH_RADIUS_M`: a cell is
``cell_deg * METRES_PER_DEGREE`` metres north-south and
``cell_deg_lon * METRES_PER_DEGREE * cos(latitude)`` east-west, taken at the
latitude of each row's centre.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ._optional import require

__all__ = [
    "EARTH_RADIUS_M",
    "METRES_PER_DEGREE",
    "GeoMap",
    "GeoReference",
    "format_point",
    "Georeferenced",
    "MAX_BBOX_CELLS",
    "OffMapError",
    "OnLandError",
    "from_bbox",
]

#: Mean Earth radius (IUGG), metres.
EARTH_RADIUS_M = 6_371_008.8
#: Length of one degree of latitude (and of longitude at the equator), metres.
METRES_PER_DEGREE = EARTH_RADIUS_M * math.pi / 180.0
#: Largest map :func:`from_bbox` builds; the simulator keeps about 30 bytes per cell.
MAX_BBOX_CELLS = 25_000_000


class OffMapError(ValueError):
    """A latitude/longitude outside the map."""


class OnLandError(ValueError):
    """A latitude/longitude on a land cell of the map."""


def _finite(name: str, value: Any) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, got {value!r}") from None
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return number


@dataclass(frozen=True)
class GeoReference:
    """Where a grid of ``rows`` x ``columns`` cells of ``cell_deg`` degrees of latitude by
    ``cell_deg_lon`` degrees of longitude (default ``cell_deg``) lies on the Earth."""

    west: float
    north: float
    cell_deg: float
    rows: int
    columns: int
    cell_deg_lon: float = None  # type: ignore[assignment]  # set to cell_deg when not given

    def __post_init__(self) -> None:
        if self.cell_deg_lon is None:
            object.__setattr__(self, "cell_deg_lon", self.cell_deg)
        for name in ("cell_deg", "cell_deg_lon"):
            if not getattr(self, name) > 0:
                raise ValueError(f"{name} must be positive, got {getattr(self, name)}")

    @property
    def south(self) -> float:
        return self.north - self.rows * self.cell_deg

    @property
    def east(self) -> float:
        return self.west + self.columns * self.cell_deg_lon

    @property
    def lat(self) -> np.ndarray:
        """Latitude of each row's cell centres, north first (degrees north)."""
        return self.north - (np.arange(self.rows) + 0.5) * self.cell_deg

    @property
    def lon(self) -> np.ndarray:
        """Longitude of each column's cell centres, west first (degrees east)."""
        return self.west + (np.arange(self.columns) + 0.5) * self.cell_deg_lon

    @property
    def lat_bounds(self) -> np.ndarray:
        """(rows, 2): northern and southern edge of each row."""
        top = self.north - np.arange(self.rows) * self.cell_deg
        return np.stack([top, top - self.cell_deg], axis=1)

    @property
    def lon_bounds(self) -> np.ndarray:
        """(columns, 2): western and eastern edge of each column."""
        left = self.west + np.arange(self.columns) * self.cell_deg_lon
        return np.stack([left, left + self.cell_deg_lon], axis=1)

    @property
    def cell_ns_m(self) -> float:
        """North-south size of every cell, metres."""
        return self.cell_deg * METRES_PER_DEGREE

    @property
    def cell_ew_m(self) -> np.ndarray:
        """East-west size of the cells of each row, metres (at the row's centre latitude)."""
        return self.cell_deg_lon * METRES_PER_DEGREE * np.cos(np.radians(self.lat))

    def cell_ew_m_at(self, lat: float) -> float:
        """East-west size of a cell at latitude ``lat``, metres."""
        return self.cell_deg_lon * METRES_PER_DEGREE * math.cos(math.radians(lat))

    def contains(self, lat: float, lon: float) -> bool:
        return self.south <= lat <= self.north and self.west <= lon <= self.east

    def wrap_lon(self, lon: float) -> float:
        """``lon`` moved by a whole turn into the map's longitudes when that is possible
        (271.6 for a map at 88.4 W), else unchanged."""
        for candidate in (lon, lon - 360.0, lon + 360.0):
            if self.west <= candidate <= self.east:
                return candidate
        return lon

    def position(self, lat: npt.ArrayLike, lon: npt.ArrayLike) -> tuple[np.ndarray, np.ndarray]:
        """Simulator positions (x, y), in cells, of latitudes/longitudes (no checks)."""
        x = (self.north - np.asarray(lat, dtype=np.float64)) / self.cell_deg
        y = (np.asarray(lon, dtype=np.float64) - self.west) / self.cell_deg_lon
        return x, y

    def lat_lon(self, x: npt.ArrayLike, y: npt.ArrayLike) -> tuple[np.ndarray, np.ndarray]:
        """Latitudes and longitudes of simulator positions (x, y) in cells."""
        lat = self.north - np.asarray(x, dtype=np.float64) * self.cell_deg
        lon = self.west + np.asarray(y, dtype=np.float64) * self.cell_deg_lon
        return lat, lon

    def cell(self, lat: float, lon: float) -> tuple[int, int]:
        """The cell (x, y) holding a point; :class:`OffMapError` outside the map.

        A point on the southern or eastern map edge belongs to the last row or column.
        """
        lat = _finite("lat", lat)
        lon = self.wrap_lon(_finite("lon", lon))
        if not self.contains(lat, lon):
            raise OffMapError(
                f"{format_point(lat, lon)} is off the map, which spans "
                f"{_fmt_lat(self.south)} to {_fmt_lat(self.north)}, "
                f"{_fmt_lon(self.west)} to {_fmt_lon(self.east)}"
            )
        x = min(int(math.floor((self.north - lat) / self.cell_deg)), self.rows - 1)
        y = min(int(math.floor((lon - self.west) / self.cell_deg_lon)), self.columns - 1)
        return max(x, 0), max(y, 0)

    def centre(self, x: int, y: int) -> tuple[float, float]:
        """(lat, lon) of the centre of cell (x, y); IndexError for a cell outside the map."""
        if not (0 <= x < self.rows and 0 <= y < self.columns):
            raise IndexError(f"cell ({x}, {y}) is outside a map of {self.rows} x {self.columns} cells")
        return (
            self.north - (x + 0.5) * self.cell_deg,
            self.west + (y + 0.5) * self.cell_deg_lon,
        )


def _fmt_lat(lat: float) -> str:
    return f"{abs(lat):.4f} {'N' if lat >= 0 else 'S'}"


def _fmt_lon(lon: float) -> str:
    return f"{abs(lon):.4f} {'E' if lon >= 0 else 'W'}"


def format_point(lat: float, lon: float) -> str:
    """A point as people write it: ``28.7360 N, 88.3870 W``."""
    return f"{_fmt_lat(lat)}, {_fmt_lon(lon)}"


class Georeferenced:
    """Lat/lon methods for a map object with ``grid`` (1 = water) and ``georeference``."""

    grid: np.ndarray
    georeference: GeoReference | None
    name: str

    def _georef(self) -> GeoReference:
        if self.georeference is None:
            raise ValueError(f"map {getattr(self, 'name', '?')!r} has no georeference")
        return self.georeference

    def cell_of(self, lat: float, lon: float) -> tuple[int, int]:
        """The water cell (x, y) holding (lat, lon); OffMapError off the map, OnLandError on land."""
        x, y = self._georef().cell(lat, lon)
        if int(self.grid[x, y]) != 1:
            raise OnLandError(
                f"{format_point(float(lat), float(lon))} is on land in cell ({x}, {y}) of map "
                f"{getattr(self, 'name', '?')!r}"
            )
        return x, y

    def centre(self, x: int, y: int) -> tuple[float, float]:
        """(lat, lon) of the centre of cell (x, y), in degrees north and east."""
        return self._georef().centre(x, y)

    @property
    def lat(self) -> np.ndarray:
        """Cell-centre latitude of each row, north first."""
        return self._georef().lat

    @property
    def lon(self) -> np.ndarray:
        """Cell-centre longitude of each column, west first."""
        return self._georef().lon

    @property
    def cell_ns_m(self) -> float:
        """North-south size of a cell, metres."""
        return self._georef().cell_ns_m

    @property
    def cell_ew_m(self) -> np.ndarray:
        """East-west size of a cell in each row, metres."""
        return self._georef().cell_ew_m


@dataclass(frozen=True, eq=False)
class GeoMap(Georeferenced):
    """A land/water map of a region of the Earth, built by :func:`from_bbox`.

    ``grid`` is an int32 array (rows, columns), 1 for water; ``source`` is None
    (a new incident has no suggested source).
    """

    name: str
    grid: np.ndarray
    georeference: GeoReference
    description: str
    attribution: str
    source: tuple[int, int] | None = None
    path: None = field(default=None, repr=False)

    @property
    def shape(self) -> tuple[int, int]:
        rows, columns = self.grid.shape
        return int(rows), int(columns)


LAND_MASK_ATTRIBUTION = (
    "Land mask from the global-land-mask package (GLOBE 30 arc-second land/sea data, NOAA)."
)


def from_bbox(
    west: float, south: float, east: float, north: float, cell_km: float = 1.0
) -> GeoMap:
    """A map of the box ``west``..``east`` (degrees east), ``south``..``north`` (degrees north).

    Cells are square in metres at the box's middle latitude: ``cell_km``
    kilometres north-south, and as many degrees of longitude wide as make
    them ``cell_km`` east-west there (narrower to the pole side, wider to the
    equator side, by the cosine of the latitude). The grid starts at the box's
    north-west corner and has just enough rows and columns to cover the box,
    so its south and east edges may lie up to one cell beyond the ones asked
    for. A cell is water when its centre is in the sea according to the
    ``global-land-mask`` package (a 30 arc-second, about 1 km, land mask in
    which most lakes are land); install it with ``pip install '.[geo]'`` in a clone of velmora.
    A box across the 180th meridian gives ``east`` beyond 180 (170 to 190) or
    ``west`` below -180; it spans at most one turn.
    """
    west, south = _finite("west", west), _finite("south", south)
    east, north = _finite("east", east), _finite("north", north)
    cell_km = _finite("cell_km", cell_km)
    if not cell_km > 0:
        raise ValueError(f"cell_km must be positive, got {cell_km}")
    if not (west < east and east - west <= 360.0 and west <= 180.0 and east >= -180.0):
        raise ValueError(
            "need west < east, at most 360 degrees apart, with the box overlapping -180..180 "
            f"(east beyond 180 or west below -180 for a box across the 180th meridian), "
            f"got west {west}, east {east}"
        )
    if not -90.0 <= south < north <= 90.0:
        raise ValueError(f"need -90 <= south < north <= 90 degrees, got south {south}, north {north}")
    middle = math.cos(math.radians((south + north) / 2.0))  # > 0: south < north
    cell_deg = cell_km * 1000.0 / METRES_PER_DEGREE
    cell_deg_lon = cell_deg / middle
    # A tolerance of a millionth of a cell keeps exact multiples from gaining a row.
    rows = max(1, math.ceil((north - south) / cell_deg - 1e-6))
    columns = max(1, math.ceil((east - west) / cell_deg_lon - 1e-6))
    if rows * columns > MAX_BBOX_CELLS:
        raise ValueError(
            f"a {rows} x {columns} map ({rows * columns:,} cells) is larger than the "
            f"{MAX_BBOX_CELLS:,} cells allowed; use a larger cell_km or a smaller box"
        )
    globe = require("global_land_mask.globe", "geo")
    georef = GeoReference(west=west, north=north, cell_deg=cell_deg, rows=rows, columns=columns,
                          cell_deg_lon=cell_deg_lon)
    lat = np.clip(georef.lat, -90.0, 90.0)
    # The land mask takes -180..180; a box across the antimeridian wraps its columns there.
    lon = np.clip(np.mod(georef.lon + 180.0, 360.0) - 180.0, -180.0, 180.0)
    grid = np.empty((rows, columns), dtype=np.int32)
    for x in range(rows):  # row by row keeps the temporary index arrays small
        grid[x] = globe.is_ocean(np.full(columns, lat[x]), lon)
    name = f"bbox_{west:g}_{south:g}_{east:g}_{north:g}"
    description = (
        f"{_fmt_lon(west)} to {_fmt_lon(georef.east)}, {_fmt_lat(georef.south)} to "
        f"{_fmt_lat(north)}, {cell_km:g} km cells ({cell_deg:.6g} by {cell_deg_lon:.6g} degrees, "
        f"{rows} x {columns})"
    )
    return GeoMap(name=name, grid=grid, georeference=georef, description=description,
                  attribution=LAND_MASK_ATTRIBUTION)
