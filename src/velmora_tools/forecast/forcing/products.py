"""Forcing products: the two components of each source laid out in m/s on their grid, and
sources on one grid with the same variables joined along time."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING

import numpy as np

from ..._messages import format_time, warn
from .cf import PLAUSIBLE_SPEED, find_pair, speed_scale
from .errors import ForcingError
from .files import Identity, Sources, open_identified
from .layout import layout

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["READ_AT_ONCE_BYTES", "Layer", "Product", "Weights", "products", "time_weights",
           "union_times"]

# Layers up to this size (both components, float64) are read whole on first use.
READ_AT_ONCE_BYTES = 256 * 2**20

Weights = tuple[tuple[int, float], ...]  # (record, weight) pairs


def time_weights(times: np.ndarray | None, start: np.datetime64, middle: np.datetime64, rule: str) -> Weights:
    """The records, and their weights, that act over a span from ``start`` whose middle is
    ``middle``: ``"linear"`` interpolates to the middle, ``"nearest"`` takes the record
    nearest it (the earlier of two as near), ``"previous"`` the last one at or before the
    start. Before the first record the first holds, after the last the last."""
    if times is None or times.size == 1:
        return ((0, 1.0),)
    if rule == "previous":
        return ((max(int(np.searchsorted(times, start, side="right")) - 1, 0), 1.0),)
    after = int(np.searchsorted(times, middle, side="right"))  # first record after the middle
    if after == 0:
        return ((0, 1.0),)
    if after == times.size:
        return ((times.size - 1, 1.0),)
    before = after - 1
    span = (times[after] - times[before]) / np.timedelta64(1, "ns")
    share = float((middle - times[before]) / np.timedelta64(1, "ns") / span)
    if rule == "nearest":
        return ((after if share > 0.5 else before, 1.0),)
    return ((before, 1.0),) if share == 0.0 else ((before, 1.0 - share), (after, share))


class Layer:
    """The two components of one dataset, laid out, in m/s on their own grid."""

    def __init__(self, label: str, ds: xr.Dataset, kind: str, names: Sequence[tuple[str, str]],
                 given: tuple[str | None, str | None], identity: Identity | None = None,
                 variables: Sequence[tuple[str, str]] = ()):
        self.label = label
        self.kind = kind
        self.identity = identity
        where = f"{kind} in {label}"
        east, north, relative = find_pair(ds, names, given, where, variables)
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
        # as opened: a read may change what xarray reports
        self._shape: tuple[int, ...] = tuple(self.east.shape)

    def _check(self) -> None:
        # Records are read lazily, long after the file was opened: one that changed since
        # would mix its records with those already read, or fail in the backend.
        if self.identity is not None:
            self.identity.check()

    @contextlib.contextmanager
    def _reading(self) -> Iterator[None]:
        try:
            yield
        except (OSError, IndexError, KeyError) as err:  # a file cut short or rewritten under the backend
            raise ForcingError(f"{self.label} cannot be read any more ({type(err).__name__}: {err}); "
                               "if it changed after the forecast was planned, run the forecast again") from None

    @property
    def _record_shape(self) -> tuple[int, ...]:
        return self._shape[1:] if self.grid.time is not None else self._shape

    def _fitting(self, values: np.ndarray, shape: tuple[int, ...]) -> np.ndarray:
        # A file reopened by the backend after it changed gives the shape it has now.
        if values.shape != shape:
            raise ForcingError(f"{self.label} changed after the forecast was planned (values of shape "
                               f"{values.shape} where {shape} were found); run the forecast again")
        return np.asarray(values, dtype=np.float64)

    def _values(self, index: int, whole: bool = True) -> tuple[np.ndarray, np.ndarray]:
        """East and north (m/s) of record ``index``, turned to east and north; ``whole``
        lets a small layer be read whole on the way."""
        if self._loaded is None and whole:
            # A layer that fits in a modest amount of memory is read in one go: one read
            # instead of one per record.
            small = self.east.size * 16 <= READ_AT_ONCE_BYTES
            if small:
                self._check()
            with self._reading():
                self._loaded = [self._fitting(var.values, self._shape) if small else None
                                for var in (self.east, self.north)]
        loaded = self._loaded if self._loaded is not None else [None, None]
        if loaded[0] is None or loaded[1] is None:
            self._check()  # once for both components
        values = []
        for var, scale, whole_var in ((self.east, self.scales[0], loaded[0]),
                                      (self.north, self.scales[1], loaded[1])):
            if whole_var is not None:
                picked = whole_var[index] if self.grid.time is not None else whole_var
                values.append(picked * scale)
                continue
            picked = var.isel({var.dims[0]: index}) if self.grid.time is not None else var
            with self._reading():
                values.append(self._fitting(picked.values, self._record_shape) * scale)
        east, north = values
        if self.rotate:
            assert self.grid.angle is not None
            cos, sin = np.cos(self.grid.angle), np.sin(self.grid.angle)
            east, north = east * cos - north * sin, east * sin + north * cos
        return east, north

    def record(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        """East and north (m/s) of record ``index`` on the layer's grid; implausible values NaN."""
        east, north = self._values(index)
        with np.errstate(invalid="ignore", over="ignore"):
            wild = np.hypot(east, north) > PLAUSIBLE_SPEED[self.kind]
        if wild.any():
            east, north = np.where(wild, np.nan, east), np.where(wild, np.nan, north)
            if not self._warned:
                self._warned = True
                when = f" at {format_time(self.grid.time[index])}" if self.grid.time is not None else ""
                warn(
                    f"{self.kind} in {self.label}: {int(wild.sum())} grid point(s){when} faster than "
                    f"{PLAUSIBLE_SPEED[self.kind]:g} m/s treated as missing")
        return east, north


def _times_of(layer: Layer) -> np.ndarray:
    assert layer.grid.time is not None
    return layer.grid.time


def _when(t: np.datetime64) -> str:
    return format_time(t)


def _check_overlap(a: Layer, b: Layer) -> None:
    """Refuse two layers of one product whose time spans overlap unless, in the overlap,
    they hold the same record times with the same values: joined record by record,
    interleaved records of two forecasts would make a run alternate between them.
    Reads only the records in the overlap."""
    ta, tb = _times_of(a), _times_of(b)
    lo, hi = max(ta[0], tb[0]), min(ta[-1], tb[-1])
    if lo > hi:
        return
    ia = np.flatnonzero((ta >= lo) & (ta <= hi))
    ib = np.flatnonzero((tb >= lo) & (tb <= hi))
    both = f"{a.kind}: {a.label} ({_when(ta[0])} to {_when(ta[-1])}) and {b.label} " \
           f"({_when(tb[0])} to {_when(tb[-1])}) overlap from {_when(lo)} to {_when(hi)}"
    refused = "files of one product must hold the same records where they overlap"
    if not np.array_equal(ta[ia], tb[ib]):
        only_a = np.setdiff1d(ta[ia], tb[ib])
        t, where = (only_a[0], a.label) if only_a.size else (np.setdiff1d(tb[ib], ta[ia])[0], b.label)
        raise ForcingError(f"{both}, with records at other times there ({_when(t)} is only in {where}); "
                           f"{refused}")
    for i, j in zip(ia, ib):
        ea, na = a._values(int(i), whole=False)
        eb, nb = b._values(int(j), whole=False)
        if not (np.array_equal(ea, eb, equal_nan=True) and np.array_equal(na, nb, equal_nan=True)):
            raise ForcingError(f"{both}, and time {_when(ta[i])} is in both {a.label} and {b.label} "
                               f"with other values; {refused}")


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
        # Each layer against those that start before it ends: a year of daily files is
        # a year of pairs, not all of them.
        by_start = sorted((k for k in range(len(layers)) if _times_of(layers[k]).size),
                          key=lambda k: _times_of(layers[k])[0])
        for n, k in enumerate(by_start):
            for m in by_start[n + 1:]:
                if _times_of(layers[m])[0] > _times_of(layers[k])[-1]:
                    break
                _check_overlap(*(layers[k], layers[m]) if k < m else (layers[m], layers[k]))
        # A time in two layers (they agree there) is taken from the first one given.
        pairs = sorted(((t, layer, i) for layer in layers for i, t in enumerate(_times_of(layer))),
                       key=lambda item: item[0])
        pairs = [pair for k, pair in enumerate(pairs) if k == 0 or pairs[k - 1][0] != pair[0]]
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
             given: tuple[str | None, str | None], variables: Sequence[tuple[str, str]] = ()
             ) -> list[Product]:
    """The sources as products, in the order given: sources on one grid with the same
    variables make one product."""
    groups: list[list[Layer]] = []
    for label, ds, identity in open_identified(source):
        layer = Layer(label, ds, kind, names, given, identity, variables)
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
