"""A frame of each RL environment, as in docs/rl.md: SpillPatrol on the Strait of Gibraltar
after 150 random moves, and SpillResponse with two vessels steered by the greedy baseline,
cropped around the vessels, and SpillResponse-v1 on a held-out region (the Strait of
Gibraltar) with two vessels steered by the expert baseline. The actions are drawn from fixed seeds, so the frames are the
same on every run.

    pip install ".[gym]"        # in a clone of velmora
    python examples/rl_frames.py [OUT_DIR]
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

from velmora_tools import render


def patrol_frame(path: Path, steps: int = 150, seed: int = 42) -> None:
    import gymnasium as gym

    import velmora_tools.rl  # noqa: F401  (registers the environments)

    env = gym.make("velmora/SpillPatrol-v0", map="strait_of_gibraltar", render_mode="rgb_array", cell_size=4)
    env.reset(seed=seed)
    env.action_space.seed(seed)
    for _ in range(steps):
        env.step(env.action_space.sample())
    render.save_png(np.asarray(env.render()), path)
    env.close()


def response_frame(path: Path, steps: int = 40, seed: int = 2, size: tuple[int, int] = (300, 500)) -> None:
    import gymnasium as gym

    import velmora_tools.rl  # noqa: F401
    from velmora_tools.rl.baselines import greedy_policy

    env = gym.make("velmora/SpillResponse-v0", vessels=2, render_mode="rgb_array", cell_size=4)
    obs, info = env.reset(seed=seed)
    for _ in range(steps):
        obs, _, _, _, info = env.step(greedy_policy(obs))
    frame = np.asarray(env.render())
    centre = np.asarray(info["positions"]).mean(axis=0) * 4 + 2  # between the vessels, in pixels
    rows, columns = size
    top = int(np.clip(centre[0] - rows // 2, 0, frame.shape[0] - rows))
    left = int(np.clip(centre[1] - columns // 2, 0, frame.shape[1] - columns))
    render.save_png(frame[top:top + rows, left:left + columns], path)
    env.close()


def response_v1_frame(path: Path, steps: int = 60, seed: int = 3) -> None:
    import gymnasium as gym

    import velmora_tools.rl  # noqa: F401
    from velmora_tools.rl.baselines_v1 import ExpertPolicy

    # a held-out region: the whole Strait of Gibraltar
    env = gym.make("velmora/SpillResponse-v1", vessels=2, map_set="heldout", heldout_maps=["strait_of_gibraltar"],
                   render_mode="rgb_array", cell_size=4)
    policy = ExpertPolicy()
    obs, _ = env.reset(seed=seed)
    for _ in range(steps):
        obs, _, terminated, truncated, _ = env.step(policy(obs))
        if terminated or truncated:
            break
    render.save_png(np.asarray(env.render()), path)
    env.close()


def main(out_dir: Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    patrol_frame(out_dir / "rl_spill_patrol.png")
    response_frame(out_dir / "rl_spill_response.png")
    response_v1_frame(out_dir / "rl_spill_response_v1.png")
    print(f"wrote {out_dir / 'rl_spill_patrol.png'}, {out_dir / 'rl_spill_response.png'} and "
          f"{out_dir / 'rl_spill_response_v1.png'}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path("out"))
