"""Forcing products: the two components of each source laid out in m/s on their grid, and
sources on one grid with the same variables joined along time."""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np

from .cf import PLAUSIBLE_SPEED, find_pair, speed_scale
from .errors import ForcingError
from .files import Sources, open_sources
from .layout import layout

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["READ_AT_ONCE_BYTES", "Layer", "Product", "products", "union_times"]

# Layers up to this size (both components, float64) are read whole on first use.
READ_AT_ONCE_BYTES = 256 * 2**20


class Layer:
    """The two components of one dataset, laid out, in m/s on their own grid."""

    def __init__(self, label: str, ds: xr.Dataset, kind: str, names: Sequence[tuple[str, str]],
                 given: tuple[str | None, str | None]):
        self.label = label
        self.kind = kind
        where = f"{kind} in {label}"
        east, north, relative = find_pair(ds, names, given, where)
        self.east, grid_e = layout(ds, east, where)
        self.north, grid_n = layout(ds, north, where)
        same_time = (grid_e.time is None and grid_n.time is None) or (
            grid_e.time is not None and grid_n.time is not None and np.array_equal(grid_e.time, grid_n.time))
        if not (same_time and grid_e.same_place(grid_n)):
            raise ForcingError(f"{where}: {east.name!r} and {north.name!r} are not on the same grid "
                               "(staggered components are not supported; give them on one grid)")
        self.grid = grid_e
        self.rotate = relative and grid_e.angle is not None
        self.scales = (speed_scale(east, where), speed_scale(north, where))
        self.names = (str(east.name), str(north.name))
        self._warned = False
        self._loaded: list[np.ndarray | None] | None = None

    def record(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        """East and north (m/s) of record ``index`` on the layer's grid; implausible values NaN."""
        values = []
        if self._loaded is None:
            # A layer that fits in a modest amount of memory is read in one go: one read
            # instead of one per record.
            small = self.east.size * 16 <= READ_AT_ONCE_BYTES
            self._loaded = [np.asarray(var.values, dtype=np.float64) if small else None
                            for var in (self.east, self.north)]
        for var, scale, loaded in ((self.east, self.scales[0], self._loaded[0]),
                                   (self.north, self.scales[1], self._loaded[1])):
            if loaded is not None:
                picked = loaded[index] if self.grid.time is not None else loaded
                values.append(picked * scale)
                continue
            picked = var.isel({var.dims[0]: index}) if self.grid.time is not None else var
            values.append(np.asarray(picked.values, dtype=np.float64) * scale)
        east, north = values
        if self.rotate:
            assert self.grid.angle is not None
            cos, sin = np.cos(self.grid.angle), np.sin(self.grid.angle)
            east, north = east * cos - north * sin, east * sin + north * cos
        with np.errstate(invalid="ignore", over="ignore"):
            wild = np.hypot(east, north) > PLAUSIBLE_SPEED[self.kind]
        if wild.any():
            east, north = np.where(wild, np.nan, east), np.where(wild, np.nan, north)
            if not self._warned:
                self._warned = True
                when = f" at {self.grid.time[index]}" if self.grid.time is not None else ""
                warnings.warn(
                    f"{self.kind} in {self.label}: {int(wild.sum())} grid point(s){when} faster than "
                    f"{PLAUSIBLE_SPEED[self.kind]:g} m/s treated as missing", stacklevel=2)
        return east, north


def _times_of(layer: Layer) -> np.ndarray:
    assert layer.grid.time is not None
    return layer.grid.time


class Product:
    """Layers on one grid joined along time; record i is one layer's record."""

    def __init__(self, layers: list[Layer]):
        self.layers = layers
        self.grid = layers[0].grid
        self.label = ", ".join(layer.label for layer in layers)
        if any(layer.grid.time is None for layer in layers):
            if len(layers) > 1:
                raise ForcingError(f"{layers[0].kind}: {self.label} are on one grid but without a time "
                                   "axis, so they cannot be joined along time")
            self.times: np.ndarray | None = None
            self._where: list[tuple[Layer, int]] = [(layers[0], 0)]
            return
        pairs = sorted(((t, layer, i) for layer in layers for i, t in enumerate(_times_of(layer))),
                       key=lambda item: item[0])
        for (t0, a, _), (t1, b, _) in zip(pairs, pairs[1:]):
            if t0 == t1:
                names = f"{a.label} and {b.label}" if a is not b else a.label
                raise ForcingError(f"{layers[0].kind}: time {t0} is in both {names}; "
                                   "overlapping files cannot be joined")
        self.times = np.array([t for t, _, _ in pairs], dtype="datetime64[ns]")
        self._where = [(layer, i) for _, layer, i in pairs]

    def record(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        layer, i = self._where[index]
        return layer.record(i)

    def covers(self, when: np.datetime64) -> bool:
        return self.times is None or bool(self.times[0] <= when <= self.times[-1])

    def index_at(self, when: np.datetime64) -> int:
        if self.times is None:
            return 0
        return max(int(np.searchsorted(self.times, when, side="right")) - 1, 0)


def products(source: Sources, kind: str, names: Sequence[tuple[str, str]],
             given: tuple[str | None, str | None]) -> list[Product]:
    """The sources as products, in the order given: sources on one grid with the same
    variables make one product."""
    groups: list[list[Layer]] = []
    for label, ds in open_sources(source):
        layer = Layer(label, ds, kind, names, given)
        for group in groups:
            if group[0].grid.same_place(layer.grid) and group[0].names == layer.names:
                group.append(layer)
                break
        else:
            groups.append([layer])
    return [Product(group) for group in groups]


def union_times(products: list[Product]) -> np.ndarray | None:
    """The record times of all products, or None when none has a time axis."""
    axes = [p.times for p in products if p.times is not None]
    if not axes:
        return None
    return np.unique(np.concatenate(axes)).astype("datetime64[ns]")
