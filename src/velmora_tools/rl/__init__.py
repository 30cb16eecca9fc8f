"""Reinforcement-learning environments on velmora's spills.

Importing this package registers the Gymnasium ids (``velmora/SpillPatrol-v0``).
The environments live in :mod:`velmora_tools.rl.patrol`, the vector environments in
:mod:`velmora_tools.rl.vector` (threads) and :mod:`velmora_tools.rl.batched` (C++).
"""

from __future__ import annotations

from .._optional import require

require("gymnasium", "gym")
import gymnasium as gym  # noqa: E402

from .patrol import ENV_ID, MAX_EPISODE_STEPS  # noqa: E402

__all__ = ["ENV_ID"]


def _register() -> None:
    if ENV_ID in gym.envs.registry:
        return
    # String entry points: the environment module never imports the vector engines.
    gym.register(
        id=ENV_ID,
        entry_point="velmora_tools.rl.patrol:make_registered_env",
        max_episode_steps=MAX_EPISODE_STEPS,
        vector_entry_point="velmora_tools.rl.batched:BatchedVectorEnv",
    )


_register()
