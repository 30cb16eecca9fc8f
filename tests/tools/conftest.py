"""Small shared fixtures for the velmora_tools tests."""

from __future__ import annotations

import numpy as np
import pytest


@pytest.fixture
def asym_grid() -> np.ndarray:
    """A 9 x 14 int32 map with no symmetry: land along the top row and the left column,
    a land block off-centre towards the bottom right, water elsewhere."""
    grid = np.ones((9, 14), dtype=np.int32)
    grid[0, :] = 0
    grid[:, 0] = 0
    grid[5:7, 9:12] = 0
    return grid


@pytest.fixture
def map_csv(tmp_path, asym_grid):
    """``asym_grid`` written as a comma-separated map file."""
    path = tmp_path / "asym.csv"
    np.savetxt(path, asym_grid, fmt="%d", delimiter=",")
    return path
