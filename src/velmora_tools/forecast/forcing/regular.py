"""Forcing on a regular longitude/latitude grid: 1-D coordinates, ascending or descending,
-180..180 or 0..360; bilinear interpolation to the map's cell centres."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .cf import angle_radians
from .errors import ForcingError
from .grid import Axes, Grid, GridReader
from .sampler import Sampler

if TYPE_CHECKING:
    import xarray as xr

    from ...geo import GeoReference

__all__ = ["REGULAR", "RegularGrid"]


class RegularGrid(GridReader):
    described = "a regular longitude/latitude grid (1-D coordinates)"

    def read(self, ds: xr.Dataset, var: Any, axes: Axes, what: str) -> tuple[Any, Grid] | None:
        if len(axes.lat) != 1 or len(axes.lon) != 1 or axes.other:
            return None
        var = var.transpose(*axes.time, axes.lat[0], axes.lon[0])
        lat = np.asarray(var[axes.lat[0]].values, dtype=np.float64)
        lon = np.asarray(var[axes.lon[0]].values, dtype=np.float64)
        for label, axis in (("latitude", lat), ("longitude", lon)):
            steps = np.diff(axis)
            if axis.ndim != 1 or axis.size < 1 or not np.isfinite(axis).all() or (
                axis.size > 1 and not (np.all(steps > 0) or np.all(steps < 0))
            ):
                raise ForcingError(f"{what} {var.name!r}: its {label} axis is not monotonic")
        # grid-relative components are turned by the grid's angle where the file has one
        angle = None
        spatial = (axes.lat[0], axes.lon[0])
        if "angle" in ds.variables and set(ds["angle"].dims) == set(spatial):
            angle = angle_radians(ds["angle"].transpose(*spatial))
        return var, Grid(lat=lat, lon=lon, reader=self, angle=angle)

    def sampler(self, grid: Grid, georef: GeoReference, cells: np.ndarray, label: str) -> Sampler:
        return _bilinear_sampler(grid, georef, cells)


REGULAR = RegularGrid()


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



def _bilinear_sampler(grid: Grid, georef: GeoReference, cells: np.ndarray) -> Sampler:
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
    return Sampler(rows, columns, flat, weights, cells.shape)
