"""Soak run: many episodes on a real map, with full cells, particles leaving the
map and resets of every kind, checking the simulator's invariants as it goes and
watching the process's memory.

    python stress/soak.py                      # 1e7 particle-steps on the Gulf of Mexico
    python stress/soak.py --particle-steps 1e8 --map north_sea

A particle-step is one particle moved by one step. Every --check-every steps the
run verifies that every particle lies inside the map and not on a 0 cell, and
that `density` equals the per-cell count of the positions. Memory is read from
/proc/self/status (VmRSS, VmHWM) and getrusage; after the first episodes have
warmed up the allocator, resident memory must stay flat. Exits 1 on a broken
invariant, on VmRSS growth beyond --rss-slack-mb after the warm-up, or beyond a
quarter of it over the second half of the run.
"""

from __future__ import annotations

import argparse
import pathlib
import resource
import sys
import time

import numpy as np

import velmora

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_map(name: str) -> np.ndarray:
    """A bundled map through velmora_tools, or the copy in this checkout when
    the tools are not installed."""
    try:
        from velmora_tools import maps
    except ImportError:
        bundled = ROOT / "src" / "velmora_tools" / "data" / f"{name}.npz"
        if not bundled.exists():
            sys.exit(f"map {name} not found in src/velmora_tools/data")
        with np.load(bundled) as data:
            return data["grid"].astype(np.int32)
    try:
        return maps.get(name).grid.astype(np.int32)
    except KeyError as exc:
        sys.exit(str(exc))


def memory() -> dict[str, int]:
    """Resident and peak resident memory in kB."""
    status = {}
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                status[key] = int(value.split()[0])
    status["ru_maxrss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return status


def fmt(mem: dict[str, int]) -> str:
    return " ".join(f"{k} {v / 1024:.1f} MB" for k, v in mem.items())


class Invariants:
    def __init__(self, base: np.ndarray):
        self.base = base
        self.checks = 0

    def __call__(self, sim, where: str) -> None:
        positions = np.asarray(sim.contamination_position)
        density = np.asarray(sim.density)
        problems = []
        if density.shape != self.base.shape:
            problems.append(f"density shape {density.shape}, map {self.base.shape}")
        if positions.ndim != 2 or positions.shape[0] != 2:
            problems.append(f"positions shape {positions.shape}")
        elif not np.isfinite(positions).all():
            problems.append("non-finite position")
        else:
            cells = np.trunc(positions).astype(np.int64)
            inside = (cells[0] >= 0) & (cells[0] < self.base.shape[0]) & (cells[1] >= 0) & \
                     (cells[1] < self.base.shape[1])
            if not inside.all():
                problems.append(f"{int((~inside).sum())} particles outside the map")
            else:
                counts = np.zeros(self.base.shape, dtype=np.int64)
                np.add.at(counts, (cells[0], cells[1]), 1)
                if not np.array_equal(counts, density):
                    problems.append(f"density differs from the positions at {int((counts != density).sum())} cells")
                on_land = self.base[cells[0], cells[1]] == 0
                if on_land.any():
                    problems.append(f"{int(on_land.sum())} particles on 0 cells")
        self.checks += 1
        if problems:
            raise SystemExit(f"invariant broken {where}: " + "; ".join(problems))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--particle-steps", type=float, default=1e7)
    parser.add_argument("--map", default="gulf_of_mexico")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--reset-every", type=int, default=30, help="steps per episode")
    parser.add_argument("--check-every", type=int, default=10, help="steps between invariant checks")
    parser.add_argument("--warmup-episodes", type=int, default=12,
                        help="episodes before the reference memory reading (the window of held arrays is full by then)")
    parser.add_argument("--rss-slack-mb", type=float, default=32.0,
                        help="allowed growth of VmRSS after warm-up (a quarter of it over the second half)")
    args = parser.parse_args()

    base = load_map(args.map)
    water = np.argwhere(base == 1)
    field_shape = base.shape[::-1]
    rng = np.random.default_rng(args.seed)
    check = Invariants(base)
    print(f"map {args.map} {base.shape[0]} x {base.shape[1]}, {len(water)} water cells; "
          f"target {args.particle_steps:.3g} particle-steps", flush=True)

    start_mem = memory()
    print(f"start:  {fmt(start_mem)}", flush=True)

    # A small capacity keeps cells full around the sources, so the closest free
    # cell search runs all the time; the wind and currents carry particles off
    # the open edges of the map.
    sim = velmora.velmora(base, _dt=1.0, _kw=2.0, _kc=2.0, _gamma=1.5, _flow=150.0, _number_of_sources=4,
                          _max_contamination_value=3, _source_fuel=2**31 - 1, _random_seed=args.seed)
    # Without fuel nothing is released, so every particle lost is one that left the map.
    drain = velmora.velmora(base, _dt=1.0, _kw=3.0, _kc=2.0, _gamma=2.0, _number_of_sources=1,
                            _max_contamination_value=3, _source_fuel=0, _random_seed=args.seed + 1)

    particle_steps = 0
    steps = 0
    episodes = 0
    failed_resets = 0
    exits = 0
    full_cells = 0  # summed over the checks
    over_cells = 0
    held = []  # a rolling window of property arrays kept across resets and steps
    warm_mem = None
    peak_particles = 0
    trace = []  # VmRSS after each episode
    began = time.monotonic()

    while particle_steps < args.particle_steps:
        kind = episodes % 5
        if episodes % 7 == 3:
            # A reset that fails a check: the next one must bring the simulator back.
            bad = [dict(_wind_speed=np.ones(3)), dict(_contamination_position=np.full((2, 4), -5.0)),
                   dict(_u=np.zeros(field_shape)), dict(_source_points_pos=np.full((2, 4), base.shape[0], dtype=np.int32))]
            try:
                sim.reset(**bad[(episodes // 7) % len(bad)])
            except RuntimeError:
                failed_resets += 1
            else:
                raise SystemExit("a reset with a bad argument was accepted")
        if kind == 0:
            sim.reset(_seed=int(rng.integers(0, 2**31 - 1)))
        elif kind == 1:
            # Many given particles spread over the water.
            pick = water[rng.integers(0, len(water), 20_000)]
            sim.reset(_contamination_position=(pick + rng.random(pick.shape)).T.copy())
        elif kind == 2:
            sources = water[rng.integers(0, len(water), 4)].T.astype(np.int32)
            sim.reset(_source_points_pos=sources, _wind_speed=rng.uniform(-1, 1, 2))
        elif kind == 3:
            y, x = np.mgrid[0:field_shape[0], 0:field_shape[1]]
            phase = rng.uniform(0, 2 * np.pi)
            sim.reset(_u=np.sin(x / 17.0 + phase), _v=np.cos(y / 23.0 + phase), _wind_speed=[0.5, 0.8])
        else:
            # Particles stacked far beyond the capacity in a few cells.
            cells = water[rng.integers(0, len(water), 8)]
            stack = np.repeat(cells + 0.5, 500, axis=0).T.copy()
            sim.reset(_contamination_position=stack)
        pick = water[rng.integers(0, len(water), 5_000)]
        drain.reset(_contamination_position=(pick + rng.random(pick.shape)).T.copy())
        episodes += 1
        check(sim, f"after reset {episodes}")
        check(drain, f"after reset {episodes} (drain)")

        for i in range(args.reset_every):
            count = sim.contamination_position.shape[1]
            peak_particles = max(peak_particles, count)
            if i % 15 == 0:
                held.append(sim.contamination_position)
                held.append(sim.density)
                if len(held) > 40:
                    del held[:2]
            sim.step()
            steps += 1
            particle_steps += count
            before = drain.contamination_position.shape[1]
            drain.step()
            particle_steps += before
            exits += before - drain.contamination_position.shape[1]
            if i % args.check_every == args.check_every - 1:
                check(sim, f"at step {i + 1} of episode {episodes}")
                check(drain, f"at step {i + 1} of episode {episodes} (drain)")
                density = np.asarray(sim.density)
                full_cells += int((density == 3).sum())
                over_cells += int((density > 3).sum())
            if particle_steps >= args.particle_steps:
                break
        sim.get_normalized_density(True)
        sim.get_normalized_density(False)

        trace.append(memory()["VmRSS"])
        if episodes == args.warmup_episodes:
            warm_mem = memory()
            print(f"warm:   {fmt(warm_mem)} after {episodes} episodes", flush=True)
        if episodes % 25 == 0:
            elapsed = time.monotonic() - began
            print(f"  {episodes} episodes, {steps} steps, {particle_steps:.3g} particle-steps, "
                  f"{elapsed:.0f} s; VmRSS {memory()['VmRSS'] / 1024:.1f} MB", flush=True)

    check(sim, "at the end")
    end_mem = memory()
    held.clear()
    elapsed = time.monotonic() - began
    warm_mem = warm_mem or start_mem
    growth_mb = (end_mem["VmRSS"] - warm_mem["VmRSS"]) / 1024
    # The allocator settles in steps; a leak shows as a steady slope over the
    # second half of the run.
    second = np.array(trace[len(trace) // 2:], dtype=float)
    late_growth_mb = (second[-1] - second[0]) / 1024 if len(second) else 0.0
    slope_kb = float(np.polyfit(np.arange(len(second)), second, 1)[0]) if len(second) > 2 else 0.0
    print(f"end:    {fmt(end_mem)}")
    print(f"{particle_steps:.4g} particle-steps in {steps} steps over {episodes} episodes "
          f"({failed_resets} failed resets) in {elapsed:.1f} s, "
          f"{particle_steps / elapsed / 1e6:.2f} M particle-steps/s")
    print(f"peak particles {peak_particles}, particles that left the map {exits}, "
          f"invariant checks {check.checks}")
    print(f"cells at capacity, summed over the checks: {full_cells}; above it (given stacks): {over_cells}")
    print(f"VmRSS growth after warm-up {growth_mb:+.1f} MB (allowed {args.rss_slack_mb:.0f} MB); "
          f"over the second half of the run {late_growth_mb:+.1f} MB, slope {slope_kb:+.2f} kB per episode")
    if growth_mb > args.rss_slack_mb or late_growth_mb > args.rss_slack_mb / 4:
        print("memory grew: FAIL")
        return 1
    print("invariants held, memory flat: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
