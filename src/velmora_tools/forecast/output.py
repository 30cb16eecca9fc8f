"""Writing outputs so that a failure never destroys a file, and the forecast as compact CF-NetCDF.

Every output goes to a temporary file in the target's directory and is renamed
over the target only once it is complete: after a full disk, an exception or
Ctrl-C the old file is untouched and no partial file is left.

    from velmora_tools.forecast import output
    output.to_netcdf(ds, "forecast.nc")   # gridded fields at the root, particles in a group

The NetCDF file holds the gridded fields at its root (compressed with zlib and
shuffle, chunked one time per chunk) and the particle positions as CF point
observations in the group ``particles`` (positions in single precision, about
a metre at these latitudes), so that each part of the file has one feature
type. ``xarray.open_dataset(path, group="particles")`` reads them back.
"""

from __future__ import annotations

import io
import os
from typing import TYPE_CHECKING, Any

from .._files import atomic_path, check_writable, write_bytes, write_file
from .._optional import require

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["PARTICLE_GROUP", "PARTICLE_VARIABLES", "atomic_path", "check_writable", "netcdf_bytes", "split",
           "to_netcdf", "write_bytes", "write_file"]

#: The group of the NetCDF file that holds the particle observations.
PARTICLE_GROUP = "particles"
#: The forecast's particle observation variables, all on the ``obs`` dimension.
PARTICLE_VARIABLES = ("particle_time", "particle_lat", "particle_lon", "particle_member", "particle_index")
# level 1: some 2 % larger than level 4 and a third faster to write
_GRIDDED_COMPRESSION = {"zlib": True, "complevel": 1, "shuffle": True}
_OBS_CHUNK = 2**18  # particle observations per chunk
# The netCDF C library (netCDF4, when installed) costs a third of h5netcdf's time per variable,
# but compresses large gridded fields (over the whole map) some 20 % slower: it writes the
# files whose gridded part is at most this many bytes.
_NETCDF4_GRIDDED = 2**25


def split(ds: xr.Dataset) -> tuple[xr.Dataset, xr.Dataset | None]:
    """The gridded part of a forecast and its particle observations (None when it has none)."""
    present = [name for name in PARTICLE_VARIABLES if name in ds.variables]
    if not present:
        return ds, None
    particles = ds[present]
    gridded = ds.drop_vars(present)
    particles.attrs = {
        "Conventions": ds.attrs.get("Conventions", "CF-1.10"),
        "featureType": "point",
        "comment": ds.attrs.get("comment", ""),
    }
    gridded.attrs = {k: v for k, v in ds.attrs.items() if k != "featureType"}
    return gridded, particles


def _encode(gridded: xr.Dataset, particles: xr.Dataset | None) -> None:
    for name, var in gridded.data_vars.items():
        if var.ndim == 0 or var.size == 0:
            continue
        encoding: dict[str, Any] = dict(_GRIDDED_COMPRESSION)
        # one output time per chunk: a reader of one frame decompresses one frame; the rest
        # in one chunk, whichever library writes them
        encoding["chunksizes"] = tuple(1 if d == "time" else var.sizes[d] for d in var.dims)
        var.encoding.update(encoding)
    if particles is None:
        return
    for name in ("particle_lat", "particle_lon"):
        if name in particles.variables:
            particles[name].encoding["dtype"] = "float32"
    for variable in particles.variables.values():
        if variable.size:
            # chunks of their own size, whichever library writes them
            variable.encoding.update(_GRIDDED_COMPRESSION, chunksizes=(min(variable.size, _OBS_CHUNK),))


def to_netcdf(ds: xr.Dataset, path: str | os.PathLike[str]) -> None:
    """Write a forecast dataset atomically as compact CF-NetCDF (see the module's description).

    The file is built in memory and then written as plain bytes, so a full disk or any
    other failure is an OSError naming ``path`` and leaves an existing file as it was.
    """
    write_bytes(path, netcdf_bytes(ds))


def netcdf_bytes(ds: xr.Dataset) -> memoryview:
    """The NetCDF file :func:`to_netcdf` writes, in memory: the same variables, values, attributes
    and encodings through either library it can use (see ``_NETCDF4_GRIDDED``)."""
    xr = require("xarray", "netcdf")
    gridded, particles = split(ds)
    gridded, particles = gridded.copy(), particles.copy() if particles is not None else None
    _encode(gridded, particles)
    if gridded.nbytes <= _NETCDF4_GRIDDED and _netcdf4() is not None:
        return _netcdf4_bytes(xr, gridded, particles)
    buffer = io.BytesIO()
    if particles is None:
        gridded.to_netcdf(buffer, engine="h5netcdf")
    else:
        tree = xr.DataTree.from_dict({"/": gridded, f"/{PARTICLE_GROUP}": particles})
        tree.to_netcdf(buffer, engine="h5netcdf")
    return buffer.getbuffer()



def _netcdf4() -> Any:
    """The netCDF4 module, or None when it is not installed (it is optional)."""
    try:
        import netCDF4
    except ImportError:
        return None
    return netCDF4


def _netcdf4_bytes(xr: Any, gridded: xr.Dataset, particles: xr.Dataset | None) -> memoryview:
    nc = _netcdf4().Dataset("forecast.nc", mode="w", memory=1, format="NETCDF4")
    try:
        gridded.dump_to_store(xr.backends.NetCDF4DataStore(nc))
        if particles is not None:
            particles.dump_to_store(xr.backends.NetCDF4DataStore(nc.createGroup(PARTICLE_GROUP)))
    except BaseException:
        nc.close()
        raise
    return memoryview(nc.close())
