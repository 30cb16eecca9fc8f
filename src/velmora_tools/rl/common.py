"""What the RL tasks share: the moves, the colours and outline of their frames, the
episodes' seeds and each task's table of outputs, read from the C++ engine.

Each task declares its outputs once, in its C++ header: name, dtype, one environment's
shape and kind (``observation``, ``info`` or ``step``). :class:`Outputs` reads that
table from the task's configuration, so the observation space, the observations and the
infos of the single environments and of the vector envs all follow it.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from gymnasium import spaces

from .._common import SEED_LIMIT

__all__ = ["ACTIONS", "ACTION_NAMES", "NO_LIMIT", "VESSEL_COLOUR", "Outputs", "draw_sim_seed", "outline"]

# Moves as (dx, dy) with x the map row and y the map column: stay, then the
# compass points clockwise from north (up the map).
ACTIONS = np.array(
    [(0, 0), (-1, 0), (-1, 1), (0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1)],
    dtype=np.int64,
)
ACTION_NAMES = ("stay", "N", "NE", "E", "SE", "S", "SW", "W", "NW")

# Magenta is far from every colour of the density ramp, so the vessel stays visible on the slick.
VESSEL_COLOUR = (255, 0, 200)

NO_LIMIT = 2**31 - 1  # an environment without a step limit never reaches it


def draw_sim_seed(rng: np.random.Generator) -> int:
    """An episode's simulator seed, drawn from the environment's generator."""
    return int(rng.integers(0, SEED_LIMIT))


def outline(image: np.ndarray, r0: int, c0: int, r1: int, c1: int, colour: tuple[int, int, int]) -> None:
    """Draw a one-pixel rectangle, clipped to the image."""
    h, w = image.shape[:2]
    ra, rb = max(r0, 0), min(r1, h - 1)
    ca, cb = max(c0, 0), min(c1, w - 1)
    if ra > rb or ca > cb:
        return
    for r in (r0, r1):
        if 0 <= r < h:
            image[r, ca : cb + 1] = colour
    for c in (c0, c1):
        if 0 <= c < w:
            image[ra : rb + 1, c] = colour


class Outputs:
    """A task's table of outputs for one configuration, as its C++ header declares it."""

    def __init__(self, table: list[tuple[str, str, tuple[int, ...], str]]) -> None:
        self.table = [(name, np.dtype(dtype), tuple(shape), kind) for name, dtype, shape, kind in table]
        self.observation_keys = tuple(name for name, _, _, kind in self.table if kind == "observation")
        self.info_keys = tuple(name for name, _, _, kind in self.table if kind == "info")
        self.shapes = {name: shape for name, _, shape, _ in self.table}
        self.dtypes = {name: dtype for name, dtype, _, _ in self.table}
        # the infos' scalars are Python numbers, as an environment written in Python gives them
        self._scalars = frozenset(name for name in self.info_keys if self.shapes[name] == ())

    def observation_space(self) -> spaces.Dict:
        """Every observation key as a Box over [0, 1] of its shape and dtype."""
        return spaces.Dict(
            {key: spaces.Box(0.0, 1.0, shape=self.shapes[key], dtype=self.dtypes[key])
             for key in self.observation_keys}
        )

    def observation(self, arrays: dict[str, np.ndarray], i: int) -> dict[str, np.ndarray]:
        """Environment ``i``'s observation from the engine's arrays (copies)."""
        return {key: arrays[key][i].copy() for key in self.observation_keys}

    def info(self, arrays: dict[str, np.ndarray], i: int) -> dict[str, Any]:
        """Environment ``i``'s info from the engine's arrays (copies)."""
        return {key: arrays[key][i].item() if key in self._scalars else arrays[key][i].copy()
                for key in self.info_keys}
