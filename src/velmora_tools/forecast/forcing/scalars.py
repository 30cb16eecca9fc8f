"""One-variable fields of the sea from CF sources: its water temperature and its waves.

A reader finds its variable in each source by the name given, else by the first CF
``standard_name`` of its list; the sources are laid out, joined along time and put in
a fallback order exactly as the currents' are (:mod:`.products`, :mod:`.fallback`), and
sampled at the map's cell centres by the same grid readers. Values are converted to K
(temperature) and m or s (waves) as they are read.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from ..._messages import warn
from ...geo import GeoReference
from ..weathering import TEMPERATURE_STANDARD_NAMES, temperature_to_kelvin
from .cf import attr
from .errors import ForcingError
from .files import Sources, open_identified
from .gridded import _Gridded
from .layout import layout
from .products import READ_AT_ONCE_BYTES, Layer, Product
from .readers import _Pair

__all__ = ["SeaTemperature", "WAVE_HEIGHT_NAMES", "WAVE_PERIOD_NAMES", "GriddedScalar", "Waves",
           "WaveHeight", "WavePeriod"]

#: CF standard names of the significant wave height, in order.
WAVE_HEIGHT_NAMES = ("sea_surface_wave_significant_height",)
#: CF standard names of a wave period, in order: the peak period, then the mean periods.
WAVE_PERIOD_NAMES = (
    "sea_surface_wave_period_at_variance_spectral_density_maximum",
    "sea_surface_wave_mean_period_from_variance_spectral_density_inverse_frequency_moment",
    "sea_surface_wave_mean_period_from_variance_spectral_density_first_frequency_moment",
    "sea_surface_wave_mean_period_from_variance_spectral_density_second_frequency_moment",
)
# Values beyond these (m, s) are unmarked fill values, not seas.
_PLAUSIBLE = {"wave height": 40.0, "wave period": 40.0}
_METRES = {"": 1.0, "m": 1.0, "meter": 1.0, "meters": 1.0, "metre": 1.0, "metres": 1.0, "cm": 0.01}
_SECONDS = {"": 1.0, "s": 1.0, "sec": 1.0, "second": 1.0, "seconds": 1.0}


def _find(ds: Any, names: Sequence[str], given: str | None, where: str) -> Any:
    if given is not None:
        if given not in ds.data_vars:
            raise ForcingError(f"{where}: no variable {given!r} "
                               f"(variables: {', '.join(map(str, ds.data_vars)) or 'none'})")
        return ds[given]
    for standard in names:
        for var in ds.data_vars.values():
            if attr(var, "standard_name") == standard:
                return var
    return None


class _ScalarLayer(Layer):
    """One variable of one dataset, laid out on its grid, converted as it is read; it takes
    both places of a pair so that the products' joining and fallback serve it unchanged."""

    def __init__(self, label: str, ds: Any, kind: str, var: Any, convert: Callable[[np.ndarray], np.ndarray],
                 identity: Any = None):
        self.label = label
        self.kind = kind
        self.identity = identity
        self.east, self.grid = layout(ds, var, f"{kind} in {label}")
        self.north = self.east
        self.rotate = False
        self.scales = (1.0, 1.0)
        self.names = (str(var.name), str(var.name))
        self._convert = convert
        self._warned = False
        self._loaded: list[np.ndarray | None] | None = None
        self._shape = tuple(self.east.shape)

    def _values(self, index: int, whole: bool = True) -> tuple[np.ndarray, np.ndarray]:
        # the one variable, read once (a small layer whole on first use)
        if self._loaded is None and whole:
            small = self.east.size * 8 <= READ_AT_ONCE_BYTES
            if small:
                self._check()
            with self._reading():
                self._loaded = [self._fitting(self.east.values, self._shape) if small else None]
        loaded = self._loaded[0] if self._loaded is not None else None
        if loaded is not None:
            values = loaded[index] if self.grid.time is not None else loaded
        else:
            self._check()
            picked = self.east.isel({self.east.dims[0]: index}) if self.grid.time is not None else self.east
            with self._reading():
                values = self._fitting(picked.values, self._record_shape)
        return values, values

    def record(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        values = self._convert(self._values(index)[0])
        return values, values


class _Scalar(_Pair):
    """A reader of one variable of the sea (the pair's machinery with one component)."""

    standard_names: tuple[str, ...] = ()
    #: a source without the variable is skipped instead of refused
    optional = False

    def __init__(self, source: Sources, variable: str | None = None):
        super().__init__(source)
        self.variable = variable

    def _convert(self, var: Any, where: str) -> Callable[[np.ndarray], np.ndarray]:
        raise NotImplementedError

    def _read(self) -> list[Product]:
        if self._found is None:
            groups: list[list[Layer]] = []
            for label, ds, identity in open_identified(self.source):
                where = f"{self.kind} in {label}"
                var = _find(ds, self.standard_names, self.variable, where)
                if var is None:
                    if self.optional:
                        continue
                    raise ForcingError(f"{where}: no variable with standard_name "
                                       f"{' or '.join(self.standard_names)}; give the variable's name "
                                       f"(variables: {', '.join(map(str, ds.data_vars)) or 'none'})")
                layer = _ScalarLayer(label, ds, self.kind, var, self._convert(var, where), identity)
                for group in groups:
                    if group[0].grid.same_place(layer.grid) and group[0].names == layer.names:
                        group.append(layer)
                        break
                else:
                    groups.append([layer])
            self._found = [Product(group) for group in groups]
        return self._found

    def on(self, georef: GeoReference, water: np.ndarray, time_interpolation: str = "linear") -> GriddedScalar:
        return GriddedScalar(self._read(), georef, np.asarray(water) == 1, self.kind, time_interpolation)


class SeaTemperature(_Scalar):
    """Sea water temperature (``sea_water_temperature``, else ``sea_surface_temperature``;
    K or degC), its surface level; values no sea has are refused (wrong units or fill values)."""

    kind = "sea water temperature"
    standard_names = TEMPERATURE_STANDARD_NAMES

    def _convert(self, var: Any, where: str) -> Callable[[np.ndarray], np.ndarray]:
        units = var.attrs.get("units")
        try:
            temperature_to_kelvin(np.zeros(0), units)
        except ValueError as err:
            raise ForcingError(f"{where} {var.name!r}: {err}") from None

        def convert(values: np.ndarray) -> np.ndarray:
            try:
                return np.asarray(temperature_to_kelvin(values, units), dtype=np.float64)
            except ValueError as err:
                raise ForcingError(f"{where} {var.name!r}: {err}") from None
        return convert


class _Wave(_Scalar):
    _units: dict[str, float] = {}
    _unit_names = ""

    def _convert(self, var: Any, where: str) -> Callable[[np.ndarray], np.ndarray]:
        units = re.sub(r"\s+", " ", attr(var, "units"))
        if units not in self._units:
            raise ForcingError(f"{where} {var.name!r}: unknown units {var.attrs.get('units')!r} "
                               f"(expected {self._unit_names})")
        scale, high = self._units[units], _PLAUSIBLE[self.kind]

        def convert(values: np.ndarray) -> np.ndarray:
            values = values * scale if scale != 1.0 else values
            with np.errstate(invalid="ignore"):
                wild = (values < 0.0) | (values > high)
            if wild.any():
                values = np.where(wild, np.nan, values)
                if not self._warned_wild:
                    self._warned_wild = True
                    warn(f"{self.kind} in {var.name!r}: {int(wild.sum())} grid point(s) below 0 or above "
                         f"{high:g} treated as missing")
            return values
        return convert

    _warned_wild = False


class WaveHeight(_Wave):
    """Significant wave height (``sea_surface_wave_significant_height``, m)."""

    kind = "wave height"
    standard_names = WAVE_HEIGHT_NAMES
    _units = _METRES
    _unit_names = "m or cm"


class WavePeriod(_Wave):
    """A wave period (s): the peak period, else a mean period; skipped in sources without one."""

    kind = "wave period"
    standard_names = WAVE_PERIOD_NAMES
    optional = True
    _units = _SECONDS
    _unit_names = "s"


class Waves:
    """The sea's waves from CF sources: the significant height of every source and, from the
    sources that have one, a period (``height=``/``period=`` name the variables)."""

    def __init__(self, source: Sources, height: str | None = None, period: str | None = None):
        self.source = source
        self.height = WaveHeight(source, height)
        self.period = WavePeriod(source, period)
        if period is not None:
            self.period.optional = False

    def memory_bytes(self, cells: int, first: np.datetime64, last: np.datetime64) -> float:
        return sum(reader.memory_bytes(cells, first, last) for reader in (self.height, self.period)
                   if reader._read())


class GriddedScalar(_Gridded):
    """A scalar field on a map: ``values(i, window)`` gives record ``i`` at the cell centres
    (rows, columns), NaN where no product has data or on land."""

    def values(self, index: int, window: Any = None) -> np.ndarray:
        value, _, valid = self._metres_per_second(index, window)
        return np.where(valid, value, np.nan)


def check_coverage(gridded: GriddedScalar, fallback: str) -> None:
    """Refuse a field that holds no value over the map's water (or a source of it that
    holds none); warn when it leaves part of the water to ``fallback``."""
    if gridded._water.any():
        for product, sampler, reached in zip(gridded._products, gridded._samplers, gridded._reached):
            if reached:
                continue
            if sampler.cells:
                raise ForcingError(f"{gridded._kind} data in {product.label} hold no usable value over the "
                                   "map's water cells")
            raise ForcingError(f"{gridded._kind} data in {product.label} cover none of the map's water "
                               "cells; they are for another region")
    if gridded.coverage < 0.999:
        warn(f"{gridded._kind} data cover {100 * gridded.coverage:.1f} % of the map's water cells; "
             f"the others take {fallback}")

