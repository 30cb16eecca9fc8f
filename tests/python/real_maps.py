"""Real coastline maps for tests: the bundled copies, or the shared originals."""

from __future__ import annotations

import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def real_map(name: str, fallback_shape: tuple[int, int] | None = None) -> np.ndarray:
    """The named map; without it, a stand-in of `fallback_shape` (open water with
    scattered land), or a skip when no shape is given."""
    bundled = ROOT / "src" / "velmora_tools" / "data" / f"{name}.npz"
    if bundled.exists():
        with np.load(bundled) as data:
            return data["grid"].astype(np.int32)
    shared = ROOT.parent / "shared" / "data" / "maps" / f"{name}.npy"
    if shared.exists():
        return np.load(shared).astype(np.int32)
    if fallback_shape is None:
        pytest.skip(f"map {name} not available")
    rng = np.random.default_rng(0)
    return (rng.random(fallback_shape) > 0.3).astype(np.int32)
