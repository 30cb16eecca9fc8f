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
Forcing that changes in time is followed without touching the simulator:
whenever the fields that act on a step change (every step, with linear
interpolation in time), or particles are released, the episode goes on
through a ``reset`` that hands back the current particles, the source cell and
the new fields with ``_seed=-1``, so the random engine, the fuel and the
emission accumulator carry on (``reset`` leaves them alone and draws nothing
when everything is given; it only recounts the particles per cell, which
gives the counts the steps kept, and sets ``iteration``, which the simulation
does not read, back to 0).

The stages: :func:`~velmora_tools.forecast.plan.plan_forecast` checks the
arguments, :class:`~velmora_tools.forecast.schedule.ForcingSchedule` says
which forcing acts on each step, :func:`~velmora_tools.forecast.members.run_members`
runs the members and :func:`~velmora_tools.forecast.dataset.forecast_dataset`
writes the result down.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from .._optional import require
from . import drift
from .dataset import forecast_dataset
from .members import EnsembleSums, run_members
from .options import DEFAULTS, GRID_EXTENTS
from .plan import DEFAULT_OUTPUT_EVERY, ForcingArg, plan_forecast
from .schedule import ForcingSchedule

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["DEFAULT_OUTPUT_EVERY", "run"]


def run(
    map: Any,  # noqa: A002 - the name callers use
    lat: float | None,
    lon: float | None,
    start: _dt.datetime,
    duration: _dt.timedelta,
    time_step: _dt.timedelta,
    currents: ForcingArg = DEFAULTS["currents"],
    wind: ForcingArg = DEFAULTS["wind"],
    windage: float = DEFAULTS["windage"],
    diffusivity: float = DEFAULTS["diffusivity"],
    members: int = DEFAULTS["members"],
    seed: int = DEFAULTS["seed"],
    output_every: _dt.timedelta | None = DEFAULTS["output_every"],
    *,
    particles: int = DEFAULTS["particles"],
    time_interpolation: str = DEFAULTS["time_interpolation"],
    oil_volume: float | None = DEFAULTS["oil_volume"],
    max_thickness: float | None = DEFAULTS["max_thickness"],
    current_sigma: float = DEFAULTS["current_sigma"],
    wind_sigma: float = DEFAULTS["wind_sigma"],
    radius: float = DEFAULTS["radius"],
    release_duration: _dt.timedelta | None = DEFAULTS["release_duration"],
    current_length_km: float | None = DEFAULTS["current_length_km"],
    current_time_hours: float | None = DEFAULTS["current_time_hours"],
    wind_time_hours: float | None = DEFAULTS["wind_time_hours"],
    seed_area: Any = DEFAULTS["seed_area"],
    track: Any = DEFAULTS["track"],
    release_rate: Any = DEFAULTS["release_rate"],
    backward: bool = DEFAULTS["backward"],
    workers: int | None = DEFAULTS["workers"],
    backend: str = DEFAULTS["backend"],
    transport: str = DEFAULTS["transport"],
    advection: str = DEFAULTS["advection"],
    coast_action: str = DEFAULTS["coast_action"],
    refloat_half_life: Any = DEFAULTS["refloat_half_life"],
    spreading: bool | None = DEFAULTS["spreading"],
    terminal_thickness: float | None = DEFAULTS["terminal_thickness"],
    weathering: Any = DEFAULTS["weathering"],
    oil_type: Any = DEFAULTS["oil_type"],
    temperature: Any = DEFAULTS["temperature"],
    waves: Any = DEFAULTS["waves"],
    grid_extent: str = DEFAULTS["grid_extent"],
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
    - ``windage``: fraction of the wind speed that moves the oil, dimensionless,
      default 0.03; each cell's drift is its current plus windage times its wind.
    - ``time_interpolation``: ``"linear"`` (default; the forcing interpolated to
      each step's middle), ``"nearest"`` (the record nearest the step's middle)
      or ``"previous"`` (the last record at or before the step's start).
    - ``diffusivity``: horizontal diffusivity in m² s-1, turned into
      ``_gamma`` by :func:`velmora_tools.forecast.forcing.gamma_for_diffusivity` at the
      spill's latitude; 0 means no random spreading.
    - ``members``: ensemble size; member m runs with seed ``seed + m``.
    - ``current_sigma`` (m s-1), ``wind_sigma`` (m s-1): the forcing's
      uncertainty. Each member adds a smooth random current field of that RMS
      to the currents and a Gaussian offset of that standard deviation (per
      component) to the wind, both drawn from the member's seed.
    - ``seed``: a 32-bit integer; -1 (the simulator's "take one from the
      system") is refused, since a forecast should be reproducible.
    - ``particles``: particles released (at least 1); a resolution, not an amount.
    - ``oil_volume`` (m³): the oil the particles stand for; with it the
      dataset has ``oil_thickness`` and the budget gives the volume per particle.
    - ``max_thickness`` (m, needs ``oil_volume``): the thickness at which a cell
      is full; a full cell sends a newcomer to the nearest free cell. The
      particles per full cell are as many as fit at that thickness into a cell's
      area at the spill's latitude (at least 1). Without it nothing crowds,
      unless the raw ``_max_contamination_value`` is given (not both).
    - ``radius`` (m): the release is spread uniformly over a disc of this radius
      around the spill, on water (0: all at the spill's position).
    - ``release_duration``: a ``timedelta``, a whole number of steps, at most
      the duration: the particles are released evenly over it, at the start of
      each step, instead of all at ``start``.
    - ``seed_area``: where an observed slick lies, instead of ``lat``/``lon``
      (give ``lat=None, lon=None``): a GeoJSON, shapefile or GeoTIFF path, a GeoJSON dict or
      a shapely polygon in longitude/latitude, or a 0/1 (boolean) array of the map's
      shape (a ``.npy`` path too). The particles start uniformly over its water
      (not on land), each member drawing its own; ``oil_volume`` is its volume.
    - ``track``: a moving source instead of ``lat``/``lon``: (time, lat, lon)
      rows or a CSV with the header ``time,lat,lon``, at least two points,
      times increasing within the run, every point on water. The source moves
      linearly in time between the points and releases the particles while it
      is on the track (evenly, or as ``release_rate`` says); a particle starts
      where the source is at a time drawn uniformly within its step.
    - ``release_rate``: (time, m³/h) rows or a CSV with the header
      ``time,rate``: linear between the times (a repeated time is a jump), 0
      outside them, at least two rows within the run, rates >= 0. The
      particles are released in proportion to the oil released in each step;
      its integral is the oil volume (``oil_volume``, when given too, must agree).
    - ``backward``: run from ``start`` back by ``duration``: the forcing is read
      backwards in time, the currents and the wind act reversed, the diffusion
      stays. The forcing must cover the whole span before ``start``.
    - ``current_length_km``, ``current_time_hours``: the current perturbation
      as a Gaussian random field with that correlation length (in metres on the
      map, whatever its cells) that evolves as an Ornstein-Uhlenbeck process of
      that correlation time (None: frozen); without a length, the field of
      earlier versions. ``wind_time_hours``: each member's wind offset evolves
      as an Ornstein-Uhlenbeck process of that correlation time (None: frozen).
    - ``workers``: threads that step members at once (default the CPUs this
      process may use, up to ``members``); the result is the same bit for bit for any number.
    - ``backend``: ``"threads"`` or ``"ray"`` (members as tasks of a Ray
      cluster, a local Ray with a bounded object store unless one is running; the same result).
    - ``sim_kwargs``: the raw simulator keywords ``_max_contamination_value``
      (particles per full cell), ``_source_fuel`` (particles the spill cell
      releases by the simulator's own rule, from the cell's corner; default 0)
      and ``_flow`` (that release's rate per step, default 50), checked as the
      simulator needs them (a finite flow >= 0, fuel in 0..2**31-1, a capacity
      in 1..2**31-1).
    - ``transport``: ``"particles"`` (default) moves particles at continuous
      positions (docs/forecast.md, "The particle path"); ``"cells"`` runs the
      simulator's own cell-and-step rule, as earlier versions did, bit for bit
      (the only path with ``max_thickness`` and ``_max_contamination_value``).
    - ``advection``: ``"rk2"`` (default), ``"rk4"`` or ``"euler"``: the particle
      path's time integration of the current and windage, sampled bilinearly at
      each particle.
    - ``coast_action``: ``"stranding"`` (default; a particle whose move meets
      land strands at its last water position) or ``"previous"`` (it stays
      where it was, afloat).
    - ``refloat_half_life``: hours after which half the stranded oil has floated
      off again, at its place (default 24; ``math.inf``: never), or an array of
      the map's shape with one value per cell (the cell the oil lies in).
    - ``spreading`` (particle path, needs ``oil_volume``): the film spreads by
      gravity against the water's viscosity until its centre is
      ``terminal_thickness`` thick (m; default the oil class's, 100 µm without
      an oil), never across land (docs/forecast.md, "The film's spreading");
      default None: on wherever ``oil_volume`` is given on the particle path,
      forward in time, with oil lighter than sea water; False turns it off. A warning names each output where a cell's oil is thicker
      than that beyond the particles' noise, and why.
    - ``weathering``: an object whose ``step(state, index, dt_s, temperature_k,
      wind_speed_m_s, wave_height_m)`` takes mass off the afloat particles each
      step (particle path); None: no weathering.
    - ``oil_type``: the oil spilled, a name of the bundled table
      (:func:`velmora_tools.forecast.oil.oil_by_name`, close names suggested when
      unknown) or an :class:`~velmora_tools.forecast.oil.Oil`: it evaporates, takes up
      water and disperses (:class:`~velmora_tools.forecast.weathering.Weathering`, particle
      path; not together with ``weathering``); ``oil_volume`` then becomes mass at the
      oil's density.
    - ``temperature``: the sea's temperature for the weathering (needs
      ``oil_type``): deg C (-3 to 40, default 15), or forcing sources as for
      ``currents`` (or ``forcing.SeaTemperature(...)``) with ``sea_water_temperature``
      or else ``sea_surface_temperature`` in K or degC, taken in time as the
      currents are and at each afloat particle each step (15 deg C where they have
      no data); a constant and files together are refused.
    - ``waves``: forcing sources (or ``forcing.Waves(...)``) with the significant
      wave height ``sea_surface_wave_significant_height`` and, where a source has
      one, a peak or mean period, for the natural dispersion (needs ``oil_type`` or
      ``weathering``, which then also gets ``wave_period_s=`` when there is a
      period); where no source has data, the fully developed sea of the wind.
    - ``progress``: called with 1 after each step of each member (a progress bar).
    - ``grid_extent``: ``"map"`` (default) grids the fields below over the whole map;
      ``"window"`` only over the cells any member's oil reached at any output time (stranded
      oil too) and the spill's cell, with a margin of two cells: a sub-grid with its own
      ``lat``/``lon``, ``land_binary_mask`` and bounds, whose values are those of the whole
      map's grid there, and whose place in the map is the attribute ``grid_window_offset``
      (row from the north, column from the west of its first cell; ``map_shape`` the map's).

    A run whose arrays would not fit in what the process may still use
    (physical memory, its rlimits, its cgroup's limit) is refused with a
    ``MemoryError`` naming the size and the limit before anything is
    allocated; a start and end outside the dates the output's time axis
    holds (about 1678 to 2262) with a ``ValueError``.

    The dataset holds, over ``time`` (datetime64), ``lat`` (cell centres, north
    first, degrees north) and ``lon`` (degrees east):

    - ``density`` (time, lat, lon): the fraction of the oil released so far in
      each cell, mean over the members;
    - ``oil_thickness`` (time, lat, lon, with ``oil_volume``): metres, mean
      over the members;
    - ``probability_of_oiling`` (time, lat, lon): fraction of members in which
      the cell held oil at the end of some time step up to that time;
    - the oil budget over (member, time): ``particles_afloat``,
      ``particles_at_coast`` (afloat in a water cell next to land) and
      ``particles_left_map`` (cumulative), and ``particles_released`` (time);
      released = afloat + left the map;
    - ``particle_count`` (member, time): particles on the map (= afloat);
    - particle positions as CF point observations on the ``obs`` dimension
      (:func:`velmora_tools.forecast.output.to_netcdf` writes them to their own
      group, beside the gridded fields)
      (``particle_lat``, ``particle_lon``, ``particle_time``,
      ``particle_member``), stored member by member and time by time so that
      ``particle_count`` gives the length of each run of observations.
      On the cell path particles have no identity: a particle that leaves the map shifts the
      ones behind it, so the k-th position at two times need not be the same
      particle;
    - ``land_binary_mask`` (lat, lon), ``lat_bnds`` and ``lon_bnds``;
    - on the particle path also ``stranded_mass`` (time, lat, lon),
      ``first_arrival_time`` (lat, lon), ``oiled_coastline_length``,
      ``particles_stranded`` and the mass budget ``mass_released``,
      ``mass_surface``, ``mass_stranded``, ``mass_left_map``,
      ``mass_evaporated``, ``mass_dispersed``, ``mass_biodegraded`` (member,
      time; kg with ``oil_volume``, else fractions of the release), and
      ``particle_index`` (obs), which joins the positions into trajectories;
      there released = afloat + stranded + left the map.
    """
    # the extent of the gridded fields is the dataset's business, not the run's
    options = {name: value for name, value in locals().items() if name in DEFAULTS and name != "grid_extent"}
    require("xarray", "netcdf")
    if grid_extent not in GRID_EXTENTS:
        raise ValueError(f"grid_extent must be one of {', '.join(repr(e) for e in GRID_EXTENTS)}, got {grid_extent!r}")
    plan = plan_forecast(map, lat, lon, start, duration, time_step, **options, **sim_kwargs)
    schedule = ForcingSchedule(plan)
    if plan.sea_state is not None:
        plan.sea_state.prepare()
    path = (drift.run_member, drift.ParticleSums) if plan.transport == "particles" else (None, EnsembleSums)
    ds = forecast_dataset(plan, run_members(plan, schedule, progress, *path), grid_extent)
    if plan.spreading:
        from .spreading import annotate

        annotate(plan, ds, drift._released_by_step(plan))
    return ds
