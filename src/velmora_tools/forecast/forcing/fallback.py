"""The fallback order of several products: at each time and cell, the first one that has
data there. Products whose time axis reaches the time come first, each in the order the
sources were given (a fine model first, a coarse one behind it). Each product is taken at
the time as the rule of time interpolation gives it from its own records, so a coarse
product behind a finer one in time moves as it would alone."""

from __future__ import annotations

import numpy as np

from .products import Product, time_weights
from .sampler import Sampler

__all__ = ["first_with_data"]


def _sampled(product: Product, sampler: Sampler, when: np.datetime64 | None, rule: str
             ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The product's two components at ``when`` by ``rule`` and where each has data: a
    cell has data when every record blended there has."""
    weights = time_weights(product.times, when, when, rule) if when is not None else ((0, 1.0),)
    e, n = product.record(weights[0][0])
    se, good_e = sampler(e)
    sn, good_n = sampler(n)
    if len(weights) == 1:  # a record of the product's own: its samples as they are
        return se, good_e, sn, good_n
    w0 = weights[0][1]
    se, sn = w0 * se, w0 * sn
    for index, w in weights[1:]:
        e, n = product.record(index)
        re, ge = sampler(e)
        rn, gn = sampler(n)
        se += w * re
        sn += w * rn
        good_e &= ge
        good_n &= gn
    return se, good_e, sn, good_n


def first_with_data(products: list[Product], samplers: list[Sampler], shape: tuple[int, ...],
                    when: np.datetime64 | None, reached: list[bool] | None = None, rule: str = "previous"
                    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Eastward and northward components (m/s) at ``when`` sampled by each product's
    sampler into an array of ``shape``, and the cells where both have data; each product
    is interpolated to ``when`` on its own records by ``rule`` (see :func:`.time_weights`).
    ``reached[k]`` is set when product ``k`` has data on some cell."""
    east = np.zeros(shape)
    north = np.zeros(shape)
    valid = np.zeros(shape, dtype=bool)
    order = list(range(len(products)))
    if when is not None:  # products whose time axis reaches this time come first
        order.sort(key=lambda k: not products[k].covers(when))
    for k in order:
        se, good_e, sn, good_n = _sampled(products[k], samplers[k], when, rule)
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
