"""SpillPatrol stepped in plain Python around a ``velmora.velmora``: the reference the C++ step is held to.

``PlainPatrol(**kwargs)`` takes ``SpillPatrolEnv``'s keywords, lets a ``SpillPatrolEnv`` check
them and keep the settings, and runs every episode itself: its own simulator, the vessel's
move, the observation window, the reward, the infos and the picture, with NumPy.
"""

from __future__ import annotations

from typing import Any

import gymnasium as gym
import numpy as np

import velmora
from velmora_tools import render as _render
from velmora_tools._common import SEED_LIMIT
from velmora_tools.rl.common import ACTIONS, VESSEL_COLOUR, outline
from velmora_tools.rl.patrol import VIEW_COLOUR, SpillPatrolEnv


class PlainPatrol(gym.Env):
    def __init__(self, **kwargs: Any) -> None:
        self.settings = SpillPatrolEnv(**kwargs)
        s = self.settings
        self.grid = s.grid
        self.observation_space = s.observation_space
        self.action_space = s.action_space
        self.render_mode = s.render_mode
        self._water = self.grid == 1
        self._water_cells = np.argwhere(self._water)
        self._water_padded = np.pad(self._water.astype(np.float32), s.view_radius)
        rows, cols = self.grid.shape
        self._scale = np.array([max(rows - 1, 1), max(cols - 1, 1)], dtype=np.float32)
        self.sim: velmora.velmora | None = None
        self.sim_seed = 0
        self.pos = np.zeros(2, dtype=np.int64)
        self.t = 0
        self.density: np.ndarray | None = None

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None):
        super().reset(seed=seed)
        s = self.settings
        options = options or {}
        self.sim_seed = int(self.np_random.integers(0, SEED_LIMIT))
        sources = s.sources
        if options.get("source") is not None:
            sources = s.check_sources(options["source"])
        kwargs = dict(s.sim_kwargs)
        if sources is not None:
            kwargs["_number_of_sources"] = sources.shape[1]
        self.sim = velmora.velmora(self.grid, _random_seed=self.sim_seed, **kwargs)
        if sources is None:
            self.sim.reset(_seed=self.sim_seed)
        else:
            self.sim.reset(_seed=self.sim_seed, _source_points_pos=sources)
        for _ in range(s.warmup_steps):
            self.sim.step()
        self.t = 0
        start = options.get("start", s.start)
        if start is not None:
            self.pos = s.check_start(start).copy()
        else:
            source = np.asarray(self.sim.source_points)[:, 0]
            near = np.max(np.abs(self._water_cells - source[None, :]), axis=1) <= s.start_radius
            cells = self._water_cells[near] if near.any() else self._water_cells
            self.pos = cells[int(self.np_random.integers(len(cells)))].astype(np.int64)
        self._read_density()
        obs = self._observation()
        return obs, self._info(obs)

    def step(self, action: Any):
        assert self.sim is not None
        target = self.pos + ACTIONS[int(action)]
        rows, cols = self.grid.shape
        if 0 <= target[0] < rows and 0 <= target[1] < cols and self._water[target[0], target[1]]:
            self.pos = target
        self.t += 1
        self.sim.step()
        self._read_density()
        obs = self._observation()
        reward = float(obs["density"].mean(dtype=np.float64))
        limit = self.settings.max_episode_steps
        return obs, reward, False, limit is not None and self.t >= limit, self._info(obs)

    def _read_density(self) -> None:
        assert self.sim is not None
        self.density = self.sim.get_normalized_density(gaussian=True) if self.settings.gaussian else None

    def _observation(self) -> dict[str, np.ndarray]:
        assert self.sim is not None
        r = self.settings.view_radius
        w = 2 * r + 1
        x, y = int(self.pos[0]), int(self.pos[1])
        rows, cols = self.grid.shape
        x0, x1 = max(x - r, 0), min(x + r + 1, rows)
        y0, y1 = max(y - r, 0), min(y + r + 1, cols)
        if self.density is not None:
            patch = self.density[x0:x1, y0:y1]
        else:
            counts = np.asarray(self.sim.density)[x0:x1, y0:y1]
            patch = np.where(self._water[x0:x1, y0:y1], counts / float(self.settings.max_contamination_value), 0.0)
        window = np.zeros((w, w), dtype=np.float32)
        window[x0 - (x - r) : x1 - (x - r), y0 - (y - r) : y1 - (y - r)] = patch
        np.clip(window, 0.0, 1.0, out=window)
        water = self._water_padded[x : x + w, y : y + w].copy()
        return {"density": window, "water": water, "position": self.pos.astype(np.float32) / self._scale}

    def _info(self, obs: dict[str, np.ndarray]) -> dict[str, Any]:
        assert self.sim is not None
        return {
            "step": self.t,
            "sim_seed": self.sim_seed,
            "particles": int(self.sim.contamination_position.shape[1]),
            "oil_in_view": float(obs["density"].sum(dtype=np.float64)),
            "x": int(self.pos[0]),
            "y": int(self.pos[1]),
        }

    def render(self) -> np.ndarray:
        s = self.settings
        kwargs: dict[str, Any] = {"mask": self.grid, "gaussian": s.gaussian}
        if s.cell_size is not None:
            kwargs["cell_size"] = s.cell_size
        image = np.array(_render.render(self.sim, **kwargs), dtype=np.uint8, copy=True)
        cs = max(image.shape[0] // self.grid.shape[0], 1)
        x, y = int(self.pos[0]), int(self.pos[1])
        r = s.view_radius
        outline(image, (x - r) * cs, (y - r) * cs, (x + r + 1) * cs - 1, (y + r + 1) * cs - 1, VIEW_COLOUR)
        image[x * cs : (x + 1) * cs, y * cs : (y + 1) * cs] = VESSEL_COLOUR
        return image
