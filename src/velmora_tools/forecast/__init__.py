"""Spill forecasts on the real Earth: a lat/lon, a start, a duration, real forcing.

    from velmora_tools import forecast, maps
    ds = forecast.run(maps.get("gulf_of_mexico"), lat=28.736, lon=-88.387, ...)

:func:`run` lives in :mod:`velmora_tools.forecast.runner`; the forcing readers in
:mod:`~velmora_tools.forecast.forcing`, the lat/lon pictures in
:mod:`~velmora_tools.forecast.plot` and the video writer in
:mod:`~velmora_tools.forecast.video`.
"""

from .runner import DEFAULT_OUTPUT_EVERY, run

__all__ = ["DEFAULT_OUTPUT_EVERY", "run"]
