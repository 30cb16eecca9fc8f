"""The probability of oil within 150 steps on the Gulf of Mexico map, 64 members: the call of
docs/rl.md ("Ensemble forecasts"), which draws docs/img/ensemble_probability.png.

    pip install ".[plot]"        # in a clone of velmora
    python examples/ensemble_probability.py [OUT_PNG]
"""

from __future__ import annotations

import sys
from pathlib import Path

from velmora_tools.ensemble import run_ensemble


def main(out: Path = Path("ensemble_probability.png")) -> None:
    result = run_ensemble(
        "gulf_of_mexico", members=64, steps=150, seed=2024,
        wind=(-0.35, 0.15), wind_sigma=0.25, current_sigma=0.4, ever=True,
        dt=1.0, kc=0.8, kw=1.0, gamma=0.5, flow=4.0, source_fuel=100_000,
    )
    out.parent.mkdir(parents=True, exist_ok=True)
    result.save_png(out, dpi=110)
    print(f"wrote {out}: {int((result.probability > 0).sum())} cells oiled in some member")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path("ensemble_probability.png"))
