"""Spill forecasts in physical time and space: a lat/lon, a start, a duration, real forcing.

    from datetime import datetime, timedelta
    from velmora_tools import forecast, maps

    ds = forecast.run(maps.get("gulf_of_mexico"), lat=28.736, lon=-88.387,
                      start=datetime(2010, 4, 22), duration=timedelta(hours=48),
                      time_step=timedelta(minutes=10), currents="currents.nc", wind="wind.nc",
                      diffusivity=10.0, members=8)
    output.to_netcdf(ds, "forecast.nc")   # atomic, compressed, particles in their own group

The simulator runs with the second as its time unit (``_dt`` = the time step
in seconds, fields in cells per second, see :mod:`velmora_tools.forecast.forcing`).
Forcing that changes in time is followed without touching the simulator: at
the first step that starts at or after each forcing time, the episode goes on
through a ``reset`` that hands back the current particles, the source cell and
the new fields with ``_seed=-1``, so the random engine, the fuel and the
emission accumulator carry on (``reset`` leaves them alone and draws nothing
when everything is given; it only recounts the particles per cell, which
gives the counts the steps kept, and sets ``iteration``, which the simulation
does not read, back to 0).
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from .._optional import require
from .dataset import forecast_dataset
from .members import run_members
from .plan import DEFAULT_OUTPUT_EVERY, ForcingArg, plan_forecast
from .schedule import ForcingSchedule

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["DEFAULT_OUTPUT_EVERY", "run"]


def run(
    map: Any,  # noqa: A002 - the name callers use
    lat: float,
    lon: float,
    start: _dt.datetime,
    duration: _dt.timedelta,
    time_step: _dt.timedelta,
    currents: ForcingArg = None,
    wind: ForcingArg = None,
    windage: float = 0.03,
    diffusivity: float = 0.0,
    members: int = 1,
    seed: int = 0,
    output_every: _dt.timedelta | None = None,
    *,
    particles: int = 1000,
    progress: Callable[[int], object] | None = None,
    **sim_kwargs: Any,
) -> xr.Dataset:
    """Forecast a spill at (``lat``, ``lon``) from ``start`` for ``duration``; an xarray Dataset.

    Arguments and units:

    - ``map``: a bundled map's name, ``maps.get(name)`` or ``maps.from_bbox(...)``.
    - ``lat``, ``lon``: the spill, degrees north and east; it must lie on a
      water cell of the map.
    - ``start``: a ``datetime`` (naive = UTC; an aware one is converted to UTC).
    - ``duration``, ``time_step``, ``output_every``: ``timedelta``; the
      duration and the output interval must be whole numbers of time steps.
      ``output_every=None`` writes every hour (rounded to whole steps, at
      least every step); the end of the run is always written.
    - ``currents``, ``wind``: an xarray Dataset, a NetCDF path, a glob, a list
      of them (files of one product are joined along time, other products are
      fallbacks in the order given, see :mod:`velmora_tools.forecast.forcing`),
      or ``forcing.Currents(...)`` / ``forcing.Wind(...)`` to name the variables;
      None for still water / no wind. Currents in m s-1 (also cm s-1, knots),
      wind at 10 m in m s-1. Forcing with no record in the forecast's time, or
      covering none of the map's water, is refused (``forcing.ForcingError``).
    - ``windage``: fraction of the wind speed that moves the oil (``_kw``),
      dimensionless, default 0.03.
    - ``diffusivity``: horizontal diffusivity in m² s-1, turned into
      ``_gamma`` by :func:`velmora_tools.forecast.forcing.gamma_for_diffusivity` at the
      spill's latitude; 0 means no random spreading.
    - ``members``: ensemble size; member m runs with seed ``seed + m``.
    - ``seed``: a 32-bit integer; -1 (the simulator's "take one from the
      system") is refused, since a forecast should be reproducible.
    - ``particles``: particles released at the spill position at ``start``
      (at least 1).
    - ``progress``: called with 1 after each step of each member (a progress bar).
    - ``sim_kwargs``: the simulator keywords ``_flow`` (particles released from
      the spill cell per time step, default 50), ``_source_fuel`` (particles
      the spill cell may release after ``start``; default 0, an instant
      release) and ``_max_contamination_value`` (particles per cell at which
      a cell is full and newcomers go to the nearest free cell; default 5),
      checked as the simulator needs them (a finite flow >= 0, fuel in
      0..2**31-1, a capacity in 1..2**31-1).

    A run whose arrays would not fit in the machine's physical memory is
    refused with a ``MemoryError`` naming the size before anything is
    allocated; a start and end outside the dates the output's time axis
    holds (about 1678 to 2262) with a ``ValueError``.

    The dataset holds, over ``time`` (datetime64), ``lat`` (cell centres, north
    first, degrees north) and ``lon`` (degrees east):

    - ``density`` (time, lat, lon): particles per cell divided by
      ``_max_contamination_value`` (the simulator's plain normalised density;
      1 is a full cell), mean over the members;
    - ``probability_of_oiling`` (time, lat, lon): fraction of members in which
      the cell held oil at the end of some time step up to that time;
    - ``particle_count`` (member, time): particles on the map;
    - particle positions as CF point observations on the ``obs`` dimension
      (:func:`velmora_tools.forecast.output.to_netcdf` writes them to their own
      group, beside the gridded fields)
      (``particle_lat``, ``particle_lon``, ``particle_time``,
      ``particle_member``), stored member by member and time by time so that
      ``particle_count`` gives the length of each run of observations.
      Particles have no identity: a particle that leaves the map shifts the
      ones behind it, so the k-th position at two times need not be the same
      particle;
    - ``land_binary_mask`` (lat, lon), ``lat_bnds`` and ``lon_bnds``.
    """
    require("xarray", "netcdf")
    plan = plan_forecast(map, lat, lon, start, duration, time_step, currents, wind, windage,
                         diffusivity, members, seed, output_every, particles=particles, **sim_kwargs)
    schedule = ForcingSchedule(plan)
    return forecast_dataset(plan, run_members(plan, schedule, progress))
