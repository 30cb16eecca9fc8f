"""Frames of the batched vector envs, drawn from the engine's own state, against the
frames of the single environments in the same state; the "human" window."""

from __future__ import annotations

import sys

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402
from test_response import SMALL, bay, strait  # noqa: E402

from velmora_tools.rl.batched import BatchedResponseVectorEnv, BatchedVectorEnv  # noqa: E402
from velmora_tools.rl.common import tile_frames  # noqa: E402
from velmora_tools.rl.patrol import SpillPatrolEnv  # noqa: E402
from velmora_tools.rl.response import SpillResponseEnv  # noqa: E402

TASKS = {
    # short episodes, so that the frames cross autoresets; two maps for the response's map index
    "patrol": (BatchedVectorEnv, SpillPatrolEnv,
               {"map": "strait_of_gibraltar", "view_radius": 2, "max_episode_steps": 4, "cell_size": 1}),
    "response": (BatchedResponseVectorEnv, SpillResponseEnv,
                 {**SMALL, "map": None, "maps": [bay(), strait()], "vessels": 2, "max_episode_steps": 4,
                  "cell_size": 3}),
}


def pair(task, n, mode=AutoresetMode.NEXT_STEP, **extra):
    batched, single, kwargs = TASKS[task]
    kwargs = {key: value for key, value in kwargs.items() if value is not None}
    ours = batched(n, max_workers=2, autoreset_mode=mode, render_mode="rgb_array", **kwargs, **extra)
    sync = SyncVectorEnv([lambda: single(render_mode="rgb_array", **kwargs) for _ in range(n)], autoreset_mode=mode)
    return ours, sync


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP], ids=lambda m: m.value)
@pytest.mark.parametrize("task", list(TASKS))
def test_frames_from_the_engine_equal_the_single_environments_frames(task, mode):
    ours, sync = pair(task, 3, mode)
    with pytest.raises(RuntimeError, match=r"call reset\(\) before render\(\)"):
        ours.render()
    ours.reset(seed=[5, 6, 7])
    sync.reset(seed=[5, 6, 7])
    sync.action_space.seed(1)
    shapes = set()
    for t in range(11):
        frames, expected = ours.render(), sync.render()
        assert len(frames) == 3
        for i, (a, b) in enumerate(zip(frames, expected)):
            assert a.dtype == np.uint8 and a.shape == b.shape, f"step {t}, environment {i}"
            assert np.array_equal(a, b), f"step {t}, environment {i}"
            shapes.add(a.shape)
        assert not np.array_equal(frames[0], frames[1])  # the environments differ, and so do their frames
        actions = sync.action_space.sample()
        ours.step(actions)
        sync.step(actions)
    if task == "response":
        assert len(shapes) == 2  # both maps were drawn
    ours.close()
    sync.close()


@pytest.mark.parametrize("task", list(TASKS))
def test_render_envs_chooses_the_environments_drawn(task):
    ours, sync = pair(task, 4, render_envs=[3, 1])
    assert ours.render_envs == (3, 1)
    ours.reset(seed=0)
    sync.reset(seed=0)
    for _ in range(3):
        expected = sync.render()
        assert [f.tobytes() for f in ours.render()] == [expected[3].tobytes(), expected[1].tobytes()]
        actions = sync.action_space.sample()
        ours.step(actions)
        sync.step(actions)


HUMAN = {
    "patrol batched": lambda: BatchedVectorEnv(2, render_mode="human", view_radius=2),
    "response batched": lambda: BatchedResponseVectorEnv(2, render_mode="human", **SMALL),
    "response": lambda: SpillResponseEnv(render_mode="human", **SMALL),
}


@pytest.mark.skipif(sys.platform.startswith(("win", "darwin")), reason="a window needs no X display there")
@pytest.mark.parametrize("make", list(HUMAN))
def test_human_mode_without_a_display_is_refused_before_anything_is_built(make, monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    with pytest.raises(RuntimeError, match="render_mode='human' needs a display.*use render_mode='rgb_array'"):
        HUMAN[make]()


@pytest.fixture
def window(monkeypatch):
    """A display as far as the environments can tell, with matplotlib drawing off screen."""
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    monkeypatch.setenv("DISPLAY", ":0")
    monkeypatch.setattr(plt, "pause", lambda interval: None)
    monkeypatch.setattr(plt, "show", lambda block=None: None)
    yield plt
    plt.close("all")


@pytest.mark.parametrize("task", list(TASKS))
def test_human_mode_shows_the_chosen_frames_side_by_side_after_every_step(task, window):
    batched, _, kwargs = TASKS[task]
    kwargs = {key: value for key, value in kwargs.items() if value is not None}
    human = batched(3, max_workers=2, render_mode="human", render_envs=[0, 2], **kwargs)
    frames, _ = pair(task, 3)
    human.reset(seed=4)
    frames.reset(seed=4)
    rng = np.random.default_rng(0)
    for _ in range(5):
        assert window.get_fignums() == [human._window.figure.number]
        drawn = frames.render()
        assert np.array_equal(human._window.image, tile_frames([drawn[0], drawn[2]]))
        actions = rng.integers(9, size=human.action_space.shape)
        human.step(actions)
        frames.step(actions)
    assert human.render() is None
    human.close()
    assert window.get_fignums() == []


def test_human_mode_of_the_single_response_env_shows_its_frame(window):
    human = SpillResponseEnv(render_mode="human", **SMALL)
    twin = SpillResponseEnv(render_mode="rgb_array", **SMALL)
    human.reset(seed=2)
    twin.reset(seed=2)
    for action in ([1, 2], [3, 0], [5, 5]):
        human.step(np.array(action))
        twin.step(np.array(action))
        assert np.array_equal(human._window.image, twin.render())
    assert human.render() is None
    human.close()
    assert window.get_fignums() == []


def test_tiles_keep_each_frame_whole_in_its_cell():
    frames = [np.full((4, 6, 3), k + 1, dtype=np.uint8) for k in range(3)] + [np.full((2, 3, 3), 9, np.uint8)]
    tiled = tile_frames(frames, gap=1)
    assert tiled.shape == (2 * 5 + 1, 2 * 7 + 1, 3)  # two rows of two cells of 4 x 6 with 1-pixel gaps
    assert (tiled[1:5, 1:7] == 1).all() and (tiled[1:5, 8:14] == 2).all() and (tiled[6:10, 1:7] == 3).all()
    assert (tiled[6:8, 8:11] == 9).all() and (tiled[8:10, 8:14] == 0).all() and (tiled[6:8, 11:14] == 0).all()
    assert (tiled[0] == 0).all() and (tiled[:, 7] == 0).all()
