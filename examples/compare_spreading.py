"""Compare the oil's footprint for three spreading amplitudes.

Writes a strip of three pictures (one per amplitude, top to bottom) and, when
matplotlib is installed (pip install '.[plot]' from a clone), a figure with a colour
bar of the middle one.

    python examples/compare_spreading.py [OUT_PREFIX]
"""

from __future__ import annotations

import sys

import numpy as np

import velmora
from velmora_tools import maps, render

GAMMAS = (0.3, 1.0, 2.0)


def spill(gamma: float, steps: int = 40) -> velmora.velmora:
    strait = maps.get("strait_of_gibraltar")
    sim = velmora.velmora(strait.grid, _dt=2.0, _gamma=gamma, _flow=20.0,
                          _number_of_sources=1, _random_seed=3)
    x, y = strait.source
    # The same light westward wind for every run, so only the spreading differs.
    sim.reset(_source_points_pos=np.array([[x], [y]], dtype=np.int32),
              _wind_speed=np.array([0.0, -0.5]))
    for _ in range(steps):
        sim.step()
    return sim


def main(prefix: str = "spreading") -> None:
    pictures = []
    for gamma in GAMMAS:
        sim = spill(gamma)
        print(f"gamma {gamma}: {np.count_nonzero(sim.density)} cells oiled")
        pictures.append(render.render(sim, "strait_of_gibraltar", cell_size=4))
        if gamma == 1.0:
            try:
                fig = render.figure(sim, "strait_of_gibraltar", title=f"gamma {gamma}, 40 steps")
            except ImportError as err:
                print(err)
            else:
                fig.savefig(f"{prefix}_figure.png", dpi=100)
    gap = np.full((6, pictures[0].shape[1], 3), 255, dtype=np.uint8)
    strip = np.concatenate([part for picture in pictures for part in (picture, gap)][:-1])
    render.save_png(strip, f"{prefix}_strip.png")
    print(f"wrote {prefix}_strip.png")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "spreading")
