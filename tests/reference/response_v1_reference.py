"""SpillResponse-v1 written plainly in Python on velmora.velmora: skimmed and stranded
particles handed back through reset, the source's releases counted from its emission
arithmetic, the rules of the task's docstring one by one."""

from __future__ import annotations

import numpy as np
from gymnasium.utils import seeding

import velmora
from velmora_tools.rl.common import ACTIONS
from velmora_tools.rl.response_v1 import SpillResponseV1Env, draw_episode_v1


class ReferenceV1:
    def __init__(self, env: SpillResponseV1Env, seed: int, map_set: str = "train") -> None:
        rng, _ = seeding.np_random(seed)
        index, sim_seed, source, port, starts = draw_episode_v1(rng, env.layouts, env.map_sets[map_set], env.vessels,
                                                                env.port_distance)
        self.env = env
        layout = env.layouts[index]
        self.grid = layout.grid
        self.shore = layout.shore
        kwargs = dict(env.sim_kwargs)
        self.sim = velmora.velmora(self.grid, _random_seed=sim_seed, _number_of_sources=1, **kwargs)
        self.sim.reset(_seed=sim_seed, _source_points_pos=source.reshape(2, 1).astype(np.int32))
        self.fuel = int(kwargs["_source_fuel"])
        self.flow, self.dt = float(kwargs["_flow"]), float(kwargs["_dt"])
        self.accumulator = np.float32(0.0)
        for _ in range(env.warmup_steps):
            self._advance()
        self.pos = starts.copy()
        self.port = port.copy()
        self.load = np.zeros(env.vessels, dtype=np.int64)
        self.released = float(np.array(self.sim.contamination_position).shape[1])

    def _advance(self) -> int:
        """One simulator step; the particles the source released in it."""
        self.sim.step()
        released = 0
        if self.fuel > 0:
            self.accumulator = np.float32(float(self.accumulator) + self.flow)
            while float(self.accumulator) * self.dt > 1.0 and self.fuel > 0:
                self.fuel -= 1
                released += 1
                self.accumulator = np.float32(self.accumulator - np.float32(1.0))
        return released

    def _keep(self, p: np.ndarray, taken: list[int]) -> None:
        remaining = np.delete(p, taken, axis=1)
        assert remaining.shape[1] > 0, "a reset given no particles would start again from the source"
        sim = self.sim
        sim.reset(_seed=-1, _source_points_pos=np.array(sim.source_points), _v=np.array(sim.v), _u=np.array(sim.u),
                  _wind_speed=np.array(sim.wind_speed), _contamination_position=remaining)

    def step(self, actions: np.ndarray) -> dict:
        env = self.env
        rows, cols = self.grid.shape
        move_cost = 0.0
        moved = []
        offloaded = np.zeros(env.vessels)
        for k, a in enumerate(actions):
            x, y = self.pos[k] + ACTIONS[a]
            ok = a != 0 and 0 <= x < rows and 0 <= y < cols and self.grid[x, y] == 1
            if ok:
                self.pos[k] = (x, y)
            moved.append(env.move_cost if ok else 0.0)
            move_cost += moved[-1]
            if np.abs(self.pos[k] - self.port).max() <= env.port_radius:
                offloaded[k] = min(self.load[k], env.offload_rate)
                self.load[k] -= int(offloaded[k])
        p = np.array(self.sim.contamination_position)
        cells = np.trunc(p).astype(np.int64)
        budget = [max(min(env.skim_rate, env.capacity - int(self.load[k])), 0) for k in range(env.vessels)]
        taken = []
        vessel_skimmed = np.zeros(env.vessels)
        for i in range(p.shape[1]):
            for k in range(env.vessels):
                if budget[k] and np.abs(cells[:, i] - self.pos[k]).max() <= env.skim_radius:
                    taken.append(i)
                    budget[k] -= 1
                    self.load[k] += 1
                    vessel_skimmed[k] += 1
                    break
        self._keep(p, taken)
        before = p.shape[1] - len(taken)
        released = self._advance()
        p = np.array(self.sim.contamination_position)
        lost = float(before + released - p.shape[1])
        cells = np.trunc(p).astype(np.int64)
        classes = self.shore[cells[0], cells[1]]
        stranded = np.flatnonzero(classes > 0)
        coast_cost = 0.0
        for i in stranded:
            coast_cost += env.shore_cost[classes[i] - 1]
        if stranded.size:
            self._keep(p, list(stranded))
        self.released += released
        reward = float(len(taken)) - (coast_cost + env.lost_cost * lost) - move_cost
        return {"positions": np.array(self.sim.contamination_position), "reward": reward, "skimmed": float(len(taken)),
                "lost": lost, "stranded": float(stranded.size), "coast_cost": coast_cost, "load": self.load.copy(),
                "offloaded": offloaded, "vessel_skimmed": vessel_skimmed, "ceiling": self.released}

    def current(self, k: int) -> np.ndarray:
        """The current's drift at vessel k along (row, column), cells per step."""
        x, y = self.pos[k]
        kc, dt = self.env.sim_kwargs["_kc"], self.env.sim_kwargs["_dt"]
        return np.array([kc * np.array(self.sim.v)[y, x] * dt, kc * np.array(self.sim.u)[y, x] * dt])
