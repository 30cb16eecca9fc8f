"""The one member runner of ensembles and forecasts: the Ray instance it starts itself."""

from __future__ import annotations

import datetime as dt
import json
import os
import subprocess
import sys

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



MEMBER_WORKERS = """
import datetime as dt, json, os, sys
import numpy as np
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
from velmora_tools import _members, forecast
from velmora_tools.ensemble import run_ensemble
from velmora_tools.forecast import runner
seen = []
class Started(Exception):
    pass
def pool(max_workers, thread_name_prefix):
    seen.append(max_workers)
    raise Started
def members(plan, *args):
    seen.append(plan.workers)
    raise Started
_members.ThreadPoolExecutor = pool
runner.run_members = members
for run in (lambda: run_ensemble(np.ones((6, 6), dtype=np.int32), members=64, steps=1, seed=1),
            lambda: forecast.run(map="strait_of_gibraltar", lat=35.96, lon=-5.45, start=dt.datetime(2024, 3, 1),
                                 duration=dt.timedelta(hours=1), time_step=dt.timedelta(minutes=10), members=64,
                                 particles=10)):
    try:
        run()
    except Started:
        pass
print(json.dumps(seen))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this platform")
@pytest.mark.parametrize("affinity", ["one", "all"])
def test_members_run_on_a_thread_per_usable_cpu_by_default(affinity):
    done = subprocess.run([sys.executable, "-c", MEMBER_WORKERS, affinity], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    # the ensemble's pool and the forecast's plan (at most one per member), pinned to one CPU and not
    expected = 1 if affinity == "one" else min(_members.usable_cpus(), 64)
    assert json.loads(done.stdout) == [expected, expected]


@pytest.mark.parametrize("own, limits, cpus", [
    ("0::/job\n", {"job": "max 100000\n"}, None),
    ("0::/job\n", {"job": "200000 100000\n"}, 2),
    ("0::/job\n", {"job": "150000 100000\n"}, 2),  # a share of a CPU is a thread of its own
    ("0::/job\n", {"job": "20000 100000\n"}, 1),
    ("0::/job\n", {"": "300000 100000\n"}, 3),  # the path is hidden by a cgroup namespace: the root's file
    ("0::/\n", {}, None),  # no cpu controller
    ("1:cpu:/\n", {"": "100000 100000\n"}, 1),  # v1 names no path; a root's v2 file still counts
])
def test_a_cgroup_cpu_quota_limits_the_usable_cpus(tmp_path, monkeypatch, own, limits, cpus):
    (tmp_path / "self").write_text(own)
    for where, text in limits.items():
        (tmp_path / "fs" / where).mkdir(parents=True, exist_ok=True)
        (tmp_path / "fs" / where / "cpu.max").write_text(text)
    assert _members._cgroup_cpus(str(tmp_path / "fs"), str(tmp_path / "self")) == cpus
    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    monkeypatch.setattr(_members, "_cgroup_cpus", lambda: cpus)
    assert _members.usable_cpus() == (affinity if cpus is None else min(affinity, cpus))
