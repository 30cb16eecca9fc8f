"""SpillResponse written plainly in Python on velmora.velmora: the simulator with the
skimmed particles handed back through reset."""

from __future__ import annotations

import numpy as np
from gymnasium.utils import seeding

import velmora
from velmora_tools.rl.common import ACTIONS
from velmora_tools.rl.response import SpillResponseEnv, draw_episode


def python_coast(grid: np.ndarray) -> np.ndarray:
    water = grid == 1
    padded = np.pad(~water, 1, constant_values=False)
    land_near = np.zeros_like(water)
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            land_near |= padded[1 + dx : 1 + dx + grid.shape[0], 1 + dy : 1 + dy + grid.shape[1]]
    return water & land_near


class Reference:
    """SpillResponse written plainly in Python on velmora.velmora."""

    def __init__(self, env: SpillResponseEnv, seed: int) -> None:
        rng, _ = seeding.np_random(seed)
        index, sim_seed, source, starts = draw_episode(rng, env.layouts, env.vessels, env.start_radius)
        self.env = env
        self.grid = env.layouts[index].grid
        self.coast = python_coast(self.grid)
        kwargs = {k: v for k, v in env.sim_kwargs.items()}
        self.sim = velmora.velmora(self.grid, _random_seed=sim_seed, _number_of_sources=1, **kwargs)
        self.sim.reset(_seed=sim_seed, _source_points_pos=source.reshape(2, 1).astype(np.int32))
        for _ in range(env.warmup_steps):
            self.sim.step()
        self.pos = starts.copy()

    def step(self, actions: np.ndarray):
        env = self.env
        rows, cols = self.grid.shape
        moved = []
        for k, a in enumerate(actions):
            x, y = self.pos[k] + ACTIONS[a]
            ok = a != 0 and 0 <= x < rows and 0 <= y < cols and self.grid[x, y] == 1
            if ok:
                self.pos[k] = (x, y)
            moved.append(env.move_cost if ok else 0.0)
        p = np.array(self.sim.contamination_position)
        cells = np.trunc(p).astype(np.int64)
        budget = [env.skim_rate] * env.vessels
        taken = []
        for i in range(p.shape[1]):
            for k in range(env.vessels):
                if budget[k] and np.abs(cells[:, i] - self.pos[k]).max() <= env.skim_radius:
                    taken.append(i)
                    budget[k] -= 1
                    break
        remaining = np.delete(p, taken, axis=1)
        assert remaining.shape[1] > 0, "a reset given no particles would start again from the source"
        sim = self.sim
        sim.reset(_seed=-1, _source_points_pos=np.array(sim.source_points), _v=np.array(sim.v), _u=np.array(sim.u),
                  _wind_speed=np.array(sim.wind_speed), _contamination_position=remaining)
        sim.step()
        p = np.array(sim.contamination_position)
        cells = np.trunc(p).astype(np.int64)
        at_coast = float(self.coast[cells[0], cells[1]].sum())
        cost = 0.0
        for c in moved:
            cost += c
        reward = float(len(taken)) - env.coast_weight * at_coast - cost
        return p, reward, at_coast, len(taken)
