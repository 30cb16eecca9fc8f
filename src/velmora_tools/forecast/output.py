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

import contextlib
import io
import os
import stat
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

from .._optional import require

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["PARTICLE_GROUP", "PARTICLE_VARIABLES", "atomic_path", "check_writable", "netcdf_bytes", "split",
           "to_netcdf", "write_bytes", "write_file"]

#: The group of the NetCDF file that holds the particle observations.
PARTICLE_GROUP = "particles"
#: The forecast's particle observation variables, all on the ``obs`` dimension.
PARTICLE_VARIABLES = ("particle_time", "particle_lat", "particle_lon", "particle_member")
_GRIDDED_COMPRESSION = {"zlib": True, "complevel": 4, "shuffle": True}


def _describe(path: str | os.PathLike[str]) -> str:
    return os.fspath(path)


def _new_file_mode() -> int:
    # What a plain open() would give: 0o666 less the umask (read without changing it for long).
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


def check_writable(path: str | os.PathLike[str]) -> None:
    """Refuse, before any work, a path that cannot take an output: OSError naming the file.

    A file is created and removed next to the target, since that is what the final
    write does; an existing target is left alone.
    """
    target = Path(path)
    if target.is_dir() or os.fspath(path).endswith(("/", os.sep)):
        raise IsADirectoryError(f"{_describe(path)}: is a directory")
    if target.exists() and not stat.S_ISREG(target.stat().st_mode):  # a pipe or a device: written directly
        if not os.access(target, os.W_OK):
            raise PermissionError(f"{_describe(path)}: is not writable")
        return
    parent = target.resolve().parent
    if not parent.is_dir():
        raise FileNotFoundError(f"{_describe(path)}: directory {parent} does not exist")
    if target.exists() and not os.access(target, os.W_OK):
        raise PermissionError(f"{_describe(path)}: the file is not writable")
    try:
        fd, probe = tempfile.mkstemp(dir=parent, prefix=f".{target.name}.", suffix=".check")
    except OSError as err:
        raise type(err)(f"{_describe(path)}: cannot write in {parent} ({err.strerror})") from None
    os.close(fd)
    os.unlink(probe)


@contextlib.contextmanager
def atomic_path(path: str | os.PathLike[str]) -> Iterator[str]:
    """A temporary path next to ``path`` to write to; renamed over ``path`` when the block ends
    without an error, removed otherwise.

    The temporary name keeps the target's extension, for writers that pick the format
    by it. A target that is not a regular file (a pipe, a device) is written directly.
    """
    target = Path(path)
    if target.is_symlink():  # replace the file the link names, and keep the link
        target = target.resolve()
    if target.exists() and not stat.S_ISREG(target.stat().st_mode):
        yield os.fspath(target)
        return
    parent = target.resolve().parent
    try:
        fd, temporary = tempfile.mkstemp(dir=parent, prefix=f".{target.stem}.", suffix=f".partial{target.suffix}")
    except OSError as err:
        raise type(err)(f"{_describe(path)}: cannot write in {parent} ({err.strerror})") from None
    os.close(fd)
    try:
        yield temporary
        mode = stat.S_IMODE(target.stat().st_mode) if target.exists() else _new_file_mode()
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException as err:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if isinstance(err, OSError) and err.filename in (None, temporary) and err.strerror:
            # the temporary name means nothing to the user: name the file they asked for
            raise type(err)(err.errno, err.strerror, os.fspath(target)) from None
        raise


def write_file(path: str | os.PathLike[str], data: bytes | memoryview | Callable[[Any], None]) -> None:
    """Write ``data`` (bytes, or a function writing to a binary file) to ``path`` and flush it
    to the disk, so that a full disk shows here and not later."""
    with open(path, "wb") as handle:
        if callable(data):
            data(handle)
        else:
            handle.write(data)
        handle.flush()
        with contextlib.suppress(OSError):  # not every file can be synced (a pipe)
            os.fsync(handle.fileno())


def write_bytes(path: str | os.PathLike[str], data: bytes | memoryview | Callable[[Any], None]) -> None:
    """:func:`write_file` atomically: a failure (a full disk among them) is an OSError naming
    ``path``, and the old file stays."""
    with atomic_path(path) as temporary:
        write_file(temporary, data)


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
        if "time" in var.dims:
            # one output time per chunk: a reader of one frame decompresses one frame
            encoding["chunksizes"] = tuple(1 if d == "time" else var.sizes[d] for d in var.dims)
        var.encoding.update(encoding)
    if particles is None:
        return
    for name in ("particle_lat", "particle_lon"):
        if name in particles.variables:
            particles[name].encoding["dtype"] = "float32"
    for variable in particles.variables.values():
        if variable.size:
            variable.encoding.update(_GRIDDED_COMPRESSION)


def to_netcdf(ds: xr.Dataset, path: str | os.PathLike[str]) -> None:
    """Write a forecast dataset atomically as compact CF-NetCDF (see the module's description).

    The file is built in memory and then written as plain bytes, so a full disk or any
    other failure is an OSError naming ``path`` and leaves an existing file as it was.
    """
    write_bytes(path, netcdf_bytes(ds))


def netcdf_bytes(ds: xr.Dataset) -> memoryview:
    """The NetCDF file :func:`to_netcdf` writes, in memory."""
    xr = require("xarray", "netcdf")
    gridded, particles = split(ds)
    gridded, particles = gridded.copy(), particles.copy() if particles is not None else None
    _encode(gridded, particles)
    buffer = io.BytesIO()
    if particles is None:
        gridded.to_netcdf(buffer, engine="h5netcdf")
    else:
        tree = xr.DataTree.from_dict({"/": gridded, f"/{PARTICLE_GROUP}": particles})
        tree.to_netcdf(buffer, engine="h5netcdf")
    return buffer.getbuffer()

