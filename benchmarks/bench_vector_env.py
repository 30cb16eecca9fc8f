"""Environment steps per second: ThreadVectorEnv against gymnasium's SyncVectorEnv.

    python benchmarks/bench_vector_env.py [--maps strait_of_gibraltar,gulf_of_mexico]
        [--seconds 2] [--repeat 3] [--plain] [--view-radius 5]

Both vectorisers step the same SpillPatrol environments with the same seeds and actions;
the table shows sub-environment steps per second and the threaded/sync ratio for
N = 2, 4 and the CPU count. Autoreset happens inside the timed loop, as in training.
The two are measured in turn ``--repeat`` times and the best of each is kept, which
filters out some of the noise of a shared machine.
"""

from __future__ import annotations

import argparse
import os
import time

from gymnasium.vector import SyncVectorEnv

from velmora_tools.env import SpillPatrolEnv
from velmora_tools.vector import ThreadVectorEnv


def steps_per_second(vector_cls, n: int, env_kwargs: dict, seconds: float) -> float:
    envs = vector_cls([lambda: SpillPatrolEnv(**env_kwargs) for _ in range(n)])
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
                return done * n / elapsed
    finally:
        envs.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maps", default="strait_of_gibraltar,gulf_of_mexico")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one timed run")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per vectoriser; the best is kept")
    parser.add_argument("--plain", action="store_true", help="observe unsmoothed density (no full-map pass)")
    parser.add_argument("--view-radius", type=int, default=5)
    parser.add_argument("--episode-steps", type=int, default=200)
    args = parser.parse_args()

    cpus = os.cpu_count() or 1
    sizes = sorted({2, 4, cpus})
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"cpus {cpus}, load average {load:.1f}, best of {args.repeat} x {args.seconds:g} s, "
          f"{'plain' if args.plain else 'gaussian'} density, view radius {args.view_radius}")
    print(f"{'map':<22}{'N':>4}{'sync steps/s':>15}{'threads steps/s':>18}{'ratio':>8}")
    for name in args.maps.split(","):
        env_kwargs = {
            "map": name,
            "gaussian": not args.plain,
            "view_radius": args.view_radius,
            "max_episode_steps": args.episode_steps,
        }
        for n in sizes:
            sync = threads = 0.0
            for _ in range(args.repeat):
                sync = max(sync, steps_per_second(SyncVectorEnv, n, env_kwargs, args.seconds))
                threads = max(threads, steps_per_second(ThreadVectorEnv, n, env_kwargs, args.seconds))
            print(f"{name:<22}{n:>4}{sync:>15.0f}{threads:>18.0f}{threads / sync:>8.2f}", flush=True)


if __name__ == "__main__":
    main()
