"""How the tools word what they tell: times in messages, and where a warning points."""

from __future__ import annotations

import os
import sys
import threading
import warnings
from types import FrameType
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


def _ours(frame: FrameType) -> bool:
    return os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE_DIR)


def _call_into_package(frame: FrameType | None) -> FrameType | None:
    """The frame that called the outermost package frame of a stack (from its innermost frame)."""
    caller = None
    while frame is not None:
        if _ours(frame):
            caller = frame.f_back
        frame = frame.f_back
    return caller


def warn(message: str, category: type[Warning] = UserWarning) -> None:
    """``warnings.warn`` pointing at the first frame outside the package: the user's call (of
    ``forecast.run``, say), however deep in the package the warning is raised. On a thread of
    the package's own (a member's), that call is on the main thread, which waits for it."""
    frame: FrameType | None = sys._getframe(1)
    level = 2  # warn's caller, to warnings.warn below
    while frame is not None and _ours(frame):
        frame = frame.f_back
        level += 1
    if frame is not None and threading.current_thread() is not threading.main_thread():
        # a worker's stack ends in the thread machinery; the caller waits on the main thread
        main = sys._current_frames().get(threading.main_thread().ident or 0)
        caller = _call_into_package(main) if frame.f_globals.get("__name__", "").startswith(
            ("threading", "concurrent.")) else None
        if caller is not None:
            found = caller.f_globals
            warnings.warn_explicit(message, category, caller.f_code.co_filename, caller.f_lineno,
                                   module=found.get("__name__"),
                                   registry=found.setdefault("__warningregistry__", {}), module_globals=found)
            return
    warnings.warn(message, category, stacklevel=level)

