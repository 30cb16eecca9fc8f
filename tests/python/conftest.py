from __future__ import annotations

import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAP_DIRS = [ROOT / "velmora_tools" / "data", ROOT.parent / "shared" / "data" / "maps"]


def real_map(name: str) -> np.ndarray:
    for folder in MAP_DIRS:
        path = folder / f"{name}.npy"
        if path.exists():
            return np.load(path).astype(np.int32)
    pytest.skip(f"map {name} not available")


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
