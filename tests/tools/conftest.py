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


def _png_declaring(path, width: int, height: int):
    """A grey PNG of about a hundred bytes whose header declares ``width`` x ``height`` pixels."""
    import struct
    import zlib

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    rows = zlib.compress(b"\0" * (width + 1) * 2)  # the first rows only: decoding would fail late
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", rows) + chunk(b"IEND", b""))
    return path


@pytest.fixture
def png_declaring():
    """Writes a PNG that declares a size it does not hold: ``png_declaring(path, width, height)``."""
    return _png_declaring


@pytest.fixture(scope="module")
def ray_local():
    """A local Ray instance of two CPUs for the tests of a module (skipped without ray). Its
    object store is small: Ray's default, a third of the memory, once took the whole run down."""
    ray = pytest.importorskip("ray")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, object_store_memory=96 * 2**20)
    yield ray
    ray.shutdown()
