"""The bounds of a forecast's arguments and the memory it will need, checked before any work.

Each check raises at once with one line naming the argument: a number the simulator would
reject or misread is a ``ValueError`` (or ``TypeError``), and a run whose arrays would not
fit in what the process may still use (physical memory, its rlimits, its cgroup's limit:
:mod:`velmora_tools._memory`) is a ``MemoryError`` naming the size and the limit, raised
before anything is allocated.
"""

from __future__ import annotations

import datetime as _dt
import math
from typing import Any

import numpy as np

from .._memory import physical_memory_bytes, require_memory
from .._messages import format_time
from .._simulator_keywords import BY_NAME, check_count, check_keywords
from .options import SIMULATOR_KEYWORDS

__all__ = [
    "FIRST_TIME",
    "LAST_TIME",
    "check_count",
    "check_simulator_keywords",
    "check_times",
    "forecast_bytes",
    "format_duration",
    "format_time",
    "max_particles",
    "not_whole_steps",
    "physical_memory_bytes",
    "require_memory",
]

# The output's time axis is datetime64[ns]: these are the first and last instants it holds.
FIRST_TIME = np.datetime64(np.iinfo(np.int64).min + 1, "ns")
LAST_TIME = np.datetime64(np.iinfo(np.int64).max, "ns")


def format_duration(span: _dt.timedelta) -> str:
    """A duration as people write it: ``25 min``, ``48 h``, ``1 h 30 min``, ``10 s``, ``2.5 s``."""
    total = span.total_seconds()
    if total < 0:
        return "-" + format_duration(-span)
    if total == 0:
        return "0 s"
    whole = int(total)
    if total != whole or whole < 60:
        return f"{total:g} s"
    hours, rest = divmod(whole, 3600)
    minutes, seconds = divmod(rest, 60)
    parts = [f"{hours} h"] if hours else []
    if minutes:
        parts.append(f"{minutes} min")
    if seconds:
        parts.append(f"{seconds} s")
    return " ".join(parts)


def not_whole_steps(name: str, span: _dt.timedelta, step: _dt.timedelta) -> str:
    """The refusal of a span (named by its argument or option) that is not a whole number of steps."""
    return f"{name} {format_duration(span)} is not a whole number of {format_duration(step)} time steps"


def check_simulator_keywords(sim_kwargs: dict[str, Any]) -> tuple[float, int, int]:
    """``_flow``, ``_source_fuel`` and ``_max_contamination_value`` (when not given a
    forecast's defaults and the simulator's own capacity), checked as every entry point
    checks them (:func:`velmora_tools._simulator_keywords.check_keywords`)."""
    given = check_keywords({"_flow": SIMULATOR_KEYWORDS["_flow"], "_source_fuel": SIMULATOR_KEYWORDS["_source_fuel"],
                            "_max_contamination_value": BY_NAME["max_contamination_value"].default, **sim_kwargs})
    return given["_flow"], given["_source_fuel"], given["_max_contamination_value"]


def check_times(start: np.datetime64, duration: _dt.timedelta, what: str = "forecast") -> None:
    """Refuse a run from ``start`` (datetime64 of any unit) for ``duration`` that leaves the
    dates the output's time axis can hold."""
    # in whole microseconds, by integer arithmetic (a cast of the extreme nanoseconds wraps)
    first_us = -(-int(FIRST_TIME.astype(np.int64)) // 1000)
    last_us = int(LAST_TIME.astype(np.int64)) // 1000
    begin = start.astype("datetime64[us]")
    begin_us = int(begin.astype(np.int64))
    end_us = begin_us + int(duration / _dt.timedelta(microseconds=1))
    if not (first_us <= begin_us <= last_us and first_us <= end_us <= last_us):
        raise ValueError(
            f"the {what} from {format_time(begin)} for {format_duration(duration)} "
            f"leaves the dates its time axis holds ({np.datetime_as_string(FIRST_TIME, unit='D')} to "
            f"{np.datetime_as_string(LAST_TIME, unit='D')})")


def forecast_bytes(*, members: int, cells: int, outputs: int, steps: int, particles: float,
                   workers: int = 1, forcing: float = 0.0) -> float:
    """Bytes a forecast holds at its peak, in floating point so no product wraps around.

    Per member running at once (``workers`` of them) a simulator (map, counts, four
    float64 grids) and a flag per cell; per output the summed grids and the dataset's
    float32 fields; per step its forcing schedule; per particle position kept
    (``particles`` at most per member and output) its two float64 coordinates, their
    copies in the dataset, the time and the member; and the ``forcing`` bytes its
    readers give (:meth:`velmora_tools.forecast.forcing.Currents.memory_bytes`).
    """
    per_simulator = float(cells) * (4 + 4 + 4 * 8 + 1)
    per_output = float(cells) * (4 + 4 + 4 + 1 + 4 + 4)
    per_step = 256.0  # its forcing key: the records and weights acting on it
    per_position = 16.0 + 16.0 + 16.0 + 8.0 + 4.0
    return (float(min(workers, members)) * per_simulator + float(outputs) * per_output
            + float(steps) * per_step + float(members) * float(outputs) * float(particles) * per_position
            + forcing)


def max_particles(particles: int, fuel: int, flow: float, steps: int) -> float:
    """The most particles a member can hold: the first ones and what the source can release,
    at most ``flow`` (rounded up) plus one per step while the fuel lasts."""
    return float(particles) + min(float(fuel), float(steps) * (math.ceil(flow) + 1))
