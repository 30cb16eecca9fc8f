from __future__ import annotations

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from gymnasium.utils.env_checker import check_env  # noqa: E402
from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402
from response_reference import Reference  # noqa: E402
from test_batched import MODES, drive, same_bits  # noqa: E402

import velmora_tools.rl  # noqa: E402,F401
from velmora_tools.rl import baselines  # noqa: E402
from velmora_tools.rl.batched import BatchedResponseVectorEnv, make_response_vector_env  # noqa: E402
from velmora_tools.rl.response import SpillResponseEnv  # noqa: E402


def bay():
    """A bay: land along the top and left, an island; the coast is close everywhere."""
    grid = np.ones((30, 40), dtype=np.int32)
    grid[:3, :] = 0
    grid[:, :2] = 0
    grid[12:16, 15:22] = 0
    return grid


SMALL = {"map": bay(), "coarse": 4, "start_radius": 3, "sim_kwargs": {"source_fuel": 200}}


@pytest.mark.parametrize("vessels,map_kwargs", [(1, SMALL), (3, SMALL), (2, {"map": "gulf_of_mexico"})])
def test_skimming_continues_as_the_simulator_given_the_remaining_particles(vessels, map_kwargs):
    # a few particles before the first skim, and fewer skimmed a step than released:
    # the reference cannot hand back an empty set (the simulator reads that as "from the source")
    env = SpillResponseEnv(vessels=vessels, skim_rate=3 // vessels, warmup_steps=3, **{**map_kwargs, "start_radius": 2})
    env.reset(seed=5)
    ref = Reference(env, 5)
    assert np.array(env.snapshot()["contamination_position"]).tobytes() == np.array(ref.sim.contamination_position).tobytes()
    rng = np.random.default_rng(0)
    total = 0
    for t in range(60):
        actions = rng.integers(0, 9, size=vessels)
        obs, reward, terminated, truncated, info = env.step(actions if vessels > 1 else int(actions[0]))
        p, want_reward, at_coast, skimmed = ref.step(actions)
        snap = env.snapshot()
        assert np.array(snap["contamination_position"]).tobytes() == p.tobytes(), f"step {t}"
        assert (np.array(snap["density"]) == np.array(ref.sim.density)).all()
        assert np.float64(reward).tobytes() == np.float64(want_reward).tobytes(), (t, reward, want_reward)
        assert (info["skimmed"], info["at_coast"]) == (skimmed, at_coast)
        assert info["vessel_reward"].sum() == pytest.approx(reward)
        assert (info["positions"] == ref.pos).all()
        total += skimmed
        assert not terminated
    assert total > 0  # the vessels did take oil


def test_observation_matches_the_simulator():
    env = SpillResponseEnv(vessels=2, view_radius=3, **SMALL)
    env.reset(seed=2)
    env.action_space.seed(0)
    for _ in range(25):
        obs, *_ = env.step(env.action_space.sample())
    snap = env.snapshot()
    density = np.array(snap["density"])
    full = np.array(velmora_normalised(density, env.sim_kwargs["_max_contamination_value"], env.layouts[0].grid))
    r = 3
    padded = np.pad(full, r)
    water = np.pad((env.layouts[0].grid == 1).astype(np.float32), r)
    for k, (x, y) in enumerate(env.positions):
        want = np.clip(padded[x : x + 2 * r + 1, y : y + 2 * r + 1].astype(np.float32), 0, 1)
        assert (obs["density"][k] == want).all()
        assert (obs["water"][k] == water[x : x + 2 * r + 1, y : y + 2 * r + 1]).all()
    rows, cols = density.shape
    blocks = np.zeros((4, 4))
    cells = np.trunc(np.array(snap["contamination_position"])).astype(np.int64)
    np.add.at(blocks, (cells[0] * 4 // rows, cells[1] * 4 // cols), 1)
    assert (obs["coarse"] == (blocks / cells.shape[1]).astype(np.float32)).all()
    assert obs["coarse"].sum() == pytest.approx(1.0, abs=1e-5)
    assert obs["others"][0, 0].tolist() == obs["position"][1].tolist()
    assert obs["fuel"][0] == np.float32(snap["source_fuel"]) / np.float32(200)


@pytest.mark.parametrize("wide_radius", [0, 1, 3])
def test_wide_view_counts_the_oil_in_blocks_around_each_vessel(wide_radius):
    r, h = 2, wide_radius
    w, span = 2 * r + 1, 2 * h + 1
    env = SpillResponseEnv(vessels=3, view_radius=r, wide_radius=h, **{**SMALL, "start_radius": 8})
    env.reset(seed=4)
    env.action_space.seed(0)  # moves that keep some oil in view, so the last check can fail
    for _ in range(30):
        obs, *_ = env.step(env.action_space.sample())
    cells = np.trunc(np.array(env.snapshot()["contamination_position"])).astype(np.int64)
    assert obs["wide"].shape == (3, span, span)
    for k, (x, y) in enumerate(env.positions):
        want = np.zeros((span, span))
        ox, oy = cells[0] - (x - r - h * w), cells[1] - (y - r - h * w)
        inside = (ox >= 0) & (ox < span * w) & (oy >= 0) & (oy < span * w)
        np.add.at(want, (ox[inside] // w, oy[inside] // w), 1)
        assert (obs["wide"][k] == (want / cells.shape[1]).astype(np.float32)).all()
        # the centre block is the vessel's own window
        window = (np.abs(cells[0] - x) <= r) & (np.abs(cells[1] - y) <= r)
        assert obs["wide"][k, h, h] == np.float32(window.sum() / cells.shape[1])
    assert obs["wide"].max() > 0


def velmora_normalised(density, capacity, grid):
    return np.where(grid == 1, density / float(capacity), 0.0)


def test_episode_terminates_when_the_oil_is_gone_and_the_source_spent():
    # a tiny source and a vessel sitting on it that skims more than it releases
    env = SpillResponseEnv(**{**SMALL, "vessels": 1, "skim_radius": 3, "skim_rate": 50, "start_radius": 0,
                              "coast_weight": 0.0, "sim_kwargs": {"source_fuel": 12}})
    env.reset(seed=1)
    for t in range(100):
        obs, reward, terminated, truncated, info = env.step(0)
        if terminated:
            break
    assert terminated and not truncated and info["particles"] == 0
    assert obs["fuel"][0] == 0.0


def test_truncation_and_the_registered_limit():
    env = gym.make("velmora/SpillResponse-v0", max_episode_steps=4, **SMALL)
    env.reset(seed=0)
    ends = [env.step(env.action_space.sample())[3] for _ in range(4)]
    assert ends == [False, False, False, True]
    assert gym.spec("velmora/SpillResponse-v0").max_episode_steps == 300
    direct = SpillResponseEnv(max_episode_steps=3, **SMALL)
    direct.reset(seed=0)
    assert [direct.step(direct.action_space.sample())[3] for _ in range(3)] == [False, False, True]


@pytest.mark.parametrize("skim_rate", [50, 3])
def test_a_particle_in_several_footprints_goes_to_the_first_vessel_by_index(skim_rate):
    # both vessels start on the source and stay, so their footprints are the same square
    env = SpillResponseEnv(**{**SMALL, "vessels": 2, "skim_radius": 2, "skim_rate": skim_rate, "start_radius": 0,
                              "coast_weight": 0.0, "sim_kwargs": {"source_fuel": 400}})
    env.reset(seed=2)
    assert (env.positions[0] == env.positions[1]).all()
    splits = []
    for _ in range(8):
        *_, info = env.step([0, 0])
        skimmed = int(info["skimmed"])
        first = min(skimmed, skim_rate)
        assert info["vessel_skimmed"].tolist() == [first, skimmed - first]
        splits.append(first)
    assert sum(splits) > 0
    if skim_rate == 3:
        assert 3 in splits  # the first vessel's budget ran out and the second took the rest


@pytest.mark.parametrize("vessels", [1, 2, 3])
def test_check_env(vessels):
    env = SpillResponseEnv(vessels=vessels, **SMALL)
    check_env(env, skip_render_check=True)
    assert env.action_space == (gym.spaces.Discrete(9) if vessels == 1 else gym.spaces.MultiDiscrete([9] * vessels))


def test_parallel_env_passes_the_pettingzoo_api_test():
    pytest.importorskip("pettingzoo")
    from pettingzoo.test import parallel_api_test

    from velmora_tools.rl.response import parallel_env

    env = parallel_env(vessels=3, **SMALL)
    parallel_api_test(env, num_cycles=200)
    obs, infos = env.reset(seed=3)
    assert env.agents == ["vessel_0", "vessel_1", "vessel_2"]
    single = SpillResponseEnv(vessels=3, **SMALL)
    single_obs, _ = single.reset(seed=3)
    assert (obs["vessel_1"]["density"] == single_obs["density"][1]).all()
    actions = {"vessel_0": 1, "vessel_1": 0, "vessel_2": 5}
    _, rewards, *_ = env.step(actions)
    _, reward, *_ = single.step(np.array([1, 0, 5]))
    assert sum(rewards.values()) == pytest.approx(reward)
    with pytest.raises(ValueError, match="no action for vessel_2"):
        env.step({"vessel_0": 0, "vessel_1": 0})


def test_parallel_env_agents_leave_on_truncation():
    pytest.importorskip("pettingzoo")
    from velmora_tools.rl.response import parallel_env

    env = parallel_env(vessels=2, max_episode_steps=3, **SMALL)
    env.reset(seed=0)
    for _ in range(3):
        assert env.agents == ["vessel_0", "vessel_1"]
        _, _, terminations, truncations, _ = env.step({"vessel_0": 0, "vessel_1": 0})
    assert truncations == {"vessel_0": True, "vessel_1": True}
    assert not any(terminations.values())
    assert env.agents == []
    with pytest.raises(RuntimeError, match="the episode has ended"):
        env.step({"vessel_0": 0, "vessel_1": 0})
    env.reset(seed=1)
    assert env.agents == ["vessel_0", "vessel_1"]


def test_each_episode_draws_its_map_source_wind_and_current():
    env = SpillResponseEnv(maps=[bay(), "strait_of_gibraltar"], coarse=4)
    seen = set()
    sources = set()
    winds = set()
    for seed in range(12):
        _, info = env.reset(seed=seed)
        snap = env.snapshot()
        seen.add(info["map_index"])
        sources.add(tuple(np.array(snap["source_points"])[:, 0]))
        winds.add(info["sim_seed"])
        coast_distance = np.abs(np.argwhere(env.layouts[info["map_index"]].coast) -
                                np.array(snap["source_points"])[:, 0]).max(axis=1).min()
        assert 2 <= coast_distance <= 12
    assert seen == {0, 1} and len(sources) > 6 and len(winds) == 12
    first = SpillResponseEnv(maps=[bay(), "strait_of_gibraltar"], coarse=4)
    a = first.reset(seed=4)
    b = env.reset(seed=4)
    same_bits(a, b)


def test_maps_from_a_bounding_box_take_part():
    pytest.importorskip("global_land_mask")
    from velmora_tools import maps

    strait = maps.from_bbox(-6.0, 35.7, -5.2, 36.2, cell_km=1.0)
    env = SpillResponseEnv(maps=[strait, bay()], coarse=4)
    drawn = {env.reset(seed=s)[1]["map_index"] for s in range(8)}
    assert drawn == {0, 1}
    assert env.layouts[0].grid.shape == strait.grid.shape


def cove():
    """A smaller map of another extent than the bay: land along the bottom and right."""
    grid = np.ones((21, 33), dtype=np.int32)
    grid[-3:, :] = 0
    grid[:, -2:] = 0
    return grid


# One map, and two maps of different extents: an environment's next episode may run
# on the other map, on the storage of the episode before.
ENGINE_CASES = {
    "one map": {**SMALL, "vessels": 2, "max_episode_steps": 9},
    "two maps": {**SMALL, "map": None, "maps": [bay(), cove()], "vessels": 2, "max_episode_steps": 4},
}


@pytest.mark.parametrize("case", list(ENGINE_CASES))
@pytest.mark.parametrize("mode", MODES)
def test_batched_engine_equals_sync_vector_env(mode, case):
    kwargs = {k: v for k, v in ENGINE_CASES[case].items() if v is not None}
    batched = make_response_vector_env(4, max_workers=3, autoreset_mode=mode, **kwargs)
    sync = SyncVectorEnv([lambda: SpillResponseEnv(**kwargs) for _ in range(4)], autoreset_mode=mode)
    ours, theirs = drive(batched, mode, 30, seed=7), drive(sync, mode, 30, seed=7)
    for k, (a, b) in enumerate(zip(ours, theirs)):
        same_bits(a, b, f"call {k}")


def test_terminated_episodes_autoreset_alike():
    kwargs = {**SMALL, "vessels": 1, "skim_radius": 3, "skim_rate": 50, "start_radius": 0,
              "sim_kwargs": {"source_fuel": 6}}
    batched = BatchedResponseVectorEnv(2, max_workers=2, **kwargs)
    sync = SyncVectorEnv([lambda: SpillResponseEnv(**kwargs) for _ in range(2)])
    for envs in (batched, sync):
        envs.action_space.seed(0)
    ours, theirs = drive(batched, AutoresetMode.NEXT_STEP, 12, seed=1), drive(sync, AutoresetMode.NEXT_STEP, 12, seed=1)
    assert any(step[2].any() for step in ours if len(step) == 5)
    for k, (a, b) in enumerate(zip(ours, theirs)):
        same_bits(a, b, f"call {k}")


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"vessels": 0}, ValueError, "vessels must be >= 1"),
        ({"skim_rate": -1}, ValueError, "skim_rate must be >= 0"),
        ({"wide_radius": -1}, ValueError, "wide_radius must be >= 0"),
        ({"coast_weight": float("nan")}, ValueError, "coast_weight and move_cost"),
        ({"source_distance": (5, 2)}, ValueError, "source_distance"),
        ({"sim_kwargs": {"number_of_sources": 2}}, TypeError, "fixed by the task"),
        ({"maps": []}, ValueError, "at least one map"),
        ({"map": np.ones((5, 5), dtype=np.int32)}, ValueError, "no coast"),
        ({"render_mode": "ansi"}, ValueError, "render_mode"),
    ],
)
def test_bad_keywords_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        SpillResponseEnv(**{**SMALL, **kwargs})


def test_bad_actions_and_steps_before_reset_are_refused():
    env = SpillResponseEnv(vessels=2, **SMALL)
    with pytest.raises(RuntimeError, match="reset"):
        env.step([0, 0])
    env.reset(seed=0)
    for bad in ([0, 9], [0], 3, [-1, 0]):
        with pytest.raises(ValueError):
            env.step(bad)
    envs = make_response_vector_env(2, **SMALL)
    with pytest.raises(RuntimeError, match="call reset"):
        envs.step(np.zeros((2, 2), dtype=np.int64))
    envs.reset(seed=0)
    with pytest.raises(ValueError, match="shape"):
        envs.step(np.zeros(2, dtype=np.int64))
    with pytest.raises(ValueError, match="reset options"):
        envs.reset(options={"source": (5, 5)})


def test_render_draws_vessels_footprints_and_coast():
    env = SpillResponseEnv(vessels=2, render_mode="rgb_array", cell_size=3, **SMALL)
    env.reset(seed=0)
    frame = env.render()
    assert frame.shape == (90, 120, 3) and frame.dtype == np.uint8
    for x, y in env.positions:
        assert (frame[3 * x + 1, 3 * y + 1] == (255, 0, 200)).all()
    cx, cy = np.argwhere(env.layouts[0].coast)[0]
    assert (frame[3 * cx, 3 * cy] == (200, 120, 40)).all()


def test_greedy_heads_for_the_nearest_oil_and_beats_staying():
    obs = {
        "density": np.zeros((2, 5, 5), dtype=np.float32),
        "coarse": np.zeros((4, 4), dtype=np.float32),
        "position": np.array([[0.5, 0.5], [0.9, 0.1]], dtype=np.float32),
    }
    obs["density"][0, 0, 4] = 0.2  # far, up and right
    obs["density"][0, 3, 1] = 0.1  # nearer, down and left: this one
    obs["coarse"][0, 3] = 1.0  # vessel 1 sees nothing: towards the top right block
    assert baselines.greedy_policy(obs).tolist() == [6, 2]
    obs["density"][:] = 0
    obs["coarse"][:] = 0
    assert baselines.greedy_policy(obs).tolist() == [0, 0]
    env = SpillResponseEnv(**SMALL)
    greedy = baselines.evaluate(env, baselines.greedy_policy, 6, seed=100)
    stay = baselines.evaluate(env, baselines.stay_policy, 6, seed=100)
    assert greedy.mean() > stay.mean()
    assert baselines.random_policy(obs, np.random.default_rng(0)).shape == (2,)


# Vessel 0 sees no oil; the heaviest coarse block is (0, 3) of 4 x 4, centred at (0.125, 0.875).
@pytest.mark.parametrize("position, move", [
    ((0.125, 0.875), 0),  # on the block's centre: stays
    ((0.2, 0.9), 0),  # within half a block of the centre: stays
    ((0.3, 0.875), 1),  # south of it, in its column: north only
    ((0.125, 0.6), 3),  # west of it, in its row: east only
])
def test_greedy_without_oil_in_sight_heads_for_the_centre_of_the_heaviest_block(position, move):
    obs = {"density": np.zeros((1, 5, 5), dtype=np.float32), "coarse": np.zeros((4, 4), dtype=np.float32),
           "position": np.array([position], dtype=np.float32)}
    obs["coarse"][0, 3] = 0.7
    obs["coarse"][2, 1] = 0.3
    assert baselines.greedy_policy(obs) == move


def strait():
    """A strait between two coasts, wider and shorter than the bay."""
    grid = np.ones((20, 50), dtype=np.int32)
    grid[:2, :] = 0
    grid[-2:, :] = 0
    return grid


@pytest.mark.parametrize("gaussian", [False, True])
def test_the_global_state_holds_the_whole_map_the_vessels_and_the_fuel(gaussian):
    pytest.importorskip("pettingzoo")
    from velmora_tools.rl.response import parallel_env

    env = parallel_env(vessels=2, maps=[bay(), strait()], coarse=4, start_radius=3, gaussian=gaussian,
                       sim_kwargs={"source_fuel": 200})
    assert env.state_space.shape == (2 * 30 * 50 + 2 * 2 + 1,)
    layout = env.state_layout
    assert [(key, shape) for key, (_, _, shape) in layout.items()] == [
        ("density", (30, 50)), ("water", (30, 50)), ("position", (2, 2)), ("fuel", (1,))]
    part = lambda state, key: state[layout[key][0]:layout[key][1]].reshape(layout[key][2])  # noqa: E731
    rng = np.random.default_rng(2)
    maps_seen = set()
    for seed in range(6):
        obs, _ = env.reset(seed=seed)
        index = int(env.env._arrays["map_index"][0])
        maps_seen.add(index)
        grid = (bay(), strait())[index]
        for _ in range(12):
            state = env.state()
            assert env.state_space.contains(state)
            snap = env.env.snapshot()
            expected = np.zeros((30, 50), dtype=np.float32)
            expected[:grid.shape[0], :grid.shape[1]] = np.clip(snap["normalized_density"], 0, 1)
            assert np.array_equal(part(state, "density"), expected)
            water = np.zeros((30, 50), dtype=np.float32)
            water[:grid.shape[0], :grid.shape[1]] = grid == 1
            assert np.array_equal(part(state, "water"), water)
            cells = env.env.positions
            assert np.array_equal(part(state, "position"), np.stack([obs[a]["position"] for a in env.possible_agents]))
            assert np.allclose(part(state, "position"), cells / (np.array(grid.shape) - 1))
            assert part(state, "fuel")[0] == obs["vessel_0"]["fuel"][0] == np.float32(snap["source_fuel"] / 200)
            # each vessel's window is centred on its cell of the whole map
            for k, agent in enumerate(env.possible_agents):
                r = env.env.view_radius
                assert obs[agent]["density"][r, r] == part(state, "density")[tuple(cells[k])]
            obs, *_ = env.step({a: int(rng.integers(9)) for a in env.agents})
            if not env.agents:
                break
    assert maps_seen == {0, 1}
    assert part(state, "density").any()  # oil was afloat when last looked at


def test_the_global_state_passes_the_pettingzoo_state_test():
    pytest.importorskip("pettingzoo")
    from pettingzoo.test import state_test
    from pettingzoo.utils.conversions import parallel_to_aec

    from velmora_tools.rl.response import parallel_env

    env = parallel_env(vessels=3, **SMALL)
    with pytest.raises(RuntimeError, match="reset"):
        env.state()
    state_test(parallel_to_aec(parallel_env(vessels=3, **SMALL)), env, num_cycles=50)
