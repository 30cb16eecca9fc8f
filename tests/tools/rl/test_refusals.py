"""What the RL environments refuse, surface by surface: simulator keywords, integers, actions,
reset options and counts that cannot apply, each with one clear line, and sizes that would
not fit in memory, refused before anything is allocated."""

from __future__ import annotations

import math

import numpy as np
import pytest

pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from limited import run_child  # noqa: E402

from velmora_tools.rl import _batched, baselines  # noqa: E402
from velmora_tools.rl.batched import make_response_vector_env, make_vector_env  # noqa: E402
from velmora_tools.rl.patrol import SpillPatrolEnv  # noqa: E402
from velmora_tools.rl.response import ResponseLayout, SpillResponseEnv, parallel_env  # noqa: E402

INT32 = r"2147483647"


def bay() -> np.ndarray:
    grid = np.ones((30, 40), dtype=np.int32)
    grid[:3, :] = 0
    grid[:, :2] = 0
    return grid


SMALL = {"map": bay(), "coarse": 4, "start_radius": 3}

SURFACES = {
    "patrol": lambda **kw: SpillPatrolEnv(**kw),
    "patrol-vector": lambda **kw: make_vector_env(2, **kw),
    "response": lambda **kw: SpillResponseEnv(**{**SMALL, **kw}),
    "parallel": lambda **kw: parallel_env(**{**SMALL, **kw}),
    "response-vector": lambda **kw: make_response_vector_env(2, **{**SMALL, **kw}),
}

BAD_KEYWORDS = [
    ({"flow": math.nan}, r"_flow must be a finite number >= 0, got nan"),
    ({"flow": -5}, r"_flow must be a finite number >= 0, got -5"),
    ({"flow": "4"}, r"_flow must be a finite number >= 0, got '4'"),
    ({"dt": -1.0}, r"_dt must be a finite number > 0, got -1.0"),
    ({"dt": math.nan}, r"_dt must be a finite number > 0"),
    ({"dt": 0}, r"_dt must be a finite number > 0"),
    ({"dt": True}, r"_dt must be a finite number > 0, got True"),
    ({"gamma": math.inf}, r"_gamma must be a finite number, got inf"),
    ({"kw": math.nan}, r"_kw must be a finite number"),
    ({"kc": -math.inf}, r"_kc must be a finite number"),
    ({"source_fuel": 2**40}, rf"_source_fuel must be an integer in 0\.\.{INT32}, got 1099511627776"),
    ({"source_fuel": 10.5}, r"_source_fuel must be an integer"),
    ({"max_contamination_value": 2**40}, rf"_max_contamination_value must be an integer in 1\.\.{INT32}"),
]


@pytest.mark.parametrize("surface", list(SURFACES))
@pytest.mark.parametrize("sim_kwargs, message", BAD_KEYWORDS, ids=[str(k) for k, _ in BAD_KEYWORDS])
def test_simulator_keywords_that_cannot_apply_are_refused(surface, sim_kwargs, message):
    with pytest.raises(ValueError, match=message):
        SURFACES[surface](sim_kwargs=sim_kwargs)


COMMON_INTS = [
    ({"max_episode_steps": 2**40}, rf"max_episode_steps must be an integer in 1\.\.{INT32}, got 1099511627776"),
    ({"warmup_steps": 2**40}, rf"warmup_steps must be an integer in 0\.\.{INT32}"),
    ({"view_radius": 1.5}, rf"view_radius must be an integer in 0\.\.{INT32}, got 1.5"),
    ({"view_radius": True}, r"view_radius must be an integer"),
]
RESPONSE_INTS = [
    ({"skim_rate": 2**40}, rf"skim_rate must be an integer in 0\.\.{INT32}, got 1099511627776"),
    ({"vessels": 1.5}, r"vessels must be an integer"),
    ({"coarse": 2**40}, rf"coarse must be an integer in 1\.\.{INT32}"),
]
VECTOR_INTS = [
    ({"max_workers": 2**40}, rf"max_workers must be an integer in 0\.\.{INT32}, got 1099511627776"),
    ({"max_workers": 2.0}, r"max_workers must be an integer"),
]
INT_CASES = [(s, kw, m) for s in SURFACES for kw, m in COMMON_INTS] + [
    (s, kw, m) for s in ("response", "parallel", "response-vector") for kw, m in RESPONSE_INTS] + [
    (s, kw, m) for s in ("patrol-vector", "response-vector") for kw, m in VECTOR_INTS]


@pytest.mark.parametrize("surface, kwargs, message", INT_CASES, ids=[f"{s}-{kw}" for s, kw, _ in INT_CASES])
def test_integers_beyond_int32_or_not_integers_are_refused_naming_the_argument(surface, kwargs, message):
    with pytest.raises(ValueError, match=message):
        SURFACES[surface](**kwargs)


@pytest.mark.parametrize("make", [make_vector_env, make_response_vector_env])
@pytest.mark.parametrize("count", [1.5, "4", True, np.float64(2.0)])
def test_num_envs_must_be_an_integer(make, count):
    with pytest.raises(ValueError, match=r"num_envs must be an integer, got"):
        make(count, **(SMALL if make is make_response_vector_env else {}))


NOT_MOVES = [1.7, "1", True, np.True_, 1 + 0j, np.float64(1.0), np.array(1.0)]


@pytest.fixture(scope="module")
def patrol():
    env = SpillPatrolEnv(view_radius=1)
    env.reset(seed=0)
    return env


@pytest.fixture(scope="module")
def response():
    env = SpillResponseEnv(**SMALL)
    env.reset(seed=0)
    return env


@pytest.mark.parametrize("action", NOT_MOVES, ids=repr)
def test_single_envs_take_only_integer_moves(patrol, response, action):
    with pytest.raises(ValueError, match=r"action must be an integer in \[0, 9\), got"):
        patrol.step(action)
    one = SpillResponseEnv(**SMALL, vessels=1)
    one.reset(seed=0)
    with pytest.raises(ValueError, match=r"action must be an integer in \[0, 9\), got"):
        one.step(action)
    with pytest.raises(ValueError, match=r"actions must be integers in \[0, 9\)"):
        response.step(np.array([action, action]))
    # nothing was stepped: the next integer move is the episode's first step
    assert patrol.step(np.int8(1))[4]["step"] == 1 and response.step([0, 0])[4]["step"] == 1
    patrol.reset(seed=0)
    response.reset(seed=0)


PARALLEL_ACTIONS = [
    ({"vessel_0": 1.7, "vessel_1": 0}, ValueError, r"the action of vessel_0 must be an integer in \[0, 9\), got 1.7"),
    ({"vessel_0": 0, "vessel_1": True}, ValueError, r"the action of vessel_1 must be an integer"),
    ({"vessel_0": 0, "vessel_1": "2"}, ValueError, r"the action of vessel_1 must be an integer"),
    ({"vessel_0": 0, "vessel_1": 0, "vessel_7": 0}, ValueError, r"no agent vessel_7; the agents are vessel_0, vessel_1"),
    ([0, 0], TypeError, r"actions must be a dict"),
]


@pytest.mark.parametrize("actions, error, message", PARALLEL_ACTIONS)
def test_parallel_env_refuses_moves_and_agents_that_are_not_its_own(actions, error, message):
    env = parallel_env(**SMALL)
    env.reset(seed=0)
    with pytest.raises(error, match=message):
        env.step(actions)


VECTOR_ACTIONS = [np.array([1.7, 0.0]), np.array([True, False]), np.array(["1", "0"]), np.array([1j, 0]),
                  np.array([1, 0], dtype=object)]


@pytest.mark.parametrize("actions", VECTOR_ACTIONS, ids=lambda a: str(a.dtype))
def test_vector_envs_take_only_integer_arrays(actions):
    patrol = make_vector_env(2, view_radius=1)
    patrol.reset(seed=0)
    with pytest.raises(ValueError, match=r"actions must be integers in \[0, 9\)"):
        patrol.step(actions)
    response = make_response_vector_env(2, **SMALL)
    response.reset(seed=0)
    with pytest.raises(ValueError, match=r"actions must be integers in \[0, 9\)"):
        response.step(np.stack([actions, actions]))


OPTIONS = [
    ("patrol", {"junk": 1}, ValueError, r"SpillPatrolEnv takes the reset options 'start', 'source', got junk"),
    ("patrol", {"start": (60, 30), "sources": (40, 78)}, ValueError, r"got sources"),
    ("patrol", 5, TypeError, r"options must be a dict or None, got 5"),
    ("patrol-vector", {"junk": 1}, ValueError, r"SpillPatrolEnv takes the reset options .*, got junk"),
    ("response", {"source": (5, 5)}, ValueError, r"SpillResponseEnv takes no reset options, got source"),
    ("response", [("source", 1)], TypeError, r"options must be a dict or None"),
    ("parallel", 5, TypeError, r"options must be a dict or None, got 5"),
]


@pytest.mark.parametrize("surface, options, error, message", OPTIONS, ids=[f"{s}-{o}" for s, o, _, _ in OPTIONS])
def test_reset_options_that_cannot_apply_are_refused(surface, options, error, message):
    env = SURFACES[surface](**({"view_radius": 1} if surface.startswith("patrol") else {}))
    with pytest.raises(error, match=message):
        env.reset(seed=0, options=options)


def _layout():
    return ResponseLayout(bay(), 4, (2, 12)).native


ENGINE_CONFIGS = [
    ("patrol", {"_dt": math.nan}, r"_dt must be a finite number > 0, got nan"),
    ("patrol", {"_dt": -1.0}, r"_dt must be a finite number > 0"),
    ("patrol", {"_flow": -5.0}, r"_flow must be a finite number >= 0"),
    ("patrol", {"_gamma": math.inf}, r"_gamma must be a finite number, got inf"),
    ("patrol", {"_kw": math.nan}, r"_kw must be a finite number"),
    ("patrol", {"_source_fuel": -1}, r"_source_fuel must be >= 0, got -1"),
    ("patrol", {"_max_contamination_value": 0}, r"_max_contamination_value must be >= 1"),
    ("patrol", {"_number_of_sources": -1}, r"_number_of_sources must be >= 0"),
    ("patrol", {"max_episode_steps": 0}, r"max_episode_steps must be >= 1"),
    ("patrol", {"warmup_steps": -1}, r"warmup_steps must be >= 0"),
    ("response", {"_flow": math.nan}, r"_flow must be a finite number >= 0"),
    ("response", {"_dt": 0.0}, r"_dt must be a finite number > 0"),
    ("response", {"_kc": -math.inf}, r"_kc must be a finite number"),
    ("response", {"coast_weight": math.nan}, r"coast_weight must be a finite number >= 0"),
    ("response", {"move_cost": -1.0}, r"move_cost must be a finite number >= 0"),
    ("response", {"coarse": 0}, r"coarse must be >= 1"),
    ("response", {"_source_fuel": -1}, r"_source_fuel must be >= 0"),
]


def engine_config(task: str, **changes):
    if task == "patrol":
        args = {"grid": bay(), "sources": np.zeros((0, 0), dtype=np.int32), "view_radius": 1,
                "max_episode_steps": 10, "warmup_steps": 0, "gaussian": True}
        args.update(changes)
        positional = [args.pop(k) for k in ("grid", "sources", "view_radius", "max_episode_steps", "warmup_steps",
                                            "gaussian")]
        return _batched.PatrolConfig(*positional, **args)
    args = {"maps": [_layout()], "vessels": 2, "view_radius": 1, "skim_radius": 1, "skim_rate": 3, "coarse": 4,
            "max_episode_steps": 10, "warmup_steps": 0, "gaussian": False, "coast_weight": 0.01, "move_cost": 0.01,
            "_dt": 1.0, "_kw": 0.5, "_kc": 0.5, "_gamma": 0.4, "_flow": 4.0, "_max_contamination_value": 4,
            "_source_fuel": 100, "wide_radius": 1}
    args.update(changes)
    return _batched.ResponseConfig(**args)


@pytest.mark.parametrize("task, changes, message", ENGINE_CONFIGS, ids=[f"{t}-{c}" for t, c, _ in ENGINE_CONFIGS])
def test_the_engines_configurations_refuse_what_cannot_apply(task, changes, message):
    engine_config(task)  # the unchanged configuration is accepted
    with pytest.raises(ValueError, match=message):
        engine_config(task, **changes)


# Each call in a child process left 3 GiB of address space: a missing or wrong estimate
# fails there (or reaches the limit) instead of filling the machine.
SETUP = """
import numpy as np
from velmora_tools.rl.batched import make_response_vector_env, make_vector_env
from velmora_tools.rl.patrol import SpillPatrolEnv
from velmora_tools.rl.response import SpillResponseEnv, parallel_env
grid = np.ones((30, 40), dtype=np.int32)
grid[:3, :] = 0
grid[:, :2] = 0
SMALL = dict(map=grid, coarse=4, start_radius=3)
"""

TOO_LARGE = [
    ("SpillPatrolEnv(view_radius=10**5)", "building one environment"),
    ("SpillPatrolEnv(source='random', sim_kwargs={'number_of_sources': 2**31 - 1})", "building one environment"),
    ("SpillResponseEnv(**SMALL, view_radius=10**5)", "building one environment"),
    ("SpillResponseEnv(**SMALL, vessels=10**5)", "building one environment"),
    ("SpillResponseEnv(**{**SMALL, 'coarse': 10**5})", "building one environment"),
    ("parallel_env(**SMALL, view_radius=10**5)", "building one environment"),
    ("make_vector_env(10**8, view_radius=1)", "building 100000000 environments"),
    ("make_vector_env(2**40)", "building 1099511627776 environments"),
    ("make_response_vector_env(10**8, **SMALL)", "building 100000000 environments"),
    ("make_response_vector_env(2**40, **SMALL)", "building 1099511627776 environments"),
    ("make_response_vector_env(64, **SMALL, vessels=10**4)", "building 64 environments"),
]


@pytest.mark.parametrize("call, what", TOO_LARGE, ids=[c for c, _ in TOO_LARGE])
def test_sizes_that_do_not_fit_are_refused_before_allocating(call, what):
    outcome = run_child(call, setup=SETUP, headroom=3 << 30, timeout=120,
                        env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
    error, message = outcome["raised"], outcome["message"]
    assert error == "MemoryError", (error, message)
    assert message.startswith(f"{what} needs ") and "GiB, more than the" in message, message
    assert outcome["peak_growth"] < 1 << 30, f"{outcome['peak_growth'] / 2**30:.1f} GiB held before the refusal"


def test_random_policy_draws_from_its_own_seeded_generator(response):
    baselines.seed_random_policy()
    first = baselines.evaluate(response, baselines.random_policy, 2, seed=3)
    np.random.seed(123)  # NumPy's global generator has no part in it
    np.random.random(7)
    baselines.seed_random_policy(0)
    again = baselines.evaluate(response, baselines.random_policy, 2, seed=3)
    # the call of the published random baseline: one generator seeded 0 over every episode
    rng = np.random.default_rng(0)
    published = baselines.evaluate(response, lambda obs: baselines.random_policy(obs, rng), 2, seed=3)
    assert first.tolist() == again.tolist() == published.tolist()
    baselines.seed_random_policy(1)
    assert baselines.evaluate(response, baselines.random_policy, 2, seed=3).tolist() != first.tolist()
