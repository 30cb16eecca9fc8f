"""The sea's temperature and waves at a forecast's particles, from forcing files.

Each field is taken in time by the forecast's rule, as the currents are (``"linear"``:
to the step's middle, as ``a + share (b - a)``), and in space bilinearly between the
cell centres around a particle, over the corners that are water and have data. A
particle without such a corner keeps the constant temperature, or the wave of a fully
developed sea under its wind. Records are converted in a window of the map that holds
the particles asked about, grown as they spread, each cell's values as the whole map's.
"""

from __future__ import annotations

import threading
from collections import OrderedDict
from typing import Any

import numpy as np

from .forcing import Window, check_backward_span, check_span
from .forcing.products import Weights, time_weights
from .forcing.scalars import GriddedScalar, SeaTemperature, Waves, check_coverage
from .weathering import wave_height_from_wind, wave_period

__all__ = ["SeaState"]

_WINDOW_MARGIN = 8
_BLENDS = 8


def _contains(outer: Window, inner: Window) -> bool:
    return outer[0] <= inner[0] and inner[1] <= outer[1] and outer[2] <= inner[2] and inner[3] <= outer[3]


class SeaState:
    """The temperature (K) and the waves of every step of a plan at particle positions;
    members on threads share one, a pickled one carries the converted records."""

    def __init__(self, plan: Any, temperature: SeaTemperature | None, waves: Waves | None):
        self._readers: dict[str, Any] = {}
        if temperature is not None:
            self._readers["temperature"] = temperature
        if waves is not None:
            self._readers["height"] = waves.height
            if waves.period._read():
                self._readers["period"] = waves.period
        self.temperature = temperature
        self.waves = waves
        self._georef, self._grid = plan.georef, plan.grid
        self._rows, self._columns = plan.grid.shape
        self._map: Window = (0, self._rows, 0, self._columns)
        self._rule = plan.time_interpolation
        self._backward = plan.backward
        self._span = plan.span
        half = np.timedelta64(plan.step_us // 2, "us") + np.timedelta64(plan.step_us % 2 * 500, "ns")
        # as the schedule takes the currents of a step: its start and its middle
        self._times = [(plan.step_time(k + 1), plan.step_time(k) - half) if plan.backward
                       else (plan.step_time(k), plan.step_time(k) + half) for k in range(plan.steps)]
        self._lock = threading.Lock()
        self._gridded: dict[str, GriddedScalar] | None = None
        self._weights: dict[str, list[Weights]] = {}
        self._records: dict[tuple[str, int], tuple[Window, np.ndarray]] = {}
        self._window: Window | None = None
        self._blends: OrderedDict[Any, tuple[Window, np.ndarray]] = OrderedDict()

    @property
    def kinds(self) -> tuple[str, ...]:
        """The fields read: "temperature", "height", "period"."""
        return tuple(self._readers)

    def memory_bytes(self, cells: int, first: np.datetime64, last: np.datetime64) -> float:
        return sum(reader.memory_bytes(cells, first, last) for reader in self._readers.values())

    def prepare(self) -> None:
        """Lay the fields on the map, check their times and what water they cover (once)."""
        with self._lock:
            self._prepare()

    def _prepare(self) -> None:
        if self._gridded is not None:
            return
        gridded = {}
        for kind, reader in self._readers.items():
            on = reader.on(self._georef, self._grid, self._rule)
            earliest, latest = self._span
            if self._backward:
                check_backward_span(on, earliest, latest)
            check_span(on, earliest, latest)
            weights = [time_weights(on.times, start, middle, self._rule) for start, middle in self._times]
            self._weights[kind] = weights
            first = weights[0] if weights else time_weights(on.times, earliest, earliest, self._rule)
            for index, _ in first:  # on the whole map: they measure the coverage
                self._records[(kind, index)] = (self._map, on.values(index))
            check_coverage(on, "the constant temperature" if kind == "temperature"
                           else "the wave of the wind" if kind == "height" else "the period of the wave's height")
            gridded[kind] = on
        self._gridded = gridded

    def _grown(self, window: Window) -> Window:
        now = self._window
        if now is not None and _contains(now, window):
            return now
        r0, r1, c0, c1 = window
        mr = max(_WINDOW_MARGIN, (r1 - r0) // 2)
        mc = max(_WINDOW_MARGIN, (c1 - c0) // 2)
        grown = (max(r0 - mr, 0), min(r1 + mr, self._rows), max(c0 - mc, 0), min(c1 + mc, self._columns))
        if now is not None:
            grown = (min(now[0], grown[0]), max(now[1], grown[1]), min(now[2], grown[2]), max(now[3], grown[3]))
        self._window = grown
        return grown

    def _record(self, kind: str, index: int, window: Window) -> np.ndarray:
        found = self._records.get((kind, index))
        if found is not None and _contains(found[0], window):
            of = found[0]
            return found[1][window[0] - of[0]:window[1] - of[0], window[2] - of[2]:window[3] - of[2]]
        assert self._gridded is not None
        values = self._gridded[kind].values(index, None if window == self._map else window)
        self._records[(kind, index)] = (window, values)
        return values

    def _blend(self, kind: str, k: int, need: Window) -> tuple[Window, np.ndarray]:
        """The field of step ``k`` with a rim that repeats its edge, over a window holding ``need``."""
        with self._lock:
            self._prepare()
            weights = self._weights[kind][k]
            key = (kind, weights)
            found = self._blends.get(key)
            if found is not None and _contains(found[0], need):
                self._blends.move_to_end(key)
                return found
            part = self._grown(need)
            values = self._record(kind, weights[0][0], part)
            if len(weights) == 2:
                share = weights[1][1]
                values = values + share * (self._record(kind, weights[1][0], part) - values)
            found = (part, np.pad(values, 1, mode="edge"))
            self._blends[key] = found
            while len(self._blends) > _BLENDS:
                self._blends.popitem(last=False)
            return found

    def _at(self, kind: str, k: int, x: np.ndarray, y: np.ndarray) -> np.ndarray:
        """The field at positions (x, y) in step ``k``; NaN where no corner around has data."""
        rows, columns = self._rows, self._columns
        xi = np.clip(x + 0.5, 0.0, float(rows))
        yi = np.clip(y + 0.5, 0.0, float(columns))
        ip, jp = xi.astype(np.intp), yi.astype(np.intp)
        wx, wy = xi - ip, yi - jp
        need = (max(int(ip.min()) - 1, 0), min(int(ip.max()), rows - 1) + 1,
                max(int(jp.min()) - 1, 0), min(int(jp.max()), columns - 1) + 1)
        (r0, _, c0, _), padded = self._blend(kind, k, need)
        width = padded.shape[1]
        flat = padded.reshape(-1)
        corner = (ip - r0) * width + (jp - c0)
        values = np.stack([flat[corner], flat[corner + 1], flat[corner + width], flat[corner + width + 1]])
        weights = np.stack([(1.0 - wx) * (1.0 - wy), (1.0 - wx) * wy, wx * (1.0 - wy), wx * wy])
        ok = np.isfinite(values) & (weights > 0.0)
        # relative to one corner's value: where every corner holds the same, that value exactly
        ref = values[np.argmax(ok, axis=0), np.arange(x.size)]
        total = np.where(ok, weights, 0.0).sum(axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            offset = np.where(ok, weights * (values - ref), 0.0).sum(axis=0) / total
        return np.where(total > 0.0, ref + offset, np.nan)

    def sample(self, k: int, x: np.ndarray, y: np.ndarray, temperature_k: np.ndarray,
               wind_speed: np.ndarray) -> tuple[np.ndarray, np.ndarray | None, dict[str, np.ndarray]]:
        """Step ``k``'s temperature (K), wave height (m, None: the weathering's own from the
        wind) and the weathering's other keywords (``wave_period_s``) at (x, y);
        ``temperature_k`` where no temperature field covers a particle."""
        if x.size == 0:
            return temperature_k, None, {}
        if "temperature" in self._readers:
            field = self._at("temperature", k, x, y)
            temperature_k = np.where(np.isnan(field), temperature_k, field)
        if "height" not in self._readers:
            return temperature_k, None, {}
        field = self._at("height", k, x, y)
        covered = ~np.isnan(field)
        height = np.where(covered, field, wave_height_from_wind(wind_speed))
        if "period" not in self._readers:
            return temperature_k, height, {}
        period = self._at("period", k, x, y)
        # a period of the file goes with a height of the file; a wave of the wind has its own
        return temperature_k, height, {"wave_period_s": np.where(covered & ~np.isnan(period), period,
                                                                 wave_period(height))}

    def __getstate__(self) -> dict[str, Any]:
        # every record the steps blend, on the whole map; the readers stay behind
        with self._lock:
            self._prepare()
            self._window = self._map
            for kind, weights in self._weights.items():
                for index in {i for w in weights for i, _ in w}:
                    self._record(kind, index, self._map)
        state = dict(self.__dict__)
        state.update(_gridded={}, _readers={kind: None for kind in self._readers}, temperature=None, waves=None,
                     _lock=None, _blends=OrderedDict())
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._lock = threading.Lock()
