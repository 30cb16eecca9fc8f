"""Small hand-made maps shared by the fixtures and by the child processes of the
hostile-input tests, which run outside pytest."""

from __future__ import annotations

import numpy as np


def island() -> np.ndarray:
    """12 x 15 cells: land along x = 0 and y = 14, a 3 x 3 island, one blocked (2) cell."""
    base = np.ones((12, 15), dtype=np.int32)
    base[0, :] = 0
    base[:, -1] = 0
    base[5:8, 6:9] = 0
    base[3, 3] = 2
    return base
