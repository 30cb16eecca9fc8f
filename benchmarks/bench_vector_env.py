"""Environment steps per second: SyncVectorEnv, ThreadVectorEnv and the batched engine.

    python benchmarks/bench_vector_env.py [--maps strait_of_gibraltar,gulf_of_mexico,north_sea]
        [--sizes 1,4,16,64] [--engines sync,threads,batched] [--workers 8]
        [--seconds 2] [--repeat 3] [--plain] [--view-radius 5] [--episode-steps 200]

Every engine steps the same SpillPatrol environments with the same seeds and actions;
the table shows sub-environment steps per second and each engine's ratio to
gymnasium's SyncVectorEnv. Autoreset happens inside the timed loop, as in training.
The engines are measured in turn ``--repeat`` times and the best of each is kept, which
filters out some of the noise of a shared machine.

``measure(map_name, num_envs, engine, seconds)`` gives one figure to other scripts.
"""

from __future__ import annotations

import argparse
import os
import time
from typing import Any

from gymnasium.vector import SyncVectorEnv

from velmora_tools import maps
from velmora_tools.rl.batched import BatchedVectorEnv
from velmora_tools.rl.patrol import SpillPatrolEnv
from velmora_tools.rl.vector import ThreadVectorEnv

ENGINES = ("sync", "threads", "batched")


def make(engine: str, num_envs: int, workers: int, env_kwargs: dict[str, Any]):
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
    **env_kwargs: Any,
) -> float:
    """Sub-environment steps per second of ``engine`` over ``num_envs`` SpillPatrol environments.

    ``env_kwargs`` go to every environment (``map`` is ``map_name``). At least 10 batched
    steps are timed, and at least ``seconds``; building and the first reset are not.
    """
    envs = make(engine, num_envs, workers, {"map": map_name, **env_kwargs})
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
    parser.add_argument("--maps", default=",".join(maps.names()))
    parser.add_argument("--sizes", default="1,4,16,64", help="numbers of environments")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--workers", type=int, default=8, help="threads of ThreadVectorEnv and the batched engine")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one timed run")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per engine; the best is kept")
    parser.add_argument("--plain", action="store_true", help="observe unsmoothed density")
    parser.add_argument("--view-radius", type=int, default=5)
    parser.add_argument("--episode-steps", type=int, default=200)
    args = parser.parse_args()

    engines = args.engines.split(",")
    for engine in engines:
        if engine not in ENGINES:
            parser.error(f"unknown engine {engine!r}; known: {', '.join(ENGINES)}")
    sizes = [int(n) for n in args.sizes.split(",")]
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"cpus {os.cpu_count()}, load average {load:.1f}, {args.workers} workers, best of {args.repeat} x "
          f"{args.seconds:g} s, {'plain' if args.plain else 'gaussian'} density, view radius {args.view_radius}")
    ratios = [e for e in engines if e != "sync"] if "sync" in engines else []
    header = f"{'map':<22}{'N':>4}" + "".join(f"{e + ' steps/s':>18}" for e in engines)
    print(header + "".join(f"{e + '/sync':>15}" for e in ratios))
    env_kwargs = {
        "gaussian": not args.plain,
        "view_radius": args.view_radius,
        "max_episode_steps": args.episode_steps,
    }
    for name in args.maps.split(","):
        for n in sizes:
            best = dict.fromkeys(engines, 0.0)
            for _ in range(args.repeat):
                for engine in engines:
                    best[engine] = max(
                        best[engine], measure(name, n, engine, args.seconds, workers=args.workers, **env_kwargs)
                    )
            line = f"{name:<22}{n:>4}" + "".join(f"{best[e]:>18.0f}" for e in engines)
            print(line + "".join(f"{best[e] / best['sync']:>15.2f}" for e in ratios), flush=True)


if __name__ == "__main__":
    main()
