"""Spill forecasts in physical time and space: a lat/lon, a start, a duration, real forcing.

    from datetime import datetime, timedelta
    from velmora_tools import forecast, maps

    ds = forecast.run(maps.get("gulf_of_mexico"), lat=28.736, lon=-88.387,
                      start=datetime(2010, 4, 22), duration=timedelta(hours=48),
                      time_step=timedelta(minutes=10), currents="currents.nc", wind="wind.nc",
                      diffusivity=10.0, members=8)
    ds.to_netcdf("forecast.nc")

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
import math
import os
import warnings
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Union

import numpy as np

import velmora

from .. import maps
from .._version import __version__
from .._optional import require
from .forcing import Currents, Wind, gamma_for_diffusivity, warn_coverage
from ..geo import EARTH_RADIUS_M, Georeferenced, GeoReference

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["DEFAULT_OUTPUT_EVERY", "run"]

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
#: Output interval when ``output_every`` is None (rounded to whole time steps).
DEFAULT_OUTPUT_EVERY = _dt.timedelta(hours=1)
# Simulator keywords a forecast derives itself, with the argument that sets each.
_DERIVED = {
    "_dt": "time_step", "_kw": "windage", "_kc": "currents (always 1)", "_gamma": "diffusivity",
    "_number_of_sources": "lat/lon (one source)", "_random_seed": "seed", "_triangular": "currents",
}
_PASSED = ("_flow", "_max_contamination_value", "_source_fuel")

ForcingArg = Union["xr.Dataset", str, "os.PathLike[str]", Currents, Wind, None]


def _as_map(map_arg: Any) -> Georeferenced:
    if isinstance(map_arg, str):
        return maps.get(map_arg)
    if isinstance(map_arg, Georeferenced) and getattr(map_arg, "georeference", None) is not None:
        return map_arg
    raise TypeError(
        "map must be a bundled map's name, maps.get(name) or maps.from_bbox(...), "
        f"got {type(map_arg).__name__}"
    )


def _utc_naive(when: Any) -> np.datetime64:
    if isinstance(when, np.datetime64):
        return when.astype("datetime64[ns]")
    if not isinstance(when, _dt.datetime):
        if isinstance(when, _dt.date):
            when = _dt.datetime(when.year, when.month, when.day)
        else:
            raise TypeError(f"start must be a datetime, got {type(when).__name__}")
    if when.tzinfo is not None:
        when = when.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    return np.datetime64(when, "ns")


def _timedelta(name: str, value: Any) -> _dt.timedelta:
    if not isinstance(value, _dt.timedelta):
        raise TypeError(f"{name} must be a datetime.timedelta, got {type(value).__name__}")
    return value


def _steps(name: str, span: _dt.timedelta, step: _dt.timedelta) -> int:
    count, rest = divmod(span, step)
    if rest:
        raise ValueError(f"{name} {span} is not a whole number of {step} time steps")
    return int(count)


def _reader(arg: ForcingArg, kind: type, other: type, name: str) -> Any:
    # A path or dataset becomes a reader of ``kind``; a reader of the other kind is refused.
    if arg is None or isinstance(arg, kind):
        return arg
    if isinstance(arg, other):
        raise TypeError(f"{name} got a forcing.{other.__name__}; use forcing.{kind.__name__}(...)")
    return kind(arg)


def _check_cover(kind: str, times: np.ndarray | None, first: np.datetime64, last: np.datetime64) -> None:
    if times is None:
        return
    if times[0] > first:
        warnings.warn(f"{kind} start at {times[0]}, after the forecast start {first}; "
                      "their first field is used until then", stacklevel=3)
    if times[-1] < last and times.size > 1:
        warnings.warn(f"{kind} end at {times[-1]}, before the forecast end {last}; "
                      "their last field is kept to the end", stacklevel=3)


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
    - ``currents``, ``wind``: an xarray Dataset, a NetCDF path, or
      ``forcing.Currents(...)`` / ``forcing.Wind(...)`` to name the variables;
      None for still water / no wind. Currents in m s-1 (also cm s-1, knots),
      wind at 10 m in m s-1.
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
    - ``sim_kwargs``: the simulator keywords ``_flow`` (particles released from
      the spill cell per time step, default 50), ``_source_fuel`` (particles
      the spill cell may release after ``start``; default 0, an instant
      release) and ``_max_contamination_value`` (particles per cell at which
      a cell is full and newcomers go to the nearest free cell; default 5).

    The dataset holds, over ``time`` (datetime64), ``lat`` (cell centres, north
    first, degrees north) and ``lon`` (degrees east):

    - ``density`` (time, lat, lon): particles per cell divided by
      ``_max_contamination_value`` (the simulator's plain normalised density;
      1 is a full cell), mean over the members;
    - ``probability_of_oiling`` (time, lat, lon): fraction of members in which
      the cell held oil at the end of some time step up to that time;
    - ``particle_count`` (member, time): particles on the map;
    - particle positions as CF point observations on the ``obs`` dimension
      (``particle_lat``, ``particle_lon``, ``particle_time``,
      ``particle_member``), stored member by member and time by time so that
      ``particle_count`` gives the length of each run of observations.
      Particles have no identity: a particle that leaves the map shifts the
      ones behind it, so the k-th position at two times need not be the same
      particle;
    - ``land_binary_mask`` (lat, lon), ``lat_bnds`` and ``lon_bnds``.
    """
    xr = require("xarray", "netcdf")
    geomap = _as_map(map)
    georef = geomap._georef()
    grid = np.ascontiguousarray(geomap.grid, dtype=np.int32)
    x0, y0 = geomap.cell_of(lat, lon)
    lon = georef.wrap_lon(float(lon))
    px, py = (float(c) for c in georef.position(lat, lon))
    # A spill on the south or east edge of the map belongs to the last row or column.
    px, py = min(px, np.nextafter(float(georef.rows), 0.0)), min(py, np.nextafter(float(georef.columns), 0.0))

    first = _utc_naive(start)
    duration = _timedelta("duration", duration)
    time_step = _timedelta("time_step", time_step)
    if time_step <= _dt.timedelta(0):
        raise ValueError(f"time_step must be positive, got {time_step}")
    if duration < _dt.timedelta(0):
        raise ValueError(f"duration must not be negative, got {duration}")
    steps = _steps("duration", duration, time_step)
    dt_s = time_step.total_seconds()
    if output_every is None:
        every = max(1, round(DEFAULT_OUTPUT_EVERY / time_step))
    else:
        output_every = _timedelta("output_every", output_every)
        if output_every <= _dt.timedelta(0):
            raise ValueError(f"output_every must be positive, got {output_every}")
        every = _steps("output_every", output_every, time_step)
    windage = float(windage)
    if not (math.isfinite(windage) and windage >= 0):
        raise ValueError(f"windage must be a finite number >= 0, got {windage}")
    diffusivity = float(diffusivity)
    if isinstance(members, bool) or not isinstance(members, (int, np.integer)) or members < 1:
        raise ValueError(f"members must be an integer >= 1, got {members!r}")
    if isinstance(particles, bool) or not isinstance(particles, (int, np.integer)) or particles < 1:
        raise ValueError(f"particles must be an integer >= 1, got {particles!r}")
    members, particles = int(members), int(particles)
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an integer, got {seed!r}")
    seeds = [int(seed) + m for m in range(members)]
    if seeds[0] < INT32_MIN or seeds[-1] > INT32_MAX or -1 in seeds:
        raise ValueError(
            f"member seeds {seeds[0]}..{seeds[-1]} must be 32-bit integers other than -1 "
            "(which would draw an unreproducible seed)"
        )
    for key in sim_kwargs:
        if key in _DERIVED:
            raise TypeError(f"forecast.run sets {key} itself, from {_DERIVED[key]}")
        if key not in _PASSED:
            raise TypeError(f"forecast.run got an unknown keyword {key!r} "
                            f"(simulator keywords it passes on: {', '.join(_PASSED)})")
    flow = float(sim_kwargs.get("_flow", 50.0))
    fuel = int(sim_kwargs.get("_source_fuel", 0))
    capacity = int(sim_kwargs.get("_max_contamination_value", 5))

    last = first + np.timedelta64(int(duration / _dt.timedelta(microseconds=1)), "us")
    step_us = int(time_step / _dt.timedelta(microseconds=1))
    step_times = first + np.arange(steps) * np.timedelta64(step_us, "us")

    cur: Currents | None = _reader(currents, Currents, Wind, "currents")
    gridded_currents = cur.on(georef, grid) if cur is not None else None
    win: Wind | None = _reader(wind, Wind, Currents, "wind")
    gridded_wind = win.on(georef, grid, ref_lat=float(lat)) if win is not None else None
    zero = np.zeros((grid.shape[1], grid.shape[0]), order="F")

    def records_at(when: np.datetime64) -> tuple[int, int]:
        ci = gridded_currents.index_at(when) if gridded_currents is not None else 0
        wi = gridded_wind.index_at(when) if gridded_wind is not None else 0
        return ci, wi

    def fields_at(when: np.datetime64) -> tuple[tuple[int, int], np.ndarray, np.ndarray, np.ndarray]:
        ci, wi = records_at(when)
        u, v = gridded_currents.fields(ci) if gridded_currents is not None else (zero, zero)
        w = gridded_wind.vector(wi) if gridded_wind is not None else np.zeros(2)
        return (ci, wi), u, v, w

    for kind, gridded in (("currents", gridded_currents), ("wind", gridded_wind)):
        if gridded is not None:
            _check_cover(kind, gridded.times, first, last)
    # The fields of the first records, which also measure how much water each covers.
    held, u, v, w = fields_at(first)
    for gridded in (gridded_currents, gridded_wind):
        if gridded is not None:
            warn_coverage(gridded)

    gamma = gamma_for_diffusivity(diffusivity, dt_s, georef.cell_ns_m, georef.cell_ew_m_at(float(lat)))
    # Which forcing records hold during each step: a reset goes in where they change.
    record_of_step = [records_at(t) for t in step_times]

    outputs = sorted({k for k in range(0, steps + 1, every)} | {steps})
    out_index = {k: i for i, k in enumerate(outputs)}
    n_out = len(outputs)
    rows, columns = grid.shape
    # Single precision and integer counts keep a large map's hourly grids affordable.
    density_sum = np.zeros((n_out, rows, columns), dtype=np.float32)
    oiled_sum = np.zeros((n_out, rows, columns), dtype=np.int32)
    counts = np.zeros((members, n_out), dtype=np.int32)
    source = np.array([[x0], [y0]], dtype=np.int32)

    # The members run in lockstep, so each forcing record is converted once for all of them.
    start_positions = np.repeat(np.array([[px], [py]]), particles, axis=1)
    sims = []
    for member_seed in seeds:
        sim = velmora.velmora(
            grid, _dt=dt_s, _kw=windage, _kc=1.0, _gamma=gamma, _flow=flow,
            _number_of_sources=1, _max_contamination_value=capacity, _source_fuel=fuel,
            _random_seed=member_seed,
        )
        sim.reset(_seed=-1, _source_points_pos=source, _v=v, _u=u, _wind_speed=w,
                  _contamination_position=start_positions)
        sims.append(sim)
    holding = [held] * members
    ever = [np.asarray(sim.density) > 0 for sim in sims]
    positions: list[list[np.ndarray]] = [[] for _ in range(members)]

    def record(k: int) -> None:
        i = out_index[k]
        for m, sim in enumerate(sims):
            density_sum[i] += sim.get_normalized_density(False).astype(np.float32)
            oiled_sum[i] += ever[m]
            here = np.array(sim.contamination_position)
            counts[m, i] = here.shape[1]
            positions[m].append(here)

    record(0)
    for k in range(steps):
        wanted = record_of_step[k]
        for m, sim in enumerate(sims):
            # With no particles the fields act on nothing; the switch waits for the next ones.
            if wanted != holding[m] and sim.contamination_position.shape[1] > 0:
                _, u, v, w = fields_at(step_times[k])
                sim.reset(_seed=-1, _source_points_pos=np.array(sim.source_points), _v=v, _u=u,
                          _wind_speed=w, _contamination_position=np.array(sim.contamination_position))
                holding[m] = wanted
            sim.step()
            ever[m] |= np.asarray(sim.density) > 0
        if k + 1 in out_index:
            record(k + 1)

    times = first + np.array([k * step_us for k in outputs], dtype="timedelta64[us]")
    density_sum /= members
    probability = oiled_sum.astype(np.float32)
    probability /= members
    return _dataset(xr, geomap, georef, grid, times.astype("datetime64[ns]"), density_sum,
                    probability, counts, [p for member in positions for p in member], dict(
                        lat=float(lat), lon=float(lon), x0=x0, y0=y0, dt_s=dt_s, windage=windage,
                        diffusivity=diffusivity, gamma=gamma, members=members, seed=int(seed),
                        particles=particles, flow=flow, fuel=fuel, capacity=capacity,
                        currents=_describe(currents), wind=_describe(wind)))


def _describe(arg: ForcingArg) -> str:
    if arg is None:
        return "none"
    if isinstance(arg, (Currents, Wind)):
        arg = arg.source
    if isinstance(arg, (str, os.PathLike)):
        return os.path.basename(os.fspath(arg))
    return "xarray.Dataset"


def _dataset(xr: Any, geomap: Any, georef: GeoReference, grid: np.ndarray, times: np.ndarray,
             density: np.ndarray, probability: np.ndarray, counts: np.ndarray,
             positions: list[np.ndarray], p: Mapping[str, Any]) -> xr.Dataset:
    members, n_out = counts.shape
    stacked = np.concatenate(positions, axis=1) if positions else np.zeros((2, 0))
    p_lat, p_lon = georef.lat_lon(stacked[0], stacked[1])
    flat_counts = counts.reshape(-1)
    p_time = np.repeat(np.tile(times, members), flat_counts)
    p_member = np.repeat(np.repeat(np.arange(members, dtype=np.int32), n_out), flat_counts)
    start = str(np.datetime_as_string(times[0], unit="s"))
    time_units = f"seconds since {start.replace('T', ' ')}"

    ds = xr.Dataset(
        data_vars={
            "density": (("time", "lat", "lon"), density.astype(np.float32), {
                "long_name": "oil particles per cell / particles per full cell, ensemble mean",
                "units": "1", "cell_methods": "time: point realization: mean",
                "grid_mapping": "crs"}),
            "probability_of_oiling": (("time", "lat", "lon"), probability.astype(np.float32), {
                "long_name": "fraction of ensemble members in which the cell held oil "
                             "at the end of some time step up to this time",
                "units": "1", "valid_min": np.float32(0), "valid_max": np.float32(1),
                "grid_mapping": "crs"}),
            "land_binary_mask": (("lat", "lon"), (grid != 1).astype(np.int8), {
                "standard_name": "land_binary_mask", "long_name": "land (1) and water (0) cells",
                "units": "1", "flag_values": np.array([0, 1], dtype=np.int8),
                "flag_meanings": "water land"}),
            "particle_count": (("member", "time"), counts, {
                "long_name": "particles on the map", "units": "1", "sample_dimension": "obs"}),
            "particle_member": (("obs",), p_member, {
                "long_name": "ensemble member of the particle position"}),
            "lat_bnds": (("lat", "nv"), georef.lat_bounds),
            "lon_bnds": (("lon", "nv"), georef.lon_bounds),
            "crs": ((), np.int32(0), {
                "grid_mapping_name": "latitude_longitude", "earth_radius": EARTH_RADIUS_M}),
        },
        coords={
            "time": ("time", times, {"standard_name": "time", "axis": "T", "long_name": "time (UTC)"}),
            "lat": ("lat", georef.lat, {"standard_name": "latitude", "units": "degrees_north",
                                        "axis": "Y", "bounds": "lat_bnds"}),
            "lon": ("lon", georef.lon, {"standard_name": "longitude", "units": "degrees_east",
                                        "axis": "X", "bounds": "lon_bnds"}),
            "member": ("member", np.arange(members, dtype=np.int32),
                       {"standard_name": "realization", "long_name": "ensemble member (seed = seed + member)"}),
            "particle_time": ("obs", p_time, {"standard_name": "time",
                                              "long_name": "time of the particle position (UTC)"}),
            "particle_lat": ("obs", p_lat, {"standard_name": "latitude", "units": "degrees_north"}),
            "particle_lon": ("obs", p_lon, {"standard_name": "longitude", "units": "degrees_east"}),
        },
        attrs={
            "Conventions": "CF-1.10",
            "featureType": "point",
            "title": f"Oil spill forecast from {p['lat']:.4f} N, {p['lon']:.4f} E on {geomap.name}",
            "source": f"velmora {velmora.__version__}, velmora_tools {__version__} (forecast.run)",
            "history": f"{_dt.datetime.now(_dt.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')} "
                       "velmora_tools.forecast.run",
            "comment": "Particle positions are point observations: particles carry no identity "
                       "across removals, so positions at different times cannot be joined into "
                       "trajectories.",
            "map": geomap.name,
            "map_attribution": getattr(geomap, "attribution", ""),
            "spill_latitude": p["lat"], "spill_longitude": p["lon"],
            "spill_cell": np.array([p["x0"], p["y0"]], dtype=np.int32),
            "time_step_seconds": p["dt_s"],
            "windage": p["windage"],
            "horizontal_diffusivity_m2_s": p["diffusivity"],
            "simulator_gamma": p["gamma"],
            "members": np.int32(p["members"]), "seed": np.int32(p["seed"]),
            "initial_particles": np.int32(p["particles"]),
            "simulator_flow": p["flow"], "simulator_source_fuel": np.int32(p["fuel"]),
            "simulator_max_contamination_value": np.int32(p["capacity"]),
            "currents": p["currents"], "wind": p["wind"],
            "geospatial_lat_min": georef.south, "geospatial_lat_max": georef.north,
            "geospatial_lon_min": georef.west, "geospatial_lon_max": georef.east,
            "time_coverage_start": start + "Z",
            "time_coverage_end": str(np.datetime_as_string(times[-1], unit="s")) + "Z",
        },
    )
    for name in ("time", "particle_time"):
        ds[name].encoding.update({"units": time_units, "calendar": "proleptic_gregorian",
                                  "dtype": "float64"})
    for name in ("time", "lat", "lon", "lat_bnds", "lon_bnds", "particle_time", "particle_lat",
                 "particle_lon"):
        ds[name].encoding["_FillValue"] = None  # coordinates are never missing
    return ds

