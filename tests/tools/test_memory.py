"""What a process may still use: the refusals of the batched engine and of a forecast under
an rlimit or a cgroup limit (each in a child process), and the reading of cgroup limits."""

from __future__ import annotations

import math
import os
import re

import pytest

from limited import fake_cgroup_root, has_memory_cgroup, run_child

SANITIZED = os.environ.get("VELMORA_SANITIZED") == "1"
MiB, GiB = 1 << 20, 1 << 30

# Each request is 1 to 2 GiB, above the 256 MiB the child is left and below the machine's memory.
BATCHED = ("from velmora_tools.rl.batched import make_vector_env",
           "make_vector_env(10**4, map='strait_of_gibraltar', max_workers=1)",
           r"building 10000 environments")
FORECAST = ("import datetime as dt\nimport numpy as np\nfrom cf_forcing import dataset, uniform\n"
            "from velmora_tools import forecast\n"
            "currents = dataset([uniform(0.1)] * 2, [uniform(0.0)] * 2, times=['2024-03-01T00', '2024-03-02T00'],\n"
            "                   lat=np.arange(20.0, 35.01, 1.0), lon=np.arange(-100.0, -75.0, 1.0))",
            "forecast.run(map='gulf_of_mexico', lat=28.736, lon=-88.387, start=dt.datetime(2024, 3, 1, 6),\n"
            "             duration=dt.timedelta(minutes=10), time_step=dt.timedelta(minutes=10),\n"
            "             members=8, particles=2 * 10**6, currents=currents)",
            r"a forecast of 8 member\(s\) x 2 outputs x 240 x 450 cells over 1 steps")
WORDS = {
    "RLIMIT_AS": r"under its address-space limit \(RLIMIT_AS\)",
    "RLIMIT_DATA": r"under its data-size limit \(RLIMIT_DATA\)",
    "cgroup": r"under its cgroup's memory limit",
}
rlimits = pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory does not fit under an rlimit")
cgroups = pytest.mark.skipif(not has_memory_cgroup(), reason="/proc/self/cgroup lists no memory hierarchy")


@pytest.mark.parametrize("request_", [BATCHED, FORECAST], ids=["batched", "forecast"])
@pytest.mark.parametrize("limit", [pytest.param("RLIMIT_AS", marks=rlimits),
                                   pytest.param("RLIMIT_DATA", marks=rlimits),
                                   pytest.param("cgroup", marks=cgroups)])
def test_requests_beyond_the_limit_are_refused_by_their_estimate_naming_it(tmp_path, request_, limit):
    prepare, call, what = request_
    env = {}
    if limit == "cgroup":
        env["VELMORA_CGROUP_ROOT"] = str(fake_cgroup_root(tmp_path, limit=str(GiB), usage=800 * MiB))
    outcome = run_child(call, setup=prepare, limit=None if limit == "cgroup" else limit, env=env)
    assert outcome["raised"] == "MemoryError", outcome
    assert re.fullmatch(what + r" needs [12]\.\d GiB, more than the 0\.[1-3] GiB this process may still use "
                        + WORDS[limit], outcome["message"]), outcome
    assert outcome["peak_growth"] < 64 * MiB, outcome  # refused before the work began


V1_UNLIMITED = str(2**63 - 4096)


@pytest.mark.parametrize("listing, files, headroom", [
    # v2: the process's own folder
    ("0::/app\n", {"app/memory.max": "max", "app/memory.current": "5000"}, math.inf),
    ("0::/app\n", {"app/memory.max": "8000", "app/memory.current": "5000"}, 3000.0),
    # a parent's limit holds for its children; the tighter one binds
    ("0::/a/b\n", {"a/memory.max": "4000", "a/memory.current": "3500",
                   "a/b/memory.max": "8000", "a/b/memory.current": "1000"}, 500.0),
    # usage beyond the limit leaves nothing
    ("0::/app\n", {"app/memory.max": "4000", "app/memory.current": "4096"}, 0.0),
    # in a container: the listed folder is not in the mount, whose root holds the limit
    ("0::/elsewhere/app\n", {"memory.max": "8000", "memory.current": "2000"}, 6000.0),
    ("0::/../../outside\n", {"memory.max": "8000", "memory.current": "2000"}, 6000.0),
    # v1: the memory controller's hierarchy, among others
    ("4:memory:/app\n3:cpu,cpuacct:/app\n", {"memory/app/memory.limit_in_bytes": "9000",
                                             "memory/app/memory.usage_in_bytes": "1000"}, 8000.0),
    ("4:cpu,memory:/app\n", {"memory/app/memory.limit_in_bytes": V1_UNLIMITED,
                             "memory/app/memory.usage_in_bytes": "1000"}, math.inf),
    # no memory hierarchy, or no files
    ("3:cpu:/app\n", {"memory/app/memory.limit_in_bytes": "9000"}, math.inf),
    ("0::/app\n", {}, math.inf),
], ids=["v2-max", "v2-number", "v2-parent", "v2-over", "v2-container", "v2-outside-namespace",
        "v1-number", "v1-unlimited", "no-memory-controller", "no-files"])
def test_the_cgroup_headroom_is_its_limit_less_its_usage(tmp_path, listing, files, headroom):
    from velmora_tools import _memory

    root = tmp_path / "cgroup"
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text + "\n")
    (tmp_path / "listing").write_text(listing)
    assert _memory.cgroup_headroom_bytes(tmp_path / "listing", root) == headroom


def test_the_binding_limit_is_named_and_physical_memory_otherwise(monkeypatch):
    from velmora_tools import _memory

    monkeypatch.setattr(_memory, "physical_memory_bytes", lambda: 8.0 * GiB)
    monkeypatch.setattr(_memory, "cgroup_headroom_bytes", lambda **_: math.inf)
    monkeypatch.setattr(_memory, "_rlimit_bounds", lambda: [])
    with pytest.raises(MemoryError, match=r"^a run needs 9\.0 GiB, more than the 8\.0 GiB of physical memory$"):
        _memory.require_memory(9.0 * GiB, "a run")
    _memory.require_memory(8.0 * GiB, "a run")  # up to the bound fits
    monkeypatch.setattr(_memory, "cgroup_headroom_bytes", lambda **_: 2.0 * GiB)
    with pytest.raises(MemoryError, match=r"more than the 2\.0 GiB this process may still use under its "
                                          r"cgroup's memory limit$"):
        _memory.require_memory(3.0 * GiB, "a run")
    with pytest.raises(MemoryError):
        _memory.require_memory(math.nan, "a run")
