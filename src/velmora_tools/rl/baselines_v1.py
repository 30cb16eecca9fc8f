"""Reference policies for ``velmora/SpillResponse-v1`` and their evaluation against the ceiling.

Every policy reads one observation of :class:`~velmora_tools.rl.response_v1.SpillResponseV1Env`
(nothing else: not the map, not the simulator) and returns one action. ``random_policy``
and ``stay_policy`` of :mod:`velmora_tools.rl.baselines` take v1's observations too.

- :func:`greedy_policy`: each vessel heads for the nearest oil in its window, else for
  the wide view's heaviest block, else the coarse view's; a full hold sends it to the port.
- :func:`expert_policy`: the best rule written here. Each vessel scores the skim
  footprints of its window (the oil a footprint holds, weighted up near valuable shore,
  over the steps to get there, aimed where the drift will have carried the oil), takes
  the wide view's blocks the same way when its window is empty, keeps clear of the
  patch the vessels before it took, goes round land, and offloads when its hold is full
  or nearly full with no oil at hand. ``ExpertPolicy.plan`` gives each vessel's target,
  and the targets the rule passed over, for a learner that picks among them.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, overload

import numpy as np

from .common import ACTIONS

__all__ = ["evaluate", "expert_policy", "greedy_policy", "summary"]

_MOVE = {(int(dx), int(dy)): a for a, (dx, dy) in enumerate(ACTIONS.tolist())}
_UNITS = ACTIONS[1:].astype(np.float64)


def _as_action(moves: list[int]) -> Any:
    return moves[0] if len(moves) == 1 else np.array(moves, dtype=np.int64)


def _sizes(obs: dict[str, np.ndarray]) -> tuple[int, int, int, int, int]:
    k, w, _ = obs["density"].shape
    s = obs["wide"].shape[1]
    return k, w, w // 2, s, s // 2


def _port_offset(obs: dict[str, np.ndarray], k: int) -> np.ndarray:
    """The port's offset from vessel ``k`` in cells (clipped to half the wide view's span)."""
    _, w, _, s, _ = _sizes(obs)
    return (obs["port"][k].astype(np.float64) - 0.5) * 2.0 * (s * w / 2.0)


def _drift(obs: dict[str, np.ndarray], k: int) -> np.ndarray:
    """The oil's drift at vessel ``k``, cells per step along (row, column)."""
    return (obs["wind"][k].astype(np.float64) - 0.5) * 2.0 + (obs["current"][k].astype(np.float64) - 0.5) * 2.0


def _step_towards(obs: dict[str, np.ndarray], k: int, offset: np.ndarray) -> int:
    """The move that brings vessel ``k`` nearest ``offset`` over water, by its window; round
    land by a sideways move when every move towards it is blocked."""
    if abs(offset[0]) < 0.5 and abs(offset[1]) < 0.5:
        return 0
    water = obs["water"][k]
    r = water.shape[0] // 2
    direct = (int(np.sign(round(offset[0]))), int(np.sign(round(offset[1]))))
    # staying scores as a move that gains nothing, plus a step's worth, so a sideways move beats it
    best, best_d = 0, float(np.abs(offset).max()) + 0.01 * float(np.hypot(*offset)) + 0.5
    for a, (dx, dy) in enumerate(ACTIONS.tolist()):
        if a == 0 or water[r + dx, r + dy] == 0:
            continue
        rest = offset - (dx, dy)
        # Chebyshev first, then Euclidean, then the direct move on ties
        d = float(np.abs(rest).max()) + 0.01 * float(np.hypot(*rest)) - (0.001 if (dx, dy) == direct else 0.0)
        if d < best_d:
            best, best_d = a, d
    return best


def greedy_policy(obs: dict[str, np.ndarray]) -> Any:
    """Nearest oil in the window, else the heaviest wide block, else the coarse view's; a full hold goes to port."""
    k_count, w, r, s, h = _sizes(obs)
    offsets = np.arange(w) - r
    ring = np.maximum(np.abs(offsets)[:, None], np.abs(offsets)[None, :])
    moves = []
    for k in range(k_count):
        window = obs["density"][k]
        if obs["hold"][k, 0] >= 1.0:
            target = _port_offset(obs, k)
        elif window.max() > 0:
            score = np.where(window > 0, ring * 4.0 - window, np.inf)
            a, b = np.unravel_index(int(np.argmin(score)), window.shape)
            target = np.array([offsets[a], offsets[b]], dtype=np.float64)
        elif obs["wide"][k].max() > 0:
            a, b = np.unravel_index(int(np.argmax(obs["wide"][k])), obs["wide"][k].shape)
            target = np.array([(a - h) * w, (b - h) * w], dtype=np.float64)
        elif obs["coarse"].max() > 0:
            g = obs["coarse"].shape[0]
            bx, by = np.unravel_index(int(np.argmax(obs["coarse"])), obs["coarse"].shape)
            delta = (np.array([bx, by], dtype=np.float64) + 0.5) / g - obs["position"][k].astype(np.float64)
            target = np.sign(np.where(np.abs(delta) < 0.5 / g, 0.0, delta)) * 2.0
        else:
            target = np.zeros(2)
        moves.append(_step_towards(obs, k, target))
    return _as_action(moves)


def _box(values: np.ndarray, radius: int) -> np.ndarray:
    """Sums over the square of ``radius`` around each cell (zero outside)."""
    padded = np.pad(values, radius)
    n = values.shape[0]
    out = np.zeros_like(values, dtype=np.float64)
    for dx in range(2 * radius + 1):
        for dy in range(2 * radius + 1):
            out += padded[dx : dx + n, dy : dy + n]
    return out


def _max_near(values: np.ndarray, radius: int) -> np.ndarray:
    padded = np.pad(values, radius)
    n = values.shape[0]
    out = np.zeros_like(values, dtype=np.float64)
    for dx in range(2 * radius + 1):
        for dy in range(2 * radius + 1):
            out = np.maximum(out, padded[dx : dx + n, dy : dy + n])
    return out


class VesselPlan:
    """One vessel's targets in cells from it: ``target`` the rule's pick (the port when
    ``offload``), and with alternatives ``skim`` (the best patch, offloading aside),
    ``second`` (the best footprint clear of it in the window) and ``far`` (the wide view's
    best block); each falls back to the one before it when there is none."""

    def __init__(self, port: np.ndarray, offload: bool, value: float) -> None:
        self.port = port
        self.offload = offload
        self.value = value
        self.target = port
        self.skim = port
        self.second = port
        self.second_value = 0.0
        self.far = port


class ExpertPolicy:
    """The best hand-made rule here (see the module); its weights are the tuned defaults."""

    def __init__(self, coast_weight: float = 2.0, look_ahead: float = 1.0, spacing: int = 3,
                 offload_share: float = 0.7, skim_radius: int = 1) -> None:
        self.coast_weight = coast_weight
        self.look_ahead = look_ahead
        self.spacing = spacing
        self.offload_share = offload_share
        self.skim_radius = skim_radius

    def __call__(self, obs: dict[str, np.ndarray]) -> Any:
        return _as_action([_step_towards(obs, k, plan.target) for k, plan in enumerate(self.plan(obs))])

    def plan(self, obs: dict[str, np.ndarray], alternatives: bool = False) -> list[VesselPlan]:
        """Each vessel's target as the rule picks it, vessel by vessel. With ``alternatives``,
        also the targets it passed over (scored the same way), for a learner to choose from."""
        k_count, w, r, s, h = _sizes(obs)
        offsets = np.arange(w, dtype=np.float64) - r
        ox, oy = np.meshgrid(offsets, offsets, indexing="ij")
        taken: list[np.ndarray] = []  # targets of the vessels before, in cells from vessel 0's port frame
        plans = []
        for k in range(k_count):
            port = _port_offset(obs, k)
            drift = _drift(obs, k)
            density = obs["density"][k].astype(np.float64)
            hold = float(obs["hold"][k, 0])
            # a patch: the oil a footprint would cover once the drift has carried it there
            patch = _box(density, self.skim_radius)
            shore = _max_near(obs["shore"][k].astype(np.float64), 3)
            distance = np.maximum(np.abs(ox), np.abs(oy))
            # the nearest footprint that covers the patch, the straightest of those on ties
            value = patch * (1.0 + self.coast_weight * shore) / (1.0 + distance + 0.01 * np.hypot(ox, oy))
            # the vessels' frames differ by their port offsets: a target in this frame is port - target from the port
            if taken:
                here = np.stack([port[0] - ox, port[1] - oy], axis=-1)
                for t in taken:
                    near = np.maximum(np.abs(here[..., 0] - t[0]), np.abs(here[..., 1] - t[1])) < self.spacing
                    value = np.where(near, value * 0.05, value)
            offload = hold >= 1.0 or (hold >= self.offload_share and value.max() <= 0)
            plan = VesselPlan(port, offload, float(value.max()))
            if offload and not alternatives:
                plans.append(plan)
                continue
            if value.max() > 0:
                a, b = np.unravel_index(int(np.argmax(value)), value.shape)
                skim = np.array([offsets[a], offsets[b]])
                skim = skim + self.look_ahead * drift * min(float(distance[a, b]), 3.0)
            else:
                skim = self._far_target(obs, k, port, taken, drift)
            plan.skim = skim
            if alternatives:
                plan.second = plan.far = skim
                if value.max() > 0:
                    # the best footprint clear of the first one's patch
                    other = np.where(np.maximum(np.abs(ox - offsets[a]), np.abs(oy - offsets[b])) < self.spacing,
                                     0.0, value)
                    plan.second_value = float(other.max())
                    if other.max() > 0:
                        c, d = np.unravel_index(int(np.argmax(other)), other.shape)
                        plan.second = np.array([offsets[c], offsets[d]]) + (
                            self.look_ahead * drift * min(float(distance[c, d]), 3.0))
                    far = self._far_target(obs, k, port, taken, drift, skip_centre=True)
                    plan.far = skim if far is None else far
            if not offload:
                plan.target = skim
                taken.append(port - skim)
            plans.append(plan)
        return plans

    @overload
    def _far_target(self, obs: dict[str, np.ndarray], k: int, port: np.ndarray, taken: list[np.ndarray],
                    drift: np.ndarray) -> np.ndarray: ...

    @overload
    def _far_target(self, obs: dict[str, np.ndarray], k: int, port: np.ndarray, taken: list[np.ndarray],
                    drift: np.ndarray, skip_centre: bool) -> np.ndarray | None: ...

    def _far_target(self, obs: dict[str, np.ndarray], k: int, port: np.ndarray, taken: list[np.ndarray],
                    drift: np.ndarray, skip_centre: bool = False) -> np.ndarray | None:
        """The wide view's best block, else the coarse view's, else the port. ``skip_centre``
        passes over the vessel's own block (another patch than the window's), with None
        when there is no other."""
        _, w, _, s, h = _sizes(obs)
        wide = obs["wide"][k].astype(np.float64)
        if wide.max() > 0:
            centres = (np.arange(s, dtype=np.float64) - h) * w
            bx, by = np.meshgrid(centres, centres, indexing="ij")
            distance = np.maximum(np.abs(bx), np.abs(by))
            value = wide * (1.0 + self.coast_weight * obs["wide_shore"][k]) / (1.0 + distance / w)
            for t in taken:
                near = np.maximum(np.abs(port[0] - bx - t[0]), np.abs(port[1] - by - t[1])) < w / 2
                value = np.where(near, value * 0.3, value)
            if skip_centre:
                value[h, h] = 0.0
                if value.max() <= 0:
                    return None
            a, b = np.unravel_index(int(np.argmax(value)), value.shape)
            lead = self.look_ahead * drift * float(distance[a, b])
            return np.array([bx[a, b], by[a, b]]) + lead
        if skip_centre:
            return None
        coarse = obs["coarse"]
        if coarse.max() > 0:
            g = coarse.shape[0]
            cx, cy = np.unravel_index(int(np.argmax(coarse)), coarse.shape)
            delta = (np.array([cx, cy], dtype=np.float64) + 0.5) / g - obs["position"][k].astype(np.float64)
            return np.sign(np.where(np.abs(delta) < 0.5 / g, 0.0, delta)) * 2.0
        return port  # nothing afloat: wait at the port


expert_policy = ExpertPolicy()


def evaluate(env: Any, policy: Callable[[dict[str, np.ndarray]], Any], episodes: int, seed: int = 0,
             map_set: str = "heldout") -> tuple[np.ndarray, np.ndarray]:
    """Returns and ceilings of ``episodes`` episodes seeded ``seed``, ``seed + 1``, ... on ``map_set``."""
    returns = np.zeros(episodes, dtype=np.float64)
    ceilings = np.zeros(episodes, dtype=np.float64)
    for e in range(episodes):
        obs, info = env.reset(seed=seed + e, options={"map_set": map_set})
        done = False
        while not done:
            obs, reward, terminated, truncated, info = env.step(policy(obs))
            returns[e] += reward
            done = terminated or truncated
        ceilings[e] = info["ceiling"]
    return returns, ceilings


def summary(returns: np.ndarray, ceilings: np.ndarray) -> dict[str, float]:
    """Mean return and its standard error, and the same of the share of the ceiling."""
    share = returns / ceilings
    n = len(returns)
    return {"mean": float(returns.mean()), "se": float(returns.std(ddof=1) / np.sqrt(n)) if n > 1 else 0.0,
            "share": float(share.mean()), "share_se": float(share.std(ddof=1) / np.sqrt(n)) if n > 1 else 0.0,
            "ceiling": float(ceilings.mean()), "episodes": float(n)}
