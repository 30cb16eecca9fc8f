"""A whole spill from the Deepwater Horizon well on the bundled Gulf of Mexico map,
drawn with matplotlib: normalised density over the water, particles, land and the source.

    python examples/gulf_spill_figure.py [OUT_PNG] [STEPS]
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

import velmora
from velmora_tools import maps, render


def main(out: Path = Path("out/gulf_spill_figure.png"), steps: int = 200) -> None:
    gulf = maps.get("gulf_of_mexico")
    sim = velmora.velmora(gulf.grid, _number_of_sources=1, _source_fuel=10000, _random_seed=7)
    x, y = gulf.source
    sim.reset(_source_points_pos=np.array([[x], [y]], dtype=np.int32))
    for _ in range(steps):
        sim.step()
    particles = sim.contamination_position.shape[1]
    oiled = int(np.count_nonzero(sim.density))
    fig = render.figure(sim, gulf.grid, title=f"Gulf of Mexico, {steps} steps: {particles} particles, {oiled} cells oiled")
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=130)
    print(f"wrote {out}: {particles} particles over {oiled} cells after {steps} steps")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path("out/gulf_spill_figure.png"),
         int(sys.argv[2]) if len(sys.argv) > 2 else 200)
