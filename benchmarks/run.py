#!/usr/bin/env python3
"""Benchmark runner: particle-steps per second of the simulator on real maps,
side by side with the random-number floor, a NumPy model and two peers.

    python benchmarks/run.py            # full run (peers included: 25-40 min)
    python benchmarks/run.py --quick    # smoke run, well under a minute, no peers
    python benchmarks/run.py --no-peers # full sizes without the peers

Every figure of the printed table comes from this one run. Results go to
benchmarks/results/results.json and benchmarks/results/throughput.png.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

# Single-threaded numerics everywhere, so that no library spins helper threads
# during the timed parts (the thread workload sets its own parallelism).
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import workloads  # noqa: E402

# name: (particles, steps) per mode
SIZES = {
    "full": dict(advect=(100_000, 200), scale=[(10_000, 200), (100_000, 200), (1_000_000, 50)],
                 release_cap=600, exit=(100_000, 3), crowd=100, threads=(100_000, 30)),
    "quick": dict(advect=(10_000, 20), scale=[(1_000, 20), (10_000, 20), (100_000, 5)],
                  release_cap=50, exit=(10_000, 2), crowd=10, threads=(10_000, 10)),
}
TARGETS = {
    "advect_vs_rng_floor": 1.5,  # at most
    "opendrift_vs_advect": 100.0,  # at least
    "parcels_vs_advect": 20.0,  # at least
    "numpy_vs_advect": 1.0,  # more than
    "scale_spread": 1.2,  # at most (max / min ns per particle-step)
    "threads_speedup_per_thread": 0.9,  # at least
}


def log(msg: str) -> None:
    print(msg, flush=True)


# ---------------------------------------------------------------- C++ parts

def compile_cpp(source: Path, out: Path, flags: list[str]) -> Path | None:
    cxx = shutil.which(os.environ.get("CXX", "g++"))
    if cxx is None:
        log(f"  skip {source.name}: no C++ compiler (set CXX or install g++)")
        return None
    cmd = [cxx, *flags, "-std=c++17", f"-I{REPO}", str(source), "-o", str(out)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        log(f"  skip {source.name} {' '.join(flags)}: compile failed:\n{done.stderr[-2000:]}")
        return None
    return out


def run_json(cmd: list[str]) -> dict | None:
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        log(f"  {cmd[0]} failed: {done.stderr[-500:]}")
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


BUILDS = {"O3-native": ["-O3", "-march=native"], "O2-generic": ["-O2"]}


def rng_floor(particle_steps: int, build_dir: Path, repeats: int) -> dict:
    out = {}
    for label, flags in BUILDS.items():
        exe = compile_cpp(HERE / "rng_floor.cpp", build_dir / f"rng_floor_{label}", flags)
        if exe:
            out[label] = run_json([str(exe), str(particle_steps), str(repeats)])
    return out


def engine_bench(build_dir: Path, outputs: int, repeats: int) -> dict:
    out = {}
    for label, flags in BUILDS.items():
        exe = compile_cpp(HERE / "bench_block_mt19937.cpp", build_dir / f"bench_block_mt19937_{label}", flags)
        if exe:
            out[label] = run_json([str(exe), str(outputs), str(repeats)])
    return out


# ---------------------------------------------------------------- models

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
            "particle_steps": particle_steps, "seconds": seconds, "active_at_end": m.count,
            "centroid_at_end": [float(m.px.mean()), float(m.py.mean())]}


def run_peers(start: dict, steps: int, which: list[str]) -> list[dict]:
    import peers

    geo = peers.Geometry("north_sea", start["grid"], start["u"], start["v"], start["wind"], workloads.ADVECT)
    out = []
    for name, fn in (("opendrift", peers.run_opendrift), ("parcels", peers.run_parcels)):
        if name not in which:
            continue
        log(f"  {name}: {start['positions'].shape[1]} particles x {steps} steps ...")
        t0 = time.perf_counter()
        try:
            r = fn(geo, start["positions"], steps)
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
        r["wall_seconds_with_import"] = time.perf_counter() - t0
        out.append(r)
    return out


# ---------------------------------------------------------------- report

def rate(ps: int, sec: float) -> float:
    return ps / sec if sec > 0 else float("nan")


def fmt_rate(x: float) -> str:
    return "-" if x != x else f"{x / 1e6:10.2f} M"


def verdict(ok: bool) -> str:
    return "ok" if ok else "MISS"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke sizes; peers skipped unless --peers")
    ap.add_argument("--peers", action="store_true", help="run the peers in --quick mode too")
    ap.add_argument("--no-peers", action="store_true", help="skip OpenDrift and Parcels")
    ap.add_argument("--peer-steps", type=int, default=None,
                    help="steps for the peers (default: the advect workload's steps)")
    ap.add_argument("--out", type=Path, default=HERE / "results", help="folder for results.json and the plot")
    args = ap.parse_args(argv)

    mode = "quick" if args.quick else "full"
    size = SIZES[mode]
    args.out.mkdir(parents=True, exist_ok=True)
    build_dir = args.out / "build"
    build_dir.mkdir(exist_ok=True)

    try:
        import velmora
    except ImportError as exc:
        log(f"velmora is not importable ({exc}); install it first: pip install {REPO}")
        return 2

    started = time.perf_counter()
    info = machine_info(velmora, mode)
    log(f"velmora {info['velmora']} | {info['cpu']} | {info['cpu_count']} CPUs | Python {info['python']} | "
        f"NumPy {info['numpy']} | mode {mode}")
    load = info["load_average_at_start"]
    if load and load[0] > 1.0:
        log(f"  note: load average {load[0]:.1f} at start; other processes share the CPUs and caches, "
            "so figures will be noisier and lower than on an idle machine")

    results: dict = {"machine": info, "workloads": [], "targets": TARGETS}

    n, steps = size["advect"]
    log(f"advect: north_sea, {n} particles x {steps} steps")
    adv, start = workloads.advect(velmora, n, steps)
    results["workloads"].append(adv.as_dict())

    scale = []
    for sn, ss in size["scale"]:
        if (sn, ss) == (n, steps):
            scale.append(adv)
            continue
        log(f"scale: {sn} particles x {ss} steps")
        r, _ = workloads.advect(velmora, sn, ss, name=f"scale {sn:g}")
        scale.append(r)
    for r in scale:
        d = r.as_dict()
        d["name"] = f"scale {r.particles:.0e}".replace("+0", "")
        results["workloads"].append(d)

    log(f"release: gulf_of_mexico, step cap {size['release_cap']}")
    results["workloads"].append(workloads.release(velmora, size["release_cap"]).as_dict())
    en, er = size["exit"]
    log(f"exit: gulf_of_mexico, {en} particles, {er} episodes")
    results["workloads"].append(workloads.exits(velmora, en, er).as_dict())
    log(f"crowd: strait_of_gibraltar, {size['crowd']} steps")
    results["workloads"].append(workloads.crowd(velmora, size["crowd"]).as_dict())

    k = min(os.cpu_count() or 1, 8)
    tn, ts = size["threads"]
    log(f"threads: K = {k} simulators, {tn} particles x {ts} steps each")
    results["threads"] = workloads.threads(velmora, tn, ts, k)

    log(f"numpy model: same episode as advect")
    results["numpy"] = numpy_model(start, steps)

    log(f"rng floor: {adv.particle_steps} particle-steps")
    results["rng_floor"] = rng_floor(adv.particle_steps, build_dir, repeats=3 if mode == "full" else 1)
    results["engine_ns_per_output"] = engine_bench(build_dir, 20_000_000 if mode == "full" else 2_000_000,
                                                   5 if mode == "full" else 2)

    run_peer = not args.no_peers and (mode == "full" or args.peers)
    if run_peer:
        results["peers"] = run_peers(start, args.peer_steps or steps, ["opendrift", "parcels"])
    else:
        why = "--no-peers" if args.no_peers else "--quick (add --peers to include them)"
        log(f"  SKIP opendrift, parcels: {why}")
        results["peers"] = [{"name": "opendrift", "skipped": why}, {"name": "parcels", "skipped": why}]

    results["ratios"] = ratios(results, adv, scale)
    results["total_seconds"] = time.perf_counter() - started
    if hasattr(os, "getloadavg"):
        info["load_average_at_end"] = list(os.getloadavg())
    print_table(results)
    (args.out / "results.json").write_text(json.dumps(results, indent=2, default=float) + "\n")
    plot(results, args.out / "throughput.png")
    log(f"\nwrote {args.out / 'results.json'} and {args.out / 'throughput.png'} "
        f"({results['total_seconds']:.0f} s in all)")
    return 0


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
    except OSError:
        commit = ""
    cxx = shutil.which(os.environ.get("CXX", "g++"))
    cxx_version = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0] if cxx else None
    return {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "mode": mode, "velmora": getattr(velmora, "__version__", "?"), "commit": commit,
        "cpu": cpu, "cpu_count": os.cpu_count(), "python": platform.python_version(),
        "numpy": np.__version__, "cxx": cxx_version,
        "load_average_at_start": list(os.getloadavg()) if hasattr(os, "getloadavg") else None,
    }


def ratios(results: dict, adv, scale) -> dict:
    adv_ns = adv.ns_per_particle_step
    out = {}
    floor = (results["rng_floor"].get("O3-native") or {}).get("std_mt19937_ns")
    if floor:
        out["advect_vs_rng_floor"] = adv_ns / floor
    npm = results["numpy"]
    out["numpy_vs_advect"] = (1e9 * npm["seconds"] / npm["particle_steps"]) / adv_ns
    for p in results["peers"]:
        if "seconds" in p:
            out[f"{p['name'].lower()}_vs_advect"] = (1e9 * p["seconds"] / p["particle_steps"]) / adv_ns
    per = [r.ns_per_particle_step for r in scale]
    out["scale_spread"] = max(per) / min(per)
    out["threads_speedup"] = results["threads"]["speedup"]
    out["threads_speedup_per_thread"] = results["threads"]["speedup_per_thread"]
    return out


def print_table(results: dict) -> None:
    rows = []
    for w in results["workloads"]:
        rows.append((w["name"], w["map"], f"{w['particles']:,}", str(w["steps"]), f"{w['particle_steps']:,}",
                     fmt_rate(w["particle_steps_per_second"]), f"{w['ns_per_particle_step']:.1f}"))
    adv = results["workloads"][0]
    for label, d in results["rng_floor"].items():
        if not d:
            continue
        for key, name in (("std_mt19937_ns", "std::mt19937"), ("block_mt19937_ns", "BlockMT19937"),
                          ("block_mt19937_draw4_ns", "BlockMT19937 x4")):
            ns = d[key]
            rows.append((f"RNG floor {name} {label}", "-", "-", "-", f"{d['particle_steps']:,}",
                         fmt_rate(1e9 / ns), f"{ns:.1f}"))
    npm = results["numpy"]
    rows.append(("NumPy model (advect)", adv["map"], f"{npm['particles']:,}", str(npm["steps"]),
                 f"{npm['particle_steps']:,}", fmt_rate(rate(npm["particle_steps"], npm["seconds"])),
                 f"{1e9 * npm['seconds'] / npm['particle_steps']:.1f}"))
    for p in results["peers"]:
        if "seconds" in p:
            rows.append((f"{p['name']} {p['version']} (advect)", adv["map"], f"{p['particles']:,}", str(p["steps"]),
                         f"{p['particle_steps']:,}", fmt_rate(rate(p["particle_steps"], p["seconds"])),
                         f"{1e9 * p['seconds'] / p['particle_steps']:.1f}"))
        else:
            rows.append((f"{p['name']}: skipped", "-", "-", "-", "-", "-", "-"))
    head = ("workload", "map", "particles", "steps", "particle-steps", "p-steps/s", "ns/p-step")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    line = "  ".join(h.ljust(w) if i < 2 else h.rjust(w) for i, (h, w) in enumerate(zip(head, widths)))
    print("\n" + line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))

    m = results["machine"]
    if m.get("load_average_at_start"):
        print(f"(load average at start {m['load_average_at_start'][0]:.1f}, "
              f"at end {m.get('load_average_at_end', [float('nan')])[0]:.1f})")
    t = results["threads"]
    print(f"\nthreads: K = {t['k']} (cpu_count {t['cpu_count']}), {t['particles']:,} particles x {t['steps']} steps "
          f"each: sequential {t['sequential_seconds']:.2f} s, threaded {t['threaded_seconds']:.2f} s, "
          f"speedup {t['speedup']:.2f} ({t['speedup_per_thread']:.2f} K)")

    r = results["ratios"]
    print("\nratios (per particle-step)")
    checks = [
        ("advect / RNG floor (std::mt19937, -O3 -march=native)", "advect_vs_rng_floor", "<=", 1.5),
        ("OpenDrift / advect", "opendrift_vs_advect", ">=", 100.0),
        ("Parcels / advect", "parcels_vs_advect", ">=", 20.0),
        ("NumPy model / advect", "numpy_vs_advect", ">", 1.0),
        ("scale: slowest / fastest ns per particle-step", "scale_spread", "<=", 1.2),
        ("threads: speedup / K", "threads_speedup_per_thread", ">=", 0.9),
    ]
    for label, key, op, target in checks:
        if key not in r:
            print(f"  {label:55s}      -   (not measured)")
            continue
        v = r[key]
        ok = {"<=": v <= target, ">=": v >= target, ">": v > target}[op]
        print(f"  {label:55s} {v:8.2f}   target {op} {target:g}  {verdict(ok)}")
    for w in results["workloads"]:
        if w["notes"]:
            print(f"  note {w['name']}: {w['notes']}")
    eng = results.get("engine_ns_per_output") or {}
    for label, d in eng.items():
        if d:
            parts = ", ".join(f"{k} {v:.2f}" for k, v in d.items() if k.startswith(("std", "block")) and v is not None)
            print(f"  engine ns/output {label}: {parts}")


def plot(results: dict, path: Path) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("  no plot: matplotlib is not installed")
        return
    names, values, colours = [], [], []
    for w in results["workloads"]:
        names.append(f"velmora {w['name']}")
        values.append(w["particle_steps_per_second"])
        colours.append("#1f77b4")
    floor = results["rng_floor"].get("O3-native")
    if floor:
        names.append("RNG floor (std::mt19937)")
        values.append(1e9 / floor["std_mt19937_ns"])
        colours.append("#7f7f7f")
    npm = results["numpy"]
    names.append("NumPy model (advect)")
    values.append(rate(npm["particle_steps"], npm["seconds"]))
    colours.append("#2ca02c")
    for p in results["peers"]:
        if "seconds" in p:
            names.append(f"{p['name']} (advect)")
            values.append(rate(p["particle_steps"], p["seconds"]))
            colours.append("#d62728")
    fig, ax = plt.subplots(figsize=(9, 0.42 * len(names) + 1.4))
    y = np.arange(len(names))[::-1]
    ax.barh(y, values, color=colours)
    ax.set_yticks(y, names)
    ax.set_xscale("log")
    ax.set_xlabel("particle-steps per second (log scale)")
    m = results["machine"]
    ax.set_title(f"velmora {m['velmora']} ({m['mode']} run, {m['date'][:10]}), {m['cpu_count']} CPUs", fontsize=10)
    for yi, v in zip(y, values):
        ax.text(v, yi, f" {v / 1e6:.2f} M", va="center", fontsize=8)
    ax.set_xlim(right=max(values) * 8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
