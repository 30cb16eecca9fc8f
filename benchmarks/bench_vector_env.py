"""Environment steps per second: SyncVectorEnv, ThreadVectorEnv and the batched engine.

    python benchmarks/bench_vector_env.py [--tasks patrol,response]
        [--maps strait_of_gibraltar,gulf_of_mexico,north_sea]
        [--sizes 1,4,16,64] [--engines sync,threads,batched] [--workers 8]
        [--seconds 2] [--repeat 3] [--plain] [--view-radius 5] [--episode-steps 200]

Every engine steps the same environments (SpillPatrol or SpillResponse) with the same
seeds and actions; the table shows sub-environment steps per second, the median and the
minimum of ``--repeat`` timed runs taken in turn, and each engine's ratio to gymnasium's
SyncVectorEnv (of the medians). Autoreset happens inside the timed loop, as in
training. ThreadVectorEnv runs SpillPatrol only. With both tasks, the last table holds
the batched SpillResponse's steps per second per worker over the batched SpillPatrol's.

``measure(map_name, num_envs, engine, seconds)`` gives one figure to other scripts.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from typing import Any

# Single-threaded numerics, set before NumPy loads: its BLAS would otherwise keep
# helper threads spinning beside the timed steps, on the cores the engines step on.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

from gymnasium.vector import SyncVectorEnv

from velmora_tools import maps
from velmora_tools.rl.batched import BatchedResponseVectorEnv, BatchedVectorEnv
from velmora_tools.rl.patrol import SpillPatrolEnv
from velmora_tools.rl.response import SpillResponseEnv
from velmora_tools.rl.vector import ThreadVectorEnv

ENGINES = ("sync", "threads", "batched")
TASKS = ("patrol", "response")


def make(engine: str, num_envs: int, workers: int, env_kwargs: dict[str, Any], task: str = "patrol"):
    if task == "response":
        if engine == "sync":
            return SyncVectorEnv([lambda: SpillResponseEnv(**env_kwargs) for _ in range(num_envs)])
        if engine == "batched":
            return BatchedResponseVectorEnv(num_envs, max_workers=workers, **env_kwargs)
        raise ValueError(f"engine {engine!r} does not run SpillResponse; use sync or batched")
    if engine == "sync":
        return SyncVectorEnv([lambda: SpillPatrolEnv(**env_kwargs) for _ in range(num_envs)])
    if engine == "threads":
        return ThreadVectorEnv([lambda: SpillPatrolEnv(**env_kwargs) for _ in range(num_envs)], max_workers=workers)
    if engine == "batched":
        return BatchedVectorEnv(num_envs, max_workers=workers, **env_kwargs)
    raise ValueError(f"engine must be one of {', '.join(ENGINES)}, got {engine!r}")


def measure(
    map_name: str,
    num_envs: int,
    engine: str,
    seconds: float,
    *,
    workers: int = 8,
    task: str = "patrol",
    **env_kwargs: Any,
) -> float:
    """Sub-environment steps per second of ``engine`` over ``num_envs`` environments of ``task``.

    ``env_kwargs`` go to every environment (``map`` is ``map_name``). At least 10 batched
    steps are timed, and at least ``seconds``; building and the first reset are not.
    """
    envs = make(engine, num_envs, workers, {"map": map_name, **env_kwargs}, task)
    try:
        envs.reset(seed=0)
        envs.action_space.seed(0)
        actions = [envs.action_space.sample() for _ in range(64)]
        for a in actions[:5]:  # warm-up: threads started, first releases done
            envs.step(a)
        done, start = 0, time.perf_counter()
        while True:
            envs.step(actions[done % len(actions)])
            done += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds and done >= 10:
                return done * num_envs / elapsed
    finally:
        envs.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", default="patrol", help="patrol, response or both")
    parser.add_argument("--maps", default=",".join(maps.names()))
    parser.add_argument("--sizes", default="1,4,16,64", help="numbers of environments")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--workers", type=int, default=8, help="threads of ThreadVectorEnv and the batched engine")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one timed run")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per engine")
    parser.add_argument("--plain", action="store_true", help="observe unsmoothed density (SpillPatrol)")
    parser.add_argument("--view-radius", type=int, default=5)
    parser.add_argument("--episode-steps", type=int, default=200)
    args = parser.parse_args()

    engines = args.engines.split(",")
    for engine in engines:
        if engine not in ENGINES:
            parser.error(f"unknown engine {engine!r}; known: {', '.join(ENGINES)}")
    tasks = args.tasks.split(",")
    for task in tasks:
        if task not in TASKS:
            parser.error(f"unknown task {task!r}; known: {', '.join(TASKS)}")
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    sizes = [int(n) for n in args.sizes.split(",")]
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"cpus {os.cpu_count()}, load average {load:.1f}, {args.workers} workers, {args.repeat} x "
          f"{args.seconds:g} s each, view radius {args.view_radius}, "
          f"{'plain' if args.plain else 'gaussian'} density for SpillPatrol; steps/s as median (min)")
    medians: dict[tuple[str, str, int], float] = {}
    for task in tasks:
        run = [e for e in engines if task == "patrol" or e != "threads"]
        ratios = [e for e in run if e != "sync"] if "sync" in run else []
        print(f"\n{task}")
        header = f"{'map':<22}{'N':>4}" + "".join(f"{e + ' steps/s':>24}" for e in run)
        print(header + "".join(f"{e + '/sync':>15}" for e in ratios))
        env_kwargs: dict[str, Any] = {"view_radius": args.view_radius, "max_episode_steps": args.episode_steps}
        if task == "patrol":
            env_kwargs["gaussian"] = not args.plain
        for name in args.maps.split(","):
            for n in sizes:
                figures: dict[str, list[float]] = {e: [] for e in run}
                for _ in range(args.repeat):
                    for engine in run:
                        figures[engine].append(
                            measure(name, n, engine, args.seconds, workers=args.workers, task=task, **env_kwargs)
                        )
                median = {e: statistics.median(v) for e, v in figures.items()}
                for e in run:
                    medians[(task, name, n, e)] = median[e]  # type: ignore[index]
                line = f"{name:<22}{n:>4}" + "".join(
                    f"{f'{median[e]:.0f} ({min(figures[e]):.0f})':>24}" for e in run
                )
                print(line + "".join(f"{median[e] / median['sync']:>15.2f}" for e in ratios), flush=True)
    if set(TASKS) <= set(tasks) and "batched" in engines:
        print("\nbatched SpillResponse / batched SpillPatrol, steps per second per worker (medians)")
        for name in args.maps.split(","):
            for n in sizes:
                ratio = medians[("response", name, n, "batched")] / medians[("patrol", name, n, "batched")]  # type: ignore[index]
                print(f"{name:<22}{n:>4}{ratio:>10.2f}")


if __name__ == "__main__":
    main()
