"""The checked arguments of a forecast: everything the later stages read, in the simulator's units."""

from __future__ import annotations

import dataclasses as _dc
import datetime as _dt
import math
import os
from dataclasses import dataclass
from typing import Any, Union

import numpy as np

from .. import maps
from .._members import usable_cpus
from .._simulator_keywords import INT32_MAX, INT32_MIN
from ..geo import Georeferenced, GeoReference
from .forcing import Currents, SeaTemperature, Sources, Waves, Wind
from .physics import gamma_for_diffusivity
from .release import Area, Rate, Track, read_area, read_rate, read_track
from .limits import (FIRST_TIME, check_count, check_simulator_keywords, check_times, forecast_bytes, format_duration,
                     max_particles, format_time, not_whole_steps, require_memory)
from .options import (ADVECTIONS, BACKENDS, COAST_ACTIONS, DEFAULTS, OPTIONS, SIMULATOR_KEYWORDS,
                      TIME_INTERPOLATIONS, TRANSPORTS)

__all__ = ["BACKENDS", "DEFAULT_OUTPUT_EVERY", "ForcingArg", "ForecastPlan", "INT32_MAX",
           "TIME_INTERPOLATIONS", "plan_forecast"]

#: Output interval when ``output_every`` is None (rounded to whole time steps).
DEFAULT_OUTPUT_EVERY = _dt.timedelta(hours=1)
# Simulator keywords a forecast derives itself, with the argument that sets each.
_DERIVED = {
    "_dt": "time_step", "_kw": "windage", "_kc": "currents (always 1)", "_gamma": "diffusivity",
    "_number_of_sources": "lat/lon (one source)", "_random_seed": "seed", "_triangular": "currents",
}

ForcingArg = Union[Sources, Currents, Wind, None]


@dataclass(frozen=True)
class ForecastPlan:
    """What a forecast runs: the map, the spill, the clock, the members and the forcing readers."""

    geomap: Georeferenced
    georef: GeoReference
    grid: np.ndarray
    lat: float
    lon: float
    cell: tuple[int, int]
    position: tuple[float, float]
    first: np.datetime64
    steps: int
    step_us: int
    dt_s: float
    outputs: tuple[int, ...]
    windage: float
    diffusivity: float
    gamma: float
    seed: int
    seeds: tuple[int, ...]
    particles: int
    flow: float
    fuel: int
    capacity: int
    time_interpolation: str
    oil_volume: float | None
    max_thickness: float | None
    current_sigma: float
    wind_sigma: float
    radius: float
    release_steps: int  # 0: every particle at the start
    workers: int
    backend: str
    currents: Currents | None
    wind: Wind | None
    describe_currents: str
    describe_wind: str
    # Where and when the oil starts, when not all at the spill at the start (see .release).
    area: Area | None = None
    track: Track | None = None
    rate: Rate | None = None
    # Time runs from ``first`` back by the duration: the forcing is read backwards and the
    # drift reversed, the diffusion kept.
    backward: bool = False
    # The forcing's uncertainty in physical units (None: the frozen behaviour of before).
    current_length_m: float | None = None
    current_time_s: float | None = None
    wind_time_s: float | None = None
    transport: str = "particles"
    advection: str = "rk2"
    coast_action: str = "stranding"
    # hours: one value, or one per cell of the map (inf: never floats off)
    refloat_half_life: Any = 24.0
    weathering: Any = None
    # the film's own spreading (particle path); the terminal thickness in m when it spreads
    spreading: bool = False
    terminal_thickness: float | None = None
    # the sea's temperature and waves from forcing files (a forecast.sea_state.SeaState), or None
    sea_state: Any = None

    @property
    def volume_per_particle(self) -> float | None:
        """m³ of oil each particle stands for, when the spill's volume is given."""
        return None if self.oil_volume is None else self.oil_volume / self.particles

    @property
    def crowding(self) -> bool:
        return self.capacity < INT32_MAX

    @property
    def members(self) -> int:
        return len(self.seeds)

    @property
    def direction(self) -> int:
        """+1 forward in time, -1 backward."""
        return -1 if self.backward else 1

    @property
    def last(self) -> np.datetime64:
        return self.first + np.timedelta64(self.direction * self.steps * self.step_us, "us")

    @property
    def span(self) -> tuple[np.datetime64, np.datetime64]:
        """The earliest and the latest time of the run."""
        return (self.last, self.first) if self.backward else (self.first, self.last)

    def step_time(self, k: int) -> np.datetime64:
        """Start of step ``k`` (its end is the start of step ``k + 1``; earlier in a backward run)."""
        return self.first + np.timedelta64(self.direction * k * self.step_us, "us")

    @property
    def output_times(self) -> np.ndarray:
        return (self.first + np.array([self.direction * k * self.step_us for k in self.outputs],
                                      dtype="timedelta64[us]")).astype("datetime64[ns]")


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
    # Microseconds hold every datetime; the output's nanoseconds are checked against them later.
    if isinstance(when, np.datetime64):
        if np.isnat(when):
            raise ValueError("start is not a time (NaT)")
        return when.astype("datetime64[us]")
    if not isinstance(when, _dt.datetime):
        if isinstance(when, _dt.date):
            when = _dt.datetime(when.year, when.month, when.day)
        else:
            raise TypeError(f"start must be a datetime, got {type(when).__name__}")
    if when.tzinfo is not None:
        when = when.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    return np.datetime64(when, "us")


def _timedelta(name: str, value: Any) -> _dt.timedelta:
    if not isinstance(value, _dt.timedelta):
        raise TypeError(f"{name} must be a datetime.timedelta, got {type(value).__name__}")
    return value


def _steps(name: str, span: _dt.timedelta, step: _dt.timedelta) -> int:
    count, rest = divmod(span, step)
    if rest:
        raise ValueError(not_whole_steps(name, span, step))
    return int(count)


def _positive_or_none(name: str, value: Any) -> float | None:
    if value is None:
        return None
    number = float(value)
    if not (math.isfinite(number) and number > 0):
        raise ValueError(f"{name} must be a finite number > 0, got {value!r}")
    return number


def _reader(arg: ForcingArg, kind: type, other: type, name: str) -> Any:
    # A path or dataset becomes a reader of ``kind``; a reader of the other kind is refused.
    if arg is None or isinstance(arg, kind):
        return arg
    if isinstance(arg, other):
        raise TypeError(f"{name} got a forcing.{other.__name__}; use forcing.{kind.__name__}(...)")
    return kind(arg)


def _describe(arg: ForcingArg) -> str:
    if arg is None:
        return "none"
    if isinstance(arg, (Currents, Wind)):
        arg = arg.source
    if isinstance(arg, (list, tuple)):
        return ", ".join(_describe(item) for item in arg)
    if isinstance(arg, (str, os.PathLike)):
        return os.path.basename(os.fspath(arg))
    return "xarray.Dataset"


_PARTICLE_ONLY = ("advection", "coast_action", "refloat_half_life", "weathering", "oil_type", "temperature",
                  "waves")
#: deg C of the sea when an oil is given without a temperature.
DEFAULT_SEA_TEMPERATURE_C = 15.0


def _choice(name: str, value: Any, choices: tuple[str, ...]) -> str:
    if value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(repr(c) for c in choices)}, got {value!r}")
    return str(value)


def _half_life(value: Any, shape: tuple[int, int]) -> Any:
    """Hours, a number or an array of the map's shape, each > 0 (inf: never)."""
    if np.ndim(value) == 0:
        try:
            number = float(value)
        except (TypeError, ValueError):
            raise ValueError(f"refloat_half_life must be a number of hours > 0 (inf: never), got {value!r}") from None
        if not number > 0:
            raise ValueError(f"refloat_half_life must be > 0 hours (inf: never), got {value!r}")
        return number
    array = np.asarray(value, dtype=np.float64)
    if array.shape != shape:
        raise ValueError(f"refloat_half_life of shape {array.shape} does not fit the {shape[0]} x {shape[1]} map")
    if not np.all(array > 0):
        raise ValueError("refloat_half_life must be > 0 hours in every cell (inf: never)")
    array = array.copy()
    array.flags.writeable = False
    return array


def _transport_options(given: dict[str, Any], sim_kwargs: dict[str, Any], max_thickness: float | None,
                       shape: tuple[int, int]) -> dict[str, Any]:
    transport = _choice("transport", given["transport"], TRANSPORTS)
    defaults = {option.name: option.default for option in OPTIONS}
    if transport == "cells":
        for name in _PARTICLE_ONLY:
            if given[name] is not defaults[name] and not (np.ndim(given[name]) == 0 and given[name] == defaults[name]):
                raise ValueError(f"{name} applies to transport='particles', not to transport='cells'")
    else:
        for name in ("max_thickness", "_max_contamination_value"):
            if (max_thickness if name == "max_thickness" else sim_kwargs.get(name)) is not None:
                raise ValueError(f"{name} is the cell simulator's crowding rule: give it with transport='cells' "
                                 "(particles do not crowd; spreading=True with terminal_thickness stops "
                                 "the film's spreading at a thickness)")
    return {"transport": transport,
            "advection": _choice("advection", given["advection"], ADVECTIONS),
            "coast_action": _choice("coast_action", given["coast_action"], COAST_ACTIONS),
            "refloat_half_life": _half_life(given["refloat_half_life"], shape),
            "weathering": _weathering(given)}


def _weathering(given: dict[str, Any]) -> Any:
    """The weathering object given, or one built from ``oil_type`` and ``temperature``."""
    from .oil import Oil, oil_by_name
    from .weathering import Weathering, constant_temperature_k

    oil_type, temperature = given["oil_type"], _temperature_c(given["temperature"])
    if oil_type is None:
        if given["temperature"] is not None:
            raise ValueError("temperature is the sea's for the weathering of an oil: it needs oil_type")
        if given["waves"] is not None and given["weathering"] is None:
            raise ValueError("waves act on the weathering: they need oil_type (or weathering)")
        return given["weathering"]
    if given["weathering"] is not None:
        raise TypeError("give oil_type or weathering, not both (oil_type builds the weathering)")
    if isinstance(oil_type, str):
        oil = oil_by_name(oil_type)
    elif isinstance(oil_type, Oil):
        oil = oil_type
    else:
        raise TypeError(f"oil_type must be an oil's name or an Oil, got {type(oil_type).__name__}")
    celsius = DEFAULT_SEA_TEMPERATURE_C if temperature is None else temperature
    return Weathering(oil, temperature_k=constant_temperature_k(celsius))


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))


def _temperature_c(value: Any) -> float | None:
    """A constant temperature given (deg C); None when none is, or forcing sources are."""
    if value is None or isinstance(value, SeaTemperature):
        return None
    if _is_number(value):
        return float(value)
    if isinstance(value, (list, tuple)) and any(_is_number(item) for item in value):
        raise TypeError("temperature is a constant (deg C) or forcing sources (files, datasets), not both")
    if isinstance(value, (str, os.PathLike, list, tuple)) or hasattr(value, "data_vars"):
        return None
    raise TypeError(f"temperature must be deg C, a NetCDF path, a glob, a Dataset or a list of them, "
                    f"got {type(value).__name__}")


def _sea_readers(given: dict[str, Any]) -> tuple[SeaTemperature | None, Waves | None]:
    """The readers of the temperature and the waves given as forcing sources."""
    temperature, waves = given["temperature"], given["waves"]
    reader = None
    if temperature is not None and _temperature_c(temperature) is None:
        reader = temperature if isinstance(temperature, SeaTemperature) else SeaTemperature(temperature)
    if waves is not None and not isinstance(waves, Waves):
        if isinstance(waves, (Currents, Wind, SeaTemperature)):
            raise TypeError(f"waves got a forcing.{type(waves).__name__}; use forcing.Waves(...)")
        waves = Waves(waves)
    return reader, waves


def plan_forecast(
    map: Any,  # noqa: A002 - the name callers use
    lat: float | None,
    lon: float | None,
    start: _dt.datetime,
    duration: _dt.timedelta,
    time_step: _dt.timedelta,
    **arguments: Any,
) -> ForecastPlan:
    """The arguments of :func:`velmora_tools.forecast.run` (which documents them; the
    optional ones are those of :mod:`~velmora_tools.forecast.options`, defaults for the ones
    not given), checked; of the forcing only the metadata is read (for the memory
    estimate), with the records where files of one product overlap (they must agree),
    and nothing is run yet. The forcing files are identified here: one that changes
    before the run reads it is refused then."""
    # what is not one of forecast.run's own arguments is a simulator keyword
    sim_kwargs = {key: value for key, value in arguments.items() if key not in DEFAULTS}
    given = {**DEFAULTS, **{key: value for key, value in arguments.items() if key in DEFAULTS}}
    geomap = _as_map(map)
    georef = geomap._georef()
    grid = np.ascontiguousarray(geomap.grid, dtype=np.int32)
    start_us = _utc_naive(start)
    duration = _timedelta("duration", duration)
    time_step = _timedelta("time_step", time_step)
    if time_step <= _dt.timedelta(0):
        raise ValueError(f"time_step must be positive, got {format_duration(time_step)}")
    if duration < _dt.timedelta(0):
        raise ValueError(f"duration must not be negative, got {format_duration(duration)}")
    backward = given["backward"]
    if not isinstance(backward, (bool, np.bool_)):
        raise TypeError(f"backward must be True or False, got {backward!r}")
    backward = bool(backward)
    duration_us = int(duration / _dt.timedelta(microseconds=1))
    if backward:
        check_times(start_us, _dt.timedelta(0))
        # the earliest time, by integer arithmetic (a datetime64 difference would wrap)
        begin_us = int(start_us.astype(np.int64)) - duration_us
        if begin_us < -(-int(FIRST_TIME.astype(np.int64)) // 1000):
            raise ValueError(f"the forecast back from {format_time(start_us)} for {format_duration(duration)} "
                             f"leaves the dates its time axis holds (from "
                             f"{np.datetime_as_string(FIRST_TIME, unit='D')})")
        check_times(np.datetime64(begin_us, "us"), duration)
    else:
        check_times(start_us, duration)
    span_us = np.timedelta64(duration_us, "us")
    first = start_us.astype("datetime64[ns]")
    earliest, latest = (start_us - span_us, start_us) if backward else (start_us, start_us + span_us)

    area = read_area(given["seed_area"], geomap) if given["seed_area"] is not None else None
    track = read_track(given["track"], geomap, start_us, earliest, latest) if given["track"] is not None else None
    rate = read_rate(given["release_rate"], start_us, earliest, latest) if given["release_rate"] is not None else None
    if track is not None and rate is not None and not (
            track.seconds[0] <= rate.seconds[0] and rate.seconds[-1] <= track.seconds[-1]):
        raise ValueError("the track must cover the release_rate's times: the source is on the track "
                         "while it leaks")
    if area is not None and track is not None:
        raise TypeError("give seed_area or track, not both (an area at one time, or a moving point)")
    if area is not None or track is not None:
        if lat is not None or lon is not None:
            raise TypeError(f"give lat/lon or {'seed_area' if area is not None else 'track'}, not both "
                            "(pass lat=None, lon=None: the release says where the oil starts)")
        if area is not None:
            lat, lon = (float(c) for c in geomap.centre(*area.centre))
        else:
            assert track is not None
            t0 = rate.seconds[np.argmax(rate.per_hour > 0)] if rate is not None else track.seconds[0]
            tx, ty = track.at(np.array([t0]))
            lat, lon = (float(c[0]) for c in georef.lat_lon(tx, ty))
    elif lat is None or lon is None:
        raise TypeError("lat and lon are needed: where the oil starts (or give seed_area or track)")
    x0, y0 = geomap.cell_of(lat, lon)
    lon = georef.wrap_lon(float(lon))
    px, py = (float(c) for c in georef.position(lat, lon))
    # A spill on the south or east edge of the map belongs to the last row or column.
    px, py = min(px, np.nextafter(float(georef.rows), 0.0)), min(py, np.nextafter(float(georef.columns), 0.0))
    steps = _steps("duration", duration, time_step)
    output_every = given["output_every"]
    if output_every is None:
        every = max(1, round(DEFAULT_OUTPUT_EVERY / time_step))
    else:
        output_every = _timedelta("output_every", output_every)
        if output_every <= _dt.timedelta(0):
            raise ValueError(f"output_every must be positive, got {format_duration(output_every)}")
        every = _steps("output_every", output_every, time_step)
    windage = float(given["windage"])
    if not (math.isfinite(windage) and windage >= 0):
        raise ValueError(f"windage must be a finite number >= 0, got {windage}")
    diffusivity = float(given["diffusivity"])
    members = check_count("members", given["members"])
    particles = check_count("particles", given["particles"])
    seed = given["seed"]
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an integer, got {seed!r}")
    low, high = int(seed), int(seed) + members - 1
    if low < INT32_MIN or high > INT32_MAX or low <= -1 <= high:
        raise ValueError(
            f"member seeds {low}..{high} must be 32-bit integers other than -1 "
            "(which would draw an unreproducible seed)"
        )
    for key in sim_kwargs:
        if key in _DERIVED:
            raise TypeError(f"forecast.run sets {key} itself, from {_DERIVED[key]}")
        if key not in SIMULATOR_KEYWORDS:
            raise TypeError(f"forecast.run got an unknown keyword {key!r} "
                            f"(simulator keywords it passes on: {', '.join(sorted(SIMULATOR_KEYWORDS))})")
    flow, fuel, capacity = check_simulator_keywords(sim_kwargs)
    time_interpolation = given["time_interpolation"]
    if time_interpolation not in TIME_INTERPOLATIONS:
        rules = ", ".join(repr(r) for r in TIME_INTERPOLATIONS)
        raise ValueError(f"time_interpolation must be one of {rules}, got {time_interpolation!r}")
    oil_volume = _positive_or_none("oil_volume", given["oil_volume"])
    max_thickness = _positive_or_none("max_thickness", given["max_thickness"])
    if max_thickness is not None and "_max_contamination_value" in sim_kwargs:
        raise TypeError("give max_thickness or _max_contamination_value, not both "
                        "(the thickness limit sets the particles per full cell)")
    if max_thickness is not None and oil_volume is None:
        raise ValueError("max_thickness needs oil_volume: the volume each particle stands for")
    if rate is not None:
        if oil_volume is not None and not math.isclose(oil_volume, rate.volume, rel_tol=1e-3):
            raise ValueError(f"oil_volume {oil_volume:g} m3 differs from the {rate.volume:g} m3 the "
                             "release_rate releases; give one of them")
        oil_volume = rate.volume
    if max_thickness is not None and oil_volume is not None:
        fits = georef.cell_ns_m * georef.cell_ew_m_at(float(lat)) * max_thickness
        capacity = int(min(max(1, math.floor(fits / (oil_volume / particles))), INT32_MAX))
    elif "_max_contamination_value" not in sim_kwargs:
        capacity = INT32_MAX  # nothing crowds: the particle count is only a resolution
    transport = _transport_options(given, sim_kwargs, max_thickness, grid.shape)
    sigmas = {}
    for name in ("current_sigma", "wind_sigma", "radius"):
        value = given[name]
        number = float(value)
        if not (math.isfinite(number) and number >= 0):
            raise ValueError(f"{name} must be a finite number >= 0, got {value!r}")
        sigmas[name] = number
    release_steps = 0
    release_duration = given["release_duration"]
    if release_duration is not None:
        release_duration = _timedelta("release_duration", release_duration)
        if release_duration <= _dt.timedelta(0) or release_duration > duration:
            raise ValueError(f"release_duration must be positive and at most the duration "
                             f"{format_duration(duration)}, got {format_duration(release_duration)}")
        if fuel > 0:
            raise TypeError("give release_duration or _source_fuel, not both (two continuous releases)")
        release_steps = _steps("release_duration", release_duration, time_step)
    if release_duration is not None and (track is not None or rate is not None):
        raise TypeError("give release_duration or a track / release_rate, not both "
                        "(their times say when the oil is released)")
    if (area is not None or track is not None or rate is not None) and fuel > 0:
        raise TypeError("give _source_fuel or seed_area / track / release_rate, not both "
                        "(the simulator's own source releases from one cell)")
    if area is not None and sigmas["radius"] > 0:
        raise TypeError("give radius or seed_area, not both (the area says where the oil starts)")
    lengths = {}
    for name in ("current_length_km", "current_time_hours", "wind_time_hours"):
        lengths[name] = _positive_or_none(name, given[name])
    if lengths["current_time_hours"] is not None and lengths["current_length_km"] is None:
        raise TypeError("current_time_hours needs current_length_km (the field of earlier versions is "
                        "frozen and in cells)")
    backend = given["backend"]
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(repr(b) for b in BACKENDS)}, got {backend!r}")
    workers = given["workers"]
    if workers is None:
        workers = min(usable_cpus(), members)
    workers = check_count("workers", workers)
    outputs = len(range(0, steps + 1, every)) + 1
    currents, wind = given["currents"], given["wind"]
    currents_reader = _reader(currents, Currents, Wind, "currents")
    wind_reader = _reader(wind, Wind, Currents, "wind")
    forcing_bytes = sum(reader.memory_bytes(grid.size, earliest.astype(first.dtype),
                                                     latest.astype(first.dtype))
                        for reader in (currents_reader, wind_reader) if reader is not None)
    sea_readers = _sea_readers(given)
    forcing_bytes += sum(reader.memory_bytes(grid.size, earliest.astype(first.dtype), latest.astype(first.dtype))
                         for reader in sea_readers if reader is not None)
    require_memory(forecast_bytes(members=members, cells=grid.size, outputs=outputs, steps=steps,
                                  particles=max_particles(particles, fuel, flow, steps), workers=workers,
                                  forcing=forcing_bytes),
                   f"a forecast of {members} member(s) x {outputs} outputs x {grid.shape[0]} x "
                   f"{grid.shape[1]} cells over {steps} steps")
    seeds = tuple(range(low, high + 1))
    step_us = int(time_step / _dt.timedelta(microseconds=1))
    dt_s = time_step.total_seconds()
    gamma = gamma_for_diffusivity(diffusivity, dt_s, georef.cell_ns_m, georef.cell_ew_m_at(float(lat)))
    plan = ForecastPlan(
        geomap=geomap, georef=georef, grid=grid, lat=float(lat), lon=float(lon), cell=(x0, y0),
        position=(px, py), first=first, steps=steps, step_us=step_us, dt_s=dt_s,
        outputs=tuple(sorted(set(range(0, steps + 1, every)) | {steps})),
        windage=windage, diffusivity=diffusivity, gamma=gamma, seed=int(seed), seeds=seeds,
        particles=particles, flow=flow, fuel=fuel, capacity=capacity,
        time_interpolation=time_interpolation, oil_volume=oil_volume, max_thickness=max_thickness, current_sigma=sigmas["current_sigma"],
        wind_sigma=sigmas["wind_sigma"], radius=sigmas["radius"], release_steps=release_steps,
        workers=workers, backend=backend,
        currents=currents_reader, wind=wind_reader,
        describe_currents=_describe(currents), describe_wind=_describe(wind),
        area=area, track=track, rate=rate, backward=backward,
        current_length_m=None if lengths["current_length_km"] is None else lengths["current_length_km"] * 1000.0,
        current_time_s=None if lengths["current_time_hours"] is None else lengths["current_time_hours"] * 3600.0,
        wind_time_s=None if lengths["wind_time_hours"] is None else lengths["wind_time_hours"] * 3600.0,
        **transport,
    )
    if sea_readers != (None, None):
        from .sea_state import SeaState

        plan = _dc.replace(plan, sea_state=SeaState(plan, *sea_readers))
    return _with_spreading(plan, given, oil_volume)


def _with_spreading(plan: ForecastPlan, given: dict[str, Any], oil_volume: float | None) -> ForecastPlan:
    from .physics import oil_density
    from .spreading import WATER_DENSITY, check, terminal_thickness

    spreading, terminal = given["spreading"], _positive_or_none("terminal_thickness", given["terminal_thickness"])
    if spreading is None:  # on wherever the film's volume is known and it can spread
        spreading = terminal is not None or (
            oil_volume is not None and plan.transport == "particles" and not plan.backward
            and oil_density(plan) < WATER_DENSITY)
    check(spreading, terminal, oil_volume=oil_volume, transport=plan.transport, backward=plan.backward,
          oil_density=oil_density(plan))
    if not spreading:
        return plan
    return _dc.replace(plan, spreading=True, terminal_thickness=terminal_thickness(plan, terminal))
