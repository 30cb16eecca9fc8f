"""The grid a forcing variable lies on, and the base of the reader of each grid layout.

A layout (a regular longitude/latitude grid, a curvilinear one, ...) is a
:class:`GridReader` in a module of its own, listed in :data:`.layout.READERS`:
it recognises a variable on its layout, lays it out as (time?, its two
spatial axes) and finds the weights that sample its fields at the map's cell
centres.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .errors import ForcingError
from .sampler import Sampler

if TYPE_CHECKING:
    import xarray as xr

    from ...geo import GeoReference

__all__ = ["Axes", "Grid", "GridReader", "LayoutError"]


class LayoutError(ForcingError):
    """A variable of a layout's shape that the layout cannot read; the message is completed
    with the layouts there are."""


@dataclass(frozen=True)
class Axes:
    """A variable's dimensions by role, its vertical axis and other axes of length 1 taken out."""

    time: tuple[str, ...]  # at most one
    lat: tuple[str, ...]
    lon: tuple[str, ...]
    other: tuple[str, ...]  # neither time, latitude, longitude nor vertical


@dataclass
class Grid:
    lat: np.ndarray  # 1-D (regular) or 2-D (curvilinear)
    lon: np.ndarray
    reader: GridReader  # the layout, which samples fields on this grid
    time: np.ndarray | None = None  # datetime64[ns] or None for a steady field
    angle: np.ndarray | None = None  # radians from east to the grid's x axis, where the file gives one

    def same_place(self, other: Grid) -> bool:
        return self.reader is other.reader and self.lat.shape == other.lat.shape and \
            self.lon.shape == other.lon.shape and np.array_equal(self.lat, other.lat) and \
            np.array_equal(self.lon, other.lon)


class GridReader(ABC):
    """Reads the variables of one grid layout and samples their fields on a map."""

    #: The layout in a few words, for the message that says which layouts are read.
    described: str

    @abstractmethod
    def read(self, ds: xr.Dataset, var: Any, axes: Axes, what: str) -> tuple[Any, Grid] | None:
        """The variable transposed to (time?, its two spatial axes) with its grid (the
        times are added by the caller); None when the variable is not on this layout.
        Raises :class:`LayoutError` for one of its shape that cannot be read."""

    @abstractmethod
    def sampler(self, grid: Grid, georef: GeoReference, cells: np.ndarray, label: str) -> Sampler:
        """The weights that sample a field on ``grid`` at the centres of the map's ``cells``
        (a boolean mask); ``label`` names the forcing in errors."""
