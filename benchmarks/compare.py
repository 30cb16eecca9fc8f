"""The working tree against an older revision, in one run (``run.py --baseline REV``).

Both are built into folders of their own under build/baseline/ (the revision
from a scratch git worktree), then every measurement runs in a fresh process
(``probe.py``) with one build or the other on its import path, the two builds
alternating within each round and the order swapped from round to round. A busy
machine then slows both alike, and a regression shows as a ratio that holds
over the rounds. Every figure is given as min and median over the rounds.

The floors run in the same rounds: the RNG floor and the drift floors of
``drift_floor.cpp`` on the episodes of the two free-drift probes, in cache (the
Strait of Gibraltar map) and in memory (the North Sea map). The forecast against OpenDrift runs the working
tree only, on one CF-NetCDF currents file written for the run.
"""

from __future__ import annotations

import datetime as _dt
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

import workloads  # noqa: E402

#: The free-drift probes: in cache, and on the North Sea map. Each has its drift
#: floor, on the same episode.
DRIFT = {"in_cache": {"map": "strait_of_gibraltar", "n": 100_000, "steps": 100},
         "in_memory": {"map": "north_sea", "n": 100_000, "steps": 50}}
FLOORS = tuple(DRIFT)
#: The probes of one round and their arguments; the figure each is judged by.
PROBES = [
    ("spill", []),
    ("reset", ["count=5"]),
    ("batched", ["num_envs=64", "seconds=2"]),
    *(("drift", [f"{k}={v}" for k, v in DRIFT[key].items()]) for key in FLOORS),
]
FORECAST_SIZES = (1_000, 10_000, 100_000)


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def git(*args: str) -> str:
    return subprocess.run(["git", "-C", str(REPO), *args], check=True, capture_output=True, text=True).stdout.strip()


def build(source: Path, folder: Path) -> Path:
    """Installs the project at `source` into folder/site (CMake's tree kept in
    folder/cmake, so a second run rebuilds only what changed)."""
    site = folder / "site"
    cmd = [sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", "--upgrade",
           "--target", str(site), f"-Cbuild-dir={folder / 'cmake'}", str(source)]
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "6"))
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"building {source} failed:\n{done.stderr[-3000:]}")
    return site


def baseline_site(rev: str, root: Path) -> tuple[str, Path]:
    """The build of `rev` (its commit and site folder): built once from a scratch
    git worktree, which is removed again; a later run reuses the build."""
    sha = git("rev-parse", "--verify", f"{rev}^{{commit}}")
    folder = root / sha[:12]
    site = folder / "site"
    if any(site.glob("velmora*.so")):
        return sha, site
    tree = folder / "src"
    folder.mkdir(parents=True, exist_ok=True)
    git("worktree", "add", "--detach", "--force", str(tree), sha)
    try:
        build(tree, folder)
    finally:
        git("worktree", "remove", "--force", str(tree))
    return sha, site


def probe(site: Path, name: str, args: list[str], cwd: Path) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")]).rstrip(os.pathsep))
    done = subprocess.run([sys.executable, str(HERE / "probe.py"), name, *args], capture_output=True, text=True,
                          env=env, cwd=cwd)
    if done.returncode != 0:
        return {"error": done.stderr.strip()[-1500:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def probe_name(name: str, args: list[str]) -> str:
    return name + ("" if not args else " " + " ".join(args))


def drift_probe(floor: str) -> str:
    """The name of the free-drift probe that `floor` is the floor of."""
    return probe_name("drift", [f"{k}={v}" for k, v in DRIFT[floor].items()])


def floor(command: list[str]) -> float | None:
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        log(f"  {done.stderr.strip()[-300:]}")
        return None
    return json.loads(done.stdout)["ns_min"]


def write_currents(path: Path, start: _dt.datetime, hours: int) -> Path:
    """A CF-NetCDF file of surface currents over the North Sea map, 0.1 degree,
    one record every 6 hours: a slow eastward drift with a meander. The records
    are equal, since the two models step through time-varying forcing differently
    (record by record, or interpolated) and the centroids are to show the same
    forecast."""
    import numpy as np
    import xarray as xr

    lat = np.arange(50.0, 62.0001, 0.1)
    lon = np.arange(-5.0, 13.0001, 0.1)
    times = np.array([np.datetime64(start) + np.timedelta64(6 * k, "h") for k in range(hours // 6 + 2)])
    every = np.ones((times.size, 1, 1))
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    east = every * (0.25 + 0.1 * np.sin(np.radians(40 * lo)))
    north = every * (0.08 * np.cos(np.radians(50 * la)))
    ds = xr.Dataset(
        {"x_sea_water_velocity": (("time", "lat", "lon"), east, {"standard_name": "x_sea_water_velocity",
                                                                 "units": "m s-1"}),
         "y_sea_water_velocity": (("time", "lat", "lon"), north, {"standard_name": "y_sea_water_velocity",
                                                                  "units": "m s-1"})},
        coords={"time": ("time", times, {"standard_name": "time"}),
                "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"}),
                "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"})},
        attrs={"Conventions": "CF-1.8"},
    )
    tmp = path.with_name(path.name + ".tmp")
    ds.to_netcdf(tmp)
    os.replace(tmp, path)
    return path


def stats(values: list[float]) -> dict:
    values = [v for v in values if v is not None]
    if not values:
        return {}
    return {"min": min(values), "median": statistics.median(values), "values": values}


def run(rev: str, rounds: int, programs: dict[str, Path], forecast: bool = True) -> dict:
    """Builds both, then `rounds` interleaved rounds; the raw figures and their summary."""
    root = REPO / "build" / "baseline"
    root.mkdir(parents=True, exist_ok=True)
    log(f"baseline {rev}: built into (or reused from) {root}")
    sha, old_site = baseline_site(rev, root)
    sites = {"old": old_site}
    log("working tree: building into build/baseline/work")
    sites["new"] = build(REPO, root / "work")
    exe = programs.get("drift_floor")
    rng = programs.get("rng_floor_O3-native")
    scratch = root / "run"
    scratch.mkdir(exist_ok=True)

    floor_commands = {k: workloads.floor_command(exe, scratch, **DRIFT[k]) for k in FLOORS} if exe else {}
    raw: dict = {"new": [], "old": [], "floors": [], "forecast": []}
    currents = write_currents(scratch / "currents.nc", _dt.datetime(2024, 1, 1), 24) if forecast else None
    for r in range(rounds):
        order = ("new", "old") if r % 2 == 0 else ("old", "new")
        log(f"round {r + 1} of {rounds} ({' then '.join(order)} in each pair)")
        for name, args in PROBES:
            for label in order:
                got = probe(sites[label], name, args, scratch)
                got["probe"] = probe_name(name, args)
                raw[label].append(got)
                if "error" in got:
                    log(f"  {label} {got['probe']}: {got['error'][-300:]}")
        floors = {k: floor(command) for k, command in floor_commands.items()}
        if rng:
            done = subprocess.run([str(rng), "10000000", "1"], capture_output=True, text=True)
            if done.returncode == 0:
                floors["rng"] = json.loads(done.stdout)["block_mt19937_draw4_ns"]
        raw["floors"].append(floors)
        if currents is not None:
            for n in FORECAST_SIZES:
                for who in ("velmora", "opendrift"):
                    args = [f"currents={currents}", f"particles={n}"] + (["peer=opendrift"] if who != "velmora" else [])
                    got = probe(sites["new"], "forecast", args, scratch)
                    got.update(who=who, particles=n)
                    raw["forecast"].append(got)
                    if "error" in got:
                        log(f"  forecast {who} {n}: {got['error'][-300:]}")
    return {"baseline": rev, "baseline_commit": sha, "rounds": rounds, "raw": raw, "summary": summarise(raw)}


def _pick(runs: list[dict], probe_name: str, key: str) -> list[float]:
    return [r[key] for r in runs if r.get("probe") == probe_name and key in r]


def summarise(raw: dict) -> dict:
    s: dict = {}
    for label in ("new", "old"):
        runs = raw[label]
        s[label] = {
            "spill_ns": stats(_pick(runs, "spill", "spill_ns")),
            "spill_cloud_drift_ns": stats(_pick(runs, "spill", "drift_ns")),
            "spill_ratio": stats(_pick(runs, "spill", "ratio")),
            "fresh_reset_ms": stats([x for v in _pick(runs, "reset count=5", "reset_ms") for x in v]),
            "build_ms": stats([x for v in _pick(runs, "reset count=5", "build_ms") for x in v]),
            "batched_north_sea_64": stats(_pick(runs, "batched num_envs=64 seconds=2", "steps_per_second")),
            "drift_in_cache_ns": stats(_pick(runs, drift_probe("in_cache"), "ns")),
            "drift_north_sea_ns": stats(_pick(runs, drift_probe("in_memory"), "ns")),
        }
        s[label]["fingerprints"] = sorted({r["fingerprint"] for r in runs if "fingerprint" in r})
    fl = raw["floors"]
    s["floors"] = {k: stats([f[k] for f in fl if f.get(k)]) for k in [*FLOORS, "rng"]}
    # Each round's drift over the floor measured in the same round.
    cache = _pick(raw["new"], drift_probe("in_cache"), "ns")
    large = _pick(raw["new"], drift_probe("in_memory"), "ns")
    s["new"]["in_cache_vs_compute_floor"] = stats([d / f["in_cache"] for d, f in zip(cache, fl) if f.get("in_cache")])
    s["new"]["north_sea_vs_memory_floor"] = stats([d / f["in_memory"] for d, f in zip(large, fl) if f.get("in_memory")])
    s["new"]["north_sea_vs_rng_floor"] = stats([d / f["rng"] for d, f in zip(large, fl) if f.get("rng")])
    s["forecast"] = {}
    for n in FORECAST_SIZES:
        row = {}
        for who in ("velmora", "opendrift"):
            runs = [f for f in raw["forecast"] if f.get("who") == who and f.get("particles") == n and "seconds" in f]
            row[who] = stats([f["seconds"] for f in runs])
            if runs:
                row[who + "_centroid"] = runs[-1]["centroid"]
                row[who + "_version"] = runs[-1].get("version", "")
        s["forecast"][n] = row
    return s


def _fmt(x: float | None, digits: int = 1) -> str:
    if x is None:
        return "-"
    return f"{x:,.0f}" if abs(x) >= 1000 else f"{x:.{digits}f}"


def _cells(d: dict, digits: int = 1) -> tuple[str, str]:
    return (_fmt(d.get("min"), digits), _fmt(d.get("median"), digits)) if d else ("-", "-")


def rows(result: dict) -> list[tuple]:
    """(figure, new min, new median, old min, old median, new/old of the medians)."""
    s = result["summary"]
    new, old = s["new"], s["old"]
    out = []

    def pair(label: str, key: str, digits: int = 1) -> None:
        a, b = new.get(key, {}), old.get(key, {})
        ratio = a["median"] / b["median"] if a and b and b["median"] else None
        out.append((label, *_cells(a, digits), *_cells(b, digits), _fmt(ratio, 2)))

    pair("realistic spill, ns per particle-step", "spill_ns")
    pair("  free drift of the same cloud, ns per particle-step", "spill_cloud_drift_ns")
    pair("  spill / free drift of the same cloud", "spill_ratio", 2)
    pair("fresh reset, North Sea, ms", "fresh_reset_ms", 2)
    pair("  building the simulator before it, ms", "build_ms", 2)
    pair("batched SpillPatrol, North Sea, N = 64, steps/s", "batched_north_sea_64")
    pair("free drift in cache (Strait of Gibraltar), ns per particle-step", "drift_in_cache_ns")
    pair("free drift, North Sea, ns per particle-step", "drift_north_sea_ns")
    for key, label in (("in_cache", "compute floor (drift floor, Strait of Gibraltar)"),
                       ("in_memory", "memory floor (drift floor, North Sea)"),
                       ("rng", "RNG floor (BlockMT19937, four outputs, -O3 -march=native)")):
        out.append((f"{label}, ns", *_cells(s["floors"].get(key, {})), "", "", ""))
    for key, label in (("in_cache_vs_compute_floor", "in-cache free drift / compute floor"),
                       ("north_sea_vs_memory_floor", "North Sea free drift / memory floor"),
                       ("north_sea_vs_rng_floor", "North Sea free drift / RNG floor")):
        out.append((label, *_cells(new.get(key, {}), 2), "", "", ""))
    return out


def forecast_rows(result: dict) -> list[tuple]:
    """(particles, velmora min, median, OpenDrift min, median, OpenDrift / velmora, centroid gap)."""
    import math

    out = []
    for n, row in result["summary"]["forecast"].items():
        v, o = row.get("velmora", {}), row.get("opendrift", {})
        ratio = o["median"] / v["median"] if v and o else None
        gap = "-"
        if "velmora_centroid" in row and "opendrift_centroid" in row:
            (la1, lo1), (la2, lo2) = row["velmora_centroid"], row["opendrift_centroid"]
            dy = (la1 - la2) * 111.2
            dx = (lo1 - lo2) * 111.2 * math.cos(math.radians((la1 + la2) / 2))
            gap = f"{1000 * math.hypot(dx, dy):.0f} m"
        out.append((f"{int(n):,}", *_cells(v, 2), *_cells(o, 2), _fmt(ratio, 1), gap))
    return out


HEAD = ("figure", "new min", "new median", "old min", "old median", "new / old (medians)")
FORECAST_HEAD = ("forecast particles", "velmora s min", "median", "OpenDrift s min", "median",
                 "OpenDrift / velmora", "centroid gap")


def table(head: tuple, body: list[tuple], markdown: bool) -> str:
    if markdown:
        lines = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
        return "\n".join(lines + ["| " + " | ".join(r) + " |" for r in body])
    widths = [max(len(str(r[i])) for r in [head, *body]) for i in range(len(head))]
    fmt = lambda r: "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths)))  # noqa: E731
    return "\n".join([fmt(head), "-" * len(fmt(head)), *map(fmt, body)])


def report(result: dict, command: str) -> str:
    s = result["summary"]
    same = s["new"]["fingerprints"] == s["old"]["fingerprints"]
    intro = (f"`{command}`: working tree (new) against {result['baseline']} = {result['baseline_commit'][:12]} "
             f"(old), {result['rounds']} rounds, the two builds alternating in fresh processes; min and median "
             f"over the rounds. Final states of the spill and drift workloads: "
             f"{'identical in both builds' if same else 'DIFFERENT between the builds'}.")
    parts = [intro, "", table(HEAD, rows(result), False)]
    fr = forecast_rows(result)
    if fr:
        parts += ["", "Forecast, working tree against OpenDrift's OceanDrift: one CF-NetCDF currents file read, "
                      "the forecast written as NetCDF, 24 h in 15 min steps, diffusivity 10 m2/s, all particles "
                      "released at 56.5 N 3.2 E; the centroid gap is between the final clouds.",
                  table(FORECAST_HEAD, fr, False)]
    parts += ["", "Markdown:", "", intro, "", table(HEAD, rows(result), True)]
    if fr:
        parts += ["", table(FORECAST_HEAD, fr, True)]
    return "\n".join(parts)


def write_atomically(path: Path, text: str) -> None:
    tmp = path.with_name(f".{path.name}.tmp")
    tmp.write_text(text)
    os.replace(tmp, path)
