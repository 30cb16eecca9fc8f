#!/usr/bin/env python3
"""Benchmark runner: the simulator's step on real maps, side by side with the
random-number floor, a C++ run of the same episode, a NumPy model and two
peers; thread scaling; the batched environment.

    python benchmarks/run.py                      # full run, peers included (about 8 min)
    python benchmarks/run.py --no-peers           # the same without OpenDrift and Parcels
    python benchmarks/run.py --only spill,release # some workloads (floor and advect always run)
    python benchmarks/run.py --quick              # smoke sizes, no peers, written to build/benchmarks-quick
    python benchmarks/run.py --baseline 4e92f0f   # the working tree against a revision, interleaved (about 12 min)
    python benchmarks/run.py --end-to-end         # a 48 h forecast written to a file, against OpenDrift (about 7 min)

Every figure of the printed tables comes from this one run. A complete full
run writes benchmarks/results/ (results.json, results.md, throughput.png,
spill.png); a quick run writes build/benchmarks-quick/, a run with --only or
--no-peers build/benchmarks-partial/, unless --out says otherwise.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Single-threaded numerics everywhere, so that no library spins helper threads
# during the timed parts (the thread workloads set their own parallelism).
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import compare  # noqa: E402
import workloads  # noqa: E402

SIZES = {
    "full": dict(
        repeats=3, advect=(100_000, 200), scale=[(10_000, 200), (100_000, 200), (1_000_000, 200)], scale_repeats=2,
        release_cap=600, release_repeats=2, exit=(100_000, 40), crowd=200,
        spill=dict(fuel=100_000, steps=1_500, repeats=2),
        saturated=dict(sides=[100, 200, 400], budget=150.0, min_seconds=2.0, max_steps=20),
        threads={"strait_of_gibraltar": (100_000, 200, 3), "north_sea": (100_000, 200, 2)},
        ks=[1, 2, 4, 8], batched=dict(num_envs=16, seconds=2.0),
        peers={"opendrift": (100_000, 20), "parcels": (100_000, 200)},
        bandwidth_seconds=0.3,
        crowded=dict(rounds=3, drift_steps=100, window_every=30),
        growth=dict(counts=[1_000, 10_000, 100_000, 1_000_000], steps=200, repeats=2),
        particles=dict(n=100_000, repeats=3),
    ),
    "quick": dict(
        repeats=1, advect=(10_000, 200), scale=[(1_000, 200), (10_000, 200), (100_000, 200)], scale_repeats=1,
        release_cap=50, release_repeats=1, exit=(10_000, 4), crowd=200,
        spill=dict(fuel=10_000, steps=300, repeats=1),
        saturated=dict(sides=[25, 50], budget=20.0, min_seconds=0.2, max_steps=5),
        threads={"strait_of_gibraltar": (5_000, 200, 1), "north_sea": (10_000, 200, 1)},
        ks=[1, 2, 4], batched=dict(num_envs=16, seconds=0.5),
        peers={"opendrift": (10_000, 5), "parcels": (10_000, 20)},
        bandwidth_seconds=0.1,
        crowded=dict(rounds=1, drift_steps=50, window_every=10),
        growth=dict(counts=[1_000, 10_000, 100_000], steps=50, repeats=1),
        particles=dict(n=10_000, repeats=1),
    ),
}
OPTIONAL = ["scale", "release", "exit", "crowd", "spill", "crowded", "growth", "saturated", "threads", "batched",
            "numpy", "engine", "bandwidth", "particles", "peers"]
TARGETS = {
    "advect_vs_rng_floor": ("<=", 1.5),
    "release_vs_advect": ("<=", 3.0),
    "crowd_vs_advect": ("<=", 3.0),
    "spill_vs_advect": ("<=", 3.0),
    "opendrift_vs_advect": (">=", 100.0),
    "parcels_vs_advect": (">=", 20.0),
    "numpy_vs_advect": (">", 1.0),
    "scale_spread": ("<=", 1.2),
    "threads_per_k_in_cache": (">=", 0.9),
    "batched_vs_sync_min": (">=", 4.0),
    "replay_vs_drift": ("<=", 2.0),
    "search_vs_pick": ("<=", 2.0),
    "spill_vs_crowded_floor": ("<=", 2.0),
}
MAP_LABEL = {"north_sea": "North Sea", "gulf_of_mexico": "Gulf of Mexico", "strait_of_gibraltar": "Strait of Gibraltar"}
# Labels of the two builds of the random-number floors (their flags are in CMakeLists.txt).
BUILDS = ["O3-native", "O2-generic"]
BENCH_DIR = REPO / "build" / "bench"


def log(msg: str) -> None:
    print(msg, flush=True)


# ---------------------------------------------------------------- C++ parts

def compiler() -> str | None:
    cache = BENCH_DIR / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_CXX_COMPILER:"):
                return line.split("=", 1)[1]
    return shutil.which(os.environ.get("CXX", "g++"))


def build_programs() -> dict[str, Path]:
    """Builds the C++ programs through the bench preset (CMake tracks every
    source and header they use) and returns them by target name; empty when the
    build fails."""
    bin_dir = Path(sys.executable).parent
    cmake = shutil.which("cmake", path=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    if cmake is None:
        log("  skip the C++ programs: no cmake (pip install cmake ninja cmeel-eigen)")
        return {}
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    for cmd in ([cmake, "--preset", "bench", f"-DPython_EXECUTABLE={sys.executable}"],
                [cmake, "--build", "--preset", "bench"]):
        done = subprocess.run(cmd, cwd=REPO, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            log(f"  skip the C++ programs: {' '.join(cmd[1:3])} failed:\n{(done.stdout + done.stderr)[-2000:]}")
            return {}
        if "warning" in done.stdout:
            log(f"  compiler warnings:\n{done.stdout[-2000:]}")
    names = ["step_threads", "bandwidth", "drift_floor", "crowded_floor"] + [f"{p}_{b}" for p in ("rng_floor", "bench_block_mt19937") for b in BUILDS]
    return {name: BENCH_DIR / name for name in names if (BENCH_DIR / name).exists()}


def run_json(cmd: list[str]) -> dict | None:
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        log(f"  {Path(cmd[0]).name} failed: {done.stderr[-500:]}")
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def rng_floor(particle_steps: int, programs: dict[str, Path], repeats: int) -> dict:
    out = {}
    for label in BUILDS:
        exe = programs.get(f"rng_floor_{label}")
        if exe:
            out[label] = run_json([str(exe), str(particle_steps), str(repeats)])
    return out


def engine_bench(programs: dict[str, Path], outputs: int, repeats: int) -> dict:
    out = {}
    for label in BUILDS:
        exe = programs.get(f"bench_block_mt19937_{label}")
        if exe:
            out[label] = run_json([str(exe), str(outputs), str(repeats)])
    return out


class CppSteps:
    """Runs free-drift episodes through step_threads (the core from C++): the
    same map, seeds and start positions as the Python run."""

    def __init__(self, exe: Path, build_dir: Path):
        self.exe = exe
        self.maps = build_dir / "maps"
        self.maps.mkdir(exist_ok=True)
        self.tmp = Path(tempfile.mkdtemp(prefix="velmora-bench-"))

    def run(self, map_name: str, steps: int, mode: str, episodes: list[tuple[int, np.ndarray]],
            source: tuple[int, int], dump: bool = False) -> dict | None:
        args = [str(self.exe), str(workloads.map_csv(map_name, self.maps)), str(steps), mode, str(source[0]),
                str(source[1])]
        dump_path = self.tmp / "final.f64"
        if dump:
            args += ["--dump", str(dump_path)]
        for seed, positions in episodes:
            args.append(f"{seed}:{workloads.positions_file(positions, self.tmp)}")
        r = run_json(args)
        if r and dump:
            r["fingerprints"] = [hashlib.sha1(dump_path.read_bytes()).hexdigest()[:16]]
        return r

    def close(self) -> None:
        shutil.rmtree(self.tmp, ignore_errors=True)


def cpp_threads(cpp: CppSteps, map_name: str, n: int, steps: int, ks: list[int], repeats: int) -> dict:
    grid, _ = workloads.load_map(map_name)
    source = workloads.bundled_source(map_name, workloads.EKOFISK)
    kmax = max(ks)
    episodes = [(1000 + i, workloads.water_particles(grid, n, np.random.default_rng(1000 + i))) for i in range(kmax)]
    runs = []
    for _ in range(repeats):
        seq = cpp.run(map_name, steps, "seq", episodes, source)
        if seq is None:
            return {"skipped": "step_threads failed"}
        rep = {"solo_seconds": seq["seconds"], "by_k": {}}
        for k in ks:
            par = cpp.run(map_name, steps, "par", episodes[:k], source)
            if par is None:
                return {"skipped": "step_threads failed"}
            sequential = sum(seq["seconds"][:k])
            rep["by_k"][k] = {"wall_seconds": par["wall_seconds"], "thread_seconds": par["seconds"],
                              "sequential_seconds": sequential, "speedup": sequential / par["wall_seconds"],
                              "slowdown_per_thread": [par["seconds"][i] / seq["seconds"][i] for i in range(k)]}
        runs.append(rep)
    by_k = {}
    for k in ks:
        sp = [r["by_k"][k]["speedup"] for r in runs]
        by_k[k] = {"speedup_median": statistics.median(sp), "speedup_best": max(sp),
                   "per_thread_median": statistics.median(sp) / k, "per_thread_best": max(sp) / k,
                   "slowest_thread_slowdown_median": statistics.median(
                       max(r["by_k"][k]["slowdown_per_thread"]) for r in runs)}
    return {"by_k": by_k, "runs": runs}


# ---------------------------------------------------------------- models and peers

def numpy_model(start: dict, steps: int) -> dict:
    from numpy_model import NumpyDrift

    p = workloads.ADVECT
    m = NumpyDrift(start["grid"], start["u"], start["v"], start["wind"], start["positions"],
                   dt=p["dt"], kw=p["kw"], kc=p["kc"], gamma=p["gamma"], seed=1)
    particle_steps, seconds = 0, 0.0
    for _ in range(steps):
        particle_steps += m.count
        t0 = time.perf_counter()
        m.step()
        seconds += time.perf_counter() - t0
    return {"name": "NumPy model", "particles": start["positions"].shape[1], "steps": steps,
            "particle_steps": particle_steps, "seconds": seconds,
            "ns_per_particle_step": 1e9 * seconds / particle_steps, "active_at_end": m.count,
            "centroid_at_end": [float(m.px.mean()), float(m.py.mean())]}


def run_peers(start: dict, sizes: dict, steps_override: int | None) -> list[dict]:
    import peers

    geo = peers.Geometry("north_sea", start["grid"], start["u"], start["v"], start["wind"], workloads.ADVECT)
    out = []
    for name, fn in (("opendrift", peers.run_opendrift), ("parcels", peers.run_parcels)):
        n, steps = sizes[name]
        steps = steps_override or steps
        positions = start["positions"][:, :n]
        log(f"  {name}: {positions.shape[1]:,} particles x {steps} steps ...")
        t0 = time.perf_counter()
        try:
            r = fn(geo, positions, steps)
        except peers.PeerUnavailable as exc:
            log(f"  SKIP {name}: {exc}")
            out.append({"name": name, "skipped": str(exc)})
            continue
        except Exception as exc:  # a peer failing must not end the run
            log(f"  SKIP {name}: failed with {exc!r}")
            out.append({"name": name, "skipped": f"failed: {exc!r}"})
            continue
        # Particle-steps: the start count times the steps (few particles leave
        # in this workload; the count left at the end is recorded too).
        r["particle_steps"] = r["particles"] * r["steps"]
        r["ns_per_particle_step"] = 1e9 * r["seconds"] / r["particle_steps"]
        r["wall_seconds_with_import"] = time.perf_counter() - t0
        out.append(r)
    return out


def batched_env(num_envs: int, seconds: float) -> dict:
    """Environment steps per second of Gymnasium's SyncVectorEnv and of the
    batched engine, through bench_vector_env.measure, on every bundled map."""
    try:
        import bench_vector_env
        from velmora_tools import maps
    except ImportError as exc:
        return {"unavailable": f"cannot import {exc.name or 'bench_vector_env'}"}
    out = {"num_envs": num_envs, "seconds": seconds, "maps": {}}
    for name in maps.names():
        row = {}
        for engine in ("sync", "batched"):
            try:
                row[engine] = {"steps_per_second": float(bench_vector_env.measure(name, num_envs, engine, seconds))}
            except Exception as exc:  # a missing engine must not end the run
                row[engine] = {"error": repr(exc)}
        if "steps_per_second" in row.get("sync", {}) and "steps_per_second" in row.get("batched", {}):
            row["ratio"] = row["batched"]["steps_per_second"] / row["sync"]["steps_per_second"]
        out["maps"][name] = row
        log(f"  {name}: " + ", ".join(
            f"{e} {row[e]['steps_per_second']:,.0f}/s" if "steps_per_second" in row.get(e, {}) else
            f"{e} failed: {row.get(e, {}).get('error')}" for e in ("sync", "batched")))
    return out


def _min_median(values: list[float]) -> dict:
    return {"min": min(values), "median": statistics.median(values), "values": values}


def crowded_floor(programs: dict[str, Path], build_dir: Path, fuel: int, steps: int, rounds: int, drift_steps: int,
                  window_every: int) -> dict:
    """The crowded step against its floor (crowded_floor.cpp) on the spill workload's
    episode: the spill, free drift of its cloud, that drift through the crowded
    pass, the spill with its searches answered from a recording, and the recorded
    near-path searches replayed outside the step; each round has every figure."""
    exe = programs.get("crowded_floor")
    if exe is None:
        return {"skipped": "crowded_floor not built"}
    src = workloads.bundled_source("gulf_of_mexico", workloads.MACONDO)
    maps_dir = build_dir / "maps"
    maps_dir.mkdir(exist_ok=True)
    dump = build_dir / "crowded_final"
    p = workloads.SPILL
    r = run_json([str(exe), "spill", str(workloads.map_csv("gulf_of_mexico", maps_dir)), str(src[0]), str(src[1]),
                  str(fuel), repr(float(p["flow"])), str(p["capacity"]), str(p["seed"]),
                  *(repr(float(w)) for w in p["wind"]), str(steps), str(drift_steps), str(rounds), str(window_every),
                  str(dump)])
    if r is None:
        return {"skipped": "crowded_floor failed"}
    for name in ("spill", "replay"):
        path = Path(f"{dump}.{name}")
        r["fingerprints"][f"{name}_positions_sha1"] = hashlib.sha1(path.read_bytes()).hexdigest()[:16]
        path.unlink()
    share = r["searches"] / r["particle_steps"]
    per_round = []
    for i in range(rounds):
        spill, drift, crowded, replay = (r[k][i] for k in ("spill_ns", "drift_ns", "crowded_ns", "replay_ns"))
        pick = r["pick_ns"][i]
        floor = drift + share * pick
        per_round.append({"crowded_vs_drift": crowded / drift, "replay_vs_drift": replay / drift,
                          "search_in_place_ns": (spill - replay) / share,
                          "search_vs_pick": (spill - replay) / share / pick,
                          "search_vs_grouped": (spill - replay) / share / r["grouped_ns"][i],
                          "floor_ns": floor, "spill_vs_crowded_floor": spill / floor, "spill_vs_drift": spill / drift})
    r["share_searching"] = share
    r["mean_ring"] = r["ring_sum"] / max(r["searches"] - r["gave_up"], 1)
    r["near_share"] = r["near"] / max(r["searches"], 1)
    r["mean_near_words"] = r["near_words"] / max(r["near"], 1)
    r["summary"] = {k: _min_median(r[k]) for k in ("spill_ns", "drift_ns", "crowded_ns", "replay_ns", "grouped_ns",
                                                    "pick_ns", "read_ns")}
    for k in per_round[0]:
        r["summary"][k] = _min_median([x[k] for x in per_round])
    r["rounds"] = rounds
    return r


def growth(programs: dict[str, Path], build_dir: Path, counts: list[int], steps: int, repeats: int,
           capacity: int = 5) -> dict:
    """Free drift at capacity 5 on the North Sea map for growing particle counts:
    ns per particle-step, the share of particle-steps that search and the mean
    ring found (crowded_floor.cpp growth)."""
    exe = programs.get("crowded_floor")
    if exe is None:
        return {"skipped": "crowded_floor not built"}
    maps_dir = build_dir / "maps"
    maps_dir.mkdir(exist_ok=True)
    grid, _ = workloads.load_map("north_sea")
    source = workloads.bundled_source("north_sea", workloads.EKOFISK)
    a = workloads.ADVECT
    rows = []
    for n in counts:
        positions = workloads.water_particles(grid, n, np.random.default_rng(a["seed"]))
        r = run_json([str(exe), "growth", str(workloads.map_csv("north_sea", maps_dir)),
                      str(workloads.positions_file(positions, build_dir)), str(steps), str(repeats), str(capacity),
                      str(a["seed"]), *(repr(float(a[k])) for k in ("dt", "kw", "kc", "gamma")),
                      *(repr(float(w)) for w in a["wind"]), str(source[0]), str(source[1])])
        if r is None:
            rows.append({"particles": n, "skipped": "crowded_floor failed"})
            continue
        r.update(ns_min=min(r["ns"]), ns_median=statistics.median(r["ns"]),
                 share_searching=r["searches"] / r["particle_steps"],
                 mean_ring=r["ring_sum"] / max(r["searches"] - r["gave_up"], 1),
                 near_share=r["near"] / max(r["searches"], 1))
        log(f"  {n:,} particles: {r['ns_median']:.1f} ns per particle-step, {r['share_searching']:.1%} searching, "
            f"mean ring {r['mean_ring']:.2f}")
        rows.append(r)
    return {"map": "north_sea", "capacity": capacity, "steps": steps, "repeats": repeats, "rows": rows}


def bandwidth(programs: dict[str, Path], ks: list[int], seconds: float, working_sets: dict) -> dict:
    exe = programs.get("bandwidth")
    if exe is None:
        return {"skipped": "not built"}
    out = {}
    for label, size in working_sets.items():
        r = run_json([str(exe), str(size), ",".join(map(str, ks)), str(seconds)])
        if r:
            out[label] = r
    return out


# ---------------------------------------------------------------- report

def floors(results: dict) -> tuple[float | None, float | None]:
    d = results["rng_floor"].get("O3-native") or {}
    return d.get("std_mt19937_ns"), d.get("block_mt19937_draw4_ns")


def ratios(results: dict) -> dict:
    out = {}
    adv = results["advect"]["ns_per_particle_step_median"]
    std_floor, block_floor = floors(results)
    if std_floor:
        out["advect_vs_rng_floor"] = adv / std_floor
    if block_floor:
        out["advect_vs_block_floor"] = adv / block_floor
    for w in results["workloads"]:
        out[f"{w['name'].replace(' ', '_')}_vs_advect"] = w["ns_per_particle_step_median"] / adv
    if "numpy" in results:
        out["numpy_vs_advect"] = results["numpy"]["ns_per_particle_step"] / adv
    for p in results.get("peers", []):
        if "seconds" in p:
            out[f"{p['name'].lower()}_vs_advect"] = p["ns_per_particle_step"] / adv
    scale = [w["ns_per_particle_step_median"] for w in results["workloads"] if w["name"].startswith("scale")]
    if scale:
        out["scale_spread"] = max(scale) / min(scale)
    th = results.get("threads", {}).get("strait_of_gibraltar")
    if th:
        out["threads_per_k_in_cache"] = th["by_k"][max(th["ks"])]["per_thread_median"]
    b = results.get("batched", {}).get("maps")
    if b and all("ratio" in r for r in b.values()):
        out["batched_vs_sync_min"] = min(r["ratio"] for r in b.values())
    c = results.get("crowded", {}).get("summary")
    if c:
        for key in ("replay_vs_drift", "search_vs_pick", "spill_vs_crowded_floor"):
            out[key] = c[key]["median"]
    return out


def fmt_ns(x: float) -> str:
    if x != x:
        return "-"
    return f"{x:,.0f}" if x >= 1000 else f"{x:.1f}"


def main_rows(results: dict) -> list[tuple]:
    """(workload, map, particles, steps, particle-steps, ns median, ns min, x floor, x block floor, x drift)."""
    adv = results["advect"]["ns_per_particle_step_median"]
    std_floor, block_floor = floors(results)

    def rel(ns, ref):
        if not ref:
            return "-"
        return f"{ns / ref:.2f}" if ns / ref < 100 else f"{ns / ref:,.0f}"

    rows = []
    for w in [results["advect"]] + results["workloads"]:
        med, lo = w["ns_per_particle_step_median"], w["ns_per_particle_step_min"]
        particles = f"{w['particles']:,}" + (f" (peak {w['peak_particles']:,})" if "peak_particles" in w else "")
        rows.append((w["name"], MAP_LABEL.get(w["map"], w["map"]), particles, str(w["steps"]),
                     f"{w['particle_steps'] / 1e6:.1f} M", fmt_ns(med), fmt_ns(lo),
                     rel(med, std_floor), rel(med, block_floor), rel(med, adv)))
        if w["name"] == "advect" and "cpp" in w:
            c = w["cpp"]
            rows.append(("advect from C++ (same episode)", MAP_LABEL.get(w["map"]), f"{w['particles']:,}",
                         str(w["steps"]), f"{c['particle_steps'] / 1e6:.1f} M",
                         fmt_ns(c["ns_per_particle_step_median"]), fmt_ns(c["ns_per_particle_step_min"]),
                         rel(c["ns_per_particle_step_median"], std_floor),
                         rel(c["ns_per_particle_step_median"], block_floor),
                         rel(c["ns_per_particle_step_median"], adv)))
    for label, d in results["rng_floor"].items():
        if not d:
            continue
        for key, name in (("std_mt19937_ns", "std::mt19937"), ("block_mt19937_draw4_ns", "BlockMT19937 x4")):
            rows.append((f"RNG floor {name} {label}", "-", "-", "-", f"{d['particle_steps'] / 1e6:.1f} M",
                         fmt_ns(d[key]), "-", rel(d[key], std_floor), rel(d[key], block_floor), rel(d[key], adv)))
    if "numpy" in results:
        npm = results["numpy"]
        ns = npm["ns_per_particle_step"]
        rows.append(("NumPy model (advect)", "North Sea", f"{npm['particles']:,}", str(npm["steps"]),
                     f"{npm['particle_steps'] / 1e6:.1f} M", fmt_ns(ns), "-", rel(ns, std_floor),
                     rel(ns, block_floor), rel(ns, adv)))
    for p in results.get("peers", []):
        if "seconds" in p:
            ns = p["ns_per_particle_step"]
            rows.append((f"{p['name']} {p.get('version', '')} (advect)", "North Sea", f"{p['particles']:,}",
                         str(p["steps"]), f"{p['particle_steps'] / 1e6:.1f} M", fmt_ns(ns), "-",
                         rel(ns, std_floor), rel(ns, block_floor), rel(ns, adv)))
        elif p.get("skipped"):
            rows.append((f"{p['name']}: skipped",) + ("-",) * 9)
    return rows


MAIN_HEAD = ("workload", "map", "particles", "steps", "particle-steps", "ns/p-step median", "min",
             "x floor", "x block floor", "x free drift")


def text_table(head: tuple, rows: list[tuple], left: int = 2) -> str:
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]

    def line(r):
        return "  ".join(str(c).ljust(w) if i < left else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths)))

    return "\n".join([line(head), "-" * len(line(head))] + [line(r) for r in rows])


def md_table(head: tuple, rows: list[tuple], left: int = 2) -> str:
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" if i < left else "---:" for i in range(len(head))) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def saturated_rows(results: dict) -> list[tuple]:
    rows = []
    for s in results.get("saturated", []):
        if s.get("skipped"):
            rows.append((s["name"], f"{s['particles']:,}", "-", f"(projected {s['projected_seconds_per_step']:,.0f})",
                         "-", "-", "not run"))
            continue
        rows.append((s["name"], f"{s['particles']:,}", str(s["steps"]), f"{s['seconds_per_step']:,.0f}" if s["seconds_per_step"] >= 100 else f"{s['seconds_per_step']:.3g}",
                     fmt_ns(s["ns_per_particle_step"]),
                     f"{s['growth_vs_previous']:.1f}x" if "growth_vs_previous" in s else "-",
                     f"side^{s['growth_exponent']:.1f}" if "growth_exponent" in s else "-"))
    return rows


SAT_HEAD = ("saturated map", "particles", "steps", "s/step", "ns/p-step", "vs previous size", "growth")


def thread_rows(results: dict) -> list[tuple]:
    rows = []
    for name, t in results.get("threads", {}).items():
        cpp = t.get("cpp", {}).get("by_k", {})
        for k in t["ks"]:
            b = t["by_k"][k]
            c = cpp.get(k)
            rows.append((MAP_LABEL.get(name, name), f"{t['particles']:,} x {t['steps']}", str(k),
                         f"{b['speedup_median']:.2f} ({b['speedup_best']:.2f})",
                         f"{b['per_thread_median']:.2f}", f"{b['slowest_thread_slowdown_median']:.2f}",
                         f"{c['speedup_median']:.2f} ({c['per_thread_median']:.2f} K)" if c else "-"))
    return rows


THREAD_HEAD = ("threads map", "particles x steps", "K", "speedup median (best)", "per K", "slowest thread / alone",
               "C++ threads speedup")


def batched_rows(results: dict) -> list[tuple]:
    b = results.get("batched") or {}
    rows = []
    for name, r in (b.get("maps") or {}).items():
        def sps(e):
            return f"{r[e]['steps_per_second']:,.0f}" if "steps_per_second" in r.get(e, {}) else "failed"
        rows.append((MAP_LABEL.get(name, name), str(b["num_envs"]), sps("sync"), sps("batched"),
                     f"{r['ratio']:.2f}" if "ratio" in r else "-"))
    return rows


BATCH_HEAD = ("batched env map", "N", "SyncVectorEnv steps/s", "batched steps/s", "batched / sync")


CROWDED_HEAD = ("crowded step, the spill's episode", "min", "median", "spill / this (medians)")
GROWTH_HEAD = ("growth, North Sea, capacity 5", "particle-steps", "ns/p-step median", "min", "searching",
               "mean ring", "near path")


def crowded_lines(results: dict, markdown: bool) -> list[str]:
    """The crowded step against its floor, and the growth table."""
    out = []
    c = results.get("crowded")
    table = md_table if markdown else text_table
    if c and "summary" in c:
        s = c["summary"]
        spill = s["spill_ns"]["median"]

        def row(label, key, unit_ns=True, against=True):
            d = s[key]
            fmt = fmt_ns if unit_ns else (lambda x: f"{x:.2f}")
            return (label, fmt(d["min"]), fmt(d["median"]), f"{spill / d['median']:.2f}" if against else "")

        rows = [row("realistic spill, ns per particle-step", "spill_ns"),
                row("(a) free drift of its cloud", "drift_ns"),
                row("(b) the same drift through the crowded pass", "crowded_ns"),
                row("(c) the spill with its searches replayed", "replay_ns"),
                row("(d) pick with the ring given, ns per search", "pick_ns", against=False),
                row("    the grouped scheme replayed, ns per search", "grouped_ns", against=False),
                row("    the 2d + 1 words read alone, ns per search", "read_ns", against=False),
                row("search in place, ns per search: (spill - c) / share", "search_in_place_ns", against=False),
                row("floor: (a) + share x (d), ns per particle-step", "floor_ns"),
                row("(b) / (a)", "crowded_vs_drift", False, False),
                row("(c) / (a)", "replay_vs_drift", False, False),
                row("search in place / (d)", "search_vs_pick", False, False),
                row("search in place / grouped scheme replayed", "search_vs_grouped", False, False),
                row("spill / floor", "spill_vs_crowded_floor", False, False)]
        f = c["fingerprints"]
        same = f["spill"] == f["replay"] == f["recording"]
        python_fp = next((w.get("fingerprint") for w in results["workloads"] if w["name"] == "spill"), None)
        note = (f"{c['rounds']} rounds in one process; searches per particle-step {c['share_searching']:.1%} "
                f"({c['searches']:,} over {c['particle_steps']:,}), {c['near_share']:.2%} of them in the near path, "
                f"mean ring {c['mean_ring']:.2f} ({2 * c['mean_ring'] + 1:.1f} column words), "
                f"(d) over {c['kept']:,} near-path searches of every {c['window_every']}th step "
                f"(answers not the recorded ones: grouped {c['wrong_grouped']}, pick {c['wrong_pick']}); "
                f"fingerprints (positions, counts, generator): spill {f['spill']}, replay {f['replay']}, "
                f"recording {f['recording']}: {'the same state' if same else 'DIFFERENT'}; positions sha1: "
                f"spill {f['spill_positions_sha1']}, replay {f['replay_positions_sha1']}"
                + (f", Python spill {python_fp}" if python_fp else "") + ".")
        out += [table(CROWDED_HEAD, rows, left=1), "", note]
    g = results.get("growth")
    if g and g.get("rows"):
        rows = [(f"{r['particles']:,}", f"{r['particle_steps']:,}", fmt_ns(r["ns_median"]), fmt_ns(r["ns_min"]),
                 f"{r['share_searching']:.1%}", f"{r['mean_ring']:.2f}" if r["searches"] else "-",
                 f"{r['near_share']:.2%}" if r["searches"] else "-")
                for r in g["rows"] if "ns" in r]
        out += ["", table(GROWTH_HEAD, rows, left=1)]
    return out


def target_lines(results: dict) -> list[str]:
    r = results["ratios"]
    labels = {
        "advect_vs_rng_floor": "advect / RNG floor (std::mt19937, -O3 -march=native)",
        "release_vs_advect": "release / free drift",
        "crowd_vs_advect": "crowd / free drift",
        "spill_vs_advect": "realistic spill / free drift",
        "opendrift_vs_advect": "OpenDrift / advect",
        "parcels_vs_advect": "Parcels / advect",
        "numpy_vs_advect": "NumPy model / advect",
        "scale_spread": "scale: slowest / fastest ns per particle-step",
        "threads_per_k_in_cache": "threads, Strait of Gibraltar: speedup / K at the largest K",
        "batched_vs_sync_min": "batched env / SyncVectorEnv, worst map",
        "replay_vs_drift": "crowded step without its search (c) / free drift (a)",
        "search_vs_pick": "search in place / pick with the ring given (d)",
        "spill_vs_crowded_floor": "realistic spill / its floor (a) + share x (d)",
    }
    out = []
    for key, (op, target) in TARGETS.items():
        if key not in r:
            out.append(f"  {labels[key]:60s}        -   (not measured)")
            continue
        v = r[key]
        ok = {"<=": v <= target, ">=": v >= target, ">": v > target}[op]
        out.append(f"  {labels[key]:60s} {v:9.2f}   target {op} {target:g}  {'ok' if ok else 'MISS'}")
    return out


def report(results: dict) -> str:
    """The printed tables, then the same as Markdown for the README."""
    m = results["machine"]
    parts = ["", text_table(MAIN_HEAD, main_rows(results))]
    if m.get("load_average_at_start"):
        parts.append(f"(load average at start {m['load_average_at_start'][0]:.1f}, "
                     f"at end {m.get('load_average_at_end', [float('nan')])[0]:.1f}; "
                     f"median and minimum over {results['repeats']} repeats unless the workload says otherwise)")
    for head, rows in ((SAT_HEAD, saturated_rows(results)), (THREAD_HEAD, thread_rows(results)),
                       (BATCH_HEAD, batched_rows(results))):
        if rows:
            parts += ["", text_table(head, rows, left=1)]
    if results.get("batched", {}).get("unavailable"):
        parts.append(f"\nbatched environment: figures unavailable: {results['batched']['unavailable']}")
    bw = results.get("bandwidth") or {}
    for label, d in bw.items():
        if isinstance(d, dict) and "by_k" in d:
            k1 = d["by_k"].get("1")
            parts.append(f"memory probe, {label} ({d['bytes_per_thread'] / 2**20:.2f} MiB per thread): " + ", ".join(
                f"K={k} random reads {v['gathers_per_s'] / 1e6:,.0f} M/s ({v['gathers_per_s'] / k1['gathers_per_s']:.1f}x),"
                f" stream {v['stream_gb_per_s']:.1f} GB/s" for k, v in d["by_k"].items()))
    crowded_text = crowded_lines(results, markdown=False)
    if crowded_text:
        parts += [""] + crowded_text
    parts += ["", "ratios and targets (per particle-step unless said)"] + target_lines(results)
    a = results["advect"]
    if "cpp" in a:
        parts.append(f"  advect from C++: the same final positions as the Python run: {a['cpp']['same_state_as_python']}")
    parts.append(f"  one step() call with a single particle costs {a['step_call_microseconds']:.2f} us "
                 f"({1e3 * a['step_call_microseconds'] / a['particles']:.3f} ns per particle-step at {a['particles']:,})")
    for w in [results["advect"]] + results["workloads"]:
        if w.get("notes"):
            parts.append(f"  note {w['name']}: {w['notes']}")
    for s in results.get("saturated", []):
        parts.append(f"  note {s['name']}: {s['notes']}")
    for p in results.get("peers", []):
        if p.get("skipped"):
            parts.append(f"  note {p['name']}: skipped: {p['skipped']}")
    sp = next((w for w in results["workloads"] if w["name"] == "spill"), None)
    if sp:
        ph = sp["phases"]
        parts.append(f"  spill phases: releasing {fmt_ns(ph['releasing']['ns_per_particle_step'])} ns, "
                     f"after {fmt_ns(ph['after']['ns_per_particle_step'])} ns per particle-step (fastest repeat per step)")
    eng = results.get("engine_ns_per_output") or {}
    for label, d in eng.items():
        if d:
            vals = ", ".join(f"{k} {v:.2f}" for k, v in d.items() if k.startswith(("std", "block")) and v is not None)
            parts.append(f"  engine ns/output {label}: {vals}")

    md = ["", "Markdown (paste into the README):", "",
          f"Run {m['date']}, velmora {m['velmora']} at commit {m['commit']}, {m['cpu']}, {m['cpu_count']} CPUs, "
          f"load average {m['load_average_at_start'][0]:.1f} at start, "
          f"{m.get('load_average_at_end', [float('nan')])[0]:.1f} at end; {results['total_seconds'] / 60:.1f} min.",
          "", md_table(MAIN_HEAD, main_rows(results))]
    for head, rows in ((SAT_HEAD, saturated_rows(results)), (THREAD_HEAD, thread_rows(results)),
                       (BATCH_HEAD, batched_rows(results))):
        if rows:
            md += ["", md_table(head, rows, left=1)]
    if results.get("batched", {}).get("unavailable"):
        md += ["", f"Batched environment: figures unavailable ({results['batched']['unavailable']})."]
    crowded_md = crowded_lines(results, markdown=True)
    if crowded_md:
        md += [""] + crowded_md
    r = results["ratios"]
    md += ["", "| Ratio | Value | Target |", "|---|---:|---|"]
    for line_, (key, (op, target)) in zip(target_lines(results), TARGETS.items()):
        if key in r:
            v = r[key]
            ok = {"<=": v <= target, ">=": v >= target, ">": v > target}[op]
            md.append(f"| {line_.strip().split('  ')[0]} | {v:.2f} | {op} {target:g}: {'met' if ok else 'not met'} |")
    return "\n".join(parts + md)


def plot(results: dict, out: Path) -> list[Path]:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("  no plot: matplotlib is not installed")
        return []
    written = []
    names, values, colours = [], [], []
    for w in [results["advect"]] + results["workloads"]:
        names.append(f"velmora {w['name']}")
        values.append(w["particle_steps_per_second_median"])
        colours.append("#1f77b4")
    std_floor, _ = floors(results)
    if std_floor:
        names.append("RNG floor (std::mt19937)")
        values.append(1e9 / std_floor)
        colours.append("#7f7f7f")
    if "numpy" in results:
        names.append("NumPy model (advect)")
        values.append(1e9 / results["numpy"]["ns_per_particle_step"])
        colours.append("#2ca02c")
    for p in results.get("peers", []):
        if "seconds" in p:
            names.append(f"{p['name']} (advect)")
            values.append(1e9 / p["ns_per_particle_step"])
            colours.append("#d62728")
    fig, ax = plt.subplots(figsize=(9, 0.42 * len(names) + 1.4))
    y = np.arange(len(names))[::-1]
    ax.barh(y, values, color=colours)
    ax.set_yticks(y, names)
    ax.set_xscale("log")
    ax.set_xlabel("particle-steps per second, median of repeats (log scale)")
    m = results["machine"]
    ax.set_title(f"velmora {m['velmora']} at {m['commit']} ({m['mode']} run, {m['date'][:10]}), "
                 f"{m['cpu_count']} CPUs", fontsize=10)
    for yi, v in zip(y, values):
        ax.text(v, yi, f" {v / 1e6:.2f} M", va="center", fontsize=8)
    ax.set_xlim(right=max(values) * 8)
    fig.tight_layout()
    fig.savefig(out / "throughput.png", dpi=110)
    plt.close(fig)
    written.append(out / "throughput.png")

    sp = next((w for w in results["workloads"] if w["name"] == "spill"), None)
    if sp:
        counts = np.array(sp["series"]["particles"], dtype=float)
        secs = np.array(sp["series"]["seconds"])
        ns = np.where(counts > 0, 1e9 * secs / np.maximum(counts, 1), np.nan)
        steps = np.arange(counts.size)
        fig, (a1, a2) = plt.subplots(1, 2, figsize=(11, 4))
        a1.plot(steps, ns, lw=0.8, color="#1f77b4")
        a1.set_yscale("log")
        a1.set_xlabel("step")
        a1.set_ylabel("ns per particle-step", color="#1f77b4")
        a1.axvline(sp["release_steps"], color="#7f7f7f", ls="--", lw=0.8)
        a1.text(sp["release_steps"], a1.get_ylim()[1], " fuel spent", va="top", fontsize=8, color="#7f7f7f")
        adv = results["advect"]["ns_per_particle_step_median"]
        a1.axhline(adv, color="#2ca02c", lw=0.8)
        a1.text(0, adv, " free drift", va="bottom", fontsize=8, color="#2ca02c")
        b1 = a1.twinx()
        b1.plot(steps, counts, lw=0.8, color="#d62728")
        b1.set_ylabel("particles alive", color="#d62728")
        releasing = steps < sp["release_steps"]
        a2.scatter(counts[releasing], ns[releasing], s=3, label="releasing", color="#ff7f0e")
        a2.scatter(counts[~releasing], ns[~releasing], s=3, label="fuel spent", color="#1f77b4")
        a2.set_xlabel("particles alive")
        a2.set_ylabel("ns per particle-step")
        a2.set_yscale("log")
        a2.legend(fontsize=8)
        fig.suptitle(f"Realistic spill, Gulf of Mexico: {sp['notes'].split(':')[0]} "
                     f"(velmora at {m['commit']})", fontsize=9)
        fig.tight_layout()
        fig.savefig(out / "spill.png", dpi=110)
        plt.close(fig)
        written.append(out / "spill.png")
    return written


def machine_info(velmora, mode: str) -> dict:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        if dirty:
            commit += " (with uncommitted changes)"
    except OSError:
        commit = ""
    cxx = compiler()
    cxx_version = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0] if cxx else None
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "mode": mode, "velmora": getattr(velmora, "__version__", "?"), "commit": commit,
        "cpu": cpu, "cpu_count": os.cpu_count(), "python": platform.python_version(),
        "numpy": np.__version__, "cxx": cxx_version, "argv": sys.argv[1:],
        "load_average_at_start": list(os.getloadavg()) if hasattr(os, "getloadavg") else None,
    }


def baseline_main(args) -> int:
    """``--baseline REV``: the comparison of compare.py, printed and written to
    benchmarks/results/baseline.{json,md} (or --out)."""
    if args.rounds < 1:
        log("--rounds must be at least 1")
        return 2
    out = args.out or HERE / "results"
    out.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    log("building the C++ programs (cmake --build --preset bench)")
    programs = build_programs()
    result = compare.run(args.baseline, args.rounds, programs, forecast=not args.no_forecast)
    result["total_seconds"] = time.perf_counter() - started
    result["load_average_at_end"] = list(os.getloadavg()) if hasattr(os, "getloadavg") else None
    command = "python benchmarks/run.py --baseline " + args.baseline + (
        f" --rounds {args.rounds}" if args.rounds != 3 else "") + (" --no-forecast" if args.no_forecast else "")
    text = compare.report(result, command)
    print(text)
    compare.write_atomically(out / "baseline.json", json.dumps(result, indent=2, default=float) + "\n")
    compare.write_atomically(out / "baseline.md", text[text.index("Markdown:") + len("Markdown:"):].strip() + "\n")
    log(f"wrote {out / 'baseline.json'} and baseline.md ({result['total_seconds']:.0f} s in all)")
    return 0


def end_to_end_main(args) -> int:
    """``--end-to-end``: the forecast against OpenDrift of workloads.end_to_end, printed with its
    ratios and written to build/benchmarks-end-to-end/end_to_end.json (or --out)."""
    out = args.out or REPO / "build" / "benchmarks-end-to-end"
    out.mkdir(parents=True, exist_ok=True)
    repeats = args.repeats or 5
    sizes = {1_000: repeats, 100_000: max(1, min(3, repeats))} if not args.quick else {1_000: 1, 10_000: 1}
    started = time.perf_counter()
    import velmora

    info = machine_info(velmora, "end-to-end")
    log(f"velmora {info['velmora']} at {info['commit']} | {info['cpu_count']} CPUs | load average "
        f"{' '.join(f'{x:.1f}' for x in info['load_average_at_start'] or [])} | sizes {sizes}")
    result = workloads.end_to_end(sizes, peer=not args.no_peers, log=log)
    result["machine"] = info
    result["total_seconds"] = time.perf_counter() - started
    info["load_average_at_end"] = list(os.getloadavg()) if hasattr(os, "getloadavg") else None
    print("\n".join(workloads.end_to_end_lines(result)))
    compare.write_atomically(out / "end_to_end.json", json.dumps(result, indent=2, default=float) + "\n")
    log(f"wrote {out / 'end_to_end.json'} ({result['total_seconds']:.0f} s in all)")
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke sizes; peers skipped unless --peers")
    ap.add_argument("--peers", action="store_true", help="run the peers in --quick mode too")
    ap.add_argument("--no-peers", action="store_true", help="skip OpenDrift and Parcels")
    ap.add_argument("--peer-steps", type=int, default=None, help="steps for both peers (default: per peer)")
    ap.add_argument("--only", default=None,
                    help=f"comma-separated workloads from: {', '.join(OPTIONAL)} (the RNG floor and advect always run)")
    ap.add_argument("--repeats", type=int, default=None, help="repeats per figure (default: 3 full, 1 quick)")
    ap.add_argument("--saturated-budget", type=float, default=None,
                    help="seconds one saturated step may be projected to take before a size is left out "
                         "(default 150 full, 20 quick; 0 runs every size)")
    ap.add_argument("--out", type=Path, default=None,
                    help="folder for the results (default: benchmarks/results for a complete full run, "
                         "build/benchmarks-quick with --quick, build/benchmarks-partial with --only or --no-peers)")
    ap.add_argument("--baseline", metavar="REV", default=None,
                    help="instead of the tables above: the working tree against revision REV, built in a scratch "
                         "worktree, the two interleaved in fresh processes (see compare.py)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the --baseline comparison (default 3)")
    ap.add_argument("--no-forecast", action="store_true",
                    help="leave the forecast against OpenDrift out of the --baseline comparison")
    ap.add_argument("--end-to-end", action="store_true",
                    help="instead of the tables above: the 48 h North Sea forecast from its forcing file to its "
                         "output file, velmora and (when it imports here) OpenDrift, at 1,000 and 100,000 particles")
    args = ap.parse_args(argv)
    if args.baseline is not None:
        return baseline_main(args)
    if args.end_to_end:
        return end_to_end_main(args)

    mode = "quick" if args.quick else "full"
    size = SIZES[mode]
    repeats = args.repeats or size["repeats"]
    selected = set(OPTIONAL)
    if args.only:
        selected = {s.strip() for s in args.only.split(",") if s.strip()} - {"advect", "floor"}
        unknown = selected - set(OPTIONAL)
        if unknown:
            ap.error(f"unknown workload(s) {', '.join(sorted(unknown))}; choose from {', '.join(OPTIONAL)}")
    if args.no_peers or (mode == "quick" and not args.peers):
        peers_why = "--no-peers" if args.no_peers else "--quick (add --peers to include them)"
    else:
        peers_why = None
    # Only a complete full run replaces the tracked results; smoke and partial
    # runs go to folders that git ignores.
    complete = mode == "full" and not args.only and not args.no_peers
    default_out = HERE / "results" if complete else REPO / "build" / (
        "benchmarks-quick" if mode == "quick" else "benchmarks-partial")
    out = args.out or default_out
    out.mkdir(parents=True, exist_ok=True)
    build_dir = out / "build" if args.out else REPO / "build" / "benchmarks"
    build_dir.mkdir(parents=True, exist_ok=True)

    try:
        import velmora
    except ImportError as exc:
        log(f"velmora is not importable ({exc}); install it first: pip install {REPO}")
        return 2

    started = time.perf_counter()
    info = machine_info(velmora, mode)
    log(f"velmora {info['velmora']} at {info['commit']} | {info['cpu']} | {info['cpu_count']} CPUs | "
        f"Python {info['python']} | NumPy {info['numpy']} | mode {mode}, {repeats} repeats")
    load = info["load_average_at_start"]
    if load and load[0] > 1.0:
        log(f"  note: load average {load[0]:.1f} at start; other processes share the CPUs and caches, "
            "so figures will be noisier and lower than on an idle machine")

    results: dict = {"machine": info, "repeats": repeats, "workloads": [],
                     "targets": {k: list(v) for k, v in TARGETS.items()}}

    log("building the C++ programs (cmake --build --preset bench)")
    programs = build_programs()
    step_threads = programs.get("step_threads")
    cpp = CppSteps(step_threads, build_dir) if step_threads else None
    try:
        n, steps = size["advect"]
        log(f"advect: north_sea, {n:,} particles x {steps} steps, {repeats} repeats"
            + (", each followed by the same episode from C++" if cpp else ""))
        cpp_advect = None
        if cpp:
            def cpp_advect(positions, st):
                return cpp.run("north_sea", st, "seq", [(workloads.ADVECT["seed"], positions)], workloads.EKOFISK,
                               dump=True)
        adv, start = workloads.advect(velmora, n, steps, repeats, cpp=cpp_advect)
        results["advect"] = adv.as_dict()
        results["advect"]["step_call_microseconds"] = workloads.call_cost(velmora)

        if "scale" in selected:
            for sn, ss in size["scale"]:
                if (sn, ss) == (n, steps):
                    continue
                log(f"scale: {sn:,} particles x {ss} steps")
                r, _ = workloads.advect(velmora, sn, ss, size["scale_repeats"], name=f"scale {sn:.0e}".replace("+0", ""))
                results["workloads"].append(r.as_dict())
        if "release" in selected:
            log(f"release: gulf_of_mexico, step cap {size['release_cap']}")
            results["workloads"].append(workloads.release(velmora, size["release_cap"],
                                                          min(repeats, size["release_repeats"])).as_dict())
        if "crowd" in selected:
            log(f"crowd: strait_of_gibraltar, {size['crowd']} steps")
            results["workloads"].append(workloads.crowd(velmora, size["crowd"], repeats).as_dict())
        if "spill" in selected:
            sp = size["spill"]
            log(f"spill: gulf_of_mexico, one well, fuel {sp['fuel']:,}, {sp['steps']} steps")
            results["workloads"].append(workloads.spill(velmora, sp["fuel"], sp["steps"],
                                                        min(repeats, sp["repeats"])).as_dict())
        if "crowded" in selected:
            sp, cf = size["spill"], size["crowded"]
            log(f"crowded step against its floor: the spill's episode, {cf['rounds']} rounds (crowded_floor)")
            results["crowded"] = crowded_floor(programs, build_dir, sp["fuel"], sp["steps"], cf["rounds"],
                                               cf["drift_steps"], cf["window_every"])
            if "skipped" in results["crowded"]:
                log(f"  skipped: {results['crowded']['skipped']}")
        if "growth" in selected:
            g = size["growth"]
            log(f"growth: north_sea at capacity 5, {', '.join(f'{n:,}' for n in g['counts'])} particles x {g['steps']} steps")
            results["growth"] = growth(programs, build_dir, g["counts"], g["steps"], g["repeats"])
        if "exit" in selected:
            en, er = size["exit"]
            log(f"exit: gulf_of_mexico, {en:,} particles, {er} episodes of 5 steps")
            results["workloads"].append(workloads.exits(velmora, en, er, repeats).as_dict())
        if "saturated" in selected:
            sat = size["saturated"]
            budget = sat["budget"] if args.saturated_budget is None else args.saturated_budget
            log(f"saturated: all-water maps {', '.join(f'{s}x{s}' for s in sat['sides'])} at twice the capacity")
            results["saturated"] = workloads.saturated(velmora, sat["sides"], budget, sat["min_seconds"],
                                                       sat["max_steps"])
            for s in results["saturated"]:
                log(f"  {s['name']}: " + (s["notes"] if s.get("skipped") else
                                           f"{s['seconds_per_step']:.3g} s per step over {s['steps']} steps"))
        if "threads" in selected:
            results["threads"] = {}
            ks = [k for k in size["ks"] if k <= (os.cpu_count() or 1)]
            for name, (tn, ts, trep) in size["threads"].items():
                trep = min(trep, repeats)
                log(f"threads: {name}, K = {ks}, {tn:,} particles x {ts} steps each, {trep} repeats")
                t = workloads.threads(velmora, name, tn, ts, ks, trep)
                if cpp:
                    t["cpp"] = cpp_threads(cpp, name, tn, ts, ks, trep)
                results["threads"][name] = t
        if "batched" in selected:
            b = size["batched"]
            log(f"batched environment: N = {b['num_envs']}, {b['seconds']:g} s per figure")
            results["batched"] = batched_env(b["num_envs"], b["seconds"])
            if "unavailable" in results["batched"]:
                log(f"  batched figures unavailable: {results['batched']['unavailable']}")
        if "bandwidth" in selected:
            ks = [k for k in size["ks"] if k <= (os.cpu_count() or 1)]
            # Per thread: one simulator's field and count arrays on the North Sea
            # map (u, v doubles; counts and map ints) and on the Strait of Gibraltar.
            sets = {"north_sea": 720 * 1080 * 24, "strait_of_gibraltar": 72 * 144 * 24}
            log(f"memory probe: K = {ks}")
            results["bandwidth"] = bandwidth(programs, ks, size["bandwidth_seconds"], sets)
        if "particles" in selected:
            pp = size["particles"]
            from velmora_tools._members import usable_cpus

            log(f"particle path: north_sea forecast, {pp['n']:,} particles, {args.repeats or pp['repeats']} repeats")
            results["particles"] = workloads.particle_path(pp["n"], args.repeats or pp["repeats"], usable_cpus())
            for line in workloads.particle_path_lines(results["particles"]):
                log(line)
        if "numpy" in selected:
            log("numpy model: same episode as advect")
            results["numpy"] = numpy_model(start, steps)

        log(f"rng floor: {adv.particle_steps:,} particle-steps")
        results["rng_floor"] = rng_floor(adv.particle_steps, programs, repeats=3 if mode == "full" else 1)
        if "engine" in selected:
            results["engine_ns_per_output"] = engine_bench(programs, 20_000_000 if mode == "full" else 2_000_000,
                                                           5 if mode == "full" else 2)
        if "peers" in selected:
            if peers_why is None:
                results["peers"] = run_peers(start, size["peers"], args.peer_steps)
            else:
                log(f"  SKIP opendrift, parcels: {peers_why}")
                results["peers"] = [{"name": "opendrift", "skipped": peers_why},
                                    {"name": "parcels", "skipped": peers_why}]
    finally:
        if cpp:
            cpp.close()

    results["ratios"] = ratios(results)
    results["total_seconds"] = time.perf_counter() - started
    if hasattr(os, "getloadavg"):
        info["load_average_at_end"] = list(os.getloadavg())
    text = report(results)
    print(text)
    (out / "results.json").write_text(json.dumps(results, indent=2, default=float) + "\n")
    (out / "results.md").write_text(text[text.index("Markdown (paste"):].split("\n", 2)[2] + "\n")
    written = plot(results, out)
    log(f"\nwrote {', '.join(str(p.relative_to(REPO)) if p.is_relative_to(REPO) else str(p) for p in [out / 'results.json', out / 'results.md', *written])} "
        f"({results['total_seconds']:.0f} s in all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
