from __future__ import annotations

import threading

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium", reason="gymnasium is not installed (the 'gym' extra)")

from gymnasium.utils.env_checker import data_equivalence  # noqa: E402
from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402

from velmora_tools.rl.batched import BatchedVectorEnv, make_vector_env  # noqa: E402
from velmora_tools.rl.patrol import ENV_ID, SpillPatrolEnv  # noqa: E402
from velmora_tools.rl.vector import ThreadVectorEnv  # noqa: E402

N = 3
ENGINES = ["bare", "wrapped", "batched"]


def env_fns(max_episode_steps=6, wrapped=False):
    # Different episode lengths make the sub-environments reset at different steps.
    # A bare SpillPatrolEnv is stepped whole on the pool, a wrapped one through its wrapper.
    def make(k):
        env = SpillPatrolEnv(view_radius=2, max_episode_steps=max_episode_steps + k)
        return gym.Wrapper(env) if wrapped else env

    return [(lambda k=k: make(k)) for k in range(N)]


def make_engine(engine, max_episode_steps=6, **kwargs):
    """The vector env under test over the environments of env_fns: threads (bare or wrapped) or batched."""
    if engine == "batched":
        per_env = [{"max_episode_steps": max_episode_steps + k} for k in range(N)]
        return BatchedVectorEnv(N, view_radius=2, per_env=per_env, max_workers=N, **kwargs)
    return ThreadVectorEnv(env_fns(max_episode_steps, wrapped=engine == "wrapped"), max_workers=N, **kwargs)


def drive(envs, steps=20, seed=100):
    """Reset, step with a fixed action sequence, then reset part of the batch; collect everything."""
    record = [envs.reset(seed=seed)]
    envs.action_space.seed(seed)
    for _ in range(steps):
        record.append(envs.step(envs.action_space.sample()))
    mask = np.array([True, False, True])
    record.append(envs.reset(seed=[7, None, 9], options={"reset_mask": mask}))
    for _ in range(3):
        record.append(envs.step(envs.action_space.sample()))
    return record


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP])
def test_same_results_as_sync_vector_env(mode, engine):
    threaded = make_engine(engine, autoreset_mode=mode)
    sync = SyncVectorEnv(env_fns(wrapped=engine == "wrapped"), autoreset_mode=mode)
    assert threaded.observation_space == sync.observation_space
    assert threaded.action_space == sync.action_space
    assert threaded.metadata["autoreset_mode"] == mode
    ours, theirs = drive(threaded), drive(sync)
    # the run crossed episode ends, so autoreset was exercised
    assert any(step[3].any() for step in ours[1:21])
    for a, b in zip(ours, theirs):
        assert data_equivalence(a, b, exact=True)
    threaded.close()
    sync.close()


@pytest.mark.parametrize("wrapped", [False, True], ids=["bare", "wrapped"])
def test_sub_environments_step_on_several_threads(wrapped):
    seen: set[int] = set()
    lock = threading.Lock()
    barrier = threading.Barrier(N, timeout=10)

    def record():
        with lock:
            seen.add(threading.get_ident())
        barrier.wait()  # only passes if all N run at the same time

    class Recording(SpillPatrolEnv):
        def step(self, action):
            record()
            return super().step(action)

    class RecordingWrapper(gym.Wrapper):
        def step(self, action):
            record()
            return super().step(action)

    def make():
        return RecordingWrapper(SpillPatrolEnv(view_radius=2)) if wrapped else Recording(view_radius=2)

    envs = ThreadVectorEnv([make for _ in range(N)], max_workers=N)
    envs.reset(seed=0)
    envs.step(np.zeros(N, dtype=np.int64))
    assert len(seen) == N  # the calling thread takes one share
    envs.close()


@pytest.mark.parametrize("engine", ENGINES)
def test_observations_are_copies_by_default(engine):
    envs = make_engine(engine)
    first, _ = envs.reset(seed=1)
    second = envs.step(np.zeros(N, dtype=np.int64))[0]
    assert not np.shares_memory(first["density"], second["density"])
    envs.close()


@pytest.mark.parametrize("engine", ENGINES)
def test_disabled_autoreset_refuses_to_step_an_ended_environment(engine):
    def make():
        env = SpillPatrolEnv(view_radius=1, max_episode_steps=2)
        return gym.Wrapper(env) if engine == "wrapped" else env

    if engine == "batched":
        envs = BatchedVectorEnv(2, view_radius=1, max_episode_steps=2, autoreset_mode=AutoresetMode.DISABLED)
    else:
        envs = ThreadVectorEnv([make for _ in range(2)], autoreset_mode=AutoresetMode.DISABLED)
    envs.reset(seed=0)
    envs.step(np.zeros(2, dtype=np.int64))
    truncated = envs.step(np.zeros(2, dtype=np.int64))[3]
    assert truncated.all()
    with pytest.raises(RuntimeError, match="reset"):
        envs.step(np.zeros(2, dtype=np.int64))
    envs.reset(options={"reset_mask": np.array([True, True])})
    assert not envs.step(np.zeros(2, dtype=np.int64))[3].any()
    envs.close()


@pytest.mark.parametrize("mode", [None, "vector_entry_point"])
def test_make_vector_env_and_make_vec_give_the_batched_engine(mode):
    # The engine's own step limit on one side, gym.make's TimeLimit on the other.
    batched = make_vector_env(2, view_radius=2, max_episode_steps=4) if mode is None else gym.make_vec(
        ENV_ID, num_envs=2, vectorization_mode=mode, view_radius=2, max_episode_steps=4
    )
    sync = gym.make_vec(ENV_ID, num_envs=2, vectorization_mode="sync", view_radius=2,
                        max_episode_steps=4)
    assert isinstance(batched, BatchedVectorEnv)
    # gym.make adds checking wrappers, which leave the data unchanged
    assert data_equivalence(batched.reset(seed=3), sync.reset(seed=3), exact=True)
    actions = np.array([2, 6])
    truncations = []
    for _ in range(10):
        ours, theirs = batched.step(actions), sync.step(actions)
        assert data_equivalence(ours, theirs, exact=True)
        truncations.append(bool(ours[3].all()))
    # truncated at the fourth step; the next one resets (next-step autoreset)
    assert truncations == [False, False, False, True, False] * 2
    batched.close()
    sync.close()


def test_attribute_access_render_and_close():
    envs = ThreadVectorEnv(
        [lambda: SpillPatrolEnv(view_radius=1, render_mode="rgb_array", cell_size=1) for _ in range(2)]
    )
    envs.reset(seed=[4, 5])
    assert envs.get_attr("view_radius") == (1, 1)
    envs.set_attr("start_radius", [3, 4])
    assert envs.get_attr("start_radius") == (3, 4)
    assert envs.call("render")[0].shape == (72, 144, 3)
    frames = envs.render()
    assert len(frames) == 2 and not np.array_equal(frames[0], frames[1])
    envs.close()
    envs.close()  # closing twice is harmless
    assert envs.closed


@pytest.mark.parametrize(
    "bad, error",
    [
        ({"seed": [1, 2]}, ValueError),
        ({"options": {"reset_mask": np.array([False, False, False])}}, ValueError),
        ({"options": {"reset_mask": [True, True, True]}}, TypeError),
    ],
)
@pytest.mark.parametrize("engine", ENGINES)
def test_bad_reset_arguments(bad, error, engine):
    envs = make_engine(engine)
    with pytest.raises(error):
        envs.reset(**bad)
    envs.close()
