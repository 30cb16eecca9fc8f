"""What several tool modules share: the seed range, the simulator's keywords, cell checks
and the machine's memory."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._simulator_keywords import INT32_MAX, KEYWORDS

# Simulator seeds are int32 and -1 means "from entropy", so drawn seeds stay below this.
SEED_LIMIT = INT32_MAX

# Keyword names of the simulator that a caller may set, without the leading underscore.
SIM_KEYWORDS = tuple(keyword.name for keyword in KEYWORDS)


def sim_keywords(kwargs: dict[str, Any]) -> dict[str, Any]:
    """The simulator's keywords with their leading underscore, given with or without it."""
    out: dict[str, Any] = {}
    for key, value in kwargs.items():
        name = key[1:] if key.startswith("_") else key
        if name not in SIM_KEYWORDS:
            raise TypeError(f"unknown simulator keyword {key!r}; known: {', '.join(SIM_KEYWORDS)}")
        if "_" + name in out:
            raise TypeError(f"simulator keyword {name!r} given twice")
        out["_" + name] = value
    return out


def water_cells(grid: np.ndarray) -> np.ndarray:
    """Every water cell (value 1) of the map as an (n, 2) array of (x, y)."""
    cells = np.argwhere(grid == 1)
    if len(cells) == 0:
        raise ValueError("the map has no water cell (value 1)")
    return cells


def checked_cells(cells: Any, grid: np.ndarray, what: str = "source") -> np.ndarray:
    """A cell (x, y) or a sequence of cells as an (n, 2) int64 array, each a water cell of ``grid``."""
    try:
        arr = np.asarray(cells, dtype=np.int64)
    except (TypeError, ValueError):
        arr = np.empty((0,), dtype=np.int64)
    if arr.ndim == 1:
        arr = arr.reshape(1, -1)
    if arr.ndim != 2 or arr.shape[1] != 2 or arr.shape[0] == 0:
        raise ValueError(f"{what} must be a cell (x, y) or a sequence of cells, got {cells!r}")
    rows, cols = grid.shape
    for x, y in arr.tolist():
        if not (0 <= x < rows and 0 <= y < cols) or grid[x, y] != 1:
            raise ValueError(f"{what} {(x, y)} is not a water cell of the map")
    return arr


def source_matrix(cells: Any, grid: np.ndarray) -> np.ndarray:
    """Source cells as the simulator's 2 x n int32 matrix, each checked to be water."""
    return np.ascontiguousarray(checked_cells(cells, grid, "source").T, dtype=np.int32)


def vector_seeds(seed: Any, num_envs: int) -> list[int | None]:
    """One seed per sub-environment, as Gymnasium's vector environments spread them."""
    if seed is None:
        return [None] * num_envs
    if isinstance(seed, (int, np.integer)):
        return [int(seed) + i for i in range(num_envs)]
    seeds = list(seed)
    if len(seeds) != num_envs:
        raise ValueError(f"expected {num_envs} seeds, got {len(seeds)}")
    return seeds


def reset_mask(options: dict[str, Any] | None, num_envs: int) -> tuple[dict[str, Any] | None, np.ndarray]:
    """The options without ``reset_mask``, and the environments a vector reset resets."""
    options = dict(options) if options is not None else None
    mask = options.pop("reset_mask", None) if options is not None else None
    if mask is None:
        return options, np.ones(num_envs, dtype=np.bool_)
    if not isinstance(mask, np.ndarray) or mask.dtype != np.bool_ or mask.shape != (num_envs,):
        raise TypeError(f"options['reset_mask'] must be a bool array of shape ({num_envs},)")
    if not mask.any():
        raise ValueError("options['reset_mask'] must select at least one environment")
    return options, mask
