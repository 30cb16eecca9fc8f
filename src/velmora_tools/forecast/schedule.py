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

Before the first record the first one holds, after the last one the last.
Every record is converted once, whichever member or thread asks first.
"""

from __future__ import annotations

import threading
from typing import Any

import numpy as np

from .forcing import check_span, warn_coverage
from .plan import ForecastPlan

__all__ = ["Fields", "ForcingSchedule", "Weights"]

Fields = tuple[np.ndarray, np.ndarray]  # u, v as reset takes them
Weights = tuple[tuple[int, float], ...]  # (record, weight) pairs


def _weights(times: np.ndarray | None, start: np.datetime64, middle: np.datetime64, rule: str) -> Weights:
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
    same key share their fields) and ``fields(key)`` gives (u, v) in cells per second.

    Members may ask from several threads. Pickled (for another process), a schedule
    carries the converted records its steps need, not the readers.
    """

    def __init__(self, plan: ForecastPlan):
        grid, georef = plan.grid, plan.georef
        self._currents = plan.currents.on(georef, grid) if plan.currents is not None else None
        self._wind = plan.wind.on(georef, grid, ref_lat=plan.lat) if plan.wind is not None else None
        self._windage = plan.windage
        self._zero = np.zeros((grid.shape[1], grid.shape[0]), order="F")
        self._lock = threading.Lock()
        self._records: dict[tuple[str, int], Fields] = {}
        for gridded in (self._currents, self._wind):
            if gridded is not None:
                check_span(gridded, plan.first, plan.last)
        rule = plan.time_interpolation
        half = np.timedelta64(plan.step_us // 2, "us") + np.timedelta64(plan.step_us % 2 * 500, "ns")
        keys = []
        for k in range(plan.steps):
            start = plan.step_time(k)
            keys.append(tuple(
                _weights(gridded.times, start, start + half, rule) if gridded is not None else ()
                for gridded in (self._currents, self._wind)))
        self._keys = keys
        # The first records also measure how much water each forcing covers.
        self.fields(keys[0] if keys else tuple(
            _weights(g.times, plan.first, plan.first, rule) if g is not None else ()
            for g in (self._currents, self._wind)))
        for gridded in (self._currents, self._wind):
            if gridded is not None:
                warn_coverage(gridded)

    def key(self, k: int) -> tuple[Weights, Weights]:
        return self._keys[k]

    def _record(self, kind: str, index: int) -> Fields:
        with self._lock:
            found = self._records.get((kind, index))
            if found is None:
                gridded = self._currents if kind == "currents" else self._wind
                found = self._records[(kind, index)] = gridded.fields(index)
            return found

    def fields(self, key: tuple[Weights, Weights]) -> Fields:
        currents, wind = key
        records = [(w, self._record("currents", i)) for i, w in currents]
        if wind and self._windage != 0.0:
            records += [(self._windage * w, self._record("wind", i)) for i, w in wind]
        if not records:
            return self._zero, self._zero
        return _blend(records)

    def __getstate__(self) -> dict[str, Any]:
        for currents, wind in set(self._keys):
            self.fields((currents, wind))
        state = dict(self.__dict__)
        state.update(_currents=None, _wind=None, _lock=None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._lock = threading.Lock()
