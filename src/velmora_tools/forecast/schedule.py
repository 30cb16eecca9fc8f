"""Which forcing acts on each step of a forecast, in the simulator's fields.

The fields of a step are the currents plus windage times the wind, cell by
cell (the simulator's drift ``(kc * current + kw * wind) * dt`` is linear, so
folding the wind into each cell's field moves a particle as a wind vector of
that cell would). In time, ``time_interpolation`` says which forcing acts on
a step:

- ``"linear"``: the forcing interpolated linearly to the step's middle;
- ``"nearest"``: the record nearest the step's middle (the earlier one of two
  as near);
- ``"previous"``: the last record at or before the step's start.

A backward run (``plan.backward``) takes for each step the records that act over its
span forward in time (its earlier end is the "start" of ``"previous"``), and negates the
fields, so the oil moves against the currents and the wind.

Before the first record the first one holds, after the last one the last. The
records are at the record times of all of a forcing's products; at each, every
product is taken by the same rule on its own records (see :mod:`.forcing.fallback`).
Every record is converted once, whichever member or thread asks first.

A step reads the fields only at the cells that hold particles as it starts, so
records are converted and blended only in a window of the map that holds the
members' clouds (grown as they ask for more); each cell's values are the same
as the whole map's, computed cell by cell with the same arithmetic.
"""

from __future__ import annotations

import threading
from collections import OrderedDict
from typing import Any

import numpy as np

from .forcing import Window, check_backward_span, check_span, warn_coverage
from .forcing.products import Weights, time_weights as _weights
from .plan import ForecastPlan

__all__ = ["Fields", "ForcingSchedule", "Weights", "Window", "window_contains"]

Fields = tuple[np.ndarray, np.ndarray]  # u, v as reset takes them, or a window of them


# The most memory the blends kept for members side by side may take.
_BLENDS_BYTES = 256 * 2**20

# A window grows to hold what is asked and this many cells around it (at least; half
# the asked extent when that is more), so that a cloud moving on asks again only now
# and then.
_WINDOW_MARGIN = 8


def window_contains(outer: Window, inner: Window) -> bool:
    return outer[0] <= inner[0] and inner[1] <= outer[1] and outer[2] <= inner[2] and inner[3] <= outer[3]


def _part(fields: Fields, of: Window, to: Window) -> Fields:
    """The part ``to`` of fields laid out over the window ``of`` (which holds it)."""
    if of == to:
        return fields
    rows = slice(to[0] - of[0], to[1] - of[0])
    columns = slice(to[2] - of[2], to[3] - of[2])
    return fields[0][columns, rows], fields[1][columns, rows]


def _blend(records: list[tuple[float, Fields]]) -> Fields:
    (w0, (u, v)), rest = records[0], records[1:]
    if w0 != 1.0:
        u, v = w0 * u, w0 * v
    for w, (ru, rv) in rest:
        u = u + w * ru
        v = v + w * rv
    return u, v


class ForcingSchedule:
    """The forcing of every step: ``key(k)`` names what acts on step ``k`` (steps with the
    same key share their fields) and ``fields(key)`` gives (u, v) in cells per second;
    ``fields_in(key, window)`` gives them in a part of the map that holds ``window``.

    Members may ask from several threads. Pickled (for another process), a schedule
    carries the converted records its steps need, not the readers.
    """

    def __init__(self, plan: ForecastPlan):
        grid, georef = plan.grid, plan.georef
        rule = plan.time_interpolation
        # Each product is interpolated by the rule on its own records at every record time
        # of the forcing; the steps then interpolate between those times by the same rule.
        self._currents = plan.currents.on(georef, grid, time_interpolation=rule) \
            if plan.currents is not None else None
        self._wind = plan.wind.on(georef, grid, ref_lat=plan.lat, time_interpolation=rule) \
            if plan.wind is not None else None
        self._windage = plan.windage
        self._map: Window = (0, grid.shape[0], 0, grid.shape[1])
        # The part of the map records are converted in now: grown, never shrunk, to hold
        # every window asked for.
        self._window: Window | None = None
        self._lock = threading.Lock()
        self._records: dict[tuple[str, int], tuple[Window, Fields]] = {}
        # Members stepping side by side on threads ask for the same step's fields within a
        # few steps of each other: the last few blends are kept for them (a bounded memory).
        blend_bytes = 2 * 8 * grid.size
        side_by_side = min(plan.workers, plan.members) if plan.backend == "threads" else 1
        self._keep = 0 if side_by_side == 1 else max(1, min(2 * side_by_side, _BLENDS_BYTES // blend_bytes))
        self._blends: OrderedDict[Any, tuple[Window, Fields]] = OrderedDict()
        # A backward run reads the forcing backwards and moves the oil against it.
        self._sign = plan.direction
        earliest, latest = plan.span
        for gridded in (self._currents, self._wind):
            if gridded is not None:
                if plan.backward:
                    check_backward_span(gridded, earliest, latest)
                check_span(gridded, earliest, latest)
        # Currents and wind on the same times (one product, or hourly both) are folded into one
        # field per record, so a step blends two fields instead of four.
        times = [g.times for g in (self._currents, self._wind) if g is not None]
        self._joint = len(times) == 2 and self._windage != 0.0 and (
            (times[0] is None and times[1] is None)
            or (times[0] is not None and times[1] is not None and np.array_equal(times[0], times[1])))
        half = np.timedelta64(plan.step_us // 2, "us") + np.timedelta64(plan.step_us % 2 * 500, "ns")
        wind = None if self._joint else self._wind

        def at(start: np.datetime64, middle: np.datetime64) -> tuple[Weights, Weights]:
            return (_weights(self._currents.times, start, middle, rule) if self._currents is not None else (),
                    _weights(wind.times, start, middle, rule) if wind is not None else ())

        if plan.backward:
            # step k runs from step_time(k) back to step_time(k + 1): the records are those
            # that act over that span forward in time
            keys = [at(plan.step_time(k + 1), plan.step_time(k) - half) for k in range(plan.steps)]
        else:
            keys = [at(plan.step_time(k), plan.step_time(k) + half) for k in range(plan.steps)]
        self._keys = keys
        # The forcing at each step's start, for schemes that sample within a step; under
        # "nearest" and "previous" a step's forcing holds over the whole step.
        self._particles = plan.transport == "particles"
        #: Whether there is wind forcing (weathering reads it alone).
        self.has_wind = self._wind is not None
        self._wind_alone = self.has_wind and plan.weathering is not None
        self._instants = [at(plan.step_time(j), plan.step_time(j)) for j in range(plan.steps + 1)] \
            if rule == "linear" and plan.transport == "particles" else None
        #: What acts at the start (the first step's forcing; in a run of no steps, the start's).
        self.initial = keys[0] if keys else at(plan.first, plan.first)
        # The first records, on the whole map, also measure how much water each forcing covers.
        self.fields(self.initial)
        if self._wind is not None and self._windage == 0.0:
            # the wind moves no oil then, but the weathering reads it: its coverage is checked too
            with self._lock:
                for i, _ in self.initial[1]:
                    self._record("wind", i, self._map)
        for gridded in (self._currents, self._wind):
            if gridded is not None:
                warn_coverage(gridded)

    def key(self, k: int) -> tuple[Weights, Weights]:
        return self._keys[k]

    def keys_within(self, k: int) -> tuple[tuple[Weights, Weights], ...]:
        """What acts at the start, the middle and the end of step ``k``."""
        if self._instants is None:
            return (self._keys[k],) * 3
        return self._instants[k], self._keys[k], self._instants[k + 1]

    def _grown(self, window: Window) -> Window:
        """The window records are converted in, grown to hold ``window`` (under the lock)."""
        now = self._window
        if now is not None and window_contains(now, window):
            return now
        r0, r1, c0, c1 = window
        mr = max(_WINDOW_MARGIN, (r1 - r0) // 2)
        mc = max(_WINDOW_MARGIN, (c1 - c0) // 2)
        rows, columns = self._map[1], self._map[3]
        grown = (max(r0 - mr, 0), min(r1 + mr, rows), max(c0 - mc, 0), min(c1 + mc, columns))
        if now is not None:
            grown = (min(now[0], grown[0]), max(now[1], grown[1]), min(now[2], grown[2]), max(now[3], grown[3]))
        self._window = grown
        return grown

    def _record(self, kind: str, index: int, window: Window) -> Fields:
        """Record ``index`` of ``kind`` in ``window`` (under the lock)."""
        found = self._records.get((kind, index))
        if found is not None and window_contains(found[0], window):
            return _part(found[1], found[0], window)
        part = None if window == self._map else window
        if kind == "joint":
            assert self._currents is not None and self._wind is not None
            (cu, cv), (wu, wv) = self._currents.fields(index, part), self._wind.fields(index, part)
            fields = (cu + self._windage * wu, cv + self._windage * wv)
        else:
            gridded = self._currents if kind == "currents" else self._wind
            assert gridded is not None
            fields = gridded.fields(index, part)
        self._records[(kind, index)] = (window, fields)
        return fields

    def fields(self, key: tuple[Weights, Weights]) -> Fields:
        """The fields of ``key`` on the whole map."""
        with self._lock:
            return self._blend_of(key, self._map)

    def fields_in(self, key: tuple[Weights, Weights], window: Window) -> tuple[Window, Fields]:
        """The fields of ``key`` in a window of the map that holds ``window``: that window
        and the fields, shaped (columns, rows) of it."""
        with self._lock:
            found = self._blends.get(key)
            if found is not None and window_contains(found[0], window):
                self._blends.move_to_end(key)
                return found
            part = self._grown(window)
            found = (part, self._blend_of(key, part))
            if self._keep:
                self._blends[key] = found
                while len(self._blends) > self._keep:
                    self._blends.popitem(last=False)
            return found

    def _blend_of(self, key: tuple[Weights, Weights], window: Window) -> Fields:
        currents, wind = key
        if self._particles:
            u, v = self._lerp_of(key, window)
            return (-u, -v) if self._sign < 0 else (u, v)
        records = [(w, self._record("joint" if self._joint else "currents", i, window)) for i, w in currents]
        if wind and self._windage != 0.0:
            records += [(self._windage * w, self._record("wind", i, window)) for i, w in wind]
        if not records:
            zero = np.zeros((window[3] - window[2], window[1] - window[0]), order="F")
            return zero, zero
        u, v = _blend(records)
        if self._sign < 0:
            u, v = -u, -v
        return u, v

    def wind_in(self, key: tuple[Weights, Weights], window: Window) -> tuple[Window, Fields]:
        """The 10 m wind of ``key`` alone, in cells per second laid out as the fields, in a
        window of the map that holds ``window``; as it blows, also in a backward run (the
        weathering takes its speed)."""
        currents, wind = key
        weights = currents if self._joint else wind
        with self._lock:
            part = self._grown(window)
            u, v = self._record("wind", weights[0][0], part)
            if len(weights) == 2:
                share = weights[1][1]
                bu, bv = self._record("wind", weights[1][0], part)
                u, v = u + share * (bu - u), v + share * (bv - v)
            return part, (u, v)

    def _lerp_of(self, key: tuple[Weights, Weights], window: Window) -> Fields:
        """The blend as ``a + share (b - a)``: records that repeat give themselves exactly,
        so a particle's path does not change by a rounding where the forcing does not."""
        currents, wind = key
        parts = [(1.0, "joint" if self._joint else "currents", currents)] if currents else []
        if wind and self._windage != 0.0:
            parts.append((self._windage, "wind", wind))
        if not parts:
            zero = np.zeros((window[3] - window[2], window[1] - window[0]), order="F")
            return zero, zero
        total: Fields | None = None
        for scale, kind, weights in parts:
            u, v = self._record(kind, weights[0][0], window)
            if len(weights) == 2:
                share = weights[1][1]
                bu, bv = self._record(kind, weights[1][0], window)
                u, v = u + share * (bu - u), v + share * (bv - v)
            if scale != 1.0:
                u, v = scale * u, scale * v
            total = (u, v) if total is None else (total[0] + u, total[1] + v)
        assert total is not None
        return total

    def __getstate__(self) -> dict[str, Any]:
        # The records the steps blend, converted here on the whole map; the readers stay behind.
        with self._lock:
            self._window = self._map
            for currents, wind in set(self._keys):
                for i, _ in currents:
                    self._record("joint" if self._joint else "currents", i, self._map)
                if self._windage != 0.0 or self._wind_alone:
                    for i, _ in (currents if self._joint and self._wind_alone else wind):
                        self._record("wind", i, self._map)
        state = dict(self.__dict__)
        state.update(_currents=None, _wind=None, _lock=None, _blends=OrderedDict(), _keep=0)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._lock = threading.Lock()
