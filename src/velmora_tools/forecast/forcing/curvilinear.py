"""Forcing on a curvilinear grid (2-D latitude/longitude, as ocean models on rotated or
curved grids write them): linear interpolation over a Delaunay triangulation of the grid
points. Grid-relative components are turned to east/north by the file's ``angle``
variable (radians from east to the grid's x axis) when it has one."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from ..._optional import require
from .cf import angle_radians, horizontal_role
from .errors import ForcingError
from .grid import Axes, Grid, GridReader, LayoutError
from .sampler import Sampler

if TYPE_CHECKING:
    import xarray as xr

    from ...geo import GeoReference

__all__ = ["CURVILINEAR", "CurvilinearGrid"]


class CurvilinearGrid(GridReader):
    described = "a curvilinear one (2-D latitude/longitude coordinates)"

    def read(self, ds: xr.Dataset, var: Any, axes: Axes, what: str) -> tuple[Any, Grid] | None:
        if len(axes.other) != 2 or axes.lat or axes.lon:
            return None
        spatial = (axes.other[0], axes.other[1])
        coords = _coords_2d(ds, var, spatial)
        if coords is None:
            raise LayoutError(
                f"{what} {var.name!r}: dimensions {spatial} have no 2-D latitude/longitude "
                "coordinates (by standard_name, units degrees_north/east or name)")
        var = var.transpose(*axes.time, *spatial)
        lat = np.asarray(coords[0].values, dtype=np.float64)
        lon = np.asarray(coords[1].values, dtype=np.float64)
        angle = None
        if "angle" in ds.variables and set(ds["angle"].dims) == set(spatial):
            angle = angle_radians(ds["angle"].transpose(*spatial))
        return var, Grid(lat=lat, lon=lon, reader=self, angle=angle)

    def sampler(self, grid: Grid, georef: GeoReference, cells: np.ndarray, label: str) -> Sampler:
        return _triangulated_sampler(grid, georef, cells, label)


CURVILINEAR = CurvilinearGrid()


def _coords_2d(ds: xr.Dataset, var: Any, spatial: tuple[str, str]) -> tuple[Any, Any] | None:
    """The 2-D latitude and longitude over the variable's two spatial dimensions, if any."""
    found: dict[str, Any] = {}
    candidates = list(var.coords.values()) + list(ds.coords.values()) + list(ds.data_vars.values())
    for cand in candidates:
        if cand.ndim != 2 or set(cand.dims) != set(spatial):
            continue
        role = horizontal_role(cand, str(cand.name))
        if role is not None and role not in found:
            found[role] = cand.transpose(*spatial)
    if "lat" in found and "lon" in found:
        return found["lat"], found["lon"]
    return None


def _triangulated_sampler(grid: Grid, georef: GeoReference, cells: np.ndarray, label: str) -> Sampler:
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
    return Sampler(rows, columns, flat.T.copy(), weights.T.copy(), cells.shape)

