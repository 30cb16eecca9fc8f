"""A field sampled at the centres of some of the map's cells, whatever the forcing grid."""

from __future__ import annotations

import numpy as np

__all__ = ["Sampler", "Window"]

Window = tuple[int, int, int, int]  # rows r0..r1 and columns c0..c1 of the map (ends excluded)


class Sampler:
    """Samples a field at the centres of some cells of the map: ``flat`` indices into the
    flattened field and their ``weights``, one row per corner. Missing corners are left
    out and the others' weights renormalised; other cells get 0 and False.

    ``within(window)`` gives the sampler of the cells in a window of the map, whose
    fields are the window's: each cell's value is computed as for the whole map."""

    def __init__(self, rows: np.ndarray, columns: np.ndarray, flat: np.ndarray, weights: np.ndarray,
                 shape: tuple[int, int]):
        self._rows, self._columns = rows, columns
        self._flat = np.ascontiguousarray(flat, dtype=np.intp)
        self._weights = weights
        self._shape = shape
        self._cell_index = rows * shape[1] + columns
        self._full_weight = weights[0].copy()
        for corner in range(1, flat.shape[0]):
            self._full_weight += weights[corner]
        # Cells in row-major order (as np.nonzero gives them) fill a boolean mask in that order.
        self._mask: np.ndarray | None = None
        if self._cell_index.size == 0 or np.all(np.diff(self._cell_index) > 0):
            self._mask = np.zeros(shape, dtype=bool)
            self._mask.reshape(-1)[self._cell_index] = True

    @property
    def cells(self) -> int:
        """How many of the map's cells the grid reaches, whatever its values."""
        return int(self._cell_index.size)

    def within(self, window: Window) -> Sampler:
        r0, r1, c0, c1 = window
        rows, columns = self._rows, self._columns
        keep = (rows >= r0) & (rows < r1) & (columns >= c0) & (columns < c1)
        return Sampler(rows[keep] - r0, columns[keep] - c0, self._flat[:, keep], self._weights[:, keep],
                        (r1 - r0, c1 - c0))

    def __call__(self, field: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        flat, weights, shape = self._flat, self._weights, self._shape
        corners, cells = flat.shape
        values = np.take(np.ravel(field), flat)
        if np.isfinite(values).all():
            # Every corner counts (one of weight 0 adds nothing): the same sums, corner by
            # corner in the same order, without the masks.
            total = values[0] * weights[0]
            term = np.empty_like(total)
            for corner in range(1, corners):
                total += np.multiply(values[corner], weights[corner], out=term)
            weight = self._full_weight
        else:
            ok = np.isfinite(values) & (weights > 0)
            total = np.zeros(cells)
            weight = np.zeros(cells)
            for corner in range(corners):  # corner by corner: the same sums, in the same order, as ever
                total += np.where(ok[corner], values[corner] * weights[corner], 0.0)
                weight += np.where(ok[corner], weights[corner], 0.0)
        good = weight > 0
        out = np.zeros(shape)
        mask, cell_index = self._mask, self._cell_index
        if good.all() and mask is not None:
            out[mask] = total / weight
            return out, mask.copy()
        valid = np.zeros(shape, dtype=bool)
        if good.all():
            out.reshape(-1)[cell_index] = total / weight
            valid.reshape(-1)[cell_index] = True
        else:
            out.reshape(-1)[cell_index[good]] = total[good] / weight[good]
            valid.reshape(-1)[cell_index[good]] = True
        return out, valid
