from __future__ import annotations

import importlib.util
import json
import pickle
from pathlib import Path

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from gymnasium.utils.env_checker import check_env  # noqa: E402
from gymnasium.vector import SyncVectorEnv  # noqa: E402
from response_v1_reference import ReferenceV1  # noqa: E402
from test_batched import MODES, drive, same_bits  # noqa: E402
from test_response import bay, cove  # noqa: E402

import velmora_tools.rl  # noqa: E402,F401
from velmora_tools.rl import baselines_v1  # noqa: E402
from velmora_tools.rl.response import vessel_spaces  # noqa: E402
from velmora_tools.rl.response_v1 import (HELDOUT_REGIONS, SHORE_SHARES, TRAIN_REGIONS,  # noqa: E402
                                          BatchedResponseV1VectorEnv, SpillResponseV1Env, make_vector_env,
                                          parallel_env, shore_classes)

SMALL = {"maps": [bay()], "heldout_maps": [cove()], "coarse": 4, "source_distance": (3, 8), "port_distance": (3, 10),
         "sim_kwargs": {"source_fuel": 120}}


def open_sea(rows=30, cols=40):
    """Water everywhere but an island in the middle: oil leaves the map at its edges."""
    grid = np.ones((rows, cols), dtype=np.int32)
    grid[12:18, 18:24] = 0
    return grid


@pytest.mark.parametrize("vessels,capacity", [(1, 30), (2, 4), (3, 2)])
def test_steps_as_the_plain_python_rules(vessels, capacity):
    # small holds fill and empty at the port within the run; a warm-up leaves oil to skim at once
    env = SpillResponseV1Env(vessels=vessels, capacity=capacity, skim_rate=2, offload_rate=3, warmup_steps=3, **SMALL)
    obs, info = env.reset(seed=5)
    ref = ReferenceV1(env, 5)
    assert (info["port_cell"] == ref.port).all() and info["ceiling"] == ref.released
    rng = np.random.default_rng(1)
    totals = {"skimmed": 0.0, "stranded": 0.0, "offloaded": 0.0}
    for t in range(80):
        actions = rng.integers(0, 9, size=vessels)
        if t % 9 < 3:
            actions[:] = 0  # staying lets the holds fill on the slick
        if t >= 50:  # the first vessel sails back to the port
            actions[0] = baselines_v1._MOVE[tuple(int(v) for v in np.sign(ref.port - ref.pos[0]))]
        obs, reward, terminated, truncated, info = env.step(actions if vessels > 1 else int(actions[0]))
        want = ref.step(actions)
        snap = env.snapshot()
        assert np.array(snap["contamination_position"]).tobytes() == want["positions"].tobytes(), f"step {t}"
        assert np.float64(reward).tobytes() == np.float64(want["reward"]).tobytes(), (t, reward, want["reward"])
        for key in ("skimmed", "lost", "stranded", "coast_cost", "ceiling"):
            assert info[key] == want[key], (t, key)
        assert (info["vessel_load"] == want["load"]).all() and (info["vessel_offloaded"] == want["offloaded"]).all()
        assert (info["vessel_skimmed"] == want["vessel_skimmed"]).all()
        assert info["vessel_reward"].sum() == pytest.approx(reward)
        assert (info["vessel_load"] <= capacity).all()
        assert (obs["hold"][:, 0] == (want["load"] / capacity).astype(np.float32)).all()
        for k in range(vessels):
            drift = np.clip(0.5 + 0.5 * ref.current(k), 0, 1).astype(np.float32)
            assert obs["current"][k] == pytest.approx(drift, abs=1e-6)
        totals["skimmed"] += info["skimmed"]
        totals["stranded"] += info["stranded"]
        totals["offloaded"] += info["vessel_offloaded"].sum()
        if terminated or truncated:
            break
    assert totals["skimmed"] > 0 and totals["stranded"] > 0
    if capacity < 30:
        assert totals["offloaded"] > 0  # a hold was emptied at the port


def test_every_released_particle_is_skimmed_stranded_lost_or_afloat():
    # a strong wind over open water: much of the oil leaves the map and costs lost_cost each
    env = SpillResponseV1Env(maps=[open_sea()], heldout_maps=[], coarse=4, source_distance=(2, 6),
                             port_distance=(2, 8), lost_cost=0.75, sim_kwargs={"kw": 1.5, "source_fuel": 150})
    _, info = env.reset(seed=2)
    gone = {"skimmed": 0.0, "stranded": 0.0, "lost": 0.0}
    rng = np.random.default_rng(0)
    for _ in range(150):
        _, reward, terminated, truncated, info = env.step(rng.integers(0, 9, size=2))
        for key in gone:
            gone[key] += info[key]
        assert info["lost_cost"] == 0.75 * info["lost"]
        assert info["ceiling"] == sum(gone.values()) + info["particles"]
        if terminated or truncated:
            break
    assert gone["lost"] > 20
    assert terminated and info["ceiling"] == 151  # the first particle and the fuel


def test_a_full_hold_skims_nothing_until_it_is_emptied_at_the_port():
    env = SpillResponseV1Env(vessels=1, capacity=4, skim_rate=3, skim_radius=6, offload_rate=3, port_radius=0,
                             warmup_steps=8, **{**SMALL, "port_distance": (1, 4)})
    obs, info = env.reset(seed=3)
    port = info["port_cell"].copy()
    # off the port by one water move, then stay: the hold takes 3, then the last 1, then nothing
    away = next(a for a in range(1, 9) if obs["water"][0][5 + baselines_v1.ACTIONS[a][0], 5 + baselines_v1.ACTIONS[a][1]])
    back = baselines_v1._MOVE[tuple(-baselines_v1.ACTIONS[away])]
    obs, _, _, _, info = env.step(away)
    taken = [info["vessel_skimmed"][0]]
    for _ in range(5):
        obs, _, _, _, info = env.step(0)
        taken.append(info["vessel_skimmed"][0])
    assert taken[:2] == [3.0, 1.0] and sum(taken) == 4.0
    assert info["vessel_load"][0] == 4 and obs["hold"][0, 0] == 1.0
    obs, _, _, _, info = env.step(back)
    assert (info["positions"][0] == port).all()
    assert info["vessel_offloaded"][0] == 3.0 and info["vessel_skimmed"][0] == 3.0  # offloads, then skims again
    assert info["vessel_load"][0] == 4


def test_a_seed_fixes_the_episode_and_the_vector_env_equals_sync():
    a, b = SpillResponseV1Env(**SMALL), SpillResponseV1Env(**SMALL)
    first, second = a.reset(seed=11), b.reset(seed=11)
    same_bits(first, second)
    rng = np.random.default_rng(4)
    for _ in range(30):
        actions = rng.integers(0, 9, size=2)
        same_bits(a.step(actions), b.step(actions))
    other = a.reset(seed=12)[1]
    assert (other["sim_seed"], tuple(other["port_cell"])) != (first[1]["sim_seed"], tuple(first[1]["port_cell"]))
    restored = pickle.loads(pickle.dumps(a))
    same_bits(restored.reset(seed=11), first)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("options", [None, {"map_set": "heldout"}])
def test_batched_engine_equals_sync_vector_env(mode, options):
    kwargs = {**SMALL, "max_episode_steps": 9, "capacity": 3}
    batched = make_vector_env(4, max_workers=3, autoreset_mode=mode, **kwargs)
    sync = SyncVectorEnv([lambda: SpillResponseV1Env(**kwargs) for _ in range(4)], autoreset_mode=mode)
    ours, theirs = drive(batched, mode, 30, seed=7, options=options), drive(sync, mode, 30, seed=7, options=options)
    for k, (x, y) in enumerate(zip(ours, theirs)):
        same_bits(x, y, f"call {k}")
    assert gym.make_vec("velmora/SpillResponse-v1", num_envs=2, **SMALL).unwrapped.__class__ is BatchedResponseV1VectorEnv


def test_training_and_heldout_maps_are_disjoint_and_drawn_apart():
    def cells(region):
        rows, cols = region.grid.shape
        return {(region.source, region.row + r, region.col + c) for r in range(0, rows, 8) for c in range(0, cols, 8)}

    train = set().union(*(cells(r) for r in TRAIN_REGIONS))
    heldout = set().union(*(cells(r) for r in HELDOUT_REGIONS))
    assert train.isdisjoint(heldout)
    for regions in (TRAIN_REGIONS, HELDOUT_REGIONS):  # nor do the regions of one set overlap
        assert sum(len(cells(r)) for r in regions) == len(set().union(*(cells(r) for r in regions)))
    env = SpillResponseV1Env()
    drawn = {s: {env.reset(seed=e, options={"map_set": s})[1]["map_index"] for e in range(40)} for s in ("train", "heldout")}
    assert drawn["train"] <= set(env.map_sets["train"]) and drawn["heldout"] <= set(env.map_sets["heldout"])
    assert len(drawn["train"]) > 8 and len(drawn["heldout"]) == len(HELDOUT_REGIONS)
    held = SpillResponseV1Env(map_set="heldout")
    assert {held.reset(seed=e)[1]["map_index"] for e in range(20)} <= set(env.map_sets["heldout"])


def test_shore_classes_split_the_coast_and_depend_on_the_map_alone():
    layout = SpillResponseV1Env(**SMALL).layouts[0]
    classes = shore_classes(layout.coast, "bay")
    assert ((classes > 0) == layout.coast).all() and set(np.unique(classes[layout.coast])) == {1, 2, 3}
    shares = np.bincount(classes[layout.coast], minlength=4)[1:] / layout.coast.sum()
    assert shares == pytest.approx(SHORE_SHARES, abs=0.05)
    assert (shore_classes(layout.coast, "bay") == classes).all()
    assert (shore_classes(layout.coast, "cove") != classes).any()


def test_the_outputs_table_gives_the_spaces_observations_and_infos():
    env = SpillResponseV1Env(vessels=3, view_radius=2, wide_radius=1, **SMALL)
    k, w, g, s = 3, 5, 4, 3
    want = {"density": (k, w, w), "water": (k, w, w), "shore": (k, w, w), "others": (k, k - 1, 2), "coarse": (g, g),
            "position": (k, 2), "fuel": (1,), "wide": (k, s, s), "wide_shore": (k, s, s), "wind": (k, 2),
            "current": (k, 2), "hold": (k, 1), "port": (k, 2)}
    assert {key: space.shape for key, space in env.observation_space.spaces.items()} == want
    obs, info = env.reset(seed=0)
    assert env.observation_space.contains(obs)
    assert set(info) == set(env.outputs.info_keys) and info["vessel_load"].shape == (k,)
    one = vessel_spaces(env)
    assert one["density"].shape == (w, w) and one["coarse"].shape == (g, g) and one["hold"].shape == (1,)
    envs = make_vector_env(2, **{**SMALL, "vessels": 3, "view_radius": 2, "wide_radius": 1})
    batch, infos = envs.reset(seed=0)
    assert {key: v.shape for key, v in batch.items()} == {key: (2, *shape) for key, shape in want.items()}
    assert set(env.outputs.info_keys) <= set(infos)


@pytest.mark.parametrize("vessels", [1, 2])
def test_check_env(vessels):
    env = SpillResponseV1Env(vessels=vessels, **SMALL)
    check_env(env, skip_render_check=True)
    assert env.render_mode is None
    frame = SpillResponseV1Env(vessels=vessels, render_mode="rgb_array", **SMALL)
    frame.reset(seed=0)
    assert frame.render().shape[:2] == (bay().shape[0] * 2, bay().shape[1] * 2)


def test_parallel_env_passes_the_pettingzoo_api_test():
    pytest.importorskip("pettingzoo")
    from pettingzoo.test import parallel_api_test

    env = parallel_env(vessels=2, **SMALL)
    parallel_api_test(env, num_cycles=150)
    obs, infos = env.reset(seed=3, options={"map_set": "heldout"})
    assert env.env._arrays["map_index"][0] in env.env.map_sets["heldout"]
    single = SpillResponseV1Env(vessels=2, **SMALL)
    single_obs, _ = single.reset(seed=3, options={"map_set": "heldout"})
    assert (obs["vessel_1"]["shore"] == single_obs["shore"][1]).all()
    _, rewards, *_ = env.step({"vessel_0": 1, "vessel_1": 3})
    _, reward, *_ = single.step(np.array([1, 3]))
    assert sum(rewards.values()) == pytest.approx(reward)


@pytest.mark.parametrize("kwargs,message", [
    ({"shore_cost": (1.0, 2.0)}, "three finite costs"),
    ({"shore_cost": (1.0, float("nan"), 2.0)}, "three finite costs"),
    ({"capacity": 0}, "capacity must be >= 1"),
    ({"offload_rate": 0}, "offload_rate must be >= 1"),
    ({"lost_cost": -1.0}, "lost_cost must be"),
    ({"map_set": "test"}, "map_set must be one of"),
    ({"heldout_maps": [], "map_set": "heldout"}, "map set is empty"),
    ({"source_distance": (0, 4)}, "source_distance"),
])
def test_bad_keywords_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        SpillResponseV1Env(**{**SMALL, **kwargs})


def test_bad_reset_options_are_refused():
    env = SpillResponseV1Env(**SMALL)
    with pytest.raises(ValueError, match="takes the reset options 'map_set'"):
        env.reset(options={"start": (1, 1)})
    with pytest.raises(ValueError, match="map_set must be one of"):
        env.reset(options={"map_set": "validation"})
    envs = make_vector_env(2, **SMALL)
    with pytest.raises(ValueError, match="map_set must be one of"):
        envs.reset(options={"map_set": "all"})


def blank_obs(vessels=2, w=11, s=9):
    """An observation with no oil anywhere, open water, the port at the vessels' cell."""
    return {"density": np.zeros((vessels, w, w), np.float32), "water": np.ones((vessels, w, w), np.float32),
            "shore": np.zeros((vessels, w, w), np.float32), "others": np.full((vessels, vessels - 1, 2), 0.5, np.float32),
            "coarse": np.zeros((8, 8), np.float32), "position": np.full((vessels, 2), 0.5, np.float32),
            "fuel": np.zeros(1, np.float32), "wide": np.zeros((vessels, s, s), np.float32),
            "wide_shore": np.zeros((vessels, s, s), np.float32), "wind": np.full((vessels, 2), 0.5, np.float32),
            "current": np.full((vessels, 2), 0.5, np.float32), "hold": np.zeros((vessels, 1), np.float32),
            "port": np.full((vessels, 2), 0.5, np.float32)}


@pytest.mark.parametrize("policy", [baselines_v1.greedy_policy, baselines_v1.expert_policy])
def test_a_full_hold_heads_for_the_port_past_the_oil(policy):
    obs = blank_obs()
    obs["density"][:, 5, 7] = 1.0  # oil east of both vessels
    obs["port"][:, 1] = 0.4  # the port lies west
    obs["hold"][0, 0] = 1.0
    moves = policy(obs)
    assert moves[0] == 7 and moves[1] == 3  # W to offload, E to the oil


def test_expert_vessels_at_one_cell_take_different_patches():
    obs = blank_obs()
    obs["density"][:, 5, 9] = 1.0  # two patches, east and west, the east one richer
    obs["density"][:, 5, 1] = 0.75
    assert list(baselines_v1.expert_policy(obs)) == [3, 7]
    assert list(baselines_v1.greedy_policy(obs)) == [3, 3]  # greedy sends both to the nearest


def test_expert_goes_round_land():
    obs = blank_obs(vessels=1)
    obs["density"][0, 5, 9] = 1.0
    obs["water"][0, 4:7, 6] = 0.0  # a wall across every move east
    assert baselines_v1.expert_policy(obs) in (1, 5)  # N or S, round its end
    obs["water"][0, 4:6, 6] = 1.0
    assert baselines_v1.expert_policy(obs) == 3  # E once the way is open


def test_baselines_beat_staying_on_heldout_maps():
    env = SpillResponseV1Env()
    stay = baselines_v1.evaluate(env, lambda obs: np.zeros(2, np.int64), 4, 100)
    expert = baselines_v1.evaluate(env, baselines_v1.expert_policy, 4, 100)
    assert (expert[0] > stay[0]).all()
    summary = baselines_v1.summary(*expert)
    assert 0 < summary["share"] < 1 and summary["ceiling"] == 301


def load_recipe():
    root = Path(__file__).resolve().parents[3]
    found = importlib.util.spec_from_file_location("train_response_v1_ppo", root / "examples" / "train_response_v1_ppo.py")
    recipe = importlib.util.module_from_spec(found)
    found.loader.exec_module(recipe)
    return root, recipe


def test_the_recipes_port_features():
    _, recipe = load_recipe()
    # a full hold with the port up and to the right, a half-full one with the port to the right
    port = np.array([[0.4, 0.7], [0.5, 0.6]], np.float32)
    hold = np.array([[1.0], [0.5]], np.float32)
    features = recipe.port_features(port, hold)
    assert np.allclose(features, [[1, -1, 1, -1, 1, 0.4], [0, 0, 0, 0, 0.5, 0.2]])
    obs = recipe.with_port_features({"port": port, "hold": hold})
    assert np.array_equal(obs["to_port"], features) and obs["port"] is port


def test_the_shipped_policies_replay_their_published_returns():
    # the weights under docs/results, run in NumPy as the recipe's --evaluate runs them
    root, recipe = load_recipe()
    results = root / "docs" / "results" / "response_v1"
    for seed in (0, 2):
        curve = json.loads((results / f"curve_seed{seed}.json").read_text())
        returns, ceilings = baselines_v1.evaluate(SpillResponseV1Env(), recipe.load_policy(results / f"policy_seed{seed}.npz"),
                                                  2, curve["eval_seed"])
        assert returns.tolist() == curve["final_returns"][:2] and ceilings.tolist() == curve["final_ceilings"][:2]
