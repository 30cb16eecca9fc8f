"""SpillPatrol configurations and a bit-for-bit comparison, shared by the tests of its engines."""

from __future__ import annotations

import numpy as np


def same_bits(a, b, where="") -> None:
    """Asserts equal structure, types and, for arrays and floats, equal bits (NaN and -0.0 included)."""
    assert type(a) is type(b), f"{where}: {type(a)} vs {type(b)}"
    if isinstance(a, dict):
        assert list(a) == list(b), f"{where}: keys {list(a)} vs {list(b)}"
        for key in a:
            same_bits(a[key], b[key], f"{where}.{key}")
    elif isinstance(a, (tuple, list)):
        assert len(a) == len(b), where
        for k, (x, y) in enumerate(zip(a, b)):
            same_bits(x, y, f"{where}[{k}]")
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape, f"{where}: {a.dtype}{a.shape} vs {b.dtype}{b.shape}"
        if a.dtype == object:
            for k, (x, y) in enumerate(zip(a, b)):
                same_bits(x, y, f"{where}[{k}]")
        else:
            assert a.tobytes() == b.tobytes(), f"{where}: {a} vs {b}"
    elif isinstance(a, float):
        assert np.float64(a).tobytes() == np.float64(b).tobytes(), f"{where}: {a!r} vs {b!r}"
    else:
        assert a == b, f"{where}: {a!r} vs {b!r}"


def open_sea():
    return np.ones((16, 20), dtype=np.int32)


def islands():
    # land at the edges, an island, and blocked cells (value 2) that count in the smoothing
    grid = np.ones((24, 30), dtype=np.int32)
    grid[0, :] = 0
    grid[:, 0] = 0
    grid[8:12, 10:16] = 0
    grid[3:5, 20:22] = 2
    return grid


# (env keywords, reset options): edges of the map in view, plain and smoothed density,
# windows of 1, 25, 121 and 225 cells (NumPy's pairwise sum changes at 128), sources drawn
# by the simulator, several sources, full cells, a warm-up, triangular fields, capacity 0.
CASES = {
    "gibraltar": ({"map": "strait_of_gibraltar"}, None),
    "gibraltar-plain-r7": ({"map": "strait_of_gibraltar", "gaussian": False, "view_radius": 7}, None),
    "open-sea-edges": (
        {"map": open_sea(), "view_radius": 4, "start_radius": 30, "sim_kwargs": {"flow": 40.0, "dt": 2.0}},
        {"start": (0, 19), "source": (1, 1)},
    ),
    "islands-random-sources": (
        {"map": islands(), "view_radius": 0, "source": "random", "sim_kwargs": {"number_of_sources": 2}},
        None,
    ),
    "islands-crowded": (
        {
            "map": islands(),
            "view_radius": 3,
            "source": [(5, 5), (20, 25)],
            "warmup_steps": 5,
            "sim_kwargs": {"max_contamination_value": 1, "flow": 30.0, "triangular": True},
        },
        None,
    ),
    "islands-capacity-1-plain": (
        {"map": islands(), "view_radius": 2, "gaussian": False, "sim_kwargs": {"max_contamination_value": 1}},
        {"source": (12, 12)},
    ),
    "islands-capacity-1": (
        {"map": islands(), "view_radius": 2, "sim_kwargs": {"max_contamination_value": 1}},
        {"source": (12, 12)},
    ),
}
