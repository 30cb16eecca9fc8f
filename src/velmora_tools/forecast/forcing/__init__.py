"""Ocean currents and wind from CF-NetCDF files or xarray Datasets, in the simulator's units.

The simulator moves a particle at position (x, y), in cells, per step by
``(kc * current + kw * wind) * dt + spreading``, with x growing southward
(``v``) and y eastward (``u``). Here the time unit is the **second**:
``_dt`` is the time step in seconds, currents and wind are in cells per
second, ``_kc`` is 1 and ``_kw`` is the windage (the fraction of the 10 m
wind that moves the oil, typically 0.01 to 0.04).

Sources. A reader takes a NetCDF path, a glob (``"currents_*.nc"``), an
xarray Dataset or a list of them. Sources on the same grid with the same
variables are one product, joined along time; where the time spans of two of
them overlap, both must hold the same record times with the same values, or
they are refused, naming both. A file is identified (size, modification
time, inode, device) when it is opened, and refused when a later read finds
it changed. Sources on different grids are a fallback order:
at each time and cell the first product that has data there is used (a fine
model first, a coarse one behind it). A product whose time axis does not
reach a time gives way there to the products that do. The records of the
forcing are at the record times of all products; at each, every product is
interpolated by the rule of time interpolation on its own records before the
fallback order is applied, so a coarse product behind a finer one in time
moves as it would alone.

Readers find their two components by the variable names given, else by CF
``standard_name`` (``eastward_sea_water_velocity`` /
``northward_sea_water_velocity`` and their ``surface_``, ``x_``/``y_`` and
``sea_water_x_``/``_y_`` forms for currents; ``eastward_wind`` /
``northward_wind`` or ``x_wind`` / ``y_wind`` for wind), else by the names of
common products (``uo``/``vo``, ``water_u``/``water_v``, ``u``/``v``; ``u10``/``v10``, ``u``/``v``) when
both have no standard name, units of speed and the same dimensions. Coordinates are recognised by their standard name and units
first and by their name last. Grids:

* regular longitude/latitude (1-D coordinates, ascending or descending,
  -180..180 or 0..360): bilinear interpolation to the map's cell centres
  from the valid grid points around each centre (missing points are left
  out and the weights renormalised);
* curvilinear (2-D latitude/longitude, as ROMS or NEMO write them): linear
  interpolation over a Delaunay triangulation of the grid points, with the
  same rule for missing points. Grid-relative components (``x_``/``y_`` and
  ``sea_water_x_``/``_y_`` standard names, or names given) are turned to east/north by the file's ``angle``
  variable (radians from east to the grid's x axis, or degrees when its units
  say so) when it has one, on this grid or a regular one.

Centres without any valid point around them, points outside the grid and
land cells of the map get 0. A time axis and one vertical axis may be there:
depth or height takes the level nearest 0, pressure the highest (the
surface); a vertical axis of unknown meaning is refused. Units: m s-1 (also
written m/s), cm s-1 or knots; a variable without units is taken as m s-1.
Speeds no ocean or atmosphere reaches (above :data:`PLAUSIBLE_SPEED`) are
treated as missing, with a warning that counts them: they are unmarked fill
values, not motion.

Conversions, row by row with each row's cell size (see :mod:`velmora_tools.geo`):

* ``u = eastward / cell_ew_m(row)`` and ``v = -northward / cell_ns_m``
  (cells per second; a northward current is a negative ``v``);
* the wind converts the same way, cell by cell (``GriddedWind.fields``), and
  a forecast adds windage times it to each cell's current; ``GriddedWind.vector``
  still gives one vector, the mean over the map's water cells converted with
  the east-west cell size at a reference latitude;
* :func:`~velmora_tools.forecast.physics.gamma_for_diffusivity` (also here) turns a
  horizontal diffusivity into ``_gamma``.

The package, a module for each part: :mod:`.cf` (standard names, units, axes),
:mod:`.files` (opening sources), :mod:`.products` (joining files along time),
:mod:`.layout` and a reader for each grid layout (:mod:`.regular`,
:mod:`.curvilinear`; a new layout is a :class:`.grid.GridReader` in a module of
its own), :mod:`.fallback` (the order of several products), :mod:`.gridded`
(forcing on a map), :mod:`.readers` (:class:`Currents`, :class:`Wind`) and
:mod:`.scalars` (one variable each: :class:`SeaTemperature`, :class:`Waves`).
"""

from __future__ import annotations

from ..physics import gamma_for_diffusivity
from .cf import CURRENT_NAMES, CURRENT_VARIABLES, PLAUSIBLE_SPEED, WIND_NAMES, WIND_VARIABLES
from .errors import ForcingError
from .files import Source, Sources, open_dataset, open_sources
from .gridded import GriddedCurrents, GriddedWind, check_backward_span, check_span, warn_coverage
from .readers import Currents, Wind
from .sampler import Window
from .scalars import SeaTemperature, Waves

__all__ = [
    "CURRENT_NAMES",
    "CURRENT_VARIABLES",
    "Currents",
    "ForcingError",
    "GriddedCurrents",
    "GriddedWind",
    "PLAUSIBLE_SPEED",
    "SeaTemperature",
    "Source",
    "Sources",
    "WIND_NAMES",
    "WIND_VARIABLES",
    "Waves",
    "Wind",
    "Window",
    "check_backward_span",
    "check_span",
    "gamma_for_diffusivity",
    "open_dataset",
    "open_sources",
    "warn_coverage",
]
