"""Small CF forcing datasets for the forecast tests, built in memory."""

from __future__ import annotations

from collections.abc import Callable, Sequence

import numpy as np
import pytest

xr = pytest.importorskip("xarray", reason="xarray is not installed: pip install '.[netcdf]'")

Field = Callable[[np.ndarray, np.ndarray], np.ndarray]


def uniform(value: float) -> Field:
    return lambda lat, lon: np.full(np.broadcast(lat, lon).shape, float(value))


def dataset(
    east: Field | Sequence[Field],
    north: Field | Sequence[Field],
    *,
    kind: str = "currents",
    lat: np.ndarray | None = None,
    lon: np.ndarray | None = None,
    times: Sequence[str] | None = None,
    depths: Sequence[float] | None = None,
    names: tuple[str, str] = ("uo", "vo"),
    standard: tuple[str, str] | None = None,
    units: str = "m s-1",
) -> xr.Dataset:
    """A regular lon/lat grid with two components, one field function per time record.

    With ``depths`` every level holds the surface field times (1 + level index),
    so that only the first level is right.
    """
    lat = np.arange(-80.0, 80.01, 0.5) if lat is None else np.asarray(lat, dtype=float)
    lon = np.arange(-180.0, 179.99, 0.5) if lon is None else np.asarray(lon, dtype=float)
    easts = list(east) if isinstance(east, Sequence) else [east]
    norths = list(north) if isinstance(north, Sequence) else [north]
    records = len(times) if times is not None else 1
    easts, norths = easts * (records // len(easts)), norths * (records // len(norths))
    glat, glon = np.meshgrid(lat, lon, indexing="ij")
    e = np.stack([f(glat, glon) for f in easts])
    n = np.stack([f(glat, glon) for f in norths])
    dims: tuple[str, ...] = ("lat", "lon")
    if depths is not None:
        scale = (1.0 + np.arange(len(depths)))[None, :, None, None]
        e, n = e[:, None] * scale, n[:, None] * scale
        dims = ("depth",) + dims
    if times is not None:
        dims = ("time",) + dims
    else:
        e, n = e[0], n[0]
    if standard is None:
        standard = (("eastward_sea_water_velocity", "northward_sea_water_velocity") if kind == "currents"
                    else ("eastward_wind", "northward_wind"))
    attrs_e = {"standard_name": standard[0], "units": units} if standard[0] else {"units": units}
    attrs_n = {"standard_name": standard[1], "units": units} if standard[1] else {"units": units}
    coords: dict[str, object] = {
        "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"}),
        "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"}),
    }
    if depths is not None:
        coords["depth"] = ("depth", np.asarray(depths, dtype=float), {"positive": "down", "units": "m"})
    if times is not None:
        coords["time"] = ("time", np.array(times, dtype="datetime64[ns]"))
    return xr.Dataset({names[0]: (dims, e, attrs_e), names[1]: (dims, n, attrs_n)}, coords=coords)
