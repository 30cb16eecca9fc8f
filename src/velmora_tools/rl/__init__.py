"""Reinforcement-learning environments on velmora's spills.

Importing this package registers the Gymnasium ids ``velmora/SpillPatrol-v0``,
``velmora/SpillResponse-v0`` and ``velmora/SpillResponse-v1`` (:mod:`velmora_tools.rl.response_v1`). The environments live in :mod:`velmora_tools.rl.patrol`
and :mod:`velmora_tools.rl.response`, the vector environments in
:mod:`velmora_tools.rl.vector` (threads) and :mod:`velmora_tools.rl.batched` (C++).
"""

from __future__ import annotations

from .._optional import require

require("gymnasium", "gym")
import gymnasium as gym  # noqa: E402

from .patrol import ENV_ID, MAX_EPISODE_STEPS  # noqa: E402
from .response import ENV_ID as RESPONSE_ID  # noqa: E402
from .response import MAX_EPISODE_STEPS as RESPONSE_STEPS  # noqa: E402

# v1's id and step limit, kept here so registering does not build its module
RESPONSE_V1_ID = "velmora/SpillResponse-v1"
RESPONSE_V1_STEPS = 200

__all__ = ["ENV_ID", "RESPONSE_ID", "RESPONSE_V1_ID"]


def _register() -> None:
    # String entry points: the environment modules never import the vector engines.
    for env_id, module, steps, vector in (
        (ENV_ID, "patrol", MAX_EPISODE_STEPS, "BatchedVectorEnv"),
        (RESPONSE_ID, "response", RESPONSE_STEPS, "BatchedResponseVectorEnv"),
    ):
        if env_id not in gym.envs.registry:
            gym.register(
                id=env_id,
                entry_point=f"velmora_tools.rl.{module}:make_registered_env",
                max_episode_steps=steps,
                vector_entry_point=f"velmora_tools.rl.batched:{vector}",
            )
    if RESPONSE_V1_ID not in gym.envs.registry:
        gym.register(
            id=RESPONSE_V1_ID,
            entry_point="velmora_tools.rl.response_v1:make_registered_env",
            max_episode_steps=RESPONSE_V1_STEPS,
            vector_entry_point="velmora_tools.rl.response_v1:BatchedResponseV1VectorEnv",
        )


_register()
