"""Ocean currents and wind from CF-NetCDF files or xarray Datasets, in the simulator's units.

The simulator moves a particle at position (x, y), in cells, per step by
``(kc * current + kw * wind) * dt + spreading``, with x growing southward
(``v``) and y eastward (``u``). Here the time unit is the **second**:
``_dt`` is the time step in seconds, currents and wind are in cells per
second, ``_kc`` is 1 and ``_kw`` is the windage (the fraction of the 10 m
wind that moves the oil, typically 0.01 to 0.04).

Readers find their two components by CF ``standard_name``
(``eastward_sea_water_velocity`` / ``northward_sea_water_velocity`` and their
``surface_`` and ``x_``/``y_`` forms for currents; ``eastward_wind`` /
``northward_wind`` or ``x_wind`` / ``y_wind`` for wind) or by the variable
names given. The data must lie on a regular longitude/latitude grid (1-D
coordinates, ascending or descending, -180..180 or 0..360), with or without a
time axis and a vertical axis (depth or height; the level nearest the surface
is taken). Values are interpolated bilinearly to the map's cell centres from
the valid grid points around each centre (missing points are left out and the
weights renormalised); centres without any valid point around them, points
outside the grid and land cells of the map get 0. Units: m s-1 (also
written m/s), cm s-1 or knots; a variable without units is taken as m s-1.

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

import math
import os
import re
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from .._optional import require
from ..geo import GeoReference

if TYPE_CHECKING:
    import xarray as xr

__all__ = [
    "CURRENT_NAMES",
    "Currents",
    "ForcingError",
    "WIND_NAMES",
    "Wind",
    "gamma_for_diffusivity",
    "open_dataset",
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

_SPEED_UNITS = {
    "m s-1": 1.0, "m/s": 1.0, "m s**-1": 1.0, "m s^-1": 1.0, "m.s-1": 1.0, "ms-1": 1.0,
    "meter second-1": 1.0, "meters second-1": 1.0, "metre second-1": 1.0, "metres second-1": 1.0,
    "meter/second": 1.0, "meters/second": 1.0, "meters per second": 1.0, "metres per second": 1.0,
    "cm s-1": 0.01, "cm/s": 0.01, "cm s**-1": 0.01, "cm s^-1": 0.01, "cm.s-1": 0.01,
    "knot": 1852.0 / 3600.0, "knots": 1852.0 / 3600.0, "kt": 1852.0 / 3600.0, "kn": 1852.0 / 3600.0,
}

Source = Union["xr.Dataset", str, "os.PathLike[str]"]


class ForcingError(ValueError):
    """A forcing file or dataset that cannot be used, with the reason."""


def open_dataset(source: Source) -> xr.Dataset:
    """An xarray Dataset as given, or opened from a NetCDF path (xarray with h5netcdf or netCDF4)."""
    xr = require("xarray", "netcdf")
    if isinstance(source, xr.Dataset):
        return source
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"{path}: no such forcing file")
        try:
            return xr.open_dataset(path)
        except (OSError, ValueError) as err:
            raise ForcingError(f"{path}: cannot be read as NetCDF ({err})") from err
    raise TypeError(f"forcing must be an xarray.Dataset or a NetCDF path, got {type(source).__name__}")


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
               what: str) -> tuple[Any, Any]:
    east_name, north_name = given
    if (east_name is None) != (north_name is None):
        raise ForcingError(f"give both {what} variable names (eastward and northward), or neither")
    if east_name is not None and north_name is not None:
        missing = [n for n in (east_name, north_name) if n not in ds.data_vars]
        if missing:
            raise ForcingError(
                f"{what}: no variable {', '.join(map(repr, missing))} in the dataset "
                f"(variables: {', '.join(map(str, ds.data_vars)) or 'none'})"
            )
        return ds[east_name], ds[north_name]
    by_standard: dict[str, Any] = {}
    for var in ds.data_vars.values():
        standard = _attr(var, "standard_name")
        if standard and standard not in by_standard:
            by_standard[standard] = var
    for east, north in names:
        if east in by_standard and north in by_standard:
            return by_standard[east], by_standard[north]
    wanted = " or ".join(f"{e}/{n}" for e, n in names)
    raise ForcingError(
        f"{what}: no variables with standard_name {wanted}; give the variable names "
        f"(variables: {', '.join(map(str, ds.data_vars)) or 'none'})"
    )


def _role(ds: xr.Dataset, var: Any, dim: str) -> str:
    coord = ds.coords[dim] if dim in ds.coords else None
    name = dim.lower()
    attrs = coord.attrs if coord is not None else {}
    standard = str(attrs.get("standard_name", "")).lower()
    units = str(attrs.get("units", "")).lower()
    axis = str(attrs.get("axis", "")).upper()
    if standard == "longitude" or units.startswith("degree") and units.endswith(("e", "east")) \
            or name in ("lon", "longitude", "nav_lon", "x_lon"):
        return "lon"
    if standard == "latitude" or units.startswith("degree") and units.endswith(("n", "north")) \
            or name in ("lat", "latitude", "nav_lat", "y_lat"):
        return "lat"
    if standard == "time" or axis == "T" or name in ("time", "t", "valid_time"):
        return "time"
    if axis == "Z" or standard in ("depth", "height", "altitude", "air_pressure") \
            or "positive" in attrs or name in ("depth", "z", "lev", "level", "deptht", "height", "altitude"):
        return "vertical"
    return "other"


@dataclass
class _Grid:
    lat: np.ndarray
    lon: np.ndarray
    time: np.ndarray | None  # datetime64[ns] or None for a steady field


def _layout(ds: xr.Dataset, var: Any, what: str) -> tuple[Any, _Grid]:
    """The variable reduced to (time?, lat, lon) with its grid."""
    roles = {dim: _role(ds, var, str(dim)) for dim in var.dims}
    for dim, role in roles.items():
        if role == "vertical":
            levels = np.asarray(ds.coords[dim].values, dtype=np.float64) if dim in ds.coords else None
            index = int(np.nanargmin(np.abs(levels))) if levels is not None and levels.size else 0
            var = var.isel({dim: index})
        elif role == "other":
            if var.sizes[dim] != 1:
                raise ForcingError(
                    f"{what} {var.name!r}: dimension {dim!r} of size {var.sizes[dim]} is neither "
                    "time, latitude, longitude nor a vertical axis"
                )
            var = var.isel({dim: 0})
    roles = {dim: r for dim, r in roles.items() if r in ("lat", "lon", "time")}
    found = sorted(roles.values())
    if found.count("lat") != 1 or found.count("lon") != 1 or found.count("time") > 1:
        raise ForcingError(
            f"{what} {var.name!r} must be on a regular longitude/latitude grid; its dimensions "
            f"are {tuple(map(str, var.dims))}"
        )
    dims = {r: d for d, r in roles.items()}
    order = ([dims["time"]] if "time" in dims else []) + [dims["lat"], dims["lon"]]
    var = var.transpose(*order)
    lat = np.asarray(var[dims["lat"]].values, dtype=np.float64)
    lon = np.asarray(var[dims["lon"]].values, dtype=np.float64)
    for label, axis in (("latitude", lat), ("longitude", lon)):
        steps = np.diff(axis)
        if axis.ndim != 1 or axis.size < 1 or not np.isfinite(axis).all() or (
            axis.size > 1 and not (np.all(steps > 0) or np.all(steps < 0))
        ):
            raise ForcingError(f"{what} {var.name!r}: its {label} axis is not monotonic")
    time = None
    if "time" in dims:
        raw = np.asarray(var[dims["time"]].values)
        if not np.issubdtype(raw.dtype, np.datetime64):
            raise ForcingError(f"{what} {var.name!r}: its time axis is not decoded as dates ({raw.dtype})")
        time = raw.astype("datetime64[ns]")
        if time.size > 1 and not np.all(np.diff(time) > np.timedelta64(0, "ns")):
            raise ForcingError(f"{what} {var.name!r}: its times do not increase")
    return var, _Grid(lat=lat, lon=lon, time=time)


def _scale(var: Any, what: str) -> float:
    units = re.sub(r"\s+", " ", _attr(var, "units"))
    if not units:
        return 1.0
    if units not in _SPEED_UNITS:
        raise ForcingError(f"{what} {var.name!r}: unknown units {var.attrs.get('units')!r} "
                           "(expected m s-1, cm s-1 or knots)")
    return _SPEED_UNITS[units]


# -- bilinear interpolation on a regular grid --------------------------------------------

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


def _sampler(grid: _Grid, georef: GeoReference, cells: np.ndarray) -> Any:
    """A function (lat, lon) field -> values at the centres of the map's ``cells`` (a boolean
    mask) and where they exist; elsewhere 0 and False.

    The grid indices and weights of every cell are found here, once per forcing grid and map,
    so that each record costs one gather.
    """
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
    shape = cells.shape
    cell_index = rows * shape[1] + columns
    full_weight = weights[0] + weights[1] + weights[2] + weights[3]

    def sample(field: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        values = np.ravel(field)[flat]
        if np.isfinite(values).all():
            # Every corner counts (one of weight 0 adds nothing): the sums below, corner by
            # corner in the same order, without the masks.
            total = values[0] * weights[0] + values[1] * weights[1] + values[2] * weights[2] \
                + values[3] * weights[3]
            weight = full_weight
        else:
            ok = np.isfinite(values) & (weights > 0)
            total = np.zeros(rows.size)
            weight = np.zeros(rows.size)
            for corner in range(4):
                total += np.where(ok[corner], values[corner] * weights[corner], 0.0)
                weight += np.where(ok[corner], weights[corner], 0.0)
        good = weight > 0
        where = cell_index if good.all() else cell_index[good]
        out = np.zeros(shape)
        valid = np.zeros(shape, dtype=bool)
        out.reshape(-1)[where] = total[good] / weight[good] if where is not cell_index else total / weight
        valid.reshape(-1)[where] = True
        return out, valid

    return sample


# -- the two readers ---------------------------------------------------------------------

class _Pair:
    kind = "forcing"
    names: tuple[tuple[str, str], ...] = ()

    def __init__(self, source: Source, eastward: str | None = None, northward: str | None = None):
        self.source = source
        self.eastward = eastward
        self.northward = northward
        self._found: tuple[Any, Any, _Grid, float, float] | None = None

    @property
    def times(self) -> np.ndarray | None:
        """The record times (datetime64), or None when the forcing has no time axis."""
        return self._read()[2].time

    def _read(self) -> tuple[Any, Any, _Grid, float, float]:
        # Found and laid out once per reader, however many maps or questions use it.
        if self._found is None:
            self._found = self._find()
        return self._found

    def _find(self) -> tuple[Any, Any, _Grid, float, float]:
        ds = open_dataset(self.source)
        east, north = _find_pair(ds, self.names, (self.eastward, self.northward), self.kind)
        east, grid_e = _layout(ds, east, self.kind)
        north, grid_n = _layout(ds, north, self.kind)
        same_time = (grid_e.time is None and grid_n.time is None) or (
            grid_e.time is not None and grid_n.time is not None and np.array_equal(grid_e.time, grid_n.time))
        if not (same_time and np.array_equal(grid_e.lat, grid_n.lat) and np.array_equal(grid_e.lon, grid_n.lon)):
            raise ForcingError(f"{self.kind}: {east.name!r} and {north.name!r} are not on the same grid")
        return east, north, grid_e, _scale(east, self.kind), _scale(north, self.kind)


class Currents(_Pair):
    """Surface currents from a CF dataset or NetCDF file, by standard_name or given names.

    ``on(georef, water)`` gives a :class:`GriddedCurrents` with the fields in
    the simulator's layout and units.
    """

    kind = "currents"
    names = CURRENT_NAMES

    def on(self, georef: GeoReference, water: np.ndarray) -> GriddedCurrents:
        east, north, grid, se, sn = self._read()
        return GriddedCurrents(east, north, grid, se, sn, georef, np.asarray(water) == 1)


class Wind(_Pair):
    """10 m wind from a CF dataset or NetCDF file, by standard_name or given names."""

    kind = "wind"
    names = WIND_NAMES

    def on(self, georef: GeoReference, water: np.ndarray, ref_lat: float) -> GriddedWind:
        east, north, grid, se, sn = self._read()
        return GriddedWind(east, north, grid, se, sn, georef, np.asarray(water) == 1, ref_lat)


class _Gridded:
    def __init__(self, east: Any, north: Any, grid: _Grid, scale_e: float, scale_n: float,
                 georef: GeoReference, water: np.ndarray, kind: str):
        if water.shape != (georef.rows, georef.columns):
            raise ValueError(f"water mask of shape {water.shape} does not fit a "
                             f"{georef.rows} x {georef.columns} map")
        self._east, self._north = east, north
        self._scale = (scale_e, scale_n)
        self._sample = _sampler(grid, georef, water)
        self._georef = georef
        self._water = water
        self._kind = kind
        self.times = grid.time
        self._cache: tuple[int, Any] | None = None
        self.coverage = 1.0

    def _metres_per_second(self, index: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Eastward and northward components (m/s) at the cell centres of record ``index``,
        and the cells where both have data."""
        out = []
        valid = np.ones((self._georef.rows, self._georef.columns), dtype=bool)
        for var, scale in ((self._east, self._scale[0]), (self._north, self._scale[1])):
            values = var.isel({var.dims[0]: index}) if self.times is not None else var
            field = np.asarray(values.values, dtype=np.float64) * scale
            sampled, good = self._sample(field)
            out.append(sampled)
            valid &= good
        east, north = out
        east[~valid] = 0.0
        north[~valid] = 0.0
        if self._water.any():
            self.coverage = float(np.count_nonzero(valid & self._water) / np.count_nonzero(self._water))
        return east, north, valid

    def index_at(self, when: np.datetime64) -> int:
        """The record in force at ``when``: the last one at or before it (the first one before them all)."""
        if self.times is None:
            return 0
        return max(int(np.searchsorted(self.times, when, side="right")) - 1, 0)


class GriddedCurrents(_Gridded):
    """Currents on a map: ``fields(i)`` gives (u, v) of record ``i`` in cells per second."""

    def __init__(self, east: Any, north: Any, grid: _Grid, scale_e: float, scale_n: float,
                 georef: GeoReference, water: np.ndarray):
        super().__init__(east, north, grid, scale_e, scale_n, georef, water, "currents")

    def fields(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        """(u, v) as the simulator takes them: float64 of shape (columns, rows), indexed (y, x)."""
        if self._cache is not None and self._cache[0] == index:
            cached: tuple[np.ndarray, np.ndarray] = self._cache[1]
            return cached
        east, north, _ = self._metres_per_second(index)
        result = _simulator_fields(east, north, self._water, self._georef)
        self._cache = (index, result)
        return result


def _simulator_fields(east: np.ndarray, north: np.ndarray, water: np.ndarray,
                      georef: GeoReference) -> tuple[np.ndarray, np.ndarray]:
    east[~water] = 0.0
    north[~water] = 0.0
    u = east / georef.cell_ew_m[:, None]
    v = -north / georef.cell_ns_m
    return np.asfortranarray(u.T), np.asfortranarray(v.T)


class GriddedWind(_Gridded):
    """Wind on a map: ``fields(i)`` gives record ``i``'s wind at each water cell in cells per
    second, laid out as the currents; ``vector(i)`` its mean over the map as (x, y)."""

    def __init__(self, east: Any, north: Any, grid: _Grid, scale_e: float, scale_n: float,
                 georef: GeoReference, water: np.ndarray, ref_lat: float):
        super().__init__(east, north, grid, scale_e, scale_n, georef, water, "wind")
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
        if self._cache is not None and self._cache[0] == index:
            cached: np.ndarray = self._cache[1]
            return cached
        east, north = self.mean_metres_per_second(index)
        result = np.array([-north / self._georef.cell_ns_m, east / self._ref_ew_m])
        self._cache = (index, result)
        return result

    def fields(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        """(u, v) of the 10 m wind as :meth:`GriddedCurrents.fields` gives the currents."""
        east, north, _ = self._metres_per_second(index)
        return _simulator_fields(east, north, self._water, self._georef)


def warn_coverage(gridded: _Gridded) -> None:
    """Warn when the forcing leaves part of the map's water without data (set to 0)."""
    if gridded.coverage < 0.999:
        warnings.warn(
            f"{gridded._kind} cover {100 * gridded.coverage:.1f} % of the map's water cells; "
            "the others get 0", stacklevel=3)
