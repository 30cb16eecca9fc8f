"""The one member runner of ensembles and forecasts: the Ray instance it starts itself."""

from __future__ import annotations

import datetime as dt

import numpy as np
import pytest

from velmora_tools import _members, forecast
from velmora_tools.ensemble import run_ensemble

ray = pytest.importorskip("ray", reason="ray is not installed (the 'ray' extra)")


class Started(Exception):
    """Stops a run at ray.init, whose arguments it keeps."""


def on_ray_ensemble():
    run_ensemble(np.ones((6, 6), dtype=np.int32), members=2, steps=1, seed=1, backend="ray")


def on_ray_forecast():
    forecast.run(map="strait_of_gibraltar", lat=35.96, lon=-5.45, start=dt.datetime(2024, 3, 1),
                 duration=dt.timedelta(hours=1), time_step=dt.timedelta(minutes=10), members=2,
                 particles=10, backend="ray")


@pytest.mark.parametrize("run", [on_ray_ensemble, on_ray_forecast], ids=["ensemble", "forecast"])
@pytest.mark.parametrize("variable, store", [(None, 256 * 2**20), ("96", 96 * 2**20), (" 1024 ", 2**30),
                                             ("", 256 * 2**20)])
def test_a_ray_instance_started_here_has_a_bounded_object_store(monkeypatch, run, variable, store):
    calls = []

    def init(**kwargs):
        calls.append(kwargs)
        raise Started

    monkeypatch.setattr(ray, "is_initialized", lambda: False)
    monkeypatch.setattr(ray, "init", init)
    if variable is None:
        monkeypatch.delenv(_members.OBJECT_STORE_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(_members.OBJECT_STORE_VARIABLE, variable)
    with pytest.raises(Started):
        run()
    assert calls == [{"include_dashboard": False, "object_store_memory": store}]


@pytest.mark.parametrize("variable", ["0", "-5", "lots", "1.5"])
def test_a_bad_object_store_size_is_refused_before_ray_starts(monkeypatch, variable):
    monkeypatch.setattr(ray, "is_initialized", lambda: False)
    monkeypatch.setattr(ray, "init", lambda **kwargs: pytest.fail("ray.init was called"))
    monkeypatch.setenv(_members.OBJECT_STORE_VARIABLE, variable)
    with pytest.raises(ValueError, match=f"{_members.OBJECT_STORE_VARIABLE} must be a whole number"):
        on_ray_ensemble()

