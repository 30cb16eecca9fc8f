"""How the tools word what they tell: times in messages, and where a warning points."""

from __future__ import annotations

import os
import sys
from typing import Any

import numpy as np

# Frames in this directory are the package's own; a warning points past them.
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep


def format_time(when: Any) -> str:
    """A time (datetime64 of any unit, or a datetime) to the minute, ``2010-04-23T23:00``;
    to the second, or finer, only when it has seconds or fractions of them."""
    t = np.datetime64(when)
    if np.isnat(t):
        return "NaT"
    for unit in ("m", "s", "ms", "us"):
        if t == t.astype(f"datetime64[{unit}]"):
            return str(np.datetime_as_string(t, unit=unit))
    return str(np.datetime_as_string(t, unit="ns"))


def caller_stacklevel() -> int:
    """The ``stacklevel`` of a ``warnings.warn`` that makes it point at the first frame outside
    the package: the user's call (of ``forecast.run``, say), however deep the warning is raised."""
    frame = sys._getframe(1)  # the function that warns: level 1
    level = 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE_DIR):
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    return level

