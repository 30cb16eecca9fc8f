from __future__ import annotations

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium", reason="gymnasium is not installed (the 'gym' extra)")

from gymnasium.utils.env_checker import check_env, data_equivalence  # noqa: E402
from gymnasium.utils.passive_env_checker import env_render_passive_checker  # noqa: E402

import velmora_tools.rl  # noqa: E402
import velmora_tools.rl.patrol as venv  # noqa: E402
from velmora_tools.rl.patrol import ACTIONS, ENV_ID, SpillPatrolEnv  # noqa: E402


def corridor() -> np.ndarray:
    """A 7 x 9 map: water everywhere except a land cell at (3, 4) and the row-0 / column-0 edges."""
    grid = np.ones((7, 9), dtype=np.int32)
    grid[3, 4] = 0
    return grid


def rollout(env, actions, seed):
    obs, info = env.reset(seed=seed)
    steps = [(obs, info)]
    for a in actions:
        obs, reward, terminated, truncated, info = env.step(a)
        steps.append((obs, reward, terminated, truncated, info))
    return steps


def test_passes_gymnasium_env_checker():
    env = gym.make(ENV_ID, max_episode_steps=30)
    # render modes are checked separately: "human" would open a window
    check_env(env.unwrapped, skip_render_check=True)
    env.close()


def test_registered_id_makes_the_environment():
    assert ENV_ID in gym.registry
    env = gym.make("velmora_tools.rl.patrol:" + ENV_ID, view_radius=2)
    assert isinstance(env.unwrapped, SpillPatrolEnv)
    assert env.observation_space["density"].shape == (5, 5)
    envs = gym.make_vec(ENV_ID, num_envs=2, view_radius=2)
    assert envs.num_envs == 2 and envs.single_observation_space == env.observation_space
    envs.close()
    env.close()


def test_random_policy_rollout_stays_in_spaces_and_truncates():
    env = gym.make(ENV_ID, max_episode_steps=60)
    env.action_space.seed(3)
    obs, info = env.reset(seed=3)
    total = 0.0
    for t in range(1, 61):
        obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
        assert obs in env.observation_space
        assert 0.0 <= reward <= 1.0
        assert not terminated
        assert truncated == (t == 60)
        total += reward
    assert info["particles"] > 1  # the source kept releasing oil
    env.close()


def test_same_seed_gives_identical_trajectory_and_other_seeds_differ():
    actions = np.random.default_rng(0).integers(0, 9, size=40)
    a = rollout(SpillPatrolEnv(), actions, seed=11)
    b = rollout(SpillPatrolEnv(), actions, seed=11)
    c = rollout(SpillPatrolEnv(), actions, seed=12)
    assert data_equivalence(a, b, exact=True)
    assert a[0][1]["sim_seed"] != c[0][1]["sim_seed"]
    assert not data_equivalence(a, c, exact=True)


def test_seedless_resets_continue_the_seeded_sequence():
    def episodes(env):
        env.reset(seed=5)
        return [env.reset()[1]["sim_seed"] for _ in range(3)]

    first, second = episodes(SpillPatrolEnv()), episodes(SpillPatrolEnv())
    assert first == second
    assert len(set(first)) == 3


def test_every_episode_gets_fresh_fuel():
    # 12 particles of fuel: an episode that reused its simulator would release none the second time.
    env = SpillPatrolEnv(sim_kwargs={"source_fuel": 12, "flow": 4.0})
    counts = []
    for _ in range(2):
        env.reset(seed=21)
        counts.append([env.step(0)[4]["particles"] for _ in range(8)])
    assert counts[0] == counts[1]
    assert max(counts[0]) >= 12


@pytest.mark.parametrize("gaussian", [True, False])
@pytest.mark.parametrize("start", [(1, 1), (40, 78), (71, 143)])
def test_observation_is_the_window_of_the_simulators_density(gaussian, start):
    env = SpillPatrolEnv(start=start, view_radius=4, gaussian=gaussian, source=(40, 78))
    env.reset(seed=2)
    for _ in range(6):
        obs = env.step(0)[0]
    full = np.clip(env.simulator.get_normalized_density(gaussian=gaussian), 0.0, 1.0)
    rows, cols = env.grid.shape
    padded_density = np.pad(full, 4)
    padded_water = np.pad((env.grid == 1).astype(float), 4)
    x, y = start
    np.testing.assert_array_equal(obs["density"], padded_density[x : x + 9, y : y + 9].astype(np.float32))
    np.testing.assert_array_equal(obs["water"], padded_water[x : x + 9, y : y + 9])
    np.testing.assert_allclose(obs["position"], [x / (rows - 1), y / (cols - 1)], rtol=1e-6)
    for value in obs.values():
        assert value.dtype == np.float32 and value.flags.owndata
        assert not np.shares_memory(value, env.simulator.density)


def test_reward_follows_the_oil():
    near = SpillPatrolEnv(start=(40, 78), source=(40, 78), view_radius=3)
    far = SpillPatrolEnv(start=(5, 5), source=(40, 78), view_radius=3)
    near.reset(seed=4)
    far.reset(seed=4)
    near_rewards = [near.step(0)[1] for _ in range(5)]
    far_rewards = [far.step(0)[1] for _ in range(5)]
    assert min(near_rewards) > 0.0
    assert far_rewards == [0.0] * 5


@pytest.mark.parametrize(
    "start, action, expected",
    [
        ((2, 2), 0, (2, 2)),  # stay
        ((2, 2), 1, (1, 2)),  # N: up a row
        ((2, 2), 3, (2, 3)),  # E: right a column
        ((2, 2), 4, (3, 3)),  # SE
        ((2, 4), 5, (2, 4)),  # S onto the land cell (3, 4): blocked
        ((2, 3), 4, (2, 3)),  # SE onto land: blocked
        ((0, 0), 1, (0, 0)),  # N off the map
        ((0, 0), 8, (0, 0)),  # NW off the map
        ((6, 8), 4, (6, 8)),  # SE off the far corner
        ((6, 8), 8, (5, 7)),  # NW from the far corner
    ],
)
def test_moves_are_blocked_by_land_and_the_map_edge(start, action, expected):
    env = SpillPatrolEnv(corridor(), start=start, view_radius=1, source=(5, 1))
    env.reset(seed=0)
    env.step(action)
    assert env.position == expected


def test_action_table_covers_the_eight_neighbours_once():
    moves = {tuple(m) for m in ACTIONS[1:]}
    assert moves == {(dx, dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1)} - {(0, 0)}
    assert tuple(ACTIONS[0]) == (0, 0)


def test_map_specs_array_file_and_random_source(asym_grid, map_csv):
    from_array = SpillPatrolEnv(asym_grid, view_radius=1)
    from_file = SpillPatrolEnv(str(map_csv), view_radius=1)
    a = rollout(from_array, [1, 2, 3], seed=9)
    b = rollout(from_file, [1, 2, 3], seed=9)
    assert data_equivalence(a, b, exact=True)
    # no suggested source: the simulator draws one on water, and the seed decides it
    sources = {tuple(np.asarray(from_array.simulator.source_points)[:, 0])}
    for seed in range(1, 6):
        from_array.reset(seed=seed)
        sources.add(tuple(np.asarray(from_array.simulator.source_points)[:, 0]))
    assert len(sources) > 1
    assert all(asym_grid[s] == 1 for s in sources)


def test_sources_from_the_constructor_and_from_reset_options():
    env = SpillPatrolEnv(source=[(40, 78), (45, 60)])
    env.reset(seed=1)
    assert np.asarray(env.simulator.source_points).T.tolist() == [[40, 78], [45, 60]]
    obs, info = env.reset(seed=1, options={"start": (60, 30), "source": (40, 78)})
    assert env.position == (60, 30) == (info["x"], info["y"])
    assert np.asarray(env.simulator.source_points).T.tolist() == [[40, 78]]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"source": (10, 20)}, ValueError),  # land in the Strait of Gibraltar map
        ({"source": "anywhere"}, ValueError),
        ({"start": (500, 3)}, ValueError),
        ({"render_mode": "ansi"}, ValueError),
        ({"view_radius": -1}, ValueError),
        ({"sim_kwargs": {"random_seed": 3}}, TypeError),
        ({"sim_kwargs": {"windspeed": 3}}, TypeError),
        ({"max_episode_steps": 0}, ValueError),
        ({"cell_size": 0}, ValueError),
        ({"sim_kwargs": {"max_contamination_value": 0}}, ValueError),  # NaN rewards otherwise
    ],
)
def test_bad_arguments_are_refused(kwargs, error):
    with pytest.raises(error):
        SpillPatrolEnv(**kwargs)


def test_rgb_array_render_shows_map_and_vessel():
    env = gym.make(ENV_ID, render_mode="rgb_array", cell_size=3, start=(30, 60))
    env.reset(seed=6)
    env_render_passive_checker(env)
    frame = env.render()
    grid = env.unwrapped.grid
    assert frame.dtype == np.uint8 and frame.shape == (grid.shape[0] * 3, grid.shape[1] * 3, 3)
    vessel = (frame == venv.VESSEL_COLOUR).all(axis=-1)
    assert np.argwhere(vessel).min(axis=0).tolist() == [90, 180]
    env.step(3)  # east
    moved = (env.render() == venv.VESSEL_COLOUR).all(axis=-1)
    assert np.argwhere(moved).min(axis=0).tolist() == [90, 183]
    assert env.unwrapped.render() is not frame
    env.close()


def test_registration_is_idempotent():
    before = gym.registry[ENV_ID]
    velmora_tools.rl._register()
    assert gym.registry[ENV_ID] is before
    assert before.entry_point == "velmora_tools.rl.patrol:make_registered_env"


def episode_length(env, cap):
    """Steps until the first truncation (None if there is none within ``cap``)."""
    env.reset(seed=1)
    for t in range(1, cap + 1):
        terminated, truncated = env.step(0)[2:4]
        assert not terminated
        if truncated:
            return t
    return None


SMALL = {"map": corridor(), "view_radius": 1, "source": (5, 1), "gaussian": False}


@pytest.mark.parametrize(
    "make, limit",
    [
        (lambda: gym.make(ENV_ID, **SMALL), 200),
        (lambda: gym.make(ENV_ID, max_episode_steps=500, **SMALL), 500),
        (lambda: gym.make(ENV_ID, max_episode_steps=30, **SMALL), 30),
        (lambda: SpillPatrolEnv(**SMALL), 200),
        (lambda: SpillPatrolEnv(max_episode_steps=30, **SMALL), 30),
    ],
    ids=["make-default", "make-500", "make-30", "direct-default", "direct-30"],
)
def test_time_limit(make, limit):
    env = make()
    if env is not env.unwrapped:
        # gym.make's TimeLimit governs, over an environment without a limit of its own
        assert env.spec.max_episode_steps == limit
        assert env.unwrapped.max_episode_steps is None
    assert episode_length(env, limit + 5) == limit
    env.close()


def test_without_a_limit_an_episode_runs_on():
    assert episode_length(SpillPatrolEnv(max_episode_steps=None, **SMALL), 600) is None
    assert episode_length(gym.make(ENV_ID, max_episode_steps=-1, **SMALL), 600) is None


@pytest.mark.parametrize("radius", [-1, 0, 1, 3, 12, 40])
@pytest.mark.parametrize("source", [(0, 0), (1, 8), (6, 3), (3, 5)])
def test_start_is_drawn_from_the_water_cells_near_the_source(source, radius):
    # the plain rule: every water cell of the map within the square, in the map's order
    env = SpillPatrolEnv(map=corridor(), start_radius=radius)
    cells = np.argwhere(corridor() == 1)
    near = cells[np.max(np.abs(cells - np.array(source)), axis=1) <= radius]
    expected = near if len(near) else cells
    for seed in range(6):
        picked = env.draw_start(np.array(source), np.random.default_rng(seed))
        want = expected[np.random.default_rng(seed).integers(len(expected))]
        assert picked.dtype == np.int64 and picked.tolist() == want.tolist()
