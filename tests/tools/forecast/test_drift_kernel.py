"""The C++ step of the particle path against the NumPy step it replaces: the same
forecast either way, bit for bit, over schemes, coast actions, land, edges, the
member's perturbations, backward runs, spreading, weathering, members on threads and
a member's particles split over threads."""

from __future__ import annotations

import datetime as dt
import hashlib
import json
import math
import os
import subprocess
import sys
import textwrap
import warnings

from types import SimpleNamespace

import numpy as np
import pytest

import velmora
from cf_forcing import dataset, uniform
from velmora_tools import forecast
from velmora_tools.forecast import drift
from velmora_tools.geo import GeoReference
from velmora_tools.maps import GeoMap

START = dt.datetime(2024, 1, 1)
LAT, LON = 5.0, 10.0
CELL_DEG = 0.5 / 111.195  # 0.5 km north-south
AXES = dict(lat=np.arange(LAT - 1, LAT + 1 + 1e-9, 0.01), lon=np.arange(LON - 1, LON + 1 + 1e-9, 0.01))
ROWS, COLUMNS = 40, 60


def _map(land: str) -> GeoMap:
    grid = np.ones((ROWS, COLUMNS), dtype=np.int32)
    if land == "strip":
        grid[:, 34] = 0  # one cell wide, east of the release
    elif land == "coast":
        grid[:, 44:] = 0
        grid[10:14, 36:44] = 0  # a headland
        grid[30, 38] = 0  # an island
    lon_deg = CELL_DEG / math.cos(math.radians(LAT))
    georef = GeoReference(west=LON - COLUMNS / 2 * lon_deg, north=LAT + ROWS / 2 * CELL_DEG, cell_deg=CELL_DEG,
                          rows=ROWS, columns=COLUMNS, cell_deg_lon=lon_deg)
    return GeoMap(name="test", grid=grid, georeference=georef, description="", attribution="")


def _currents(speed: float):
    # sheared in space and turning over the two records, so that every stage samples other values
    return dataset([lambda la, lo: speed + 0.3 * speed * np.sin(40 * (la - LAT)),
                    lambda la, lo: 0.5 * speed * np.cos(30 * (lo - LON))],
                   [lambda la, lo: 0.2 * speed * np.cos(50 * (lo - LON)),
                    lambda la, lo: -0.4 * speed + 0.1 * speed * np.sin(20 * (la - LAT))],
                   times=["2024-01-01T00", "2024-01-01T12"], **AXES)


def _forecast(kernel: bool, land: str, speed: float, minutes: float, **kwargs):
    geomap = _map(land)
    lat, lon = geomap._georef().centre(20, 24)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        saved, drift._KERNEL = drift._KERNEL, kernel
        try:
            return forecast.run(geomap, lat, lon, kwargs.pop("start", START), dt.timedelta(hours=kwargs.pop("hours", 12)),
                                dt.timedelta(minutes=minutes), currents=_currents(speed), **kwargs)
        finally:
            drift._KERNEL = saved


def _assert_same(a, b) -> None:
    assert set(a.variables) == set(b.variables)
    for name in a.variables:
        np.testing.assert_array_equal(a[name].values, b[name].values, err_msg=name, strict=True)


@pytest.fixture
def calls(monkeypatch):
    """What the C++ step returned, call by call (None: its windows were too small)."""
    seen: list = []
    step = velmora._drift_step

    def spy(*args, **kwargs):
        result = step(*args, **kwargs)
        seen.append(result)
        return result

    monkeypatch.setattr(velmora, "_drift_step", spy)
    return seen


WIND = dataset(uniform(8.0), uniform(-5.0), kind="wind", **AXES)

# land, speed (m/s), step (minutes), options, what the case must show
CASES = [
    ("none", 1.0, 10, dict(advection="euler", diffusivity=10.0), "left"),
    ("strip", 0.6, 10, dict(advection="rk2", diffusivity=5.0), "stranded"),
    ("strip", 0.6, 30, dict(advection="rk4", diffusivity=5.0, coast_action="previous"), "kept"),
    ("coast", 0.5, 20, dict(advection="rk4", diffusivity=20.0, refloat_half_life=1.0), "stranded"),
    ("coast", 0.5, 15, dict(advection="euler", diffusivity=0.0, coast_action="previous"), "kept"),
    ("coast", 0.4, 10, dict(advection="rk2", diffusivity=2.0, wind=WIND, windage=0.03, wind_sigma=1.5,
                            current_sigma=0.1, members=2, refloat_half_life=np.full((ROWS, COLUMNS), 3.0)),
     "stranded"),
    # seven cells a step: the windows around the cloud have to grow
    ("coast", 2.0, 30, dict(advection="rk4", diffusivity=1.0), "grown"),
    # the clock, the currents and the wind offset run backwards
    ("coast", 0.5, 10, dict(advection="rk2", diffusivity=5.0, backward=True, start=START + dt.timedelta(hours=12),
                            wind=WIND, windage=0.03, wind_sigma=1.5, members=2), "left"),
    # a wind offset that changes every step
    ("coast", 0.4, 10, dict(advection="rk4", diffusivity=2.0, wind=WIND, windage=0.03, wind_sigma=1.5,
                            wind_time_hours=2.0, members=2), "stranded"),
    # the film's spreading added to each move
    ("coast", 0.5, 10, dict(advection="rk2", diffusivity=1.0, oil_volume=200.0, spreading=True), "stranded"),
    # the wind at each particle for the weathering, sampled in C++
    ("coast", 0.4, 10, dict(advection="rk2", diffusivity=5.0, wind=WIND, windage=0.03, oil_type="brent",
                            oil_volume=100.0), "weathered"),
]


@pytest.mark.parametrize("land, speed, minutes, options, shows", CASES)
def test_the_cpp_step_gives_the_numpy_step_bit_for_bit(calls, land, speed, minutes, options, shows):
    options = dict(particles=400, radius=1500.0, windage=0.0) | options
    numpy_path = _forecast(False, land, speed, minutes, **dict(options))
    assert not calls
    cpp_path = _forecast(True, land, speed, minutes, **dict(options))
    assert calls and any(c is not None for c in calls)
    _assert_same(numpy_path, cpp_path)
    # the case reaches what it is there for
    if shows == "left":
        assert float(cpp_path.mass_left_map[:, -1].min()) > 0
    elif shows == "stranded":
        assert int(cpp_path.particles_stranded.max()) > 0
    elif shows == "kept":
        assert int(cpp_path.particles_stranded.max()) == 0
        assert int(cpp_path.particles_afloat[:, -1].min()) > 0
    elif shows == "grown":
        assert any(c is None for c in calls)
    elif shows == "weathered":
        assert float(cpp_path.mass_evaporated[:, -1].min()) > 0
        assert float(cpp_path.mass_dispersed[:, -1].min()) > 0


def test_members_on_threads_give_one_thread_with_the_cpp_step(calls):
    options = dict(particles=2000, radius=1500.0, windage=0.03, wind=WIND, wind_sigma=1.0, diffusivity=5.0,
                   members=4, hours=6)
    one = _forecast(True, "coast", 0.5, 10, workers=1, **dict(options))
    four = _forecast(True, "coast", 0.5, 10, workers=4, **dict(options))
    assert calls
    _assert_same(one, four)


def _step_arguments():
    n, rows, columns = 3, 4, 5
    return dict(x=np.full(n, 1.5), y=np.full(n, 2.5), status=np.zeros(n, dtype=np.int8),
                edge=np.full(n, -1, dtype=np.int64), ever=np.zeros(rows * columns, dtype=bool),
                first_step=np.zeros(rows * columns, dtype=np.int32), afloat=np.arange(n),
                water=np.ones((rows, columns), dtype=bool), ew_edges=np.full(rows + 1, 500.0),
                fields=(np.zeros((rows + 2) * (columns + 2) * 3),) * 3, windows=((0, rows, 0, columns),) * 3,
                scheme=1, dt=600.0, drift_x=0.0, drift_east=0.0, noise=None, noise_x=0.0, sigma_m=0.0,
                stranding=True, arrival=1)


@pytest.mark.parametrize("name, value, error", [
    ("x", np.full(3, 1.5, dtype=np.float32), TypeError),       # a copy would not be written back
    ("x", np.full(6, 1.5)[::2], ValueError),
    ("y", np.full(4, 2.5), ValueError),
    ("afloat", np.array([0, 0, 1]), ValueError),
    ("afloat", np.array([0, 1, 3]), ValueError),
    ("fields", (np.zeros(7),) * 3, ValueError),
    ("windows", ((0, 5, 0, 5),) * 3, ValueError),
    ("scheme", 3, ValueError),
    ("noise", np.zeros(5), ValueError),
    ("threads", 0, ValueError),
    ("spread_x", np.zeros(3), ValueError),                     # without spread_east
    ("part", 1, ValueError),                                   # without a buffer for the moves
    ("moved", np.zeros(6), ValueError),                        # a buffer for the whole step
])
def test_the_cpp_step_refuses_arrays_it_cannot_use(name, value, error):
    arguments = _step_arguments()
    velmora._drift_step(**arguments)  # the arguments as given are fine
    arguments[name] = value
    with pytest.raises(error):
        velmora._drift_step(**arguments)


def test_the_cpp_step_refuses_read_only_outputs():
    arguments = _step_arguments()
    arguments["status"].flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        velmora._drift_step(**arguments)


def _crowd(n: int, seed: int = 3):
    """A step of n particles over a map with land and four open edges, moves of up to a few
    cells: some stay, some strand, some leave the map."""
    rng = np.random.default_rng(seed)
    rows, columns = 50, 70
    water = np.ones((rows, columns), dtype=bool)
    water[20:26, 30:45] = False
    water[:, 60] = False
    fields = []
    for _ in range(3):
        stacked = np.empty((rows + 2, columns + 2, 3))
        stacked[..., 0] = rng.normal(0.0, 2e-3, (rows + 2, columns + 2))
        stacked[..., 1] = rng.normal(0.0, 1.0, (rows + 2, columns + 2))
        stacked[1:-1, 1:-1, 2] = water
        stacked[0, :, 2], stacked[-1, :, 2] = stacked[1, :, 2], stacked[-2, :, 2]
        stacked[:, 0, 2], stacked[:, -1, 2] = stacked[:, 1, 2], stacked[:, -2, 2]
        fields.append(stacked.reshape(-1))
    wx, wy = np.nonzero(water)
    pick = rng.integers(0, wx.size, n + n // 3)
    capacity = pick.size
    afloat = np.sort(rng.choice(capacity, n, replace=False)).astype(np.int64)
    return dict(x=wx[pick] + rng.random(capacity), y=wy[pick] + rng.random(capacity),
                status=np.zeros(capacity, dtype=np.int8), edge=np.full(capacity, -1, dtype=np.int64),
                ever=np.zeros(rows * columns, dtype=bool),
                first_step=np.full(rows * columns, np.iinfo(np.int32).max, dtype=np.int32), afloat=afloat,
                water=water, ew_edges=np.linspace(520.0, 480.0, rows + 1), fields=tuple(fields),
                windows=((0, rows, 0, columns),) * 3, scheme=2, dt=900.0, drift_x=1e-4, drift_east=0.2,
                noise=rng.standard_normal(2 * n), noise_x=0.3, sigma_m=150.0, stranding=True, arrival=7,
                spread_x=rng.normal(0.0, 0.05, n), spread_east=rng.normal(0.0, 20.0, n))


@pytest.mark.parametrize("threads, split", [(2, False), (3, False), (8, False), (1, True), (3, True)])
def test_the_cpp_step_is_the_same_on_any_number_of_threads(threads, split):
    # several pieces of work per thread, and one piece smaller than the others
    one, many = _crowd(70_001), _crowd(70_001)
    gone_one = velmora._drift_step(**one, threads=1)
    if split:  # the scheme's part first, then the rest from its buffer
        moved = np.full(2 * many["afloat"].size, np.nan)
        assert velmora._drift_step(**many, threads=threads, part=1, moved=moved).size == 0
        assert np.array_equal(many["x"], _crowd(70_001)["x"]) and not np.isnan(moved).any()
        gone_many = velmora._drift_step(**many, threads=threads, part=2, moved=moved)
    else:
        gone_many = velmora._drift_step(**many, threads=threads)
    np.testing.assert_array_equal(gone_one, gone_many, strict=True)
    for name in ("x", "y", "status", "edge", "ever", "first_step"):
        np.testing.assert_array_equal(one[name], many[name], err_msg=name, strict=True)
    # the step met what it is there for: moves, strandings and exits
    afloat = one["afloat"]
    assert gone_one.size and np.all(np.diff(gone_one) > 0)
    assert np.count_nonzero(one["status"][afloat] == drift.STRANDED) > 0
    assert np.count_nonzero(one["first_step"] == 7) > 0
    assert np.count_nonzero(one["x"][afloat] != _crowd(70_001)["x"][afloat]) > 60_000


def test_a_forecast_splits_a_member_over_its_workers_with_the_same_result(monkeypatch):
    seen: list[tuple[int, int]] = []
    step = velmora._drift_step

    def spy(*args, **kwargs):
        seen.append((kwargs.get("part", 0), kwargs.get("threads", 1)))
        return step(*args, **kwargs)

    monkeypatch.setattr(velmora, "_drift_step", spy)
    monkeypatch.setattr(drift, "usable_cpus", lambda: 3)
    options = dict(particles=20_000, radius=1500.0, windage=0.03, wind=WIND, diffusivity=5.0, hours=3,
                   oil_type="Brent", oil_volume=100.0)
    one = _forecast(True, "coast", 0.5, 10, workers=1, **dict(options))
    assert set(seen) == {(0, 1)}  # the whole step in one call, on the calling thread
    seen.clear()
    three = _forecast(True, "coast", 0.5, 10, workers=8, **dict(options))
    # the workers, within the CPUs the process may use: the scheme's part on two threads while
    # the member's own thread weathers and draws, then the rest on three
    assert set(seen) == {(1, 2), (2, 3)}
    _assert_same(one, three)


# A long forecast of one member whose step is split over three threads, in a child that
# raises SIGINT on itself DELAY seconds after its first step, then says when the run
# returned, whether its steps ran in two parts, and which of velmora's threads still run.
CTRL_C_CHILD = textwrap.dedent("""
    import datetime as dt, json, os, signal, sys, threading, time, warnings
    import velmora
    from velmora_tools import forecast
    from velmora_tools.forecast import drift

    drift.usable_cpus = lambda: 3
    parts, sent = set(), []
    step = velmora._drift_step

    def spy(*args, **kwargs):
        if not parts:
            threading.Timer(float(sys.argv[1]), send).start()
        parts.add(kwargs.get("part", 0))
        return step(*args, **kwargs)

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    velmora._drift_step = spy
    warnings.simplefilter("ignore")
    try:
        forecast.run("north_sea", 56.549, 3.210, dt.datetime(2024, 3, 1), dt.timedelta(hours=480),
                     dt.timedelta(minutes=10), particles=100_000, diffusivity=10.0, workers=3)
        status = 0
    except KeyboardInterrupt:
        status = 130
    answered = time.monotonic()
    time.sleep(0.5)
    print(json.dumps({"status": status, "answer": answered - sent[0] if sent else None, "parts": sorted(parts),
                      "threads": sorted(t.name for t in threading.enumerate() if t.name.startswith("velmora-"))}))
""")


def test_ctrl_c_stops_a_member_split_over_threads_at_once():
    child = subprocess.run([sys.executable, "-c", CTRL_C_CHILD, "1.0"], capture_output=True, text=True, timeout=300)
    report = json.loads(child.stdout.splitlines()[-1])
    assert report["parts"] == [1, 2], report  # the steps ran split
    assert report["status"] == 130 and report["answer"] < 1.0, report
    assert report["threads"] == [], report


@pytest.mark.parametrize("backend, workers, members, threads", [
    ("threads", 1, 1, 1), ("threads", 8, 1, 3), ("threads", 8, 2, 1), ("threads", 6, 3, 1), ("ray", 8, 1, 1)])
def test_a_members_step_threads_are_the_workers_beyond_the_members_within_the_cpus(monkeypatch, backend, workers,
                                                                                    members, threads):
    monkeypatch.setattr(drift, "usable_cpus", lambda: 3)
    assert drift._step_threads(SimpleNamespace(backend=backend, workers=workers, members=members)) == threads


def _digest(arguments) -> str:
    return hashlib.sha1(b"".join(np.ascontiguousarray(arguments[name]).tobytes()
                                 for name in ("x", "y", "status", "edge", "ever", "first_step"))).hexdigest()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
def test_a_forked_child_steps_on_its_own_thread_with_the_same_result(monkeypatch):
    monkeypatch.setattr(drift, "usable_cpus", lambda: 3)
    alone = _crowd(30_000)
    velmora._drift_step(**alone, threads=1)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: say what it would use and what it did, then leave at once
        try:
            threads = drift._step_threads(SimpleNamespace(backend="threads", workers=8, members=1))
            arguments = _crowd(30_000)
            velmora._drift_step(**arguments, threads=8)
            os.write(write, json.dumps({"threads": threads, "digest": _digest(arguments)}).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        said = json.loads(f.read())
    os.waitpid(pid, 0)
    assert said == {"threads": 1, "digest": _digest(alone)}
