"""The batched engine's default number of workers against the best one, by hand.

    python benchmarks/bench_pool_default.py [--maps strait_of_gibraltar,gulf_of_mexico,north_sea]
        [--sizes 1,4,16,64,256] [--cpus 2,4,all] [--task response] [--seconds 0.25] [--warmup 0.25] [--repeat 3]

For each CPU set (the first 2 or 4 CPUs this process may use, under ``taskset``, or all
of them), each map and each number of environments N, it times the batched vector env
with ``max_workers`` left to its default (the CPUs the process may use, at most N) and
with 1, 2, 4, 8, 16 and as many workers as CPUs (at most N), in turns, ``--repeat``
times ``--seconds`` each after ``--warmup`` seconds of untimed steps, and prints the
median sub-environment steps per second of the default, of the best worker count, and
their ratio, as a Markdown table. Autoreset happens inside the timed loop, as in
training. Each CPU set runs in a child process.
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


def steps_per_second(task: str, map_name: str, n: int, workers: int | None, seconds: float, warmup: float) -> float:
    from velmora_tools.rl.batched import BatchedResponseVectorEnv, BatchedVectorEnv

    make = BatchedResponseVectorEnv if task == "response" else BatchedVectorEnv
    envs = make(n, max_workers=workers, map=map_name)
    try:
        envs.reset(seed=0)
        envs.action_space.seed(0)
        actions = [envs.action_space.sample() for _ in range(32)]
        # untimed first: the threads started, the first releases done, and the pool settled
        # on its number of threads, as in a training run of more than a few seconds
        done, start = 0, time.perf_counter()
        while done < 3 or time.perf_counter() - start < warmup:
            envs.step(actions[done % len(actions)])
            done += 1
        done, start = 0, time.perf_counter()
        while True:
            envs.step(actions[done % len(actions)])
            done += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds and done >= 5:
                return done * n / elapsed
    finally:
        envs.close()


def child(args: argparse.Namespace) -> None:
    from velmora_tools._members import usable_cpus

    cpus = usable_cpus()
    for map_name in args.maps.split(","):
        for n in (int(s) for s in args.sizes.split(",")):
            default = min(n, cpus)
            counts = sorted({c for c in CANDIDATES + (cpus,) if c <= default})
            figures: dict[str, list[float]] = {"default": [], **{str(c): [] for c in counts}}
            for _ in range(args.repeat):
                figures["default"].append(steps_per_second(args.task, map_name, n, None, args.seconds, args.warmup))
                for c in counts:
                    figures[str(c)].append(steps_per_second(args.task, map_name, n, c, args.seconds, args.warmup))
            medians = {k: statistics.median(v) for k, v in figures.items()}
            best = max(counts, key=lambda c: medians[str(c)])
            print(json.dumps({"cpus": cpus, "map": map_name, "n": n, "default_workers": default,
                              "default": medians["default"], "best_workers": best, "best": medians[str(best)],
                              "medians": medians}), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maps", default="strait_of_gibraltar,gulf_of_mexico,north_sea")
    parser.add_argument("--sizes", default="1,4,16,64,256")
    parser.add_argument("--cpus", default="2,4,all", help="CPU sets: a count of this process's CPUs, or all")
    parser.add_argument("--task", choices=("response", "patrol"), default="response")
    parser.add_argument("--seconds", type=float, default=0.25, help="length of one timed run")
    parser.add_argument("--warmup", type=float, default=0.25, help="untimed stepping before each timed run, seconds")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per worker count, taken in turn")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.repeat < 1 or args.seconds <= 0 or args.warmup < 0:
        parser.error("--repeat must be at least 1, --seconds above 0 and --warmup at least 0")
    if not all(size.isdigit() and int(size) >= 1 for size in args.sizes.split(",")):
        parser.error(f"--sizes takes numbers of environments of at least 1, got {args.sizes!r}")
    from velmora_tools import maps

    unknown = [name for name in args.maps.split(",") if name not in maps.names()]
    if unknown:
        parser.error(f"--maps: no bundled map {', '.join(unknown)}; the maps are {', '.join(maps.names())}")
    if args.child:
        child(args)
        return

    mine = sorted(os.sched_getaffinity(0))
    rows = []
    load = os.getloadavg()[0]
    print(f"{len(mine)} CPUs, load average {load:.1f}, task {args.task}, {args.repeat} x {args.seconds:g} s "
          f"per figure after {args.warmup:g} s untimed; sub-environment steps per second, medians", file=sys.stderr)
    for cpu_set in args.cpus.split(","):
        command = [sys.executable, os.path.abspath(__file__), "--child", "--maps", args.maps, "--sizes", args.sizes,
                   "--task", args.task, "--seconds", str(args.seconds), "--warmup", str(args.warmup),
                   "--repeat", str(args.repeat)]
        if cpu_set != "all":
            if not cpu_set.isdigit():
                parser.error(f"--cpus takes counts of CPUs or all, got {cpu_set!r}")
            count = int(cpu_set)
            if not 1 <= count <= len(mine):
                parser.error(f"--cpus {count}: this process may use {len(mine)} CPUs")
            if shutil.which("taskset") is None:
                parser.error("taskset is not installed (util-linux)")
            command = ["taskset", "-c", ",".join(map(str, mine[:count]))] + command
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            rows.append((cpu_set, json.loads(line)))
            print(f"  {cpu_set}: {line}", file=sys.stderr)
    print(f"load average {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end", file=sys.stderr)
    print("| CPUs | map | N | default workers | default steps/s | best workers | best steps/s | default / best |")
    print("|---|---|---|---|---|---|---|---|")
    for cpu_set, r in rows:
        print(f"| {cpu_set} ({r['cpus']}) | {r['map']} | {r['n']} | {r['default_workers']} | "
              f"{r['default']:,.0f} | {r['best_workers']} | {r['best']:,.0f} | {r['default'] / r['best']:.2f} |")


if __name__ == "__main__":
    main()
