"""Land/water maps: the bundled real coastlines and loaders for arrays, map files and images.

A map is a 2-D integer grid in which 1 marks water (a cell oil may enter) and
any other value marks land. Row ``x`` runs down the map (north to south for
the bundled maps), column ``y`` across it (west to east).
"""

from __future__ import annotations

import functools
import os
import re
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Union

import numpy as np
import numpy.typing as npt

from .geo import GeoMap, GeoReference, Georeferenced

__all__ = [
    "ATTRIBUTION",
    "BundledMap",
    "LoadedMap",
    "MapLike",
    "UnknownMapError",
    "from_bbox",
    "get",
    "load",
    "load_mask",
    "names",
    "read_map_file",
    "resolve",
]

DATA_DIR = Path(__file__).resolve().parent / "data"

ATTRIBUTION = (
    "Shorelines from GSHHG 2.3.7 (P. Wessel and W. H. F. Smith, LGPL-3.0-or-later), "
    "through GMT; the maps are derived from GSHHG."
)

IMAGE_SUFFIXES = frozenset({".png", ".gif", ".bmp", ".tif", ".tiff", ".jpg", ".jpeg", ".webp"})

@dataclass(frozen=True, eq=False)
class BundledMap(Georeferenced):
    """One of the maps shipped with the package.

    ``grid`` is a fresh int32 array of shape (rows, columns) with 1 for water;
    ``source`` is the suggested source cell (x, y) = (row, column);
    ``path`` is the map file (CSV) when one is shipped, else None;
    ``georeference`` places the grid on the Earth, for ``cell_of(lat, lon)``,
    ``centre(x, y)`` and the cell sizes in metres (see :mod:`velmora_tools.geo`).
    """

    name: str
    grid: np.ndarray
    source: tuple[int, int]
    description: str
    attribution: str
    path: Path | None
    georeference: GeoReference | None = None

    @property
    def shape(self) -> tuple[int, int]:
        rows, columns = self.grid.shape
        return int(rows), int(columns)


#: A map argument, as every loader of the tools takes it: a bundled map's name
#: or object, a file path (map file, ``.npy`` array or image), or an array-like grid.
MapLike = Union[str, "os.PathLike[str]", BundledMap, npt.ArrayLike]


@dataclass(frozen=True, eq=False)
class LoadedMap:
    """A map argument read into a grid (see :func:`load`).

    ``grid`` is an int32 array of shape (rows, columns) holding the map's values
    (1 = water); ``name`` the bundled map's name or the file's stem (None for an
    array); ``source`` the suggested source cell of a bundled map; ``bundled``
    the bundled map itself, with its description and attribution; ``path`` the
    file the map was read from.
    """

    grid: np.ndarray
    name: str | None = None
    source: tuple[int, int] | None = None
    bundled: BundledMap | None = None
    path: Path | None = None

    @property
    def shape(self) -> tuple[int, int]:
        rows, columns = self.grid.shape
        return int(rows), int(columns)


@dataclass(frozen=True)
class _Entry:
    source: tuple[int, int]
    description: str
    csv: str | None = None
    # West, north and cell size in degrees (pixel-registered cells from the north-west corner).
    extent: tuple[float, float, float] | None = None


_CATALOGUE: dict[str, _Entry] = {
    "gulf_of_mexico": _Entry(
        source=(135, 186),
        description=(
            "Northern Gulf of Mexico, 91.5 W to 84.0 W, 27.0 N to 31.0 N, 1/60 degree cells "
            "(240 x 450). Source: the Deepwater Horizon well, 28.736 N, 88.387 W."
        ),
        csv="gulf_of_mexico.csv",
        extent=(-91.5, 31.0, 1.0 / 60.0),
    ),
    "north_sea": _Entry(
        source=(327, 492),
        description=(
            "North Sea and Skagerrak, 5.0 W to 13.0 E, 50.0 N to 62.0 N, 1/60 degree cells "
            "(720 x 1080). Source: the Ekofisk field, about 56.549 N, 3.210 E."
        ),
        extent=(-5.0, 62.0, 1.0 / 60.0),
    ),
    "strait_of_gibraltar": _Entry(
        source=(40, 78),
        description=(
            "Strait of Gibraltar, 6.2 W to 5.0 W, 35.7 N to 36.3 N, 1/120 degree cells "
            "(72 x 144). Source: mid-strait between Tarifa and Punta Cires, 35.960 N, 5.550 W."
        ),
        extent=(-6.2, 36.3, 1.0 / 120.0),
    ),
}


def names() -> list[str]:
    """Names of the bundled maps, sorted."""
    return sorted(_CATALOGUE)


class UnknownMapError(KeyError, ValueError):
    """No bundled map has this name (a KeyError for get(), a ValueError for the loaders)."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def _unknown(name: str) -> UnknownMapError:
    return UnknownMapError(f"no bundled map named {name!r}; bundled maps: {', '.join(names())}")


@functools.lru_cache(maxsize=None)
def _grid(name: str) -> np.ndarray:
    with np.load(DATA_DIR / f"{name}.npz") as archive:
        grid: np.ndarray = archive["grid"].astype(np.int32)
    grid.flags.writeable = False
    return grid


def get(name: str) -> BundledMap:
    """The bundled map ``name``; :class:`UnknownMapError` (listing the names) for an unknown one."""
    entry = _CATALOGUE.get(name)
    if entry is None:
        raise _unknown(name)
    grid = _grid(name)
    georeference = None
    if entry.extent is not None:
        west, north, cell_deg = entry.extent
        georeference = GeoReference(west=west, north=north, cell_deg=cell_deg,
                                    rows=int(grid.shape[0]), columns=int(grid.shape[1]))
    return BundledMap(
        name=name,
        # A copy, so that a caller editing its grid cannot alter later get() results.
        grid=grid.copy(),
        source=entry.source,
        description=entry.description,
        attribution=ATTRIBUTION,
        path=DATA_DIR / entry.csv if entry.csv else None,
        georeference=georeference,
    )


def from_bbox(west: float, south: float, east: float, north: float, cell_km: float = 1.0) -> GeoMap:
    """A land/water map of any region of the Earth; see :func:`velmora_tools.geo.from_bbox`.

    Needs the ``global-land-mask`` package (``pip install '.[geo]'``).
    """
    from . import geo

    return geo.from_bbox(west, south, east, north, cell_km=cell_km)


_INT = re.compile(r"\s*[+-]?\d+")


def read_map_file(path: str | os.PathLike[str]) -> np.ndarray:
    """Read a map file (one map row per line, integers separated by ',', ' ' or ';') as int32.

    The separator is the first character after the first integer of the first
    line, as the simulator recognises it. Lines that do not start with an
    integer are skipped. Ragged rows raise ValueError, since the simulator's
    behaviour on them is undefined.
    """
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    if not lines:
        raise ValueError(f"{os.fspath(path)}: empty map file")
    first = _INT.match(lines[0])
    delimiter = lines[0][first.end()] if first and first.end() < len(lines[0]) else ""
    if delimiter not in (",", " ", ";"):
        raise ValueError(f"{os.fspath(path)}: no ',', ' ' or ';' separator after the first value")
    rows: list[list[int]] = []
    for number, line in enumerate(lines, start=1):
        if not _INT.match(line):
            continue
        fields = line.rstrip("\r").rstrip(delimiter).split(delimiter)
        try:
            rows.append([int(field) for field in fields if not (delimiter == " " and field == "")])
        except ValueError:
            raise ValueError(f"{os.fspath(path)}:{number}: not a list of integers") from None
        if len(rows[-1]) != len(rows[0]):
            raise ValueError(
                f"{os.fspath(path)}:{number}: {len(rows[-1])} values, "
                f"the first row has {len(rows[0])}"
            )
    return np.array(rows, dtype=np.int32)


def _image_mask(path: Path) -> np.ndarray:
    from PIL import Image

    # Opening reads the header only: refuse a size past Pillow's pixel limit before
    # decoding, since a small compressed file can declare far more pixels than fit in memory.
    with warnings.catch_warnings():
        warnings.simplefilter("error", Image.DecompressionBombWarning)
        try:
            image = Image.open(path)
        except (Image.DecompressionBombWarning, Image.DecompressionBombError) as err:
            declared = re.search(r"\((\d+) pixels\)", str(err))
            size = f"{int(declared.group(1))} pixels" if declared else "more pixels"
            raise ValueError(
                f"{os.fspath(path)}: the image declares {size}, more than the "
                f"{Image.MAX_IMAGE_PIXELS} a map image may have (PIL.Image.MAX_IMAGE_PIXELS)"
            ) from None
    with image:
        image.load()
        if image.mode in ("1", "L", "LA", "I", "I;16", "F"):
            grey = np.asarray(image.convert("F"), dtype=np.float64)
            if image.mode in ("I", "I;16"):
                top = float(grey.max()) or 1.0
                grey = grey / top * 255.0
            water = grey >= 128.0
            if image.mode == "LA":
                water &= np.asarray(image.getchannel("A")) >= 128
        else:
            rgba = np.asarray(image.convert("RGBA"), dtype=np.int16)
            red, green, blue, alpha = (rgba[..., k] for k in range(4))
            water = (blue > red) & (blue > green) & (alpha >= 128)
    return water.astype(np.int32)


def _map_file(map_arg: str | os.PathLike[str]) -> Path:
    path = Path(os.fspath(map_arg))
    # is_file follows links and is False for a directory, a pipe or a device, so
    # nothing that could block on opening is ever opened.
    if not path.is_file():
        raise ValueError(
            f"{os.fspath(map_arg)!r} is neither a bundled map ({', '.join(names())}) "
            "nor an existing file"
        )
    return path


def _array_file(path: Path) -> np.ndarray | None:
    """The grid of an image or ``.npy`` file; None for a map file."""
    suffix = path.suffix.lower()
    if suffix in IMAGE_SUFFIXES:
        return _image_mask(path)
    if suffix == ".npy":
        return _int_grid(np.load(path, allow_pickle=False))
    return None


def load(map_arg: MapLike) -> LoadedMap:
    """Read a map argument into an int32 grid with its name and suggested source.

    - A bundled map's name, or a :class:`BundledMap`: its grid, name and source.
    - Image file (.png and the other formats Pillow reads): one pixel per
      cell, top row = row 0, as 0/1. In a grey-level or black-and-white image,
      light pixels (level >= 128 of 255) are water. In a colour image, pixels
      whose blue component is strictly larger than both red and green are
      water. Pixels with alpha < 128 are land. An image that declares more
      pixels than ``PIL.Image.MAX_IMAGE_PIXELS`` is refused before decoding.
    - ``.npy`` file: the array it holds, read as an array.
    - Any other file: a map file, read by :func:`read_map_file`.
    - Array-like (2-D, any numeric or bool dtype): cast to int32 the way the
      simulator casts it (1.7 becomes 1); values other than 0 and 1 keep their
      meaning for the simulator.

    Files are named by the file's stem. An empty map raises ValueError.
    """
    loaded = _load(map_arg)
    if loaded.grid.size == 0:
        raise ValueError("the map is empty")
    return loaded


def _load(map_arg: MapLike) -> LoadedMap:
    if isinstance(map_arg, BundledMap) or (isinstance(map_arg, str) and map_arg in _CATALOGUE):
        bundled = map_arg if isinstance(map_arg, BundledMap) else get(map_arg)
        source = (int(bundled.source[0]), int(bundled.source[1]))
        grid = np.ascontiguousarray(bundled.grid, dtype=np.int32)
        return LoadedMap(grid, bundled.name, source, bundled, bundled.path)
    if isinstance(map_arg, (str, os.PathLike)):
        path = _map_file(map_arg)
        array = _array_file(path)
        return LoadedMap(read_map_file(path) if array is None else array, path.stem, path=path)
    return LoadedMap(_int_grid(map_arg))


def load_mask(map_arg: MapLike) -> np.ndarray:
    """The 0/1 int32 mask (1 = water) of a map argument read by :func:`load`."""
    mask: np.ndarray = (_load(map_arg).grid == 1).astype(np.int32)
    return mask


def resolve(map_arg: MapLike) -> np.ndarray | str:
    """Turn a map argument into a first argument for ``velmora.velmora``.

    A map file that is neither an image nor ``.npy`` gives its path as ``str``,
    for the simulator to read; everything else gives the int32 grid of
    :func:`load`.
    """
    if isinstance(map_arg, os.PathLike) or (isinstance(map_arg, str) and map_arg not in _CATALOGUE):
        path = _map_file(map_arg)
        grid = _array_file(path)
        return str(path) if grid is None else grid
    return _load(map_arg).grid


def _int_grid(obj: npt.ArrayLike) -> np.ndarray:
    # The simulator casts its base matrix to int32 the way NumPy's unsafe cast does
    # (1.7 becomes 1); doing the same here keeps masks and simulations in agreement.
    array = np.asarray(obj)
    if array.ndim != 2:
        raise ValueError(f"a map must be 2-D, got an array of shape {array.shape}")
    if not (np.issubdtype(array.dtype, np.number) or array.dtype == np.bool_):
        raise ValueError(f"a map must hold numbers or booleans, got dtype {array.dtype}")
    if np.iscomplexobj(array):
        raise ValueError("a map must hold real numbers")
    if np.issubdtype(array.dtype, np.floating):
        if not np.isfinite(array).all():
            raise ValueError("a map must not hold NaN or infinite values")
        if np.abs(array).max(initial=0.0) >= 2**31:
            raise ValueError("map values must fit in 32-bit integers")
    return np.ascontiguousarray(array, dtype=np.int32)
