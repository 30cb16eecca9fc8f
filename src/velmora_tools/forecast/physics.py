"""The simulator's physical parameters from the quantities a forecast is given in."""

from __future__ import annotations

import math
from typing import Any

__all__ = ["OIL_DENSITY_KG_M3", "gamma_for_diffusivity", "oil_density"]

#: Density that turns ``oil_volume`` into the particles' mass, kg m-3 (a medium crude).
OIL_DENSITY_KG_M3 = 900.0


def oil_density(plan: Any) -> float:
    """kg m-3 that turn ``oil_volume`` into mass: the weathering oil's at 15 deg C, else a medium crude's."""
    oil = getattr(plan.weathering, "oil", None)
    density = getattr(oil, "density_kg_m3", None)
    return OIL_DENSITY_KG_M3 if density is None else float(density)


def gamma_for_diffusivity(diffusivity: float, dt_seconds: float, cell_ns_m: float, cell_ew_m: float) -> float:
    """``_gamma`` whose random spreading matches a horizontal diffusivity ``K`` (m² s-1).

    Each step the simulator adds ``gamma * U(-2, 2)`` cells on each axis, a
    uniform draw of variance ``(4 gamma)² / 12 = 4 gamma² / 3`` cells². A
    random walk with diffusivity K spreads by a variance of ``2 K dt`` m² per
    axis and step. With one gamma for both axes, cells are measured by the
    geometric mean ``L = sqrt(cell_ns_m * cell_ew_m)`` of their two sides, so

        gamma = sqrt(3 K dt / 2) / L

    keeps the spread area right: in metres the north-south spread comes out
    ``1 / sqrt(cos(latitude))`` times too wide and the east-west one
    ``sqrt(cos(latitude))`` times too narrow (at 30 degrees, 7 % each), since
    a cell is longer north-south. Over many steps the sum of the uniform draws
    is close to the Gaussian spread of the random walk.
    """
    if not (math.isfinite(diffusivity) and diffusivity >= 0):
        raise ValueError(f"diffusivity must be a finite number >= 0 m2/s, got {diffusivity}")
    if diffusivity == 0:
        return 0.0
    return math.sqrt(1.5 * diffusivity * dt_seconds) / math.sqrt(cell_ns_m * cell_ew_m)
