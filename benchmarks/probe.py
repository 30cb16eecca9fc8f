#!/usr/bin/env python3
"""One measurement in a fresh process, for the comparison of two builds
(``run.py --baseline``): whichever ``velmora`` the import path finds is
measured, so the same script times the working tree and an older build.

    python benchmarks/probe.py WORKLOAD [key=value ...]

prints one JSON object. Workloads:

- ``spill``: the realistic spill (one Gulf well, fuel 1e5, flow 200, dt 10,
  at most 5 per cell, 1,500 steps), then free drift of the spill's cloud at
  the end of the release (same map, current, wind and time step, cells never
  full) for ``drift_steps`` steps: ns per particle-step of each and their ratio.
- ``reset``: ``reset`` of a freshly built simulator on the North Sea map, as
  every RL episode does, ``count`` times (milliseconds each), and the build;
  the first episode of the process is the first of the list.
- ``batched``: steps per second of the batched SpillPatrol pool on the North
  Sea map with ``num_envs`` environments.
- ``drift``: free drift of ``n`` particles for ``steps`` steps on ``map``.
- ``forecast``: the end-to-end forecast (``forecast.run`` reading a CF-NetCDF
  currents file, the result written as NetCDF) with ``particles`` particles;
  with ``peer=opendrift`` OpenDrift's OceanDrift on the same file instead.
"""

from __future__ import annotations

import datetime as _dt
import json
import os
import sys
import tempfile
import time
from pathlib import Path

# Single-threaded numerics, set before NumPy loads: its BLAS would otherwise
# keep helper threads spinning beside the timed steps.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import workloads  # noqa: E402

GULF_SPILL = dict(fuel=100_000, steps=1_500, flow=200.0, capacity=5, dt=10.0, wind=(0.1, 0.1), seed=7)
#: The forecast comparison: spill position, start, length and diffusivity.
FORECAST = dict(lat=56.5, lon=3.2, start=_dt.datetime(2024, 1, 1), hours=24, step_minutes=15, diffusivity=10.0)


def spill(drift_steps: int = 100) -> dict:
    import velmora

    p = GULF_SPILL
    grid, _ = workloads.load_map("gulf_of_mexico")
    src = workloads.bundled_source("gulf_of_mexico", workloads.MACONDO)
    source = np.array([[src[0]], [src[1]]], dtype=np.int32)
    wind = np.array(p["wind"], dtype=np.float64)
    sim = velmora.velmora(grid, _dt=p["dt"], _flow=p["flow"], _number_of_sources=1,
                          _max_contamination_value=p["capacity"], _source_fuel=p["fuel"], _random_seed=p["seed"],
                          _triangular=False)
    sim.reset(_seed=p["seed"], _source_points_pos=source, _wind_speed=wind)
    release_steps = int(np.ceil(p["fuel"] / p["flow"]))
    ps1, sec1 = workloads.timed_steps(sim, release_steps)
    cloud = np.array(sim.contamination_position)
    ps2, sec2 = workloads.timed_steps(sim, p["steps"] - release_steps)
    spill_ns = 1e9 * (sec1 + sec2) / (ps1 + ps2)
    fingerprint = workloads.fingerprint(sim)

    drift = velmora.velmora(grid, _dt=p["dt"], _flow=0.0, _number_of_sources=1,
                            _max_contamination_value=workloads.UNLIMITED, _source_fuel=0, _random_seed=p["seed"],
                            _triangular=False)
    drift.reset(_seed=p["seed"], _source_points_pos=source, _v=np.array(sim.v), _u=np.array(sim.u),
                _wind_speed=wind, _contamination_position=cloud)
    dps, dsec = workloads.timed_steps(drift, drift_steps)
    drift_ns = 1e9 * dsec / dps
    return {"spill_ns": spill_ns, "drift_ns": drift_ns, "ratio": spill_ns / drift_ns,
            "particle_steps": ps1 + ps2, "cloud": int(cloud.shape[1]), "fingerprint": fingerprint}


def reset(count: int = 5) -> dict:
    import velmora

    grid, _ = workloads.load_map("north_sea")
    build_ms, reset_ms = [], []
    # As an environment resets: the episode before is dropped once the new one
    # is ready, so the allocator can hand its memory to the episode after.
    previous = None
    for k in range(count):
        t0 = time.perf_counter()
        sim = velmora.velmora(grid, _number_of_sources=1, _max_contamination_value=5, _source_fuel=1000,
                              _random_seed=11 + k, _triangular=False)
        t1 = time.perf_counter()
        sim.reset(_seed=11 + k)
        t2 = time.perf_counter()
        build_ms.append(1e3 * (t1 - t0))
        reset_ms.append(1e3 * (t2 - t1))
        previous = sim
    del previous
    return {"reset_ms": reset_ms, "build_ms": build_ms}


def batched(num_envs: int = 64, seconds: float = 2.0, workers: int = 6) -> dict:
    import velmora_tools

    # By the files of the package found first: the package extends its path, so an
    # older build would otherwise import the rl package of the installed one.
    if (Path(velmora_tools.__file__).parent / "rl" / "batched.py").exists():
        from velmora_tools.rl.batched import BatchedVectorEnv
    else:  # the layout before the rl package
        from velmora_tools.batched import BatchedVectorEnv
    envs = BatchedVectorEnv(num_envs, max_workers=workers, map="north_sea")
    try:
        envs.reset(seed=0)
        envs.action_space.seed(0)
        actions = [envs.action_space.sample() for _ in range(64)]
        for a in actions[:5]:
            envs.step(a)
        done, start = 0, time.perf_counter()
        while True:
            envs.step(actions[done % len(actions)])
            done += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds and done >= 10:
                return {"steps_per_second": done * num_envs / elapsed, "batched_steps": done}
    finally:
        envs.close()


def drift(map: str = "strait_of_gibraltar", n: int = 100_000, steps: int = 100) -> dict:  # noqa: A002
    import velmora

    grid, source, positions = workloads.drift_start(map, n)
    sim = workloads.advect_episode(velmora, grid, n, positions=positions, source=source)
    ps, sec = workloads.timed_steps(sim, steps)
    return {"ns": 1e9 * sec / ps, "particle_steps": ps, "fingerprint": workloads.fingerprint(sim),
            "cells": int(grid.size)}


def _centroid(lat: np.ndarray, lon: np.ndarray) -> list[float]:
    return [float(np.mean(lat)), float(np.mean(lon))]


def forecast(currents: str, particles: int = 1000, peer: str = "") -> dict:
    f = FORECAST
    step = _dt.timedelta(minutes=f["step_minutes"])
    duration = _dt.timedelta(hours=f["hours"])
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "forecast.nc"
        if peer == "opendrift":
            import logging
            logging.disable(logging.WARNING)
            from opendrift.models.oceandrift import OceanDrift
            from opendrift.readers import reader_netCDF_CF_generic
            import opendrift

            t0 = time.perf_counter()
            o = OceanDrift(loglevel=50)
            o.add_reader(reader_netCDF_CF_generic.Reader(currents))
            o.set_config("general:use_auto_landmask", False)
            o.set_config("environment:fallback:land_binary_mask", 0)
            o.set_config("environment:fallback:x_wind", 0)
            o.set_config("environment:fallback:y_wind", 0)
            o.set_config("environment:fallback:horizontal_diffusivity", f["diffusivity"])
            o.set_config("drift:vertical_mixing", False)
            o.set_config("drift:vertical_advection", False)
            o.set_config("drift:stokes_drift", False)
            o.seed_elements(lon=f["lon"], lat=f["lat"], number=particles, time=f["start"], radius=0)
            o.run(duration=duration, time_step=step, time_step_output=duration, outfile=str(out))
            seconds = time.perf_counter() - t0
            import xarray as xr
            with xr.open_dataset(out) as ds:
                lat = ds["lat"].values[:, -1]
                lon = ds["lon"].values[:, -1]
                ok = np.isfinite(lat)
                centroid = _centroid(lat[ok], lon[ok])
            return {"seconds": seconds, "centroid": centroid, "version": opendrift.__version__,
                    "particles": particles}
        try:
            from velmora_tools import forecast as fc
            from velmora_tools import maps
            run = fc.run
        except (ImportError, AttributeError) as exc:
            return {"error": f"no forecast runner: {exc!r}"}
        t0 = time.perf_counter()
        ds = run(maps.get("north_sea"), lat=f["lat"], lon=f["lon"], start=f["start"], duration=duration,
                 time_step=step, currents=currents, diffusivity=f["diffusivity"], particles=particles,
                 output_every=duration, _max_contamination_value=workloads.UNLIMITED)
        ds.to_netcdf(out)
        seconds = time.perf_counter() - t0
        last = ds["particle_time"].values == ds["time"].values[-1]
        centroid = _centroid(ds["particle_lat"].values[last], ds["particle_lon"].values[last])
        return {"seconds": seconds, "centroid": centroid, "particles": particles}


PROBES = {"spill": spill, "reset": reset, "batched": batched, "drift": drift, "forecast": forecast}


def main(argv: list[str]) -> int:
    if not argv or argv[0] not in PROBES:
        print(__doc__, file=sys.stderr)
        return 2
    kwargs = {}
    for item in argv[1:]:
        key, _, value = item.partition("=")
        for cast in (int, float):
            try:
                value = cast(value)
                break
            except ValueError:
                pass
        kwargs[key] = value
    print(json.dumps(PROBES[argv[0]](**kwargs)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
