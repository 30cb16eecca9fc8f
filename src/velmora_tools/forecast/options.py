"""The optional arguments of a forecast, declared once: :func:`velmora_tools.forecast.run`
takes its defaults from here, :func:`~velmora_tools.forecast.plan.plan_forecast` its names
and ``velmora forecast`` its options, defaults, bounds and help.

Names with a leading underscore are raw simulator keywords, which ``run`` takes through
its ``**sim_kwargs``; a default of None means "not given".
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from .._simulator_keywords import INT32_MIN, INT32_MAX

__all__ = ["ADVECTIONS", "BACKENDS", "COAST_ACTIONS", "DEFAULTS", "GRID_EXTENTS", "OPTIONS", "Option",
           "SIMULATOR_KEYWORDS", "TIME_INTERPOLATIONS", "TRANSPORTS"]

#: Where members run: threads of this process, or tasks of a Ray cluster.
BACKENDS = ("threads", "ray")
#: How the forcing between two records acts on a step.
TIME_INTERPOLATIONS = ("linear", "nearest", "previous")
#: How a member moves its oil: particles in continuous positions, or the simulator's cells.
TRANSPORTS = ("particles", "cells")
#: The particle path's time integration of the drift.
ADVECTIONS = ("euler", "rk2", "rk4")
#: What a particle whose move meets land does on the particle path.
COAST_ACTIONS = ("stranding", "previous")
#: Where the gridded fields are written: the whole map, or the window of it the oil reached.
GRID_EXTENTS = ("map", "window")


@dataclass(frozen=True)
class Option:
    """One optional argument of a forecast and, when it has a ``flag``, its command-line option."""

    name: str
    default: Any
    flag: str | None = None  # None: no option of its own on the command line
    help: str = ""
    metavar: str | None = None
    kind: type = float  # what the command line parses
    low: float | None = None  # least value, integers up to INT32_MAX
    high: float | None = None  # greatest value
    above: bool = False  # low itself refused
    other_than: int | None = None  # an integer the simulator reads as something else
    choices: tuple[str, ...] | None = None
    or_file: bool = False  # the command line takes a forcing file where the text is no number

    @property
    def dest(self) -> str:
        """The option's attribute on the parsed command line."""
        assert self.flag is not None
        return self.flag[2:].replace("-", "_")

    def accepts(self, value: Any) -> bool:
        """Whether the command line takes ``value`` (parsed as :attr:`kind`)."""
        if self.low is not None and (value < self.low or self.above and value == self.low):
            return False
        if self.high is not None and value > self.high:
            return False
        if self.kind is int and not (value <= INT32_MAX and value != self.other_than):
            return False
        return True

    @property
    def need(self) -> str:
        """What the command line says of a value it refuses."""
        if self.other_than is not None:
            return f"need a 32-bit integer other than {self.other_than}"
        if self.kind is int:
            return f"need {self.low:g}..2^31-1"
        if self.high is not None:
            return f"need {self.low:g}..{self.high:g}"
        return "must be positive" if self.above else f"must be >= {self.low:g}"


# In the order of ``velmora forecast --help``.
OPTIONS = (
    Option("currents", None),
    Option("wind", None),
    Option("windage", 0.03, "--windage", "fraction of the wind speed that moves the oil", low=0),
    Option("diffusivity", 0.0, "--diffusivity", "horizontal diffusivity, m2/s", metavar="K", low=0),
    Option("members", 1, "--members", "ensemble members", metavar="N", kind=int, low=1),
    Option("seed", 0, "--seed", "random seed of member 0 (member m uses S + m)", metavar="S", kind=int,
           low=INT32_MIN, other_than=-1),
    Option("output_every", None),
    Option("particles", 1000, "--particles", "particles released at the start", metavar="N", kind=int, low=1),
    Option("_source_fuel", 0, "--fuel", "particles released afterwards from the spill cell, --flow per step",
           metavar="N", kind=int, low=0),
    Option("_flow", 50.0, "--flow", "particles released per time step while --fuel lasts", low=0),
    Option("_max_contamination_value", None, "--max-contamination",
           "particles per cell at which a cell is full (the raw rule; "
           "default: nothing crowds unless --max-thickness)", metavar="N", kind=int, low=1),
    Option("oil_volume", None, "--oil-volume", "volume of oil the particles stand for, m3 (adds oil thickness)",
           metavar="M3", low=0, above=True),
    Option("max_thickness", None, "--max-thickness", "thickness at which a cell is full, m (needs --oil-volume)",
           metavar="M", low=0, above=True),
    Option("time_interpolation", "linear", "--time-interpolation",
           "how the forcing between two records acts on a step", kind=str, choices=TIME_INTERPOLATIONS),
    Option("radius", 0.0, "--radius", "release over a disc of this radius, m", metavar="M", low=0),
    Option("release_duration", None, "--release-hours", "release the particles evenly over this many hours",
           low=0, above=True),
    Option("current_sigma", 0.0, "--current-sigma", "RMS of each member's random current perturbation, m/s",
           metavar="M_S", low=0),
    Option("wind_sigma", 0.0, "--wind-sigma", "standard deviation of each member's wind offset, m/s",
           metavar="M_S", low=0),
    Option("current_length_km", None, "--current-length-km",
           "correlation length of the current perturbation, km (default: the field of earlier versions)",
           metavar="KM", low=0, above=True),
    Option("current_time_hours", None, "--current-time-hours",
           "correlation time of the current perturbation, hours (needs --current-length-km; default: frozen)",
           metavar="H", low=0, above=True),
    Option("wind_time_hours", None, "--wind-time-hours",
           "correlation time of each member's wind offset, hours (default: frozen)", metavar="H", low=0,
           above=True),
    Option("seed_area", None),
    Option("track", None),
    Option("release_rate", None),
    Option("backward", False),
    Option("workers", None),
    Option("backend", "threads", choices=BACKENDS),
    Option("transport", "particles", "--transport",
           "particles in continuous positions, or the simulator's own cells (the earlier rule)",
           kind=str, choices=TRANSPORTS),
    Option("advection", "rk2", "--advection", "time integration of the drift (particle transport)",
           kind=str, choices=ADVECTIONS),
    Option("coast_action", "stranding", "--coast-action",
           "a particle whose move meets land strands, or stays where it was (particle transport)",
           kind=str, choices=COAST_ACTIONS),
    Option("refloat_half_life", 24.0, "--refloat-hours",
           "half-life of stranded oil before it floats off again, hours (particle transport)",
           metavar="H", low=0, above=True),
    Option("spreading", None),
    Option("terminal_thickness", None, "--terminal-thickness",
           "thickness at which the film stops spreading, m (needs --oil-volume, spreads the film; default: the oil class's)",
           metavar="M", low=0, above=True),
    Option("weathering", None),
    Option("oil_type", None, "--oil", "the oil spilled, by name ('velmora oils' lists them): it weathers "
           "(particle transport)", metavar="NAME", kind=str),
    Option("temperature", None, "--temperature", "sea water temperature for the weathering: deg C, or a "
           "CF-NetCDF file of sea_water_temperature / sea_surface_temperature (K or degC) sampled at "
           "each particle, 15 deg C where it has no data (needs --oil; default 15)", metavar="C|FILE",
           low=-3.0, high=40.0, or_file=True),
    Option("waves", None),
    Option("grid_extent", "map", "--grid-extent",
           "grid the fields over the whole map or over the window of it the oil reached, with a margin of "
           "two cells (a smaller, faster file; the same values)", kind=str, choices=GRID_EXTENTS),
)

#: The defaults of :func:`velmora_tools.forecast.run`'s optional arguments.
DEFAULTS = {option.name: option.default for option in OPTIONS if not option.name.startswith("_")}
#: The raw simulator keywords a forecast passes on, with their defaults.
SIMULATOR_KEYWORDS = {option.name: option.default for option in OPTIONS if option.name.startswith("_")}
