"""A missing optional dependency gives one line naming the extra, in a form that installs it."""

from __future__ import annotations

import importlib
import sys

import numpy as np
import pytest

import velmora


def hide(monkeypatch, *modules):
    """Make importing ``modules`` fail as if they were not installed."""
    for name in list(sys.modules):
        if any(name == module or name.startswith(module + ".") for module in modules):
            monkeypatch.delitem(sys.modules, name)
    for module in modules:
        monkeypatch.setitem(sys.modules, module, None)


def import_env():
    sys.modules.pop("velmora_tools.rl.patrol", None)
    importlib.import_module("velmora_tools.rl.patrol")


def draw_figure():
    from velmora_tools import render

    sim = velmora.velmora(np.ones((4, 4), dtype=np.int32), _number_of_sources=1, _random_seed=1)
    render.figure(sim)


def ensemble_on_ray():
    from velmora_tools.ensemble import run_ensemble

    run_ensemble(np.ones((4, 4), dtype=np.int32), members=1, steps=1, seed=1, backend="ray")


def write_page():
    from velmora_tools.forecast import page

    page.html_page(None)


@pytest.mark.parametrize(
    "hidden, extra, action",
    [
        (("gymnasium",), "gym", import_env),
        (("matplotlib",), "plot", draw_figure),
        (("ray",), "ray", ensemble_on_ray),
        (("bokeh",), "page", write_page),
    ],
    ids=["gym", "plot", "ray", "page"],
)
def test_missing_extra_names_what_to_install(monkeypatch, hidden, extra, action):
    if hidden == ("gymnasium",):
        # the module must be imported afresh; put the registered one back afterwards
        monkeypatch.setitem(sys.modules, "velmora_tools.rl.patrol", sys.modules.get("velmora_tools.rl.patrol"))
    hide(monkeypatch, *hidden)
    with pytest.raises(ImportError) as caught:
        action()
    message = str(caught.value)
    assert "\n" not in message
    assert message.startswith(f"{hidden[0]} is not installed")
    # from a clone, and with pip wherever velmora came from; never from an index that lacks it
    assert f"pip install '.[{extra}]' from a clone of velmora" in message
    assert f"or pip install '{hidden[0]}" in message
    assert f"velmora[{extra}]" not in message
