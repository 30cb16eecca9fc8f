"""Simulator workloads for the benchmark runner.

Every workload builds its simulators and episodes first and times only the
``step`` calls. A particle-step is one particle visited by one step's particle
pass: the particle count before each step, summed over the steps.

Each figure is taken ``repeats`` times from a fresh episode with the same
seed (so every repeat does exactly the same work); the minimum and the median
are kept. The minimum is the least disturbed run on a shared machine, the
median what a user typically gets.
"""

from __future__ import annotations

import hashlib
import math
import os
import statistics
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
BUNDLED = REPO / "src" / "velmora_tools" / "data"

#: Parameters shared by the advect-like workloads (North Sea map).
ADVECT = dict(dt=1.0, kw=0.5, kc=1.0, gamma=0.5, wind=(0.2, -0.1), seed=20240601)
EKOFISK = (327, 492)
MACONDO = (135, 186)
UNLIMITED = 2**31 - 1
#: The realistic spill's set-up (the fuel and steps are the run's size), shared
#: with its floor program.
SPILL = dict(flow=200.0, capacity=5, seed=7, wind=(0.1, 0.1))


def load_map(name: str) -> tuple[np.ndarray, str]:
    """The bundled map grid (int32, base-matrix shape) and where it came from:
    through ``velmora_tools.maps`` when the tools are installed, else the copy
    in the repository."""
    try:
        from velmora_tools import maps
    except ImportError:
        path = BUNDLED / f"{name}.npz"
        with np.load(path) as data:
            return np.ascontiguousarray(data["grid"], dtype=np.int32), str(path.relative_to(REPO))
    return np.ascontiguousarray(maps.get(name).grid, dtype=np.int32), f"velmora_tools.maps.get({name!r})"


def bundled_source(name: str, fallback: tuple[int, int]) -> tuple[int, int]:
    try:
        from velmora_tools import maps
    except ImportError:
        return fallback
    return tuple(int(c) for c in maps.get(name).source)


def water_particles(grid: np.ndarray, n: int, rng: np.random.Generator) -> np.ndarray:
    """n particles on water cells drawn uniformly (with repetition), each at a
    uniform point inside its cell, in random order: shape (2, n)."""
    wx, wy = np.nonzero(grid == 1)
    k = rng.integers(0, wx.size, n)
    return np.vstack([wx[k] + rng.random(n), wy[k] + rng.random(n)])


def drift_start(map_name: str, n: int) -> tuple[np.ndarray, tuple[int, int], np.ndarray]:
    """The start of the free-drift probe's episode on a bundled map: the grid,
    its source and n particles on water cells (generator seed 1)."""
    grid, _ = load_map(map_name)
    source = bundled_source(map_name, EKOFISK)
    return grid, source, water_particles(grid, n, np.random.default_rng(1))


def _write_atomically(path: Path, write) -> Path:
    tmp = path.with_name(f".{path.name}.tmp")
    write(tmp)
    os.replace(tmp, path)
    return path


def map_csv(name: str, folder: Path) -> Path:
    """The bundled map as the CSV file the C++ programs read (written once)."""
    path = folder / f"{name}.csv"
    if not path.exists():
        grid, _ = load_map(name)
        _write_atomically(path, lambda tmp: np.savetxt(tmp, grid, fmt="%d", delimiter=","))
    return path


def positions_file(positions: np.ndarray, folder: Path) -> Path:
    """Particle positions (2, n) as the C++ programs read them: x0, y0, x1, y1, ...
    as doubles, in a file named by their hash (written once)."""
    data = np.ascontiguousarray(np.asarray(positions, dtype=np.float64).T)  # C order: the transpose interleaves
    path = folder / f"start_{hashlib.sha1(data.tobytes()).hexdigest()[:16]}.f64"
    if not path.exists():
        _write_atomically(path, lambda tmp: data.tofile(tmp))
    return path


def floor_command(exe: Path, folder: Path, map: str, n: int, steps: int, repeats: int = 1) -> list[str]:  # noqa: A002
    """The drift floor (drift_floor.cpp) on the free-drift probe's episode: the
    same map, start positions, seed and parameters; its files written into folder."""
    _, source, positions = drift_start(map, n)
    p = ADVECT
    return [str(exe), str(map_csv(map, folder)), str(positions_file(positions, folder)), str(steps), str(repeats),
            str(p["seed"]), *(repr(float(p[k])) for k in ("dt", "kw", "kc", "gamma")),
            *(repr(float(w)) for w in p["wind"]), str(source[0]), str(source[1])]


def fingerprint(sim) -> str:
    """Hash of the particle positions (column-major bytes, as the C++ side
    stores them): equal fingerprints mean the same work was done."""
    return hashlib.sha1(np.asarray(sim.contamination_position).tobytes(order="F")).hexdigest()[:16]


@dataclass
class Result:
    name: str
    map: str
    particles: int  # at the start of the timed part
    steps: int
    particle_steps: int
    seconds: list[float]  # one per repeat
    notes: str = ""
    extra: dict = field(default_factory=dict)

    @property
    def ns(self) -> list[float]:
        return [1e9 * s / self.particle_steps if self.particle_steps else float("nan") for s in self.seconds]

    @property
    def ns_min(self) -> float:
        return min(self.ns)

    @property
    def ns_median(self) -> float:
        return statistics.median(self.ns)

    def as_dict(self) -> dict:
        return {
            "name": self.name,
            "map": self.map,
            "particles": self.particles,
            "steps": self.steps,
            "particle_steps": self.particle_steps,
            "repeats": len(self.seconds),
            "seconds": self.seconds,
            "ns_per_particle_step": self.ns,
            "ns_per_particle_step_min": self.ns_min,
            "ns_per_particle_step_median": self.ns_median,
            "particle_steps_per_second_median": 1e9 / self.ns_median if self.particle_steps else float("nan"),
            "notes": self.notes,
            **self.extra,
        }


def timed_steps(sim, steps: int, series: bool = False):
    """Runs `steps` steps; returns (particle-steps, seconds spent in step) and,
    with `series`, the per-step counts and seconds."""
    counts, times = [], []
    particle_steps = 0
    seconds = 0.0
    for _ in range(steps):
        n = sim.contamination_position.shape[1]
        t0 = time.perf_counter()
        sim.step()
        dt = time.perf_counter() - t0
        particle_steps += n
        seconds += dt
        if series:
            counts.append(n)
            times.append(dt)
    if series:
        return particle_steps, seconds, counts, times
    return particle_steps, seconds


def repeated(build, steps: int, repeats: int):
    """Runs a fresh episode from `build()` `repeats` times; returns the
    particle-steps (equal in every repeat, checked), the seconds of each
    repeat, the last simulator and the particle count at the start."""
    seconds, particle_steps, sim, at_start = [], None, None, 0
    for _ in range(repeats):
        sim = build()
        at_start = sim.contamination_position.shape[1]
        ps, sec = timed_steps(sim, steps)
        if particle_steps is not None and ps != particle_steps:
            raise RuntimeError(f"repeats did different work: {ps} != {particle_steps} particle-steps")
        particle_steps = ps
        seconds.append(sec)
    return particle_steps, seconds, sim, at_start


# ---------------------------------------------------------------- free drift

def advect_episode(velmora, grid: np.ndarray, n: int, seed: int = ADVECT["seed"], positions=None,
                   source: tuple[int, int] = EKOFISK):
    """A North-Sea-style drift episode: n given particles, no emission, cells
    never full, cellular current generated by the simulator."""
    p = ADVECT
    sim = velmora.velmora(
        grid, _dt=p["dt"], _kw=p["kw"], _kc=p["kc"], _gamma=p["gamma"], _flow=0.0,
        _number_of_sources=1, _max_contamination_value=UNLIMITED, _source_fuel=0,
        _random_seed=seed, _triangular=False,
    )
    if positions is None:
        positions = water_particles(grid, n, np.random.default_rng(seed))
    sim.reset(
        _seed=seed,
        _source_points_pos=np.array([[source[0]], [source[1]]], dtype=np.int32),
        _wind_speed=np.array(p["wind"], dtype=np.float64),
        _contamination_position=positions,
    )
    return sim


def advect(velmora, n: int, steps: int, repeats: int, name: str = "advect", map_name: str = "north_sea",
           cpp=None) -> tuple[Result, dict]:
    """Free drift. Returns the result and the episode's starting state (grid,
    fields, wind, particles) so that other models can run the same episode.
    With `cpp` (a callable running the same episode from C++), each Python
    repeat is followed by a C++ repeat, so the two see the same machine."""
    grid, where = load_map(map_name)
    first = advect_episode(velmora, grid, n)
    start = {
        "grid": grid,
        "u": np.array(first.u),
        "v": np.array(first.v),
        "wind": np.array(first.wind_speed),
        "positions": np.array(first.contamination_position),
    }
    del first
    seconds, cpp_runs, ps, sim = [], [], None, None
    for _ in range(repeats):
        sim = advect_episode(velmora, grid, n, positions=start["positions"])
        got, sec = timed_steps(sim, steps)
        if ps is not None and got != ps:
            raise RuntimeError("advect repeats did different work")
        ps = got
        seconds.append(sec)
        if cpp is not None:
            run = cpp(start["positions"], steps)
            if run:
                cpp_runs.append(run)
    end = sim.contamination_position
    start["centroid_at_end"] = [float(end[0].mean()), float(end[1].mean())]
    extra = {"map_file": where, "centroid_at_end": start["centroid_at_end"], "fingerprint": fingerprint(sim)}
    if cpp_runs:
        cpp_ns = [1e9 * r["seconds"][0] / r["particle_steps"][0] for r in cpp_runs]
        extra["cpp"] = {
            "ns_per_particle_step": cpp_ns,
            "ns_per_particle_step_min": min(cpp_ns),
            "ns_per_particle_step_median": statistics.median(cpp_ns),
            "particle_steps": cpp_runs[0]["particle_steps"][0],
            "same_state_as_python": cpp_runs[0]["fingerprints"][0] == extra["fingerprint"],
        }
    res = Result(
        name, map_name, start["positions"].shape[1], steps, ps, seconds,
        notes=f"dt {ADVECT['dt']}, gamma {ADVECT['gamma']}, cellular current, wind {ADVECT['wind']}, "
              f"particles on random water cells in random order; {end.shape[1]} left",
        extra=extra,
    )
    return res, start


def call_cost(velmora, calls: int = 20_000) -> float:
    """Microseconds of one step() call on the North Sea map with a single
    particle, the count read before it included: what the interpreter and the
    binding add to every step, whatever the particle count."""
    grid, _ = load_map("north_sea")
    sim = advect_episode(velmora, grid, 1)
    t0 = time.perf_counter()
    for _ in range(calls):
        sim.contamination_position.shape[1]
        sim.step()
    return 1e6 * (time.perf_counter() - t0) / calls


# ---------------------------------------------------------------- capacity rule

def release(velmora, step_cap: int, repeats: int) -> Result:
    grid, where = load_map("gulf_of_mexico")
    sources = np.array([[MACONDO[0], 120, 180], [MACONDO[1], 300, 100]], dtype=np.int32)
    fuel = 1_000_000
    flow = 50.0

    def build():
        sim = velmora.velmora(
            grid, _flow=flow, _number_of_sources=3, _max_contamination_value=5,
            _source_fuel=fuel, _random_seed=7, _triangular=False,
        )
        sim.reset(_seed=7, _source_points_pos=sources, _wind_speed=np.array([0.1, 0.1]))
        return sim

    # Each source releases exactly `flow` particles per step at the default dt
    # (10), so the fuel lasts ceil(fuel / (3 * flow)) steps.
    steps_to_spend = math.ceil(fuel / (sources.shape[1] * flow))
    steps = min(steps_to_spend, step_cap)
    ps, sec, sim, at_start = repeated(build, steps, repeats)
    capped = steps < steps_to_spend
    return Result(
        "release", "gulf_of_mexico", at_start, steps, ps, sec,
        notes=(f"3 sources, flow 50, dt 10, max 5, fuel 1e6: "
               + (f"capped at {steps} of {steps_to_spend} steps" if capped else f"fuel spent in {steps} steps")
               + f"; {sim.contamination_position.shape[1]} particles at the end"),
        extra={"map_file": where, "step_cap": step_cap, "steps_to_spend_fuel": steps_to_spend},
    )


def spill(velmora, fuel: int, steps: int, repeats: int, flow: float = SPILL["flow"]) -> Result:
    """One well on the Gulf of Mexico map at its bundled source cell, at most 5
    particles per cell, run until the fuel is spent and on: the case the
    capacity rule exists for. Keeps the per-step series of the first repeat."""
    grid, where = load_map("gulf_of_mexico")
    src = bundled_source("gulf_of_mexico", MACONDO)

    def build():
        sim = velmora.velmora(grid, _flow=flow, _number_of_sources=1, _max_contamination_value=SPILL["capacity"],
                              _source_fuel=fuel, _random_seed=SPILL["seed"], _triangular=False)
        sim.reset(_seed=SPILL["seed"], _source_points_pos=np.array([[src[0]], [src[1]]], dtype=np.int32),
                  _wind_speed=np.array(SPILL["wind"]))
        return sim

    seconds, series, ps = [], None, None
    for _ in range(repeats):
        sim = build()
        got, sec, counts, times = timed_steps(sim, steps, series=True)
        if ps is not None and got != ps:
            raise RuntimeError("spill repeats did different work")
        ps = got
        seconds.append(sec)
        if series is None:
            series = {"particles": counts, "seconds": times}
        else:  # keep the fastest time of each step over the repeats
            series["seconds"] = [min(a, b) for a, b in zip(series["seconds"], times)]
    counts = np.array(series["particles"])
    spent_at = int(np.argmax(counts == counts.max()))
    # The fuel is spent at the step where the release stops (at the default dt
    # each step releases `flow` particles).
    release_steps = math.ceil(fuel / flow)
    t = np.array(series["seconds"])
    phase = {
        "releasing": _phase(counts[:release_steps], t[:release_steps]),
        "after": _phase(counts[release_steps:], t[release_steps:]),
    }
    return Result(
        "spill", "gulf_of_mexico", int(counts[0]), steps, ps, seconds,
        notes=(f"one well at {src}, flow {flow:g}, dt 10, max 5, fuel {fuel:,}: released over "
               f"{release_steps} steps, then {steps - release_steps} more; at most {int(counts.max()):,} "
               f"particles alive (step {spent_at}), {int(sim.contamination_position.shape[1]):,} at the end"),
        extra={"map_file": where, "source": list(src), "fuel": fuel, "flow": flow, "peak_particles": int(counts.max()),
               "release_steps": release_steps, "phases": phase, "series": series, "fingerprint": fingerprint(sim)},
    )


def _phase(counts: np.ndarray, seconds: np.ndarray) -> dict:
    ps = int(counts.sum())
    return {"steps": int(counts.size), "particle_steps": ps,
            "ns_per_particle_step": 1e9 * float(seconds.sum()) / ps if ps else float("nan")}


def exits(velmora, n: int, rounds: int, repeats: int, steps: int = 5) -> Result:
    """Removals: most particles leave within a few steps; `rounds` fresh
    episodes of `steps` steps make one figure."""
    grid, where = load_map("gulf_of_mexico")
    starts = [water_particles(grid, n, np.random.default_rng(100 + r)) for r in range(rounds)]
    seconds, ps_total, left = [], None, []
    for _ in range(repeats):
        ps_rep, sec_rep, left = 0, 0.0, []
        for r in range(rounds):
            sim = velmora.velmora(
                grid, _dt=1.0, _gamma=50.0, _number_of_sources=1, _max_contamination_value=UNLIMITED,
                _source_fuel=0, _random_seed=100 + r,
            )
            sim.reset(_seed=100 + r, _source_points_pos=np.array([[MACONDO[0]], [MACONDO[1]]], dtype=np.int32),
                      _wind_speed=np.array([0.3, 0.3]), _contamination_position=starts[r])
            ps, sec = timed_steps(sim, steps)
            ps_rep += ps
            sec_rep += sec
            left.append(sim.contamination_position.shape[1])
        ps_total = ps_rep
        seconds.append(sec_rep)
    return Result(
        "exit", "gulf_of_mexico", n, steps * rounds, ps_total, seconds,
        notes=f"gamma 50, {rounds} episodes of {steps} steps; {np.mean(left) / n:.1%} of particles left at the end",
        extra={"map_file": where},
    )


def crowd(velmora, steps: int, repeats: int) -> Result:
    grid, where = load_map("strait_of_gibraltar")
    wx, wy = np.nonzero(grid == 1)
    rng = np.random.default_rng(11)
    # One particle on each of 90 % of the water cells, max 1 per cell: most
    # moves land on an occupied cell and search outwards for a free one.
    pick = rng.permutation(wx.size)[: int(0.9 * wx.size)]
    pos = np.vstack([wx[pick] + rng.random(pick.size), wy[pick] + rng.random(pick.size)])

    def build():
        sim = velmora.velmora(
            grid, _dt=1.0, _gamma=1.0, _number_of_sources=1, _max_contamination_value=1,
            _source_fuel=0, _random_seed=11,
        )
        sim.reset(_seed=11, _source_points_pos=np.array([[40], [78]], dtype=np.int32),
                  _wind_speed=np.array([0.0, 0.3]), _contamination_position=pos)
        return sim

    ps, sec, sim, at_start = repeated(build, steps, repeats)
    return Result(
        "crowd", "strait_of_gibraltar", at_start, steps, ps, sec,
        notes=f"max 1 per cell, 90% of {wx.size} water cells filled; "
              f"{sim.contamination_position.shape[1]} left",
        extra={"map_file": where},
    )


class _CapturedStdout:
    """Sends what the core prints (file descriptor 1) to a temporary file while
    active; `lines(text)` counts the lines containing `text` afterwards."""

    def __enter__(self):
        import sys

        sys.stdout.flush()
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        return self

    def __exit__(self, *exc):
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode(errors="replace")
        self._file.close()
        return False

    def lines(self, text: str) -> int:
        return sum(1 for line in self.text.splitlines() if text in line)


def saturated(velmora, sides: list[int], budget: float, min_seconds: float, max_steps: int,
              capacity: int = 5) -> list[dict]:
    """All-water square maps with every cell at twice the capacity: every move
    lands on a full cell and every search fails, so a step is all search.
    Each size runs steps until `min_seconds` have passed (at least one, at most
    `max_steps`). A size whose first step the growth so far projects beyond
    `budget` seconds is not run; the projection is recorded as one."""
    out = []
    prev = None
    for side in sides:
        n = 2 * capacity * side * side
        row = {"name": f"saturated {side}x{side}", "side": side, "capacity": capacity, "particles": n}
        if prev is not None and budget > 0:
            exponent = prev.get("growth_exponent", 4.0)
            projected = prev["seconds_per_step"] * (side / prev["side"]) ** exponent
            if projected > budget:
                row.update(skipped=True, projected_seconds_per_step=projected,
                           notes=f"not run: one step projected at {projected:,.0f} s from the growth so far "
                                 f"(side^{exponent:.1f}), beyond the {budget:g} s budget (--saturated-budget)")
                out.append(row)
                continue
        grid = np.ones((side, side), dtype=np.int32)
        rng = np.random.default_rng(side)
        cells = np.repeat(np.arange(side * side), 2 * capacity)
        pos = np.vstack([cells // side + rng.random(n), cells % side + rng.random(n)])
        sim = velmora.velmora(grid, _dt=1.0, _gamma=1.0, _number_of_sources=1, _max_contamination_value=capacity,
                              _source_fuel=0, _random_seed=side)
        sim.reset(_seed=side, _source_points_pos=np.array([[side // 2], [side // 2]], dtype=np.int32),
                  _wind_speed=np.array([0.0, 0.0]), _contamination_position=pos)
        step_seconds, particle_steps = [], 0
        with _CapturedStdout() as captured:
            while len(step_seconds) < max_steps and (not step_seconds or sum(step_seconds) < min_seconds):
                particle_steps += sim.contamination_position.shape[1]
                t0 = time.perf_counter()
                sim.step()
                step_seconds.append(time.perf_counter() - t0)
        per_step = statistics.median(step_seconds)
        row.update(
            steps=len(step_seconds), step_seconds=step_seconds, seconds_per_step=per_step,
            seconds_per_step_min=min(step_seconds), particle_steps=particle_steps,
            ns_per_particle_step=1e9 * sum(step_seconds) / particle_steps,
            failed_searches=captured.lines("looked for too long"),
            notes=f"max {capacity}, {2 * capacity} particles on every cell; "
                  f"{captured.lines('looked for too long'):,} searches gave up",
        )
        if prev is not None and not prev.get("skipped"):
            row["growth_vs_previous"] = per_step / prev["seconds_per_step"]
            row["growth_exponent"] = math.log(row["growth_vs_previous"]) / math.log(side / prev["side"])
        out.append(row)
        prev = row
    return out


# ---------------------------------------------------------------- threads

def threads(velmora, map_name: str, n: int, steps: int, ks: list[int], repeats: int) -> dict:
    """K separate simulators stepped from K Python threads. Every simulator is
    first stepped alone, one after another (its own time is the work it does);
    then K fresh copies of the first K run together, each thread timing its
    own steps. Speedup = the K solo times summed / the wall time of the
    threaded run (which the slowest thread decides)."""
    grid, _ = load_map(map_name)
    source = bundled_source(map_name, EKOFISK)
    kmax = max(ks)
    starts = [water_particles(grid, n, np.random.default_rng(1000 + i)) for i in range(kmax)]

    def build(i):
        return advect_episode(velmora, grid, n, seed=1000 + i, positions=starts[i], source=source)

    runs = []
    for _ in range(repeats):
        solo = []
        for i in range(kmax):
            sim = build(i)
            t0 = time.perf_counter()
            for _ in range(steps):
                sim.step()
            solo.append(time.perf_counter() - t0)
            del sim
        rep = {"solo_seconds": solo, "by_k": {}}
        for k in ks:
            sims = [build(i) for i in range(k)]
            barrier = threading.Barrier(k + 1)
            own = [0.0] * k

            def work(i):
                sim = sims[i]
                barrier.wait()
                t0 = time.perf_counter()
                for _ in range(steps):
                    sim.step()
                own[i] = time.perf_counter() - t0

            pool = [threading.Thread(target=work, args=(i,)) for i in range(k)]
            for t in pool:
                t.start()
            barrier.wait()
            t0 = time.perf_counter()
            for t in pool:
                t.join()
            wall = time.perf_counter() - t0
            sequential = sum(solo[:k])
            rep["by_k"][k] = {
                "wall_seconds": wall, "thread_seconds": own, "sequential_seconds": sequential,
                "speedup": sequential / wall,
                # How much slower each simulator ran beside the others than alone.
                "slowdown_per_thread": [own[i] / solo[i] for i in range(k)],
            }
            del sims
        runs.append(rep)
    by_k = {}
    for k in ks:
        speedups = [r["by_k"][k]["speedup"] for r in runs]
        slow = [max(r["by_k"][k]["slowdown_per_thread"]) for r in runs]
        fast = [min(r["by_k"][k]["slowdown_per_thread"]) for r in runs]
        by_k[k] = {
            "speedup_median": statistics.median(speedups), "speedup_best": max(speedups),
            "per_thread_median": statistics.median(speedups) / k, "per_thread_best": max(speedups) / k,
            "slowest_thread_slowdown_median": statistics.median(slow),
            "fastest_thread_slowdown_median": statistics.median(fast),
        }
    return {"name": f"threads {map_name}", "map": map_name, "particles": n, "steps": steps, "ks": ks,
            "repeats": repeats, "cpu_count": os.cpu_count(), "by_k": by_k, "runs": runs}


#: The end-to-end forecast's goals: OpenDrift's time over velmora's, by particle count.
END_TO_END_GOALS = {1_000: 20.0, 100_000: 50.0}


def end_to_end(sizes: dict[int, int], peer: bool = True, log=print) -> dict:
    """The 48 h North Sea forecast of ``benchmarks/forecast_physics.py``, from the forcing file
    to the output file written, for each particle count (``sizes``: count -> repeats): velmora
    with the gridded fields over the whole map (the default) and over the oil's window, and
    OpenDrift on the same file when it imports in this interpreter. Imports and one warm-up
    run are left out of the timings. Seconds, min and median of each."""
    import logging
    import warnings

    import forecast_physics as case

    logging.disable(logging.WARNING)
    warnings.filterwarnings("ignore")
    result: dict = {"case": "north_sea 48 h, one member, hourly output, written", "sizes": {}}
    started = time.perf_counter()
    from velmora_tools import forecast  # noqa: F401
    import xarray  # noqa: F401
    result["import_velmora_seconds"] = time.perf_counter() - started
    if peer:
        started = time.perf_counter()
        try:
            import opendrift
            from opendrift.models.oceandrift import OceanDrift  # noqa: F401
        except Exception as exc:  # depends on the interpreter
            result["opendrift"] = f"not importable: {exc!r}"
            peer = False
        else:
            result["opendrift"] = opendrift.__version__
            result["import_opendrift_seconds"] = time.perf_counter() - started
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        path = case.write_north_sea(folder)
        out = folder / "velmora.nc"
        case.velmora_north_sea(path, out, 1000)  # the map and the caches once
        runs = {"velmora": lambda n: case.velmora_north_sea(path, out, n),
                "velmora_window": lambda n: case.velmora_north_sea(path, out, n, grid_extent="window")}
        if peer:
            runs["opendrift"] = lambda n: case.opendrift_north_sea(path, folder / "opendrift.nc", n)
            runs["opendrift"](1000)  # its coastline and caches once, as velmora's map
        for n, repeats in sizes.items():
            row: dict = {"repeats": repeats}
            for who, fn in runs.items():
                seconds = []
                for _ in range(repeats):
                    t0 = time.perf_counter()
                    fn(n)
                    seconds.append(time.perf_counter() - t0)
                row[who] = {"min": min(seconds), "median": statistics.median(seconds), "seconds": seconds}
                if who.startswith("velmora"):
                    row[who]["bytes"] = out.stat().st_size
                log(f"  {n:,} particles, {who}: min {row[who]['min']:.3f} s, median {row[who]['median']:.3f} s")
            if "opendrift" in row:
                for who in ("velmora", "velmora_window"):
                    row[f"ratio_{who}"] = {k: row["opendrift"][k] / row[who][k] for k in ("min", "median")}
            result["sizes"][n] = row
    return result


def end_to_end_lines(result: dict) -> list[str]:
    """The end-to-end table and its ratios against the goals, as printed."""
    lines = [f"End to end: {result['case']} (imports left out: velmora {result['import_velmora_seconds']:.2f} s"
             + (f", OpenDrift {result['import_opendrift_seconds']:.2f} s" if "import_opendrift_seconds" in result
                else "") + ")"]
    if "import_opendrift_seconds" not in result:
        lines.append(f"  OpenDrift: {result.get('opendrift', 'left out')}; no ratios")
    lines.append("  particles | velmora (whole map) min / median | velmora (window) min / median | "
                 "OpenDrift min / median | OpenDrift / velmora, minima / medians (whole map; window) | goal")
    for n, row in result["sizes"].items():
        v, w = row["velmora"], row["velmora_window"]
        cells = [f"{n:,}", f"{v['min']:.3f} / {v['median']:.3f} s", f"{w['min']:.3f} / {w['median']:.3f} s"]
        if "opendrift" in row:
            o, rv, rw = row["opendrift"], row["ratio_velmora"], row["ratio_velmora_window"]
            goal = END_TO_END_GOALS.get(n)
            met = "" if goal is None else (
                f"at least {goal:g} x: " + ("met" if rw["min"] >= goal and rw["median"] >= goal else
                                            f"missed by {goal / rw['min']:.1f} x (minima, window)"))
            cells += [f"{o['min']:.3f} / {o['median']:.3f} s",
                      f"{rv['min']:.1f} / {rv['median']:.1f} x; {rw['min']:.1f} / {rw['median']:.1f} x", met]
        lines.append("  " + " | ".join(cells))
    return lines


# ---------------------------------------------------------------- forecast: particle path

#: The particle path's goals at 100,000 particles: its time over the cell path's, and the
#: share of the forecast's wall time that all weathering processes together take.
PARTICLE_GOALS = dict(particles_vs_cells=1.2, weathering_share=0.25)


def particle_path(n: int, repeats: int, workers: int) -> dict:
    """The particle path (rk2, the default) against the cell path and against itself with
    every weathering process on (Brent, biodegradation too), end to end from the forcing
    file to the output file written, one member. The cell path and the first particle row
    run on one thread; ``workers`` > 1 adds a particle row whose member's step is split
    over that many threads. The cases alternate within each repeat, so that a change in
    the machine's load falls on all of them."""
    import forecast_physics as case

    from velmora_tools.forecast.oil import oil_by_name
    from velmora_tools.forecast.weathering import Weathering

    cases = {"cells": dict(transport="cells", workers=1), "particles": dict(workers=1),
             "particles, weathering": dict(workers=1, weathering=Weathering(
                 oil_by_name("Brent"), evaporation=True, emulsification=True, dispersion=True,
                 biodegradation=True)),
             # the default wherever the oil's volume is known
             "particles, film spreading": dict(workers=1, oil_volume=1000.0)}
    if workers > 1:
        cases[f"particles, {workers} threads"] = dict(workers=workers)
        cases[f"particles, weathering, {workers} threads"] = dict(cases["particles, weathering"], workers=workers)
    with tempfile.TemporaryDirectory(prefix="velmora-particles-") as tmp:
        forcing = case.write_north_sea(Path(tmp))
        out = Path(tmp) / "out.nc"

        def run(particles: int, options: dict) -> float:
            t0 = time.perf_counter()
            case.velmora_north_sea(forcing, out, particles, **options)
            return time.perf_counter() - t0

        for options in cases.values():  # the map, the readers and the caches once, outside the timings
            run(1000, options)
        seconds: dict[str, list[float]] = {name: [] for name in cases}
        for _ in range(repeats):
            for name, options in cases.items():
                seconds[name].append(run(n, options))
    rows = {name: {"seconds": s, "min": min(s), "median": statistics.median(s)} for name, s in seconds.items()}
    cells = rows["cells"]
    ratios = {}
    for name, row in rows.items():
        if name == "cells":
            continue
        if "weathering" in name:
            dry = rows[name.replace("weathering, ", "").replace(", weathering", "")]
            # what the weathering adds, as a share of the forecast with it
            ratios[name] = {"weathering_share_min": (row["min"] - dry["min"]) / row["min"],
                            "weathering_share_median": (row["median"] - dry["median"]) / row["median"],
                            "goal": PARTICLE_GOALS["weathering_share"]}
        else:
            ratios[name] = {"vs_cells_min": row["min"] / cells["min"], "vs_cells_median": row["median"] / cells["median"],
                            "goal": PARTICLE_GOALS["particles_vs_cells"]}
    return {"name": "particle path", "map": "north_sea", "particles": n, "repeats": repeats, "workers": workers,
            "forecast": "north_sea of forecast_physics.py", "rows": rows, "ratios": ratios}


def particle_path_lines(result: dict) -> list[str]:
    """The workload's rows and ratios, as the runner prints them."""
    lines = [f"particle path: north_sea, 48 h, one member, {result['particles']:,} particles, output written, "
             f"{result['repeats']} repeats"]
    for name, row in result["rows"].items():
        lines.append(f"  {name:40s} min {row['min']:7.3f} s   median {row['median']:7.3f} s")
    for name, r in result["ratios"].items():
        if "vs_cells_min" in r:
            met = "met" if r["vs_cells_min"] <= r["goal"] else "missed"
            lines.append(f"  {name} / cells: min {r['vs_cells_min']:.2f} x, median {r['vs_cells_median']:.2f} x "
                         f"(goal <= {r['goal']:.1f} x: {met})")
        else:
            met = "met" if r["weathering_share_min"] <= r["goal"] else "missed"
            lines.append(f"  weathering's share of {name}: min {100 * r['weathering_share_min']:.0f} %, median "
                         f"{100 * r['weathering_share_median']:.0f} % (goal <= {100 * r['goal']:.0f} %: {met})")
    return lines
