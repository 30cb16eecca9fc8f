"""The simulator's keywords with their defaults and bounds, and the int32 range of its integers.

Kept free of imports so that the command line's parser can read it before NumPy loads.
"""

from __future__ import annotations

from dataclasses import dataclass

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

    @property
    def keyword(self) -> str:
        return "_" + self.name

    @property
    def dest(self) -> str:
        """The option's attribute on the parsed command line."""
        return self.option[2:].replace("-", "_")


KEYWORDS = (
    Keyword("dt", 10.0, "--dt", "time step length"),
    Keyword("kw", 0.5, "--kw", "wind coefficient"),
    Keyword("kc", 1.0, "--kc", "current coefficient"),
    Keyword("gamma", 1.0, "--gamma", "random spreading amplitude"),
    Keyword("flow", 50.0, "--flow", "emission per source per step"),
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
