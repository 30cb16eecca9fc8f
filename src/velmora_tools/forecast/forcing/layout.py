"""Which grid layout a variable lies on: its axes by role, its surface level, its times.

A new layout is a :class:`~.grid.GridReader` in a module of its own, added to
:data:`READERS`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .cf import axis_role, surface_level
from .curvilinear import CURVILINEAR
from .errors import ForcingError
from .grid import Axes, Grid, GridReader, LayoutError
from .regular import REGULAR

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["READERS", "layout"]

#: The layouts read, each asked in turn whether a variable is on it.
READERS: tuple[GridReader, ...] = (REGULAR, CURVILINEAR)


def _supported() -> str:
    return (f"the reader supports {' or '.join(reader.described for reader in READERS)}, "
            "with a time axis and one vertical axis")


def _time_axis(var: Any, dim: str, what: str) -> np.ndarray:
    raw = np.asarray(var[dim].values) if dim in var.coords else None
    if raw is None or not np.issubdtype(raw.dtype, np.datetime64):
        kind = raw.dtype if raw is not None else "no values"
        raise ForcingError(f"{what} {var.name!r}: its time axis is not decoded as dates ({kind})")
    time = raw.astype("datetime64[ns]")
    if time.size > 1 and not np.all(np.diff(time) > np.timedelta64(0, "ns")):
        raise ForcingError(f"{what} {var.name!r}: its times do not increase")
    return time


def layout(ds: xr.Dataset, var: Any, what: str) -> tuple[Any, Grid]:
    """The variable reduced to (time?, lat, lon) or (time?, eta, xi) with its grid."""
    roles = {str(dim): axis_role(ds, str(dim)) for dim in var.dims}
    spatial_other = [d for d, r in roles.items() if r == "other" and var.sizes[d] > 1]
    for dim, role in roles.items():
        if role == "vertical":
            var = var.isel({dim: surface_level(ds, dim, var.sizes[dim], what, str(var.name))})
        elif role == "other" and var.sizes[dim] == 1:
            var = var.isel({dim: 0})
    time_dims = [d for d, r in roles.items() if r == "time"]
    if len(time_dims) > 1:
        raise ForcingError(f"{what} {var.name!r} has two time axes {tuple(time_dims)}; {_supported()}")
    axes = Axes(time=tuple(time_dims), lat=tuple(d for d, r in roles.items() if r == "lat"),
                lon=tuple(d for d, r in roles.items() if r == "lon"), other=tuple(spatial_other))
    var, grid = _read(ds, var, axes, what)
    if axes.time:
        grid.time = _time_axis(var, axes.time[0], what)
    return var, grid


def _read(ds: xr.Dataset, var: Any, axes: Axes, what: str) -> tuple[Any, Grid]:
    """The variable laid out by the first layout it is on."""
    for reader in READERS:
        try:
            found = reader.read(ds, var, axes, what)
        except LayoutError as err:
            raise ForcingError(f"{err}; {_supported()}") from None
        if found is not None:
            return found
    if axes.other and (axes.lat or axes.lon):
        raise ForcingError(
            f"{what} {var.name!r}: dimension {axes.other[0]!r} of size {var.sizes[axes.other[0]]} is "
            f"neither time, latitude, longitude nor a vertical axis; {_supported()}")
    raise ForcingError(f"{what} {var.name!r}: dimensions {tuple(map(str, var.dims))} are not a grid "
                       f"it can read; {_supported()}")
