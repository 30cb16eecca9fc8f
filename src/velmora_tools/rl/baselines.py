"""Reference policies for ``velmora/SpillResponse-v0`` and a helper that scores a policy.

A policy maps one observation of :class:`~velmora_tools.rl.response.SpillResponseEnv`
to one action (an int for one vessel, an array of moves for several).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from .common import ACTIONS

__all__ = ["evaluate", "greedy_policy", "random_policy", "seed_random_policy", "stay_policy"]

# The move for each (sign of dx, sign of dy), from the table of moves.
_MOVE = {(int(dx), int(dy)): a for a, (dx, dy) in enumerate(ACTIONS.tolist())}


def _vessels(obs: dict[str, np.ndarray]) -> int:
    return int(obs["density"].shape[0])


def _as_action(moves: list[int]) -> Any:
    return moves[0] if len(moves) == 1 else np.array(moves, dtype=np.int64)


# random_policy's own generator, seeded as the published random baseline's, so that its
# documented call reproduces that figure whatever else drew from NumPy's global one.
_random = np.random.default_rng(0)


def seed_random_policy(seed: int | None = 0) -> None:
    """Restart :func:`random_policy`'s own generator from ``seed`` (None: from the system)."""
    global _random
    _random = np.random.default_rng(seed)


def random_policy(obs: dict[str, np.ndarray], rng: np.random.Generator | None = None) -> Any:
    """A uniformly random move for every vessel, from ``rng``, else from the policy's own
    generator (seeded 0 when the module loads; :func:`seed_random_policy` restarts it)."""
    draw = (rng if rng is not None else _random).integers
    return _as_action([int(draw(0, len(ACTIONS))) for _ in range(_vessels(obs))])


def stay_policy(obs: dict[str, np.ndarray]) -> Any:
    """Every vessel stays where it is: the spill runs its course."""
    return _as_action([0] * _vessels(obs))


def greedy_policy(obs: dict[str, np.ndarray]) -> Any:
    """Each vessel heads for the nearest oil in its window, else for the coarse view's heaviest oil.

    Nearest is by Chebyshev distance from the window's centre (ties: the denser cell,
    then the first in row-major order); the vessel takes the move whose signs match
    the offset, and stays when it is on the oil. Without oil in sight it heads for the
    centre of the coarse block that holds the largest share of the oil, and stays when
    no oil is afloat. Vessels do not coordinate, and a move onto land leaves a vessel
    where it is.
    """
    density = obs["density"]
    k_count, w, _ = density.shape
    r = w // 2
    offsets = np.arange(w) - r
    ring = np.maximum(np.abs(offsets)[:, None], np.abs(offsets)[None, :])
    coarse = obs["coarse"]
    g = coarse.shape[0]
    moves = []
    for k in range(k_count):
        window = density[k]
        if window.max() > 0:
            # lexicographic choice: nearest, then densest, then first
            score = np.where(window > 0, ring * 4.0 - window, np.inf)
            a, b = np.unravel_index(int(np.argmin(score)), window.shape)
            dx, dy = int(offsets[a]), int(offsets[b])
        elif coarse.max() > 0:
            bx, by = np.unravel_index(int(np.argmax(coarse)), coarse.shape)
            target = (np.array([bx, by], dtype=np.float64) + 0.5) / g
            delta = target - obs["position"][k].astype(np.float64)
            dx = 0 if abs(delta[0]) < 0.5 / g else int(np.sign(delta[0]))
            dy = 0 if abs(delta[1]) < 0.5 / g else int(np.sign(delta[1]))
        else:
            dx = dy = 0
        moves.append(_MOVE[(int(np.sign(dx)), int(np.sign(dy)))])
    return _as_action(moves)


def evaluate(
    env: Any, policy: Callable[[dict[str, np.ndarray]], Any], episodes: int, seed: int = 0
) -> np.ndarray:
    """The return of each of ``episodes`` episodes of ``policy`` on ``env``, seeded ``seed``, ``seed + 1``, ..."""
    returns = np.zeros(episodes, dtype=np.float64)
    for e in range(episodes):
        obs, _ = env.reset(seed=seed + e)
        done = False
        while not done:
            obs, reward, terminated, truncated, _ = env.step(policy(obs))
            returns[e] += reward
            done = terminated or truncated
    return returns
