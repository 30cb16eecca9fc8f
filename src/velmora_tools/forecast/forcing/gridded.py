"""Forcing on a map: each record's fields at the map's cell centres in the simulator's
units, and the checks of what the forcing covers in space and time."""

from __future__ import annotations

from typing import Any

import numpy as np

from ..._messages import format_time, warn
from ...geo import GeoReference
from ..options import TIME_INTERPOLATIONS
from .cf import PLAUSIBLE_SPEED
from .errors import ForcingError
from .fallback import first_with_data
from .products import Product, union_times
from .sampler import Sampler, Window

__all__ = ["GriddedCurrents", "GriddedWind", "check_span", "warn_coverage"]


class _Gridded:
    def __init__(self, products: list[Product], georef: GeoReference, water: np.ndarray, kind: str,
                 time_interpolation: str = "linear"):
        if time_interpolation not in TIME_INTERPOLATIONS:
            rules = ", ".join(repr(r) for r in TIME_INTERPOLATIONS)
            raise ValueError(f"time_interpolation must be one of {rules}, got {time_interpolation!r}")
        if water.shape != (georef.rows, georef.columns):
            raise ValueError(f"water mask of shape {water.shape} does not fit a "
                             f"{georef.rows} x {georef.columns} map")
        self._products = products
        self._samplers = [p.grid.reader.sampler(p.grid, georef, water, f"{kind} in {p.label}")
                          for p in products]
        self._georef = georef
        self._water = water
        self._kind = kind
        self.label = "; ".join(p.label for p in products)
        self.times = union_times(products)
        # how each product is taken at a record time of another one
        self.time_interpolation = time_interpolation
        self._cache: tuple[Any, Any] | None = None
        self._window_samplers: tuple[Window, list[Sampler]] | None = None
        self.coverage = 1.0
        # which products have had data on some water cell, in the records sampled so far
        self._reached = [False] * len(products)

    def _samplers_for(self, window: Window | None) -> list[Sampler]:
        if window is None:
            return self._samplers
        if self._window_samplers is None or self._window_samplers[0] != window:
            self._window_samplers = (window, [s.within(window) for s in self._samplers])
        return self._window_samplers[1]

    def _water_in(self, window: Window | None) -> np.ndarray:
        if window is None:
            return self._water
        r0, r1, c0, c1 = window
        return self._water[r0:r1, c0:c1]

    def _metres_per_second(self, index: int, window: Window | None = None
                           ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Eastward and northward components (m/s) at the cell centres of record ``index``
        (in ``window`` of the map, or all of it), and the cells where both have data."""
        when = self.times[index] if self.times is not None else None
        east, north, valid = first_with_data(self._products, self._samplers_for(window),
                                             self._water_in(window).shape, when,
                                             self._reached if window is None else None,
                                             self.time_interpolation)
        if window is None and self._water.any():
            self.coverage = float(np.count_nonzero(valid & self._water) / np.count_nonzero(self._water))
        return east, north, valid

    def _fields(self, index: int, window: Window | None) -> tuple[np.ndarray, np.ndarray]:
        east, north, _ = self._metres_per_second(index, window)
        ew_m = self._georef.cell_ew_m
        if window is not None:
            ew_m = ew_m[window[0]:window[1]]
        return _simulator_fields(east, north, self._water_in(window), ew_m, self._georef.cell_ns_m)

    def index_at(self, when: np.datetime64) -> int:
        """The record in force at ``when``: the last one at or before it (the first one before them all)."""
        if self.times is None:
            return 0
        return max(int(np.searchsorted(self.times, when, side="right")) - 1, 0)


class GriddedCurrents(_Gridded):
    """Currents on a map: ``fields(i)`` gives (u, v) of record ``i`` in cells per second."""

    def __init__(self, products: list[Product], georef: GeoReference, water: np.ndarray,
                 time_interpolation: str = "linear"):
        super().__init__(products, georef, water, "currents", time_interpolation)

    def fields(self, index: int, window: Window | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(u, v) as the simulator takes them: float64 of shape (columns, rows), indexed (y, x);
        with a ``window`` (rows r0..r1, columns c0..c1), that part of them, each cell's
        values as the whole map's."""
        if self._cache is not None and self._cache[0] == (index, window):
            cached: tuple[np.ndarray, np.ndarray] = self._cache[1]
            return cached
        result = self._fields(index, window)
        self._cache = ((index, window), result)
        return result


def _simulator_fields(east: np.ndarray, north: np.ndarray, water: np.ndarray, cell_ew_m: np.ndarray,
                      cell_ns_m: float) -> tuple[np.ndarray, np.ndarray]:
    east[~water] = 0.0
    north[~water] = 0.0
    u = east / cell_ew_m[:, None]
    v = -north / cell_ns_m
    return np.asfortranarray(u.T), np.asfortranarray(v.T)


class GriddedWind(_Gridded):
    """Wind on a map: ``fields(i)`` gives record ``i``'s wind at each water cell in cells per
    second, laid out as the currents; ``vector(i)`` its mean over the map as (x, y)."""

    def __init__(self, products: list[Product], georef: GeoReference, water: np.ndarray, ref_lat: float,
                 time_interpolation: str = "linear"):
        super().__init__(products, georef, water, "wind", time_interpolation)
        self._ref_ew_m = georef.cell_ew_m_at(ref_lat)

    def mean_metres_per_second(self, index: int) -> tuple[float, float]:
        """Mean eastward and northward wind (m/s) over the water cells that the data cover."""
        east, north, valid = self._metres_per_second(index)
        covered = self._water & valid
        if not covered.any():
            return 0.0, 0.0
        return float(east[covered].mean()), float(north[covered].mean())

    def vector(self, index: int) -> np.ndarray:
        """``_wind_speed`` for the simulator: (x, y) = (southward, eastward) in cells per second."""
        if self._cache is not None and self._cache[0] == ("vector", index):
            cached: np.ndarray = self._cache[1]
            return cached
        east, north = self.mean_metres_per_second(index)
        result = np.array([-north / self._georef.cell_ns_m, east / self._ref_ew_m])
        self._cache = (("vector", index), result)
        return result

    def fields(self, index: int, window: Window | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(u, v) of the 10 m wind as :meth:`GriddedCurrents.fields` gives the currents."""
        return self._fields(index, window)


def warn_coverage(gridded: _Gridded) -> None:
    """Refuse forcing that covers none of the map's water, or a source among several that
    covers none of it; warn when the forcing leaves part of the water without data (set
    to 0). Reads the records sampled so far."""
    if gridded._water.any():
        for product, sampler, reached in zip(gridded._products, gridded._samplers, gridded._reached):
            if reached:
                continue
            if sampler.cells:  # the grid is over the map, its values there are not
                raise ForcingError(
                    f"{gridded._kind} data in {product.label} hold no usable value over the map's water cells "
                    f"(every value there is missing, not finite or faster than "
                    f"{PLAUSIBLE_SPEED[gridded._kind]:g} m/s)")
            raise ForcingError(f"{gridded._kind} data in {product.label} cover none of the map's water "
                               "cells; they are for another region")
    if gridded.coverage < 0.999:
        warn(
            f"{gridded._kind} data cover {100 * gridded.coverage:.1f} % of the map's water cells; "
            "the others get 0")


def check_span(gridded: _Gridded, first: np.datetime64, last: np.datetime64) -> None:
    """Refuse forcing none of whose records falls in the forecast from ``first`` to ``last``
    (the record in force at the start counts when the next one comes after it); warn when
    it starts late or ends early."""
    times = gridded.times
    if times is None or times.size == 0:
        return
    start_record = gridded.index_at(first)
    in_force = times[start_record] <= first and (
        start_record + 1 < times.size or times.size == 1 and times[0] == first)
    if not (in_force or np.any((times >= first) & (times <= last))):
        raise ForcingError(
            f"{gridded._kind} data in {gridded.label} run from {format_time(times[0])} to {format_time(times[-1])}, "
            f"with no record in the forecast from {format_time(first)} to {format_time(last)}")
    if times[0] > first:
        warn(f"{gridded._kind} data start at {format_time(times[0])}, after the forecast start "
             f"{format_time(first)}; their first field is used until then")
    if times[-1] < last and times.size > 1:
        warn(f"{gridded._kind} data end at {format_time(times[-1])}, before the forecast end "
             f"{format_time(last)}; their last field is kept to the end")


def check_backward_span(gridded: _Gridded, earliest: np.datetime64, start: np.datetime64) -> None:
    """Refuse forcing whose records do not cover a backward run from ``start`` back to
    ``earliest``: no record is held past the ends when time runs backwards."""
    times = gridded.times
    if times is None or times.size == 0:
        return
    if times[0] > earliest or times[-1] < start:
        raise ForcingError(
            f"{gridded._kind} data in {gridded.label} run from {format_time(times[0])} to "
            f"{format_time(times[-1])}; a backward run from {format_time(start)} to "
            f"{format_time(earliest)} needs records over the whole span")
