"""Forcing sources opened: NetCDF paths, globs, xarray Datasets, or lists of them."""

from __future__ import annotations

import contextlib
import gc
import glob
import os
import stat
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

from ..._optional import require
from .errors import ForcingError

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["Identity", "Source", "Sources", "open_dataset", "open_identified", "open_sources"]

Source = Union["xr.Dataset", str, "os.PathLike[str]"]
Sources = Union[Source, Sequence[Source]]


@dataclass(frozen=True)
class Identity:
    """What tells a forcing file from another one put in its place since it was opened."""

    path: str
    size: int
    mtime_ns: int
    inode: int
    device: int

    @classmethod
    def of(cls, path: str, st: os.stat_result) -> Identity:
        return cls(path, st.st_size, st.st_mtime_ns, st.st_ino, st.st_dev)

    def check(self) -> None:
        """Refuse the file when it is no longer the one opened: records read now would not
        be those the rest of the run was planned with. One stat."""
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            raise ForcingError(f"{self.path} was removed after the forecast was planned; "
                               "run the forecast again") from None
        except OSError as err:
            raise ForcingError(f"{self.path}: cannot be read ({err.strerror})") from None
        if Identity.of(self.path, st) != self:
            raise ForcingError(f"{self.path} changed after the forecast was planned; run the forecast again")


def _regular_file(path: str) -> os.stat_result:
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such forcing file") from None
    except OSError as err:
        raise ForcingError(f"{path}: cannot be read ({err.strerror})") from None
    if stat.S_ISDIR(st.st_mode):
        raise ForcingError(f"{path}: is a directory, not a forcing file")
    if not stat.S_ISREG(st.st_mode):
        raise ForcingError(f"{path}: is not a regular file (a pipe or a device); give a NetCDF file")
    return st


def open_dataset(source: Source) -> xr.Dataset:
    """An xarray Dataset as given, or opened from a NetCDF path (xarray with h5netcdf or netCDF4)."""
    return _open(source)[0]


def _open(source: Source) -> tuple[xr.Dataset, Identity | None]:
    xr = require("xarray", "netcdf")
    if isinstance(source, xr.Dataset):
        return source, None
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        # Identified before it is opened: a file replaced in between is then refused later.
        identity = Identity.of(path, _regular_file(path))
        with _quiet_finalisers():
            try:
                return xr.open_dataset(path), identity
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
    return [(label, ds) for label, ds, _ in open_identified(source)]


def open_identified(source: Sources) -> list[tuple[str, xr.Dataset, Identity | None]]:
    """Each source as :func:`open_sources` gives it, with the identity of its file as it was
    opened (None for a Dataset given in memory)."""
    items = _expand(source)
    labels = [_label(item) for item in items]
    if len(items) > 1:  # in-memory datasets of a list are told apart by their place in it
        labels = [label if label != "the dataset" else f"dataset {i + 1} of the list"
                  for i, label in enumerate(labels)]
    return [(label, *_open(item)) for label, item in zip(labels, items)]
