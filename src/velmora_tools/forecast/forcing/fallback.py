"""The fallback order of several products: at each time and cell, the first one that has
data there. Products whose time axis reaches the time come first, each in the order the
sources were given (a fine model first, a coarse one behind it)."""

from __future__ import annotations

import numpy as np

from .products import Product
from .sampler import Sampler

__all__ = ["first_with_data"]


def first_with_data(products: list[Product], samplers: list[Sampler], shape: tuple[int, ...],
                    when: np.datetime64 | None, reached: list[bool] | None = None
                    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Eastward and northward components (m/s) at ``when`` sampled by each product's
    sampler into an array of ``shape``, and the cells where both have data. ``reached[k]``
    is set when product ``k`` has data on some cell."""
    east = np.zeros(shape)
    north = np.zeros(shape)
    valid = np.zeros(shape, dtype=bool)
    order = list(range(len(products)))
    if when is not None:  # products whose time axis reaches this time come first
        order.sort(key=lambda k: not products[k].covers(when))
    for k in order:
        product = products[k]
        e, n = product.record(product.index_at(when) if when is not None else 0)
        se, good_e = samplers[k](e)
        sn, good_n = samplers[k](n)
        if reached is not None:
            reached[k] = reached[k] or bool((good_e & good_n).any())
        if len(order) == 1:  # one product: its samples as they are
            valid = good_e & good_n
            east, north = se, sn
            east[~valid] = 0.0
            north[~valid] = 0.0
            break
        take = good_e & good_n & ~valid
        east[take] = se[take]
        north[take] = sn[take]
        valid |= take
    return east, north, valid
