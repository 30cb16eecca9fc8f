from __future__ import annotations

import numpy as np
import pytest
import small_maps


@pytest.fixture
def island() -> np.ndarray:
    return small_maps.island()


@pytest.fixture
def open_sea() -> np.ndarray:
    return np.ones((10, 10), dtype=np.int32)
