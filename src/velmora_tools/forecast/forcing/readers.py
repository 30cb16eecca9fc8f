"""The readers of currents and wind: sources and variable names, read once, laid on maps."""

from __future__ import annotations

import numpy as np

from ...geo import GeoReference
from .cf import CURRENT_NAMES, CURRENT_VARIABLES, WIND_NAMES, WIND_VARIABLES
from .files import Sources
from .gridded import GriddedCurrents, GriddedWind
from .products import READ_AT_ONCE_BYTES, Product, products, union_times

__all__ = ["Currents", "Wind"]


class _Pair:
    """A reader of one kind of forcing: its two components from its sources."""

    kind = "forcing"
    names: tuple[tuple[str, str], ...] = ()
    variables: tuple[tuple[str, str], ...] = ()

    def __init__(self, source: Sources, eastward: str | None = None, northward: str | None = None):
        self.source = source
        self.eastward = eastward
        self.northward = northward
        self._found: list[Product] | None = None

    @property
    def label(self) -> str:
        """The files (or "the dataset") the reader takes its fields from."""
        return "; ".join(product.label for product in self._read())

    @property
    def times(self) -> np.ndarray | None:
        """The record times (datetime64) of all products, or None when none has a time axis."""
        return union_times(self._read())

    def _read(self) -> list[Product]:
        # Found and laid out once per reader, however many maps or questions use it.
        if self._found is None:
            self._found = products(self.source, self.kind, self.names, (self.eastward, self.northward),
                                    self.variables)
        return self._found

    def memory_bytes(self, cells: int, first: np.datetime64, last: np.datetime64) -> float:
        """Bytes the reader will hold for a run from ``first`` to ``last`` on a map of ``cells``
        cells: the layers read whole, and per record in that time (one more on each side)
        its samples and its fields in the simulator's units. Reads only the metadata (and
        the records where files of one product overlap, on first use)."""
        total = 0.0
        for product in self._read():
            for layer in product.layers:
                whole = float(layer.east.size) * 16.0
                total += whole if whole <= READ_AT_ONCE_BYTES else 0.0
        times = self.times
        records = 1 if times is None else int(np.count_nonzero((times >= first) & (times <= last))) + 2
        return total + float(records) * float(cells) * 32.0


class Currents(_Pair):
    """Surface currents from CF datasets or NetCDF files, by standard_name or given names.

    ``on(georef, water)`` gives a :class:`GriddedCurrents` with the fields in
    the simulator's layout and units. Its records are at the record times of all the
    products; at each, a product is interpolated on its own records by
    ``time_interpolation`` (``"linear"``, ``"nearest"`` or ``"previous"``).
    """

    kind = "currents"
    names = CURRENT_NAMES
    variables = CURRENT_VARIABLES

    def on(self, georef: GeoReference, water: np.ndarray, time_interpolation: str = "linear") -> GriddedCurrents:
        return GriddedCurrents(self._read(), georef, np.asarray(water) == 1, time_interpolation)


class Wind(_Pair):
    """10 m wind from CF datasets or NetCDF files, by standard_name or given names;
    ``on(georef, water, ref_lat)`` gives a :class:`GriddedWind`, in time as the currents."""

    kind = "wind"
    names = WIND_NAMES
    variables = WIND_VARIABLES

    def on(self, georef: GeoReference, water: np.ndarray, ref_lat: float,
           time_interpolation: str = "linear") -> GriddedWind:
        return GriddedWind(self._read(), georef, np.asarray(water) == 1, ref_lat, time_interpolation)
