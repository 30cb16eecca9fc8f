"""The film's own spreading on the particle path (``spreading=True``).

Each release of a step is a slick of volume V that spreads in the gravity-viscous
regime, its area A(t) = pi k2^2 (Delta g V^2 t^(3/2) / sqrt(nu_w))^(1/3). The slick is
represented by its particles' spread: a disc of area A has the per-axis variance
A / (4 pi), so a particle draws, each step, a random displacement of that variance's
increment over the step (a random walk whose diffusivity falls as t^(-1/2)). The
release starts as a disc of the area at the end of the gravity-inertial regime. The
spreading stops once the film's centre, 2 V / A thick for that variance, is as thin as
the oil's terminal thickness. Every displacement goes through the segment walk of
:mod:`.drift`, so the film never spreads across land.
"""

from __future__ import annotations

import math
import warnings
from typing import Any

import numpy as np

__all__ = ["GRAVITY", "K1", "K2", "TERMINAL_THICKNESS_M", "WATER_DENSITY", "WATER_VISCOSITY",
           "Spreading", "area", "check", "start_time", "terminal_thickness"]

GRAVITY = 9.81  # m s-2
WATER_DENSITY = 1025.0  # kg m-3, sea water
WATER_VISCOSITY = 1.0e-6  # m2 s-1, kinematic, sea water near 20 deg C
#: The gravity-inertial and the gravity-viscous coefficients of the three-regime theory.
K1, K2 = 1.14, 1.45
#: Thickness (m) at which a film of the class stops spreading: velmora's estimates of the
#: orders of magnitude the literature gives (thinner for light products, thicker for
#: residual fuels); ``terminal_thickness`` overrides them. Without an oil: a medium crude's.
TERMINAL_THICKNESS_M = {"gasoline": 1e-5, "condensate": 1e-5, "kerosene": 1e-5, "diesel": 1e-5,
                        "light crude": 5e-5, "medium crude": 1e-4, "heavy crude": 2e-4,
                        "intermediate fuel oil": 5e-4, "heavy fuel oil": 1e-3, "": 1e-4}


def _delta(oil_density: float) -> float:
    return (WATER_DENSITY - oil_density) / WATER_DENSITY


def start_time(volume: Any, oil_density: float) -> Any:
    """Seconds after release at which the gravity-inertial regime gives way to the gravity-viscous one."""
    return (K2 / K1) ** 4 * np.cbrt(volume / (_delta(oil_density) * GRAVITY * WATER_VISCOSITY))


def area(volume: Any, seconds: Any, oil_density: float) -> Any:
    """m2 of a film of ``volume`` m3 at ``seconds`` after release, gravity-viscous regime."""
    term = _delta(oil_density) * GRAVITY * np.square(volume) * np.power(seconds, 1.5) / math.sqrt(WATER_VISCOSITY)
    return math.pi * K2 ** 2 * np.cbrt(term)


def terminal_thickness(plan: Any, given: float | None) -> float:
    """The terminal thickness given, else the table's for the oil's class."""
    if given is not None:
        return float(given)
    oil = getattr(plan.weathering, "oil", None) if plan is not None else None
    return TERMINAL_THICKNESS_M.get(getattr(oil, "oil_class", "") or "", TERMINAL_THICKNESS_M[""])


def check(spreading: Any, terminal: Any, *, oil_volume: float | None, transport: str, backward: bool,
          oil_density: float) -> None:
    """Refuse spreading where it cannot apply."""
    if not isinstance(spreading, (bool, np.bool_)):
        raise TypeError(f"spreading must be True or False, got {spreading!r}")
    if terminal is not None and not spreading:
        raise ValueError("terminal_thickness applies to spreading=True")
    if not spreading:
        return
    if transport != "particles":
        raise ValueError("spreading applies to transport='particles' (the cell path crowds with max_thickness)")
    if oil_volume is None:
        raise ValueError("spreading needs oil_volume: the film's area grows with its volume")
    if backward:
        raise ValueError("spreading cannot run backward: a film does not gather itself up")
    if oil_density >= WATER_DENSITY:
        raise ValueError(f"spreading needs oil lighter than sea water ({WATER_DENSITY:g} kg/m3), "
                         f"got {oil_density:g} kg/m3")


class Spreading:
    """The spreading of one member's particles: each particle remembers its release's
    volume and step, and draws from a stream of its own."""

    def __init__(self, plan: Any, capacity: int, density: float, terminal: float, seed: int):
        self.dt = plan.dt_s
        self.density = density
        self.terminal = terminal
        self.volume = np.zeros(capacity)
        self.born = np.zeros(capacity, dtype=np.int64)
        self.release_volume = np.zeros(plan.steps + 1)  # by release step
        self.rng = np.random.default_rng(np.random.SeedSequence(seed % 2**32, spawn_key=(31,)))

    def _variance(self, volume: np.ndarray, age_s: np.ndarray) -> np.ndarray:
        """Per-axis variance (m2) of a release's film at ``age_s`` after release."""
        cap = 2.0 * volume / self.terminal  # the area at which the centre is terminal thick
        return np.minimum(area(volume, start_time(volume, self.density) + age_s, self.density), cap) / (4 * math.pi)

    def release(self, part: slice, volume: float, k: int, x: np.ndarray, y: np.ndarray, water: np.ndarray,
                ew_at: Any, ns: float, first_obstacle: Any) -> None:
        """Spread the particles ``part`` released at step ``k`` over a disc of the initial
        area around where they start, each walked there from its start."""
        self.volume[part], self.born[part] = volume, k
        self.release_volume[k] = volume
        count = x[part].size
        radius = 2.0 * np.sqrt(self._variance(np.full(count, volume), np.zeros(count)))
        r = radius * np.sqrt(self.rng.random(count))
        angle = 2.0 * np.pi * self.rng.random(count)
        x0, y0 = x[part].copy(), y[part].copy()
        x1 = x0 - r * np.sin(angle) / ns
        y1 = y0 + r * np.cos(angle) / ew_at(x0)
        what, t, wi, wj, _ = first_obstacle(x0, y0, x1, y1, water)
        # a spread that meets land or the edge stops at the last water on its way, afloat
        t = np.where(what == 0, 1.0, t)
        x[part] = np.clip(x0 + t * (x1 - x0), wi, np.nextafter(wi + 1.0, 0.0))
        y[part] = np.clip(y0 + t * (y1 - y0), wj, np.nextafter(wj + 1.0, 0.0))

    def step(self, afloat: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
        """The spreading displacement (m south, m east) of the particles ``afloat`` over step ``k``."""
        # the particles of a release share its volume and age: each release's sigma is worked out once
        volume = self.release_volume[:k + 1]
        age = (k - np.arange(k + 1)) * self.dt
        by_release = np.sqrt(np.maximum(self._variance(volume, age + self.dt) - self._variance(volume, age), 0.0))
        sigma = by_release[self.born[afloat]]
        noise = self.rng.standard_normal((2, afloat.size))
        return noise[0] * sigma, noise[1] * sigma


def annotate(plan: Any, ds: Any, released: np.ndarray) -> None:
    """The spreading's attributes on the dataset, and a warning at each output where a
    cell's oil is thicker than the terminal thickness beyond the particles' noise."""
    from .physics import oil_density

    density = oil_density(plan)
    ds.attrs.update(spreading="gravity-viscous", terminal_thickness_m=plan.terminal_thickness)
    if "oil_thickness" not in ds:
        return
    values = ds["oil_thickness"].values
    # only a cell thicker than terminal can be so beyond its noise: the test runs on those alone
    where_i, where_r, where_c = np.nonzero(values > plan.terminal_thickness)
    thickness = values[where_i, where_r, where_c].astype(np.float64)
    # the ensemble-mean count behind each cell's thickness, for its Poisson noise
    row0 = int(ds.attrs.get("grid_window_offset", (0, 0))[0])  # the rows of a windowed grid
    cell_area = np.broadcast_to(plan.georef.cell_ns_m * plan.georef.cell_ew_m, (plan.georef.rows,))[row0 + where_r]
    per_particle = plan.volume_per_particle
    counts = thickness * cell_area * plan.members / per_particle
    noise = np.sqrt(counts) * per_particle / (plan.members * cell_area)
    over = thickness - 3.0 * noise > plan.terminal_thickness
    where_i, where_r, where_c, thickness = where_i[over], where_r[over], where_c[over], thickness[over]
    volumes = released * per_particle
    found: dict[str, list[str]] = {}
    for i, k in enumerate(plan.outputs):
        at = np.nonzero(where_i == i)[0]
        if not at.size:
            continue
        # the thickest such cell, the first in the grid's order among equals
        first = at[np.argmax(thickness[at])]
        r, c = where_r[first], where_c[first]
        steps = np.nonzero(volumes[:k + 1] > 0)[0]
        ages = (k - steps) * plan.dt_s
        v = volumes[steps]
        growing = np.any(area(v, start_time(v, density) + ages, density) < 2.0 * v / plan.terminal_thickness)
        why = ("the film is still spreading (its area has not yet grown to where it is that thin)" if growing
               else "oil gathered there after spreading stopped (against the coast or by the currents)")
        when = np.datetime_as_string(ds["time"].values[i], unit="m")
        found.setdefault(why, []).append(
            f"at {when} {thickness[first] * 1e6:.0f} um in the cell at {float(ds['lat'].values[r]):.4f} N, "
            f"{float(ds['lon'].values[c]):.4f} E")
    # one warning per reason, each output named with its thickest cell
    for why, where in found.items():
        warnings.warn(f"oil_thickness is more than the terminal thickness of {plan.terminal_thickness * 1e6:g} um "
                      f"at {len(where)} output(s) ({'; '.join(where)}): {why}", stacklevel=3)
