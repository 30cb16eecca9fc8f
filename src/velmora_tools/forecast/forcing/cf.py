"""What CF metadata says: the standard names of the components, the units of speed,
and which axis of a variable is latitude, longitude, time or vertical."""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .errors import ForcingError

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["CURRENT_NAMES", "CURRENT_VARIABLES", "PLAUSIBLE_SPEED", "WIND_NAMES", "WIND_VARIABLES", "angle_radians", "attr",
           "axis_role", "find_pair", "horizontal_role", "speed_scale", "surface_level"]

#: CF standard names searched for currents, in order: (eastward, northward) pairs; those
#: without "eastward" are along the grid's axes.
CURRENT_NAMES: tuple[tuple[str, str], ...] = (
    ("eastward_sea_water_velocity", "northward_sea_water_velocity"),
    ("surface_eastward_sea_water_velocity", "surface_northward_sea_water_velocity"),
    ("x_sea_water_velocity", "y_sea_water_velocity"),
    ("sea_water_x_velocity", "sea_water_y_velocity"),
)
#: CF standard names searched for the 10 m wind, in order.
WIND_NAMES: tuple[tuple[str, str], ...] = (
    ("eastward_wind", "northward_wind"),
    ("x_wind", "y_wind"),
)
#: Variable names of common products, eastward and northward, searched after the standard
#: names among variables without one, when both are speeds on the same dimensions.
CURRENT_VARIABLES: tuple[tuple[str, str], ...] = (("uo", "vo"), ("water_u", "water_v"), ("u", "v"))
WIND_VARIABLES: tuple[tuple[str, str], ...] = (("u10", "v10"), ("u", "v"))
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


def attr(obj: Any, key: str) -> str:
    value = obj.attrs.get(key, "")
    return str(value).strip().lower() if value is not None else ""


def find_pair(ds: xr.Dataset, names: Sequence[tuple[str, str]], given: tuple[str | None, str | None],
              what: str, variables: Sequence[tuple[str, str]] = ()) -> tuple[Any, Any, bool]:
    """The two components and whether they are grid-relative (to be turned by an angle):
    the variables ``given``, else the first pair of standard ``names``, else the first pair
    of ``variables`` by name (eastward and northward)."""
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
        return east, north, "eastward" not in attr(east, "standard_name")
    by_standard: dict[str, Any] = {}
    for var in ds.data_vars.values():
        standard = attr(var, "standard_name")
        if standard and standard not in by_standard:
            by_standard[standard] = var
    for east_standard, north_standard in names:
        if east_standard in by_standard and north_standard in by_standard:
            return by_standard[east_standard], by_standard[north_standard], "eastward" not in east_standard
    for east_name, north_name in variables:
        if east_name in ds.data_vars and north_name in ds.data_vars:
            east, north = ds[east_name], ds[north_name]
            if _plain_speeds(east, north):
                return east, north, False
    wanted = " or ".join(f"{e}/{n}" for e, n in names)
    named = f" nor speeds named {' or '.join(f'{e}/{n}' for e, n in variables)}" if variables else ""
    raise ForcingError(
        f"{what}: no variables with standard_name {wanted}{named}; give the variable names "
        f"(variables: {', '.join(map(str, ds.data_vars)) or 'none'})"
    )


def _plain_speeds(east: Any, north: Any) -> bool:
    """Whether two variables found by name are a pair of speeds: no standard name that says
    they are something else, units of speed, the same dimensions."""
    units = [re.sub(r"\s+", " ", attr(var, "units")) for var in (east, north)]
    return not attr(east, "standard_name") and not attr(north, "standard_name") and \
        all(u in _SPEED_UNITS for u in units) and east.dims == north.dims and len(east.dims) >= 2


def horizontal_role(coord: Any, name: str) -> str | None:
    """'lat' or 'lon' for a coordinate, by standard name, then units, then name."""
    standard = attr(coord, "standard_name") if coord is not None else ""
    if standard in ("latitude", "grid_latitude"):
        return "lat"
    if standard in ("longitude", "grid_longitude"):
        return "lon"
    units = attr(coord, "units").replace(" ", "_") if coord is not None else ""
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


def axis_role(ds: xr.Dataset, dim: str) -> str:
    coord = ds.coords[dim] if dim in ds.coords else (ds[dim] if dim in ds.variables else None)
    horizontal = horizontal_role(coord, dim)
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


def surface_level(ds: xr.Dataset, dim: str, size: int, what: str, name: str) -> int:
    """The index of the surface on a vertical axis, chosen by the axis's meaning."""
    if size == 1:
        return 0
    coord = ds.coords[dim] if dim in ds.coords else None
    if coord is None:
        raise ForcingError(f"{what} {name!r}: vertical axis {dim!r} has no coordinate values, "
                           "so its surface level is unknown")
    levels = np.asarray(coord.values, dtype=np.float64)
    units = attr(coord, "units")
    standard = attr(coord, "standard_name")
    if standard == "air_pressure" or units in _PRESSURE_UNITS:
        return int(np.nanargmax(levels))  # the highest pressure is the lowest level
    if standard in ("depth", "height", "altitude") or standard.startswith(_SURFACE_ZERO) \
            or units in _LENGTH_UNITS or "positive" in coord.attrs:
        return int(np.nanargmin(np.abs(levels)))
    raise ForcingError(
        f"{what} {name!r}: vertical axis {dim!r} is neither depth or height (units m) nor "
        f"pressure (units hPa or Pa), so its surface level is unknown (units {units or 'none'!r})"
    )


def speed_scale(var: Any, what: str) -> float:
    """The factor that turns the variable's units into m/s (no units: m/s)."""
    units = re.sub(r"\s+", " ", attr(var, "units"))
    if not units:
        return 1.0
    if units not in _SPEED_UNITS:
        raise ForcingError(f"{what} {var.name!r}: unknown units {var.attrs.get('units')!r} "
                           "(expected m s-1, cm s-1 or knots)")
    return _SPEED_UNITS[units]


def angle_radians(var: Any) -> np.ndarray:
    """The values of a grid's ``angle`` variable in radians (ROMS gives radians; degrees are
    taken when its units say so)."""
    values = np.asarray(var.values, dtype=np.float64)
    units = attr(var, "units")
    if units.startswith("deg"):
        return np.radians(values)
    if units not in ("", "radian", "radians", "rad", "1"):
        raise ForcingError(f"angle {var.name!r}: unknown units {var.attrs.get('units')!r} (expected radians or degrees)")
    return values
