"""The batched engine's default number of workers against the best one, by hand.

    python benchmarks/bench_pool_default.py [--maps strait_of_gibraltar,gulf_of_mexico,north_sea]
        [--sizes 1,4,16,64,256] [--cpus 2,4,all] [--first-cpu 0] [--task response] [--warmup 0.25]
        [--chunk 0.025] [--rounds 24] [--memory 4] [--seconds 0.25] [--repeat 7]

For each CPU set (2 or 4 of the CPUs this process may use, from the ``--first-cpu``-th on,
under ``taskset``, or all of them), each map and each number of environments N, it times the
batched vector env with ``max_workers`` left to its default (the CPUs the process may use,
at most N) and with 1, 2, 4, 8, 16 and as many workers as CPUs (at most N), and prints the
median sub-environment steps per second of the default and of the best worker count, and
the median of their ratios turn by turn, as a Markdown table, with the counts the pool's tuner ran at and how its
helpers waited. Every figure of a row does the same work from reset(seed=0): the steps the
default makes in ``--warmup`` seconds untimed, then timed steps. Where a row's environments
fit in ``--memory`` GiB together, they are all built at once and step in turns of the
steps the default makes in ``--chunk`` seconds, ``--rounds`` turns each, so that a load
that comes and goes falls on every figure alike; otherwise each figure is built, warmed
and timed alone over the steps the default makes in ``--seconds``, ``--repeat`` times in
turns. Autoreset happens inside the timed loop, as in training. Each CPU set runs in a
child process.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

# Single-threaded numerics, set before NumPy loads: BLAS threads would spin beside the engine's.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

CANDIDATES = (1, 2, 4, 8, 16)


class Figure:
    """One worker count's vector env, stepped from reset(seed=0) through the same actions
    as every other figure of its row, so that all of them do the same work."""

    def __init__(self, task: str, map_name: str, n: int, workers: int | None) -> None:
        from velmora_tools.rl.batched import BatchedResponseVectorEnv, BatchedVectorEnv

        make = BatchedResponseVectorEnv if task == "response" else BatchedVectorEnv
        self.n = n
        self.envs = make(n, max_workers=workers, map=map_name)
        self.envs.reset(seed=0)
        self.envs.action_space.seed(0)
        self.actions = [self.envs.action_space.sample() for _ in range(32)]
        self.done = 0

    def run(self, steps: int | None = None, seconds: float = 0.0) -> tuple[int, float]:
        """``steps`` steps, or as many as ``seconds`` allow (at least 3) when None: (steps, seconds)."""
        count, start = 0, time.perf_counter()
        while True:
            self.envs.step(self.actions[self.done % len(self.actions)])
            self.done += 1
            count += 1
            elapsed = time.perf_counter() - start
            if (count >= steps) if steps is not None else (count >= 3 and elapsed >= seconds):
                return count, elapsed

    def pool(self) -> dict[str, int]:
        return dict(self.envs._engine.pool_counts())

    def close(self) -> None:
        self.envs.close()


def pool_summary(pools: list[tuple[dict[str, int], dict[str, int]]]) -> dict[str, object]:
    """The pool's choice of threads at the end of each timed stretch, and how its helpers'
    waits for a batch went (shares of them), from its counts before and after them."""
    total = {k: sum(after[k] - before[k] for before, after in pools) for k in pools[0][0] if k != "tuned_threads"}
    waits = total["helper_waits"]
    return {"tuned_threads": [after["tuned_threads"] for _, after in pools],
            **{k: total[f"helper_{k}"] / waits if waits else 0.0 for k in ("polled", "spun", "slept")}}


def interleaved(args: argparse.Namespace, map_name: str, n: int, keys: list[str]):
    """Every figure's env alive at once, stepped in turns of a chunk each, so that a load
    that comes and goes on a shared machine falls on all of them alike."""
    figures = {k: Figure(args.task, map_name, n, None if k == "default" else int(k)) for k in keys}
    try:
        # untimed first: the threads started, the first releases done, and the pool settled
        # on its number of threads, as in a training run of more than a few seconds
        warmup, _ = figures["default"].run(seconds=args.warmup)
        chunk, _ = figures["default"].run(seconds=args.chunk)
        for k in keys[1:]:
            figures[k].run(warmup + chunk)
        rates: dict[str, list[float]] = {k: [] for k in keys}
        before = {k: f.pool() for k, f in figures.items()}
        for turn in range(args.rounds):
            # back and forth, so that no figure always follows the same one
            for k in keys if turn % 2 == 0 else keys[::-1]:
                steps, elapsed = figures[k].run(chunk)
                rates[k].append(steps * n / elapsed)
        pools = {k: pool_summary([(before[k], f.pool())]) for k, f in figures.items()}
        return warmup, chunk, rates, pools
    finally:
        for f in figures.values():
            f.close()


def one_by_one(args: argparse.Namespace, map_name: str, n: int, keys: list[str]):
    """Each figure built, warmed and timed alone, --repeat times in turns: for rows whose
    environments would not fit in memory all at once."""
    probe = Figure(args.task, map_name, n, None)
    try:
        warmup, _ = probe.run(seconds=args.warmup)
        steps, _ = probe.run(seconds=args.seconds)
    finally:
        probe.close()
    rates: dict[str, list[float]] = {k: [] for k in keys}
    counts: dict[str, list[tuple[dict[str, int], dict[str, int]]]] = {k: [] for k in keys}
    for turn in range(args.repeat):
        for k in keys if turn % 2 == 0 else keys[::-1]:
            f = Figure(args.task, map_name, n, None if k == "default" else int(k))
            try:
                f.run(warmup)
                before = f.pool()
                done, elapsed = f.run(steps)
                rates[k].append(done * n / elapsed)
                counts[k].append((before, f.pool()))
            finally:
                f.close()
    return warmup, steps, rates, {k: pool_summary(v) for k, v in counts.items()}


def child(args: argparse.Namespace) -> None:
    from velmora_tools._members import usable_cpus
    from velmora_tools.rl.batched import BatchedResponseVectorEnv, BatchedVectorEnv

    cpus = usable_cpus()
    for map_name in args.maps.split(","):
        sample = (BatchedResponseVectorEnv if args.task == "response" else BatchedVectorEnv)(1, map=map_name)
        env_bytes = float(sample._env.config.bytes() if args.task == "response" else sample._envs[0].config.bytes())
        sample.close()
        for n in (int(s) for s in args.sizes.split(",")):
            default = min(n, cpus)
            counts = sorted({c for c in CANDIDATES + (cpus,) if c <= default})
            keys = ["default"] + [str(c) for c in counts]
            together = env_bytes * n * len(keys) <= args.memory * 2**30
            warmup, steps, rates, pools = (interleaved if together else one_by_one)(args, map_name, n, keys)
            medians = {k: statistics.median(v) for k, v in rates.items()}
            best = max(counts, key=lambda c: medians[str(c)])
            # the default against the best in the same turn: a load common to the turn cancels
            ratio = statistics.median(d / b for d, b in zip(rates["default"], rates[str(best)]))
            for k in pools:
                pools[k]["ms_per_step"] = 1000 * n / medians[k]
            print(json.dumps({"cpus": cpus, "map": map_name, "n": n, "mode": "turns" if together else "alone",
                              "default_workers": default, "default": medians["default"], "best_workers": best,
                              "best": medians[str(best)], "ratio": ratio, "warmup_steps": warmup, "steps": steps,
                              "medians": medians, "pools": pools}), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maps", default="strait_of_gibraltar,gulf_of_mexico,north_sea")
    parser.add_argument("--sizes", default="1,4,16,64,256")
    parser.add_argument("--cpus", default="2,4,all", help="CPU sets: a count of this process's CPUs, or all")
    parser.add_argument("--first-cpu", type=int, default=0,
                        help="where the counted CPU sets start among this process's CPUs, so that a shared "
                             "machine's benchmarks can keep to their own cores")
    parser.add_argument("--task", choices=("response", "patrol"), default="response")
    parser.add_argument("--seconds", type=float, default=0.25, help="length of one timed run")
    parser.add_argument("--warmup", type=float, default=0.25, help="untimed stepping before each timed run, seconds")
    parser.add_argument("--repeat", type=int, default=7,
                        help="timed runs per worker count, taken in turn, for rows timed one figure at a time")
    parser.add_argument("--chunk", type=float, default=0.025,
                        help="seconds of the default's steps in one turn, for rows whose figures take turns")
    parser.add_argument("--rounds", type=int, default=24, help="turns per figure, for rows whose figures take turns")
    parser.add_argument("--memory", type=float, default=4.0,
                        help="GiB that a row's environments may take together for its figures to take turns")
    parser.add_argument("--from-log", metavar="FILE", help="print the table of a run from its log (its stderr)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.repeat < 1 or args.rounds < 1 or args.seconds <= 0 or args.chunk <= 0 or args.warmup < 0:
        parser.error("--repeat and --rounds must be at least 1, --seconds and --chunk above 0 and --warmup at least 0")
    if not all(size.isdigit() and int(size) >= 1 for size in args.sizes.split(",")):
        parser.error(f"--sizes takes numbers of environments of at least 1, got {args.sizes!r}")
    from velmora_tools import maps

    unknown = [name for name in args.maps.split(",") if name not in maps.names()]
    if unknown:
        parser.error(f"--maps: no bundled map {', '.join(unknown)}; the maps are {', '.join(maps.names())}")
    if args.child:
        child(args)
        return
    if args.from_log:
        # the table again from a run's log (what it printed to stderr)
        with open(args.from_log) as log:
            table([(line.split(":", 1)[0].strip(), json.loads(line.split(":", 1)[1]))
                   for line in log if line.startswith("  ")])
        return

    mine = sorted(os.sched_getaffinity(0))
    rows = []
    load = os.getloadavg()[0]
    print(f"{len(mine)} CPUs, load average {load:.1f}, task {args.task}; sub-environment steps per second, "
          f"medians of {args.rounds} turns of {args.chunk:g} s (or of {args.repeat} runs of {args.seconds:g} s) "
          f"after {args.warmup:g} s untimed", file=sys.stderr)
    for cpu_set in args.cpus.split(","):
        command = [sys.executable, os.path.abspath(__file__), "--child", "--maps", args.maps, "--sizes", args.sizes,
                   "--task", args.task, "--seconds", str(args.seconds), "--warmup", str(args.warmup),
                   "--repeat", str(args.repeat), "--chunk", str(args.chunk), "--rounds", str(args.rounds),
                   "--memory", str(args.memory)]
        if cpu_set != "all":
            if not cpu_set.isdigit():
                parser.error(f"--cpus takes counts of CPUs or all, got {cpu_set!r}")
            count = int(cpu_set)
            if not 1 <= count <= len(mine) - args.first_cpu or args.first_cpu < 0:
                parser.error(f"--cpus {count} from --first-cpu {args.first_cpu}: this process may use "
                             f"{len(mine)} CPUs")
            if shutil.which("taskset") is None:
                parser.error("taskset is not installed (util-linux)")
            command = ["taskset", "-c", ",".join(map(str, mine[args.first_cpu:args.first_cpu + count]))] + command
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            rows.append((cpu_set, json.loads(line)))
            print(f"  {cpu_set}: {line}", file=sys.stderr)
    print(f"load average {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end", file=sys.stderr)
    table(rows)


def table(rows: list[tuple[str, dict]]) -> None:
    """The rows as Markdown; a row meets the goal when both ratios are at least 0.9."""
    print("| CPUs | map | N | timed | default workers (tuned to) | default steps/s | best workers (tuned to) "
          "| best steps/s | default / best | turn by turn | ms per step, default | default's helpers' waits: "
          "polled / caught by the poll / blocked |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for cpu_set, r in rows:
        d, b = r["pools"]["default"], r["pools"][str(r["best_workers"])]
        print(f"| {cpu_set} ({r['cpus']}) | {r['map']} | {r['n']} | {r['mode']} | {r['default_workers']} "
              f"({tuned(d)}) | {r['default']:,.0f} | {r['best_workers']} ({tuned(b)}) | {r['best']:,.0f} | "
              f"{r['default'] / r['best']:.2f} | {r['ratio']:.2f} | {d['ms_per_step']:.3f} | "
              f"{100 * d['polled']:.0f} / {100 * d['spun']:.0f} / {100 * d['slept']:.0f} % |")
    met = sum(min(r["default"] / r["best"], r["ratio"]) >= 0.9 for _, r in rows)
    print(f"\n{met} of {len(rows)} rows at 90 % of the best or more, by both ratios")


def tuned(pool: dict) -> str:
    """The counts the tuner ran at when each timed stretch ended, as 4 or 4-8."""
    seen = sorted(set(pool["tuned_threads"]))
    return str(seen[0]) if len(seen) == 1 else f"{seen[0]}-{seen[-1]}"


if __name__ == "__main__":
    main()
