"""Run a spill from the Deepwater Horizon well and save an animation and a last picture.

    python examples/spill_animation.py [STEPS] [OUT_DIR]
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

import velmora
from velmora_tools import maps, render


def main(steps: int = 60, out_dir: Path = Path(".")) -> None:
    gulf = maps.get("gulf_of_mexico")
    sim = velmora.velmora(gulf.grid, _number_of_sources=1, _random_seed=7)
    x, y = gulf.source
    sim.reset(_source_points_pos=np.array([[x], [y]], dtype=np.int32))

    frames = [render.render(sim, gulf.grid)]
    for step in range(1, steps + 1):
        sim.step()
        if step % 5 == 0:
            frames.append(render.render(sim, gulf.grid))

    out_dir.mkdir(parents=True, exist_ok=True)
    render.save_gif(frames, out_dir / "gulf_spill.gif", fps=8)
    render.save_png(frames[-1], out_dir / "gulf_spill.png")
    oiled = int(np.count_nonzero(sim.density))
    particles = sim.contamination_position.shape[1]
    print(f"{steps} steps: {particles} particles over {oiled} cells; {len(frames)} frames")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 60,
         Path(sys.argv[2]) if len(sys.argv) > 2 else Path("."))
