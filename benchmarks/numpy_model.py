"""The particle pass written the way a NumPy user would write it.

Same drift (current of the particle's cell times ``kc`` plus wind times
``kw``, times ``dt``), the same uniform spreading ``gamma * U(-2, 2)`` per axis
(not scaled by ``dt``), the same exits (a candidate whose truncated cell is
off the map removes the particle) and the same land test (a candidate on a
cell whose value is not 1 keeps the old position), vectorised over all
particles. The per-cell count is rebuilt every step with ``bincount``, which
is how a vectorised model keeps it. There is no capacity rule (no search for a
free cell) and no emission: this is what the simulator's step costs without
its sequential parts.

Randomness comes from NumPy's default generator, so the trajectories are not
the simulator's; only the work per particle-step is the same.
"""

from __future__ import annotations

import numpy as np


class NumpyDrift:
    """Particles on a grid: ``grid`` has shape (X, Y) = base matrix; ``u`` and
    ``v`` have shape (Y, X) and are indexed (y, x) as the simulator's fields;
    ``positions`` has shape (2, N), row 0 x and row 1 y."""

    def __init__(self, grid, u, v, wind, positions, *, dt, kw, kc, gamma, seed=0):
        self.grid = np.ascontiguousarray(grid, dtype=np.int32)
        self.cols, self.rows = self.grid.shape  # x range, y range
        # Flattened (y, x) fields so one gather serves each component.
        self.v_flat = np.asarray(v, dtype=np.float64).reshape(-1, order="C")
        self.u_flat = np.asarray(u, dtype=np.float64).reshape(-1, order="C")
        self.water_flat = (self.grid == 1).reshape(-1, order="C")
        self.dt = float(dt)
        self.kc = float(kc)
        self.gamma = float(gamma)
        self.wx = float(kw) * float(wind[0])
        self.wy = float(kw) * float(wind[1])
        self.px = np.array(positions[0], dtype=np.float64)
        self.py = np.array(positions[1], dtype=np.float64)
        self.rng = np.random.default_rng(seed)
        self.density = np.zeros(self.grid.size, dtype=np.int64)
        self._count()

    @property
    def count(self) -> int:
        return int(self.px.size)

    def _count(self):
        cells = self.px.astype(np.int64) * self.rows + self.py.astype(np.int64)
        self.density = np.bincount(cells, minlength=self.grid.size)

    def step(self):
        px, py = self.px, self.py
        n = px.size
        ox = px.astype(np.int64)  # truncation toward zero, as the simulator does
        oy = py.astype(np.int64)
        field = oy * self.cols + ox  # (y, x) in the flattened fields
        r = self.rng.uniform(-2.0, 2.0, size=(2, n))
        r *= self.gamma
        nx = ((self.kc * self.v_flat[field] + self.wx) * self.dt + r[0]) + px
        ny = ((self.kc * self.u_flat[field] + self.wy) * self.dt + r[1]) + py
        # trunc(n) in [0, size - 1]  <=>  -1 < n < size; NaN fails both.
        inside = (nx > -1.0) & (nx < self.cols) & (ny > -1.0) & (ny < self.rows)
        if not inside.all():
            px, py, nx, ny = px[inside], py[inside], nx[inside], ny[inside]
        cell = nx.astype(np.int64) * self.rows + ny.astype(np.int64)
        water = self.water_flat[cell]
        self.px = np.where(water, nx, px)
        self.py = np.where(water, ny, py)
        self._count()
