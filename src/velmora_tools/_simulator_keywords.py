"""The simulator's keywords with their defaults and bounds, the int32 range of its integers,
and the check of given keywords that every entry point (forecasts, the RL environments)
runs before it builds anything.

Kept free of NumPy so that the command line's parser can read it before NumPy loads
(NumPy's scalars are numbers.Integral and numbers.Real all the same).
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

# The simulator's integers (seeds, counts, fuel) are int32.
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


@dataclass(frozen=True)
class Keyword:
    """One keyword of ``velmora.velmora`` (``_`` + :attr:`name`) and its ``velmora run`` option."""

    name: str
    default: float | int | bool
    option: str
    help: str
    # an integer's least accepted value (the most is INT32_MAX); None: a finite float or a flag
    low: int | None = None
    metavar: str | None = None
    # a float's least accepted value (None: any finite number), and whether it must exceed it
    least: float | None = None
    above: bool = False

    @property
    def keyword(self) -> str:
        return "_" + self.name

    @property
    def dest(self) -> str:
        """The option's attribute on the parsed command line."""
        return self.option[2:].replace("-", "_")


KEYWORDS = (
    # a time step that is not positive runs nothing forward
    Keyword("dt", 10.0, "--dt", "time step length", least=0.0, above=True),
    Keyword("kw", 0.5, "--kw", "wind coefficient"),
    Keyword("kc", 1.0, "--kc", "current coefficient"),
    Keyword("gamma", 1.0, "--gamma", "random spreading amplitude"),
    # a negative emission never releases anything
    Keyword("flow", 50.0, "--flow", "emission per source per step", least=0.0),
    Keyword("number_of_sources", 3, "--sources",
            "number of sources (default 3; the number of source cells when "
            "they are given or come with a bundled map)", low=0, metavar="N"),
    Keyword("max_contamination_value", 5, "--max-contamination",
            "particles per cell at which a cell is full", low=1, metavar="N"),
    Keyword("source_fuel", 1000, "--fuel", "particles the sources may release, shared by all sources",
            low=0, metavar="N"),
    Keyword("random_seed", -1, "--seed", "random seed; -1 draws one from the system", low=INT32_MIN,
            metavar="S"),
    Keyword("triangular", False, "--triangular",
            "current pushing away from the first source instead of random cells (default: off)"),
)

BY_NAME = {keyword.name: keyword for keyword in KEYWORDS}


def check_count(name: str, value: Any, low: int = 1, high: int | None = INT32_MAX) -> int:
    """An integer argument within ``low..high`` (``high`` None: no upper bound), bools refused."""
    span = f"{low}.." if high is None else f"{low}..{high}"
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer >= {low}, got {value!r}")
    if not (low <= int(value) and (high is None or int(value) <= high)):
        raise ValueError(f"{name} must be an integer in {span}, got {value!r}")
    return int(value)


def check_number(name: str, value: Any, least: float | None = None, above: bool = False) -> float:
    """A finite real number (bools refused), at least ``least`` (above it when ``above``)."""
    need = "a finite number" if least is None else f"a finite number {'>' if above else '>='} {least:g}"
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be {need}, got {value!r}")
    number = float(value)
    if not math.isfinite(number) or (least is not None and (number <= least if above else number < least)):
        raise ValueError(f"{name} must be {need}, got {value!r}")
    return number


def check_keywords(kwargs: Mapping[str, Any]) -> dict[str, Any]:
    """The simulator keywords of ``kwargs`` (``_`` + name) checked against the table, as
    Python numbers; other entries pass unchanged.

    A float must be finite (``_dt`` > 0, ``_flow`` >= 0; the coefficients of the wind,
    the current and the spreading may be negative: they scale draws and vectors), an
    integer within the table's bounds, so that the simulator never runs on a value it
    would misread or a pybind11 conversion error.
    """
    checked = dict(kwargs)
    for key, value in kwargs.items():
        keyword = BY_NAME.get(key[1:]) if key.startswith("_") else None
        if keyword is None or isinstance(keyword.default, bool):
            continue
        if keyword.low is not None:
            checked[key] = check_count(key, value, keyword.low)
        else:
            checked[key] = check_number(key, value, keyword.least, keyword.above)
    return checked
