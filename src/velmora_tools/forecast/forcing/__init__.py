"""Ocean currents and wind from CF-NetCDF files or xarray Datasets, in the simulator's units.

The simulator moves a particle at position (x, y), in cells, per step by
``(kc * current + kw * wind) * dt + spreading``, with x growing southward
(``v``) and y eastward (``u``). Here the time unit is the **second**:
``_dt`` is the time step in seconds, currents and wind are in cells per
second, ``_kc`` is 1 and ``_kw`` is the windage (the fraction of the 10 m
wind that moves the oil, typically 0.01 to 0.04).

Sources. A reader takes a NetCDF path, a glob (``"currents_*.nc"``), an
xarray Dataset or a list of them. Sources on the same grid with the same
variables are one product, joined along time (a time found in two of them
is refused, naming both). Sources on different grids are a fallback order:
at each time and cell the first product that has data there is used (a fine
model first, a coarse one behind it). A product whose time axis does not
reach a time gives way there to the products that do.

Readers find their two components by CF ``standard_name``
(``eastward_sea_water_velocity`` / ``northward_sea_water_velocity`` and their
``surface_`` and ``x_``/``y_`` forms for currents; ``eastward_wind`` /
``northward_wind`` or ``x_wind`` / ``y_wind`` for wind) or by the variable
names given. Coordinates are recognised by their standard name and units
first and by their name last. Grids:

* regular longitude/latitude (1-D coordinates, ascending or descending,
  -180..180 or 0..360): bilinear interpolation to the map's cell centres
  from the valid grid points around each centre (missing points are left
  out and the weights renormalised);
* curvilinear (2-D latitude/longitude, as ROMS or NEMO write them): linear
  interpolation over a Delaunay triangulation of the grid points, with the
  same rule for missing points. Grid-relative components (``x_``/``y_``
  names, or names given) are turned to east/north by the file's ``angle``
  variable (radians from east to the grid's x axis) when it has one.

Centres without any valid point around them, points outside the grid and
land cells of the map get 0. A time axis and one vertical axis may be there:
depth or height takes the level nearest 0, pressure the highest (the
surface); a vertical axis of unknown meaning is refused. Units: m s-1 (also
written m/s), cm s-1 or knots; a variable without units is taken as m s-1.
Speeds no ocean or atmosphere reaches (above :data:`PLAUSIBLE_SPEED`) are
treated as missing, with a warning that counts them: they are unmarked fill
values, not motion.

Conversions, row by row with each row's cell size (see :mod:`velmora_tools.geo`):

* ``u = eastward / cell_ew_m(row)`` and ``v = -northward / cell_ns_m``
  (cells per second; a northward current is a negative ``v``);
* the wind converts the same way, cell by cell (``GriddedWind.fields``), and
  a forecast adds windage times it to each cell's current; ``GriddedWind.vector``
  still gives one vector, the mean over the map's water cells converted with
  the east-west cell size at a reference latitude;
* :func:`gamma_for_diffusivity` turns a horizontal diffusivity into ``_gamma``.
"""

from __future__ import annotations

import contextlib
import gc
import glob
import math
import os
import re
import stat
import sys
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from ..._optional import require
from ...geo import GeoReference

if TYPE_CHECKING:
    import xarray as xr

__all__ = [
    "CURRENT_NAMES",
    "Currents",
    "ForcingError",
    "PLAUSIBLE_SPEED",
    "WIND_NAMES",
    "Wind",
    "check_span",
    "gamma_for_diffusivity",
    "open_dataset",
    "open_sources",
    "warn_coverage",
]

#: CF standard names searched for currents, in order: (eastward, northward) pairs.
CURRENT_NAMES: tuple[tuple[str, str], ...] = (
    ("eastward_sea_water_velocity", "northward_sea_water_velocity"),
    ("surface_eastward_sea_water_velocity", "surface_northward_sea_water_velocity"),
    ("x_sea_water_velocity", "y_sea_water_velocity"),
)
#: CF standard names searched for the 10 m wind, in order.
WIND_NAMES: tuple[tuple[str, str], ...] = (
    ("eastward_wind", "northward_wind"),
    ("x_wind", "y_wind"),
)
#: Speeds (m/s) above which a value is taken for an unmarked fill value.
PLAUSIBLE_SPEED = {"currents": 10.0, "wind": 100.0}

_SPEED_UNITS = {
    "m s-1": 1.0, "m/s": 1.0, "m s**-1": 1.0, "m s^-1": 1.0, "m.s-1": 1.0, "ms-1": 1.0,
    "meter second-1": 1.0, "meters second-1": 1.0, "metre second-1": 1.0, "metres second-1": 1.0,
    "meter/second": 1.0, "meters/second": 1.0, "meters per second": 1.0, "metres per second": 1.0,
    "cm s-1": 0.01, "cm/s": 0.01, "cm s**-1": 0.01, "cm s^-1": 0.01, "cm.s-1": 0.01,
    "knot": 1852.0 / 3600.0, "knots": 1852.0 / 3600.0, "kt": 1852.0 / 3600.0, "kn": 1852.0 / 3600.0,
}
_LAT_UNITS = {"degrees_north", "degree_north", "degrees_n", "degree_n", "degreesn", "degreen"}
_LON_UNITS = {"degrees_east", "degree_east", "degrees_e", "degree_e", "degreese", "degreee"}
_LAT_NAMES = ("lat", "latitude", "nav_lat", "y_lat", "lat_rho", "lat_u", "lat_v", "xlat")
_LON_NAMES = ("lon", "longitude", "nav_lon", "x_lon", "lon_rho", "lon_u", "lon_v", "xlong")
_PRESSURE_UNITS = {"pa", "hpa", "kpa", "mbar", "millibar", "millibars", "mb", "bar", "atm"}
_LENGTH_UNITS = {"m", "meter", "meters", "metre", "metres", "cm", "km", "ft", "feet"}
# Dimensionless vertical coordinates whose surface is 0 (ocean s- and sigma-levels).
_SURFACE_ZERO = ("ocean_s_coordinate", "ocean_sigma", "ocean_double_sigma", "atmosphere_sigma")

Source = Union["xr.Dataset", str, "os.PathLike[str]"]
Sources = Union[Source, Sequence[Source]]


class ForcingError(ValueError):
    """A forcing file or dataset that cannot be used, with the reason."""


def _regular_file(path: str) -> None:
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such forcing file") from None
    except OSError as err:
        raise ForcingError(f"{path}: cannot be read ({err.strerror})") from None
    if stat.S_ISDIR(mode):
        raise ForcingError(f"{path}: is a directory, not a forcing file")
    if not stat.S_ISREG(mode):
        raise ForcingError(f"{path}: is not a regular file (a pipe or a device); give a NetCDF file")


def open_dataset(source: Source) -> xr.Dataset:
    """An xarray Dataset as given, or opened from a NetCDF path (xarray with h5netcdf or netCDF4)."""
    xr = require("xarray", "netcdf")
    if isinstance(source, xr.Dataset):
        return source
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        _regular_file(path)
        with _quiet_finalisers():
            try:
                return xr.open_dataset(path)
            except Exception as err:  # the backends raise KeyError, OSError, ValueError, ...
                reason = str(err.args[0]) if isinstance(err, KeyError) and err.args else str(err)
                reason = reason or type(err).__name__
            gc.collect()
        raise ForcingError(f"{path}: cannot be read as NetCDF ({reason})")
    raise TypeError(f"forcing must be an xarray.Dataset, a NetCDF path or a glob, or a list of them, "
                    f"got {type(source).__name__}")


@contextlib.contextmanager
def _quiet_finalisers() -> Iterator[None]:
    # A backend that fails half way through opening leaves a file object whose finaliser
    # fails too, printing a traceback on its own; the failure is reported once, by us.
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: None
    try:
        yield
    finally:
        sys.unraisablehook = hook


def _expand(source: Any) -> list[Source]:
    """A source, a glob or a list of them as a flat list of datasets and paths."""
    if isinstance(source, (list, tuple)):
        if not source:
            raise ForcingError("an empty list of forcing sources")
        return [item for entry in source for item in _expand(entry)]
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not os.path.lexists(path) and glob.has_magic(path):
            found = sorted(glob.glob(path))
            if not found:
                raise FileNotFoundError(f"{path}: no forcing file matches")
            return list(found)
    return [source]


def _label(source: Source) -> str:
    return os.fspath(source) if isinstance(source, (str, os.PathLike)) else "the dataset"


def open_sources(source: Sources) -> list[tuple[str, xr.Dataset]]:
    """Each source as (label, Dataset): a path, a glob, a Dataset or a list of them, in order."""
    items = _expand(source)
    labels = [_label(item) for item in items]
    if len(items) > 1:  # in-memory datasets of a list are told apart by their place in it
        labels = [label if label != "the dataset" else f"dataset {i + 1} of the list"
                  for i, label in enumerate(labels)]
    return [(label, open_dataset(item)) for label, item in zip(labels, items)]


def gamma_for_diffusivity(diffusivity: float, dt_seconds: float, cell_ns_m: float, cell_ew_m: float) -> float:
    """``_gamma`` whose random spreading matches a horizontal diffusivity ``K`` (m² s-1).

    Each step the simulator adds ``gamma * U(-2, 2)`` cells on each axis, a
    uniform draw of variance ``(4 gamma)² / 12 = 4 gamma² / 3`` cells². A
    random walk with diffusivity K spreads by a variance of ``2 K dt`` m² per
    axis and step. With one gamma for both axes, cells are measured by the
    geometric mean ``L = sqrt(cell_ns_m * cell_ew_m)`` of their two sides, so

        gamma = sqrt(3 K dt / 2) / L

    keeps the spread area right: in metres the north-south spread comes out
    ``1 / sqrt(cos(latitude))`` times too wide and the east-west one
    ``sqrt(cos(latitude))`` times too narrow (at 30 degrees, 7 % each), since
    a cell is longer north-south. Over many steps the sum of the uniform draws
    is close to the Gaussian spread of the random walk.
    """
    if not (math.isfinite(diffusivity) and diffusivity >= 0):
        raise ValueError(f"diffusivity must be a finite number >= 0 m2/s, got {diffusivity}")
    if diffusivity == 0:
        return 0.0
    return math.sqrt(1.5 * diffusivity * dt_seconds) / math.sqrt(cell_ns_m * cell_ew_m)


# -- finding things in a dataset ---------------------------------------------------------

def _attr(obj: Any, key: str) -> str:
    value = obj.attrs.get(key, "")
    return str(value).strip().lower() if value is not None else ""


def _find_pair(ds: xr.Dataset, names: Sequence[tuple[str, str]], given: tuple[str | None, str | None],
               what: str) -> tuple[Any, Any, bool]:
    """The two components and whether they are grid-relative (to be turned by an angle)."""
    east_name, north_name = given
    if (east_name is None) != (north_name is None):
        raise ForcingError(f"give both {what} variable names (eastward and northward), or neither")
    if east_name is not None and north_name is not None:
        missing = [n for n in (east_name, north_name) if n not in ds.data_vars]
        if missing:
            raise ForcingError(
                f"{what}: no variable {', '.join(map(repr, missing))} "
                f"(variables: {', '.join(map(str, ds.data_vars)) or 'none'})"
            )
        east, north = ds[east_name], ds[north_name]
        return east, north, "eastward" not in _attr(east, "standard_name")
    by_standard: dict[str, Any] = {}
    for var in ds.data_vars.values():
        standard = _attr(var, "standard_name")
        if standard and standard not in by_standard:
            by_standard[standard] = var
    for east_standard, north_standard in names:
        if east_standard in by_standard and north_standard in by_standard:
            return by_standard[east_standard], by_standard[north_standard], east_standard.startswith("x_")
    wanted = " or ".join(f"{e}/{n}" for e, n in names)
    raise ForcingError(
        f"{what}: no variables with standard_name {wanted}; give the variable names "
        f"(variables: {', '.join(map(str, ds.data_vars)) or 'none'})"
    )


def _horizontal_role(coord: Any, name: str) -> str | None:
    """'lat' or 'lon' for a coordinate, by standard name, then units, then name."""
    standard = _attr(coord, "standard_name") if coord is not None else ""
    if standard in ("latitude", "grid_latitude"):
        return "lat"
    if standard in ("longitude", "grid_longitude"):
        return "lon"
    units = _attr(coord, "units").replace(" ", "_") if coord is not None else ""
    if units in _LAT_UNITS:
        return "lat"
    if units in _LON_UNITS:
        return "lon"
    name = name.lower()
    if name in _LAT_NAMES:
        return "lat"
    if name in _LON_NAMES:
        return "lon"
    return None


def _role(ds: xr.Dataset, dim: str) -> str:
    coord = ds.coords[dim] if dim in ds.coords else (ds[dim] if dim in ds.variables else None)
    horizontal = _horizontal_role(coord, dim)
    if horizontal is not None:
        return horizontal
    attrs = coord.attrs if coord is not None else {}
    standard = str(attrs.get("standard_name", "")).lower()
    axis = str(attrs.get("axis", "")).upper()
    if standard == "time" or axis == "T" or dim.lower() in ("time", "t", "valid_time", "ocean_time") or (
            coord is not None and np.issubdtype(coord.dtype, np.datetime64)):
        return "time"
    if axis == "Z" or "positive" in attrs or standard in (
            "depth", "height", "altitude", "air_pressure") or standard.startswith(_SURFACE_ZERO) or \
            dim.lower() in ("depth", "z", "lev", "level", "deptht", "depthu", "depthv", "height",
                            "altitude", "plev", "pressure_level", "isobaric", "s_rho"):
        return "vertical"
    return "other"


def _surface_level(ds: xr.Dataset, dim: str, size: int, what: str, name: str) -> int:
    """The index of the surface on a vertical axis, chosen by the axis's meaning."""
    if size == 1:
        return 0
    coord = ds.coords[dim] if dim in ds.coords else None
    if coord is None:
        raise ForcingError(f"{what} {name!r}: vertical axis {dim!r} has no coordinate values, "
                           "so its surface level is unknown")
    levels = np.asarray(coord.values, dtype=np.float64)
    units = _attr(coord, "units")
    standard = _attr(coord, "standard_name")
    if standard == "air_pressure" or units in _PRESSURE_UNITS:
        return int(np.nanargmax(levels))  # the highest pressure is the lowest level
    if standard in ("depth", "height", "altitude") or standard.startswith(_SURFACE_ZERO) \
            or units in _LENGTH_UNITS or "positive" in coord.attrs:
        return int(np.nanargmin(np.abs(levels)))
    raise ForcingError(
        f"{what} {name!r}: vertical axis {dim!r} is neither depth or height (units m) nor "
        f"pressure (units hPa or Pa), so its surface level is unknown (units {units or 'none'!r})"
    )


@dataclass
class _Grid:
    lat: np.ndarray  # 1-D (regular) or 2-D (curvilinear)
    lon: np.ndarray
    time: np.ndarray | None  # datetime64[ns] or None for a steady field
    angle: np.ndarray | None = None  # radians from east to the grid's x axis (curvilinear)

    @property
    def curvilinear(self) -> bool:
        return self.lat.ndim == 2

    def same_place(self, other: _Grid) -> bool:
        return self.lat.shape == other.lat.shape and self.lon.shape == other.lon.shape and \
            np.array_equal(self.lat, other.lat) and np.array_equal(self.lon, other.lon)


_SUPPORTED = ("the reader supports a regular longitude/latitude grid (1-D coordinates) or a "
              "curvilinear one (2-D latitude/longitude coordinates), with a time axis and one "
              "vertical axis")


def _coords_2d(ds: xr.Dataset, var: Any, spatial: tuple[str, str]) -> tuple[Any, Any] | None:
    """The 2-D latitude and longitude over the variable's two spatial dimensions, if any."""
    found: dict[str, Any] = {}
    candidates = list(var.coords.values()) + list(ds.coords.values()) + list(ds.data_vars.values())
    for cand in candidates:
        if cand.ndim != 2 or set(cand.dims) != set(spatial):
            continue
        role = _horizontal_role(cand, str(cand.name))
        if role is not None and role not in found:
            found[role] = cand.transpose(*spatial)
    if "lat" in found and "lon" in found:
        return found["lat"], found["lon"]
    return None


def _time_axis(var: Any, dim: str, what: str) -> np.ndarray:
    raw = np.asarray(var[dim].values) if dim in var.coords else None
    if raw is None or not np.issubdtype(raw.dtype, np.datetime64):
        kind = raw.dtype if raw is not None else "no values"
        raise ForcingError(f"{what} {var.name!r}: its time axis is not decoded as dates ({kind})")
    time = raw.astype("datetime64[ns]")
    if time.size > 1 and not np.all(np.diff(time) > np.timedelta64(0, "ns")):
        raise ForcingError(f"{what} {var.name!r}: its times do not increase")
    return time


def _layout(ds: xr.Dataset, var: Any, what: str) -> tuple[Any, _Grid]:
    """The variable reduced to (time?, lat, lon) or (time?, eta, xi) with its grid."""
    roles = {str(dim): _role(ds, str(dim)) for dim in var.dims}
    spatial_other = [d for d, r in roles.items() if r == "other" and var.sizes[d] > 1]
    for dim, role in roles.items():
        if role == "vertical":
            var = var.isel({dim: _surface_level(ds, dim, var.sizes[dim], what, str(var.name))})
        elif role == "other" and var.sizes[dim] == 1:
            var = var.isel({dim: 0})
    time_dims = [d for d, r in roles.items() if r == "time"]
    if len(time_dims) > 1:
        raise ForcingError(f"{what} {var.name!r} has two time axes {tuple(time_dims)}; {_SUPPORTED}")
    lat_dims = [d for d, r in roles.items() if r == "lat"]
    lon_dims = [d for d, r in roles.items() if r == "lon"]
    front = time_dims[:1]
    if len(lat_dims) == 1 and len(lon_dims) == 1 and not spatial_other:
        var = var.transpose(*(front + [lat_dims[0], lon_dims[0]]))
        lat = np.asarray(var[lat_dims[0]].values, dtype=np.float64)
        lon = np.asarray(var[lon_dims[0]].values, dtype=np.float64)
        for label, axis in (("latitude", lat), ("longitude", lon)):
            steps = np.diff(axis)
            if axis.ndim != 1 or axis.size < 1 or not np.isfinite(axis).all() or (
                axis.size > 1 and not (np.all(steps > 0) or np.all(steps < 0))
            ):
                raise ForcingError(f"{what} {var.name!r}: its {label} axis is not monotonic")
        grid = _Grid(lat=lat, lon=lon, time=None)
    elif len(spatial_other) == 2 and not lat_dims and not lon_dims:
        spatial = (spatial_other[0], spatial_other[1])
        coords = _coords_2d(ds, var, spatial)
        if coords is None:
            raise ForcingError(
                f"{what} {var.name!r}: dimensions {spatial} have no 2-D latitude/longitude "
                f"coordinates (by standard_name, units degrees_north/east or name); {_SUPPORTED}")
        var = var.transpose(*(front + list(spatial)))
        lat = np.asarray(coords[0].values, dtype=np.float64)
        lon = np.asarray(coords[1].values, dtype=np.float64)
        angle = None
        if "angle" in ds.variables and set(ds["angle"].dims) == set(spatial):
            angle = np.asarray(ds["angle"].transpose(*spatial).values, dtype=np.float64)
        grid = _Grid(lat=lat, lon=lon, time=None, angle=angle)
    else:
        extra = [d for d in spatial_other if d not in roles or roles[d] == "other"]
        if extra and (lat_dims or lon_dims):
            raise ForcingError(
                f"{what} {var.name!r}: dimension {extra[0]!r} of size {var.sizes[extra[0]]} is neither "
                f"time, latitude, longitude nor a vertical axis; {_SUPPORTED}")
        raise ForcingError(f"{what} {var.name!r}: dimensions {tuple(map(str, var.dims))} are not a grid "
                           f"it can read; {_SUPPORTED}")
    if front:
        grid.time = _time_axis(var, front[0], what)
    return var, grid


def _scale(var: Any, what: str) -> float:
    units = re.sub(r"\s+", " ", _attr(var, "units"))
    if not units:
        return 1.0
    if units not in _SPEED_UNITS:
        raise ForcingError(f"{what} {var.name!r}: unknown units {var.attrs.get('units')!r} "
                           "(expected m s-1, cm s-1 or knots)")
    return _SPEED_UNITS[units]


# -- one source, and a product made of sources on one grid -------------------------------

# Layers up to this size (both components, float64) are read whole on first use.
_READ_AT_ONCE_BYTES = 256 * 2**20

class _Layer:
    """The two components of one dataset, laid out, in m/s on their own grid."""

    def __init__(self, label: str, ds: xr.Dataset, kind: str, names: Sequence[tuple[str, str]],
                 given: tuple[str | None, str | None]):
        self.label = label
        self.kind = kind
        where = f"{kind} in {label}"
        east, north, relative = _find_pair(ds, names, given, where)
        self.east, grid_e = _layout(ds, east, where)
        self.north, grid_n = _layout(ds, north, where)
        same_time = (grid_e.time is None and grid_n.time is None) or (
            grid_e.time is not None and grid_n.time is not None and np.array_equal(grid_e.time, grid_n.time))
        if not (same_time and grid_e.same_place(grid_n)):
            raise ForcingError(f"{where}: {east.name!r} and {north.name!r} are not on the same grid "
                               "(staggered components are not supported; give them on one grid)")
        self.grid = grid_e
        self.rotate = relative and grid_e.angle is not None
        self.scales = (_scale(east, where), _scale(north, where))
        self.names = (str(east.name), str(north.name))
        self._warned = False
        self._loaded: list[np.ndarray | None] | None = None

    def record(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        """East and north (m/s) of record ``index`` on the layer's grid; implausible values NaN."""
        values = []
        if self._loaded is None:
            # A layer that fits in a modest amount of memory is read in one go: one read
            # instead of one per record.
            small = self.east.size * 16 <= _READ_AT_ONCE_BYTES
            self._loaded = [np.asarray(var.values, dtype=np.float64) if small else None
                            for var in (self.east, self.north)]
        for var, scale, loaded in ((self.east, self.scales[0], self._loaded[0]),
                                   (self.north, self.scales[1], self._loaded[1])):
            if loaded is not None:
                picked = loaded[index] if self.grid.time is not None else loaded
                values.append(picked * scale)
                continue
            picked = var.isel({var.dims[0]: index}) if self.grid.time is not None else var
            values.append(np.asarray(picked.values, dtype=np.float64) * scale)
        east, north = values
        if self.rotate:
            assert self.grid.angle is not None
            cos, sin = np.cos(self.grid.angle), np.sin(self.grid.angle)
            east, north = east * cos - north * sin, east * sin + north * cos
        with np.errstate(invalid="ignore", over="ignore"):
            wild = np.hypot(east, north) > PLAUSIBLE_SPEED[self.kind]
        if wild.any():
            east, north = np.where(wild, np.nan, east), np.where(wild, np.nan, north)
            if not self._warned:
                self._warned = True
                when = f" at {self.grid.time[index]}" if self.grid.time is not None else ""
                warnings.warn(
                    f"{self.kind} in {self.label}: {int(wild.sum())} grid point(s){when} faster than "
                    f"{PLAUSIBLE_SPEED[self.kind]:g} m/s treated as missing", stacklevel=2)
        return east, north


def _times_of(layer: _Layer) -> np.ndarray:
    assert layer.grid.time is not None
    return layer.grid.time


class _Product:
    """Layers on one grid joined along time; record i is one layer's record."""

    def __init__(self, layers: list[_Layer]):
        self.layers = layers
        self.grid = layers[0].grid
        self.label = ", ".join(layer.label for layer in layers)
        if any(layer.grid.time is None for layer in layers):
            if len(layers) > 1:
                raise ForcingError(f"{layers[0].kind}: {self.label} are on one grid but without a time "
                                   "axis, so they cannot be joined along time")
            self.times: np.ndarray | None = None
            self._where: list[tuple[_Layer, int]] = [(layers[0], 0)]
            return
        pairs = sorted(((t, layer, i) for layer in layers for i, t in enumerate(_times_of(layer))),
                       key=lambda item: item[0])
        for (t0, a, _), (t1, b, _) in zip(pairs, pairs[1:]):
            if t0 == t1:
                names = f"{a.label} and {b.label}" if a is not b else a.label
                raise ForcingError(f"{layers[0].kind}: time {t0} is in both {names}; "
                                   "overlapping files cannot be joined")
        self.times = np.array([t for t, _, _ in pairs], dtype="datetime64[ns]")
        self._where = [(layer, i) for _, layer, i in pairs]

    def record(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        layer, i = self._where[index]
        return layer.record(i)

    def covers(self, when: np.datetime64) -> bool:
        return self.times is None or bool(self.times[0] <= when <= self.times[-1])

    def index_at(self, when: np.datetime64) -> int:
        if self.times is None:
            return 0
        return max(int(np.searchsorted(self.times, when, side="right")) - 1, 0)


def _products(source: Sources, kind: str, names: Sequence[tuple[str, str]],
              given: tuple[str | None, str | None]) -> list[_Product]:
    groups: list[list[_Layer]] = []
    for label, ds in open_sources(source):
        layer = _Layer(label, ds, kind, names, given)
        for group in groups:
            if group[0].grid.same_place(layer.grid) and group[0].names == layer.names:
                group.append(layer)
                break
        else:
            groups.append([layer])
    return [_Product(group) for group in groups]


# -- interpolation to the map's cell centres ---------------------------------------------

def _axis_weights(axis: np.ndarray, points: np.ndarray, periodic: bool = False
                  ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Lower index, upper index, upper weight and an 'inside' flag of each point on an axis."""
    if axis[0] > axis[-1]:  # descending: work on the reversed axis, map indices back
        lo, hi, w, inside = _axis_weights(axis[::-1], points, periodic)
        n = axis.size - 1
        return n - lo, n - hi, w, inside
    if periodic:
        span = 360.0
        points = axis[0] + np.mod(points - axis[0], span)
        extended = np.append(axis, axis[0] + span)
        hi = np.clip(np.searchsorted(extended, points, side="right"), 1, extended.size - 1)
        lo = hi - 1
        w = (points - extended[lo]) / (extended[hi] - extended[lo])
        return lo, hi % axis.size, w, np.ones(points.shape, dtype=bool)
    if axis.size == 1:
        zero = np.zeros(points.shape, dtype=np.intp)
        return zero, zero, np.zeros(points.shape), np.isclose(points, axis[0])
    inside = (points >= axis[0]) & (points <= axis[-1])
    hi = np.clip(np.searchsorted(axis, points, side="right"), 1, axis.size - 1)
    lo = hi - 1
    w = np.clip((points - axis[lo]) / (axis[hi] - axis[lo]), 0.0, 1.0)
    return lo, hi, w, inside


Window = tuple[int, int, int, int]  # rows r0..r1 and columns c0..c1 of the map (ends excluded)


class _Sampler:
    """Samples a field at the centres of some cells of the map: ``flat`` indices into the
    flattened field and their ``weights``, one row per corner. Missing corners are left
    out and the others' weights renormalised; other cells get 0 and False.

    ``within(window)`` gives the sampler of the cells in a window of the map, whose
    fields are the window's: each cell's value is computed as for the whole map."""

    def __init__(self, rows: np.ndarray, columns: np.ndarray, flat: np.ndarray, weights: np.ndarray,
                 shape: tuple[int, int]):
        self._rows, self._columns = rows, columns
        self._flat = np.ascontiguousarray(flat, dtype=np.intp)
        self._weights = weights
        self._shape = shape
        self._cell_index = rows * shape[1] + columns
        self._full_weight = weights[0].copy()
        for corner in range(1, flat.shape[0]):
            self._full_weight += weights[corner]
        # Cells in row-major order (as np.nonzero gives them) fill a boolean mask in that order.
        self._mask: np.ndarray | None = None
        if self._cell_index.size == 0 or np.all(np.diff(self._cell_index) > 0):
            self._mask = np.zeros(shape, dtype=bool)
            self._mask.reshape(-1)[self._cell_index] = True

    def within(self, window: Window) -> _Sampler:
        r0, r1, c0, c1 = window
        rows, columns = self._rows, self._columns
        keep = (rows >= r0) & (rows < r1) & (columns >= c0) & (columns < c1)
        return _Sampler(rows[keep] - r0, columns[keep] - c0, self._flat[:, keep], self._weights[:, keep],
                        (r1 - r0, c1 - c0))

    def __call__(self, field: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        flat, weights, shape = self._flat, self._weights, self._shape
        corners, cells = flat.shape
        values = np.take(np.ravel(field), flat)
        if np.isfinite(values).all():
            # Every corner counts (one of weight 0 adds nothing): the same sums, corner by
            # corner in the same order, without the masks.
            total = values[0] * weights[0]
            term = np.empty_like(total)
            for corner in range(1, corners):
                total += np.multiply(values[corner], weights[corner], out=term)
            weight = self._full_weight
        else:
            ok = np.isfinite(values) & (weights > 0)
            total = np.zeros(cells)
            weight = np.zeros(cells)
            for corner in range(corners):  # corner by corner: the same sums, in the same order, as ever
                total += np.where(ok[corner], values[corner] * weights[corner], 0.0)
                weight += np.where(ok[corner], weights[corner], 0.0)
        good = weight > 0
        out = np.zeros(shape)
        mask, cell_index = self._mask, self._cell_index
        if good.all() and mask is not None:
            out[mask] = total / weight
            return out, mask.copy()
        valid = np.zeros(shape, dtype=bool)
        if good.all():
            out.reshape(-1)[cell_index] = total / weight
            valid.reshape(-1)[cell_index] = True
        else:
            out.reshape(-1)[cell_index[good]] = total[good] / weight[good]
            valid.reshape(-1)[cell_index[good]] = True
        return out, valid


def _regular_sampler(grid: _Grid, georef: GeoReference, cells: np.ndarray) -> _Sampler:
    """Bilinear weights of the centres of the map's ``cells`` (a boolean mask), found once per
    forcing grid and map, so that each record costs one gather."""
    lon_axis = grid.lon
    map_lon = georef.lon
    if lon_axis.max() > 180.0:  # a 0..360 grid
        map_lon = np.mod(map_lon, 360.0)
    else:  # a map across the antimeridian has longitudes beyond 180 (or below -180)
        beyond = (map_lon < -180.0) | (map_lon >= 180.0)
        map_lon = np.where(beyond, np.mod(map_lon + 180.0, 360.0) - 180.0, map_lon)
    step = abs(lon_axis[1] - lon_axis[0]) if lon_axis.size > 1 else 0.0
    periodic = lon_axis.size > 1 and abs(abs(lon_axis[-1] - lon_axis[0]) + step - 360.0) < 1e-6 * 360
    ilat0, ilat1, wlat, in_lat = _axis_weights(grid.lat, georef.lat)
    ilon0, ilon1, wlon, in_lon = _axis_weights(lon_axis, map_lon, periodic)
    rows, columns = np.nonzero(cells & in_lat[:, None] & in_lon[None, :])
    width = lon_axis.size
    flat = np.stack([ilat0[rows] * width + ilon0[columns], ilat0[rows] * width + ilon1[columns],
                     ilat1[rows] * width + ilon0[columns], ilat1[rows] * width + ilon1[columns]])
    weights = np.stack([(1 - wlat[rows]) * (1 - wlon[columns]), (1 - wlat[rows]) * wlon[columns],
                        wlat[rows] * (1 - wlon[columns]), wlat[rows] * wlon[columns]])
    return _Sampler(rows, columns, flat, weights, cells.shape)


def _curvilinear_sampler(grid: _Grid, georef: GeoReference, cells: np.ndarray, label: str) -> _Sampler:
    """Linear weights over a Delaunay triangulation of the grid points with coordinates."""
    spatial = require("scipy.spatial", "forecast")
    centre = 0.5 * (georef.west + georef.east)
    # Longitudes within half a turn of the map, so a grid across 180 or in 0..360 lines up.
    lon = centre + np.mod(grid.lon - centre + 180.0, 360.0) - 180.0
    known = np.flatnonzero((np.isfinite(grid.lat) & np.isfinite(lon)).ravel())
    if known.size < 3:
        raise ForcingError(f"{label}: fewer than three grid points with coordinates")
    points = np.column_stack([lon.ravel()[known], grid.lat.ravel()[known]])
    try:
        tri = spatial.Delaunay(points)
    except Exception as err:  # QhullError for points on a line
        raise ForcingError(f"{label}: its grid points cannot be triangulated ({err})") from None
    rows, columns = np.nonzero(cells)
    targets = np.column_stack([georef.lon[columns], georef.lat[rows]])
    simplex = tri.find_simplex(targets)
    inside = simplex >= 0
    rows, columns, targets, simplex = rows[inside], columns[inside], targets[inside], simplex[inside]
    transform = tri.transform[simplex]
    bary = np.einsum("nij,nj->ni", transform[:, :2], targets - transform[:, 2])
    weights = np.clip(np.column_stack([bary, 1.0 - bary.sum(axis=1)]), 0.0, 1.0)
    flat = known[tri.simplices[simplex]]  # vertices as indices into the flattened grid
    return _Sampler(rows, columns, flat.T.copy(), weights.T.copy(), cells.shape)


# -- the two readers ---------------------------------------------------------------------

class _Pair:
    kind = "forcing"
    names: tuple[tuple[str, str], ...] = ()

    def __init__(self, source: Sources, eastward: str | None = None, northward: str | None = None):
        self.source = source
        self.eastward = eastward
        self.northward = northward
        self._found: list[_Product] | None = None

    @property
    def label(self) -> str:
        """The files (or "the dataset") the reader takes its fields from."""
        return "; ".join(product.label for product in self._read())

    @property
    def times(self) -> np.ndarray | None:
        """The record times (datetime64) of all products, or None when none has a time axis."""
        return _union_times(self._read())

    def _read(self) -> list[_Product]:
        # Found and laid out once per reader, however many maps or questions use it.
        if self._found is None:
            self._found = _products(self.source, self.kind, self.names, (self.eastward, self.northward))
        return self._found

    def memory_bytes(self, cells: int, first: np.datetime64, last: np.datetime64) -> float:
        """Bytes the reader will hold for a run from ``first`` to ``last`` on a map of ``cells``
        cells: the layers read whole, and per record in that time (one more on each side)
        its samples and its fields in the simulator's units. Reads only the metadata."""
        total = 0.0
        for product in self._read():
            for layer in product.layers:
                whole = float(layer.east.size) * 16.0
                total += whole if whole <= _READ_AT_ONCE_BYTES else 0.0
        times = self.times
        records = 1 if times is None else int(np.count_nonzero((times >= first) & (times <= last))) + 2
        return total + float(records) * float(cells) * 32.0


def _union_times(products: list[_Product]) -> np.ndarray | None:
    axes = [p.times for p in products if p.times is not None]
    if not axes:
        return None
    return np.unique(np.concatenate(axes)).astype("datetime64[ns]")


class Currents(_Pair):
    """Surface currents from CF datasets or NetCDF files, by standard_name or given names.

    ``on(georef, water)`` gives a :class:`GriddedCurrents` with the fields in
    the simulator's layout and units.
    """

    kind = "currents"
    names = CURRENT_NAMES

    def on(self, georef: GeoReference, water: np.ndarray) -> GriddedCurrents:
        return GriddedCurrents(self._read(), georef, np.asarray(water) == 1)


class Wind(_Pair):
    """10 m wind from CF datasets or NetCDF files, by standard_name or given names."""

    kind = "wind"
    names = WIND_NAMES

    def on(self, georef: GeoReference, water: np.ndarray, ref_lat: float) -> GriddedWind:
        return GriddedWind(self._read(), georef, np.asarray(water) == 1, ref_lat)


class _Gridded:
    def __init__(self, products: list[_Product], georef: GeoReference, water: np.ndarray, kind: str):
        if water.shape != (georef.rows, georef.columns):
            raise ValueError(f"water mask of shape {water.shape} does not fit a "
                             f"{georef.rows} x {georef.columns} map")
        self._products = products
        self._samplers = [
            _curvilinear_sampler(p.grid, georef, water, f"{kind} in {p.label}") if p.grid.curvilinear
            else _regular_sampler(p.grid, georef, water)
            for p in products
        ]
        self._georef = georef
        self._water = water
        self._kind = kind
        self.label = "; ".join(p.label for p in products)
        self.times = _union_times(products)
        self._cache: tuple[Any, Any] | None = None
        self._window_samplers: tuple[Window, list[_Sampler]] | None = None
        self.coverage = 1.0
        # which products have had data on some water cell, in the records sampled so far
        self._reached = [False] * len(products)

    def _samplers_for(self, window: Window | None) -> list[_Sampler]:
        if window is None:
            return self._samplers
        if self._window_samplers is None or self._window_samplers[0] != window:
            self._window_samplers = (window, [s.within(window) for s in self._samplers])
        return self._window_samplers[1]

    def _water_in(self, window: Window | None) -> np.ndarray:
        if window is None:
            return self._water
        r0, r1, c0, c1 = window
        return self._water[r0:r1, c0:c1]

    def _metres_per_second(self, index: int, window: Window | None = None
                           ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Eastward and northward components (m/s) at the cell centres of record ``index``
        (in ``window`` of the map, or all of it), and the cells where both have data."""
        samplers = self._samplers_for(window)
        shape = self._water_in(window).shape
        east = np.zeros(shape)
        north = np.zeros(shape)
        valid = np.zeros(shape, dtype=bool)
        when = self.times[index] if self.times is not None else None
        order = list(range(len(self._products)))
        if when is not None:  # products whose time axis reaches this time come first
            order.sort(key=lambda k: not self._products[k].covers(when))
        for k in order:
            product = self._products[k]
            e, n = product.record(product.index_at(when) if when is not None else 0)
            se, good_e = samplers[k](e)
            sn, good_n = samplers[k](n)
            if window is None:
                self._reached[k] = self._reached[k] or bool((good_e & good_n).any())
            if len(order) == 1:  # one product: its samples as they are
                valid = good_e & good_n
                east, north = se, sn
                east[~valid] = 0.0
                north[~valid] = 0.0
                break
            take = good_e & good_n & ~valid
            east[take] = se[take]
            north[take] = sn[take]
            valid |= take
        if window is None and self._water.any():
            self.coverage = float(np.count_nonzero(valid & self._water) / np.count_nonzero(self._water))
        return east, north, valid

    def _fields(self, index: int, window: Window | None) -> tuple[np.ndarray, np.ndarray]:
        east, north, _ = self._metres_per_second(index, window)
        ew_m = self._georef.cell_ew_m
        if window is not None:
            ew_m = ew_m[window[0]:window[1]]
        return _simulator_fields(east, north, self._water_in(window), ew_m, self._georef.cell_ns_m)

    def index_at(self, when: np.datetime64) -> int:
        """The record in force at ``when``: the last one at or before it (the first one before them all)."""
        if self.times is None:
            return 0
        return max(int(np.searchsorted(self.times, when, side="right")) - 1, 0)


class GriddedCurrents(_Gridded):
    """Currents on a map: ``fields(i)`` gives (u, v) of record ``i`` in cells per second."""

    def __init__(self, products: list[_Product], georef: GeoReference, water: np.ndarray):
        super().__init__(products, georef, water, "currents")

    def fields(self, index: int, window: Window | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(u, v) as the simulator takes them: float64 of shape (columns, rows), indexed (y, x);
        with a ``window`` (rows r0..r1, columns c0..c1), that part of them, each cell's
        values as the whole map's."""
        if self._cache is not None and self._cache[0] == (index, window):
            cached: tuple[np.ndarray, np.ndarray] = self._cache[1]
            return cached
        result = self._fields(index, window)
        self._cache = ((index, window), result)
        return result


def _simulator_fields(east: np.ndarray, north: np.ndarray, water: np.ndarray, cell_ew_m: np.ndarray,
                      cell_ns_m: float) -> tuple[np.ndarray, np.ndarray]:
    east[~water] = 0.0
    north[~water] = 0.0
    u = east / cell_ew_m[:, None]
    v = -north / cell_ns_m
    return np.asfortranarray(u.T), np.asfortranarray(v.T)


class GriddedWind(_Gridded):
    """Wind on a map: ``fields(i)`` gives record ``i``'s wind at each water cell in cells per
    second, laid out as the currents; ``vector(i)`` its mean over the map as (x, y)."""

    def __init__(self, products: list[_Product], georef: GeoReference, water: np.ndarray, ref_lat: float):
        super().__init__(products, georef, water, "wind")
        self._ref_ew_m = georef.cell_ew_m_at(ref_lat)

    def mean_metres_per_second(self, index: int) -> tuple[float, float]:
        """Mean eastward and northward wind (m/s) over the water cells that the data cover."""
        east, north, valid = self._metres_per_second(index)
        covered = self._water & valid
        if not covered.any():
            return 0.0, 0.0
        return float(east[covered].mean()), float(north[covered].mean())

    def vector(self, index: int) -> np.ndarray:
        """``_wind_speed`` for the simulator: (x, y) = (southward, eastward) in cells per second."""
        if self._cache is not None and self._cache[0] == ("vector", index):
            cached: np.ndarray = self._cache[1]
            return cached
        east, north = self.mean_metres_per_second(index)
        result = np.array([-north / self._georef.cell_ns_m, east / self._ref_ew_m])
        self._cache = (("vector", index), result)
        return result

    def fields(self, index: int, window: Window | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(u, v) of the 10 m wind as :meth:`GriddedCurrents.fields` gives the currents."""
        return self._fields(index, window)


def warn_coverage(gridded: _Gridded) -> None:
    """Refuse forcing that covers none of the map's water, or a source among several that
    covers none of it; warn when the forcing leaves part of the water without data (set
    to 0). Reads the records sampled so far."""
    if gridded._water.any():
        for product, reached in zip(gridded._products, gridded._reached):
            if not reached:
                raise ForcingError(f"{gridded._kind} in {product.label} cover none of the map's water "
                                   "cells; they are for another region")
    if gridded.coverage < 0.999:
        warnings.warn(
            f"{gridded._kind} cover {100 * gridded.coverage:.1f} % of the map's water cells; "
            "the others get 0", stacklevel=3)


def check_span(gridded: _Gridded, first: np.datetime64, last: np.datetime64) -> None:
    """Refuse forcing none of whose records falls in the forecast from ``first`` to ``last``
    (the record in force at the start counts when the next one comes after it); warn when
    it starts late or ends early."""
    times = gridded.times
    if times is None or times.size == 0:
        return
    start_record = gridded.index_at(first)
    in_force = times[start_record] <= first and (
        start_record + 1 < times.size or times.size == 1 and times[0] == first)
    if not (in_force or np.any((times >= first) & (times <= last))):
        raise ForcingError(
            f"{gridded._kind} in {gridded.label} run from {times[0]} to {times[-1]}, with no record "
            f"in the forecast from {first} to {last}")
    if times[0] > first:
        warnings.warn(f"{gridded._kind} start at {times[0]}, after the forecast start {first}; "
                      "their first field is used until then", stacklevel=2)
    if times[-1] < last and times.size > 1:
        warnings.warn(f"{gridded._kind} end at {times[-1]}, before the forecast end {last}; "
                      "their last field is kept to the end", stacklevel=2)
