"""Which forcing acts on each step of a forecast, converted to the simulator's fields once per record."""

from __future__ import annotations

import threading

import numpy as np

from .forcing import check_span, warn_coverage
from .plan import ForecastPlan

__all__ = ["Fields", "ForcingSchedule"]

Fields = tuple[np.ndarray, np.ndarray, np.ndarray]  # u, v, wind_speed as reset takes them


class ForcingSchedule:
    """The forcing of every step: ``key(k)`` names the fields acting on step ``k`` (steps with
    the same key share them) and ``fields(key)`` gives them.

    Members may ask from several threads; each forcing record is converted once.
    """

    def __init__(self, plan: ForecastPlan):
        grid, georef = plan.grid, plan.georef
        self._currents = plan.currents.on(georef, grid) if plan.currents is not None else None
        self._wind = plan.wind.on(georef, grid, ref_lat=plan.lat) if plan.wind is not None else None
        self._zero = np.zeros((grid.shape[1], grid.shape[0]), order="F")
        self._lock = threading.Lock()
        self._converted: dict[tuple[int, int], Fields] = {}
        for gridded in (self._currents, self._wind):
            if gridded is not None:
                check_span(gridded, plan.first, plan.last)
        # The first records also measure how much water each forcing covers.
        self.fields(self._records_at(plan.first))
        for gridded in (self._currents, self._wind):
            if gridded is not None:
                warn_coverage(gridded)
        self._keys = [self._records_at(plan.step_time(k)) for k in range(plan.steps)]
        self.initial = self._records_at(plan.first)

    def _records_at(self, when: np.datetime64) -> tuple[int, int]:
        ci = self._currents.index_at(when) if self._currents is not None else 0
        wi = self._wind.index_at(when) if self._wind is not None else 0
        return ci, wi

    def key(self, k: int) -> tuple[int, int]:
        return self._keys[k]

    def fields(self, key: tuple[int, int]) -> Fields:
        with self._lock:
            found = self._converted.get(key)
            if found is None:
                ci, wi = key
                u, v = self._currents.fields(ci) if self._currents is not None else (self._zero, self._zero)
                w = self._wind.vector(wi) if self._wind is not None else np.zeros(2)
                found = self._converted[key] = (u, v, w)
            return found
