"""The array properties of velmora.velmora, for every test that walks them: dtype,
number of dimensions, and the calls that may replace a member's storage (after
which an array read before keeps the values of its read)."""

from __future__ import annotations

import numpy as np

PROPERTIES = {
    "source_points": (np.int32, 2, ("reset",)),
    "contamination_position": (np.float64, 2, ("reset", "step")),
    "density": (np.int32, 2, ("reset",)),  # and changed in place by step
    "x": (np.int32, 2, ()),
    "y": (np.int32, 2, ()),
    "u": (np.float64, 2, ("reset",)),
    "v": (np.float64, 2, ("reset",)),
    "wind_speed": (np.float64, 1, ("reset",)),
}
MEMBERS = tuple(PROPERTIES)
# The members an episode fills, in the order reset installs them.
EPISODE_MEMBERS = tuple(name for name in MEMBERS if "reset" in PROPERTIES[name][2])
