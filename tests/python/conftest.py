from __future__ import annotations

import numpy as np
import pytest


@pytest.fixture
def island() -> np.ndarray:
    """A 12 x 15 sea with a land border on two sides, an island and a blocked (value 2) cell."""
    base = np.ones((12, 15), dtype=np.int32)
    base[0, :] = 0
    base[:, -1] = 0
    base[5:8, 6:9] = 0
    base[3, 3] = 2
    return base


@pytest.fixture
def open_sea() -> np.ndarray:
    return np.ones((10, 10), dtype=np.int32)
