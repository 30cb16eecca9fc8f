"""SpillPatrolEnv's C++ step held to the plain Python dynamics of patrol_reference, bit for bit."""

from __future__ import annotations

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium", reason="gymnasium is not installed (the 'gym' extra)")

from velmora_tools.rl.patrol import SimulatorSnapshot, SpillPatrolEnv  # noqa: E402

from patrol_cases import CASES, islands, same_bits  # noqa: E402
from patrol_reference import PlainPatrol  # noqa: E402


def corridor() -> np.ndarray:
    grid = np.ones((7, 9), dtype=np.int32)
    grid[3, 4] = 0
    return grid


# The engines' shared cases, plus a map smaller than the window, fixed starts on the map's
# corners, the registered defaults and a run without a step limit.
SINGLE_CASES = {
    **CASES,
    "corridor-plain": ({"map": corridor(), "view_radius": 5, "source": (5, 1), "gaussian": False,
                        "start": (0, 8)}, None),
    "corridor-start-option": ({"map": corridor(), "view_radius": 1, "source": (5, 1)}, {"start": (6, 0)}),
    "gibraltar-defaults": ({}, None),
    "islands-no-limit": ({"map": islands(), "view_radius": 2, "max_episode_steps": None, "warmup_steps": 2}, None),
}

# The forms an action arrives in: Python and NumPy integers, 0-d arrays (floats are refused:
# test_refusals.py).
ACTION_FORMS = (int, np.int64, np.int8, np.array, np.uint16)


def simulator_state(env) -> tuple:
    sim = env.simulator if isinstance(env, SpillPatrolEnv) else env.sim
    gaussian = (env if isinstance(env, SpillPatrolEnv) else env.settings).gaussian
    return tuple(np.asarray(a) for a in (sim.density, sim.contamination_position, sim.source_points,
                                         sim.get_normalized_density(gaussian)))


def lockstep(ours, plain, seed, options, steps=30):
    """Both environments through one schedule: seeded, seedless and option resets, truncations."""
    rng = np.random.default_rng(seed)
    calls = [("reset", {"seed": seed, "options": options})]
    for t in range(steps):
        a = int(rng.integers(9))
        calls.append(("step", ACTION_FORMS[t % len(ACTION_FORMS)](a)))
        if t == steps // 2:
            calls.append(("reset", {"seed": seed + 1, "options": options}))
        if t == steps // 3:
            calls.append(("reset", {}))
    truncated = False
    for k, (what, arg) in enumerate(calls):
        if what == "reset":
            got, want = ours.reset(**arg), plain.reset(**arg)
        else:
            if truncated:
                same_bits(ours.reset(), plain.reset(), f"call {k} autoreset")
            got, want = ours.step(arg), plain.step(arg)
            truncated = want[3]
        same_bits(got, want, f"call {k} {what}")
        same_bits(simulator_state(ours), simulator_state(plain), f"call {k} simulator")
        assert ours.position == tuple(int(v) for v in plain.pos)
    return calls


@pytest.mark.parametrize("case", list(SINGLE_CASES))
def test_steps_bit_identical_to_the_plain_python_dynamics(case):
    kwargs, options = SINGLE_CASES[case]
    kwargs = {"max_episode_steps": 7, **kwargs}
    ours, plain = SpillPatrolEnv(**kwargs), PlainPatrol(**kwargs)
    lockstep(ours, plain, 21, options)
    ours.close()


@pytest.mark.parametrize(
    "case, cell_size",
    [("gibraltar", 3), ("gibraltar-plain-r7", None), ("islands-crowded", 1), ("open-sea-edges", 2)],
)
def test_frames_identical_to_the_plain_python_dynamics(case, cell_size):
    kwargs, options = CASES[case]
    kwargs = {**kwargs, "render_mode": "rgb_array", "cell_size": cell_size}
    ours, plain = SpillPatrolEnv(**kwargs), PlainPatrol(**kwargs)
    ours.reset(seed=5, options=options)
    plain.reset(seed=5, options=options)
    frames = []
    for a in [0, 3, 3, 4, 8, 1, 0, 6]:
        ours.step(a)
        plain.step(a)
        frame = ours.render()
        np.testing.assert_array_equal(frame, plain.render())
        frames.append(frame)
    assert not np.array_equal(frames[0], frames[-1])  # the slick and the vessel moved


def test_close_frees_the_episode_and_a_later_reset_starts_afresh():
    env = SpillPatrolEnv(view_radius=2)
    env.reset(seed=3)
    env.step(1)
    env.close()
    for call in (lambda: env.step(0), lambda: env.simulator):
        with pytest.raises(RuntimeError, match="reset"):
            call()
    same_bits(env.reset(seed=3), SpillPatrolEnv(view_radius=2).reset(seed=3))
    env.step(0)


def test_the_simulator_snapshot_is_a_read_only_picture_of_its_step():
    env = SpillPatrolEnv(view_radius=2, gaussian=False)
    with pytest.raises(RuntimeError, match=r"call reset\(\) first"):
        env.simulator
    env.reset(seed=1)
    for _ in range(3):
        env.step(0)
    snap = env.simulator
    assert isinstance(snap, SimulatorSnapshot) and env.simulator is snap  # one per step
    before = {key: np.array(getattr(snap, key)) for key in ("density", "contamination_position")}
    with pytest.raises(ValueError, match="read-only"):
        snap.density[0, 0] = 1
    with pytest.raises(ValueError, match="gaussian=False"):
        snap.get_normalized_density(gaussian=True)
    with pytest.raises(AttributeError, match="runs in the C\\+\\+ engine"):
        snap.step()
    for _ in range(3):
        env.step(0)
    for key, value in before.items():
        np.testing.assert_array_equal(getattr(snap, key), value)  # not a live view
    assert env.simulator is not snap
    assert env.simulator.contamination_position.shape[1] > snap.contamination_position.shape[1]


@pytest.mark.parametrize("name", ["step_begin", "step_advance", "step_end"])
def test_the_three_part_step_is_gone_with_a_pointer_to_step(name):
    env = SpillPatrolEnv(view_radius=1)
    with pytest.raises(AttributeError, match=r"call step\(\)"):
        getattr(env, name)
    assert not hasattr(env, name)
    with pytest.raises(AttributeError, match="no attribute 'no_such_thing'"):
        env.no_such_thing  # noqa: B018


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e: e.step(0), RuntimeError, r"call reset\(\) before step\(\)"),
        (lambda e: (e.reset(seed=0), e.step(9))[1], ValueError, r"action must be in \[0, 9\), got 9"),
        (lambda e: (e.reset(seed=0), e.step(-1))[1], ValueError, r"action must be in \[0, 9\)"),
        (lambda e: e.reset(options={"start": (10, 20)}), ValueError, "not a water cell"),
        (lambda e: e.reset(options={"source": [(40, 78, 1)]}), ValueError, "source must be a cell"),
        (lambda e: e.render(), RuntimeError, r"call reset\(\) before render\(\)"),
    ],
    ids=["step-before-reset", "action-9", "action-negative", "start-on-land", "bad-source", "render-before-reset"],
)
def test_clear_errors(call, error, message):
    env = SpillPatrolEnv(view_radius=1, render_mode="rgb_array")
    with pytest.raises(error, match=message):
        call(env)


def test_a_failed_reset_leaves_no_episode_to_step():
    kwargs = {"view_radius": 1, "source": "random", "sim_kwargs": {"triangular": True, "number_of_sources": 0}}
    env = SpillPatrolEnv(**kwargs)
    with pytest.raises(RuntimeError, match="triangular current field without a source point"):
        env.reset(seed=0)
    with pytest.raises(RuntimeError, match=r"call reset\(\) before step\(\)"):
        env.step(0)
