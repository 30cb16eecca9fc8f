"""The one runner of ensemble members: on a thread pool or as Ray tasks, results in order.

Results come back in the order the jobs were given, whatever finishes first, so
floating-point sums over them are the same on every backend; at most a window of
jobs is in flight, so memory stays bounded when members are many and maps large.

Ray: a running instance (``ray.init`` by the caller, a cluster) is used as it is;
otherwise a local one is started with an object store of :data:`OBJECT_STORE_BYTES`
(or ``VELMORA_RAY_OBJECT_STORE_MB`` mebibytes), not Ray's default of a third of
the machine's memory. Objects beyond it are spilled to disk by Ray.
"""

from __future__ import annotations

import os
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, TypeVar

from ._optional import require

__all__ = ["OBJECT_STORE_BYTES", "OBJECT_STORE_VARIABLE", "in_order", "on_ray", "on_threads", "start_ray"]

Job = TypeVar("Job")
Result = TypeVar("Result")
Pending = TypeVar("Pending")

#: The object store of a local Ray instance started here: room for a member's inputs and
#: a window of results, small beside the machine's memory.
OBJECT_STORE_BYTES = 256 * 2**20
#: The environment variable that sets it instead, in mebibytes.
OBJECT_STORE_VARIABLE = "VELMORA_RAY_OBJECT_STORE_MB"


def in_order(submit: Callable[[Job], Pending], wait: Callable[[Pending], Result], jobs: Iterable[Job],
             window: int) -> Iterator[Result]:
    """``wait(submit(job))`` of each job, in the order of ``jobs``, with at most ``window``
    submitted and not yet waited for. ``jobs`` is read as they are submitted."""
    pending: deque[Pending] = deque()
    for job in jobs:
        pending.append(submit(job))
        if len(pending) >= window:
            yield wait(pending.popleft())
    while pending:
        yield wait(pending.popleft())


def on_threads(run: Callable[[Job], Result], jobs: Iterable[Job], workers: int, name: str,
               window: int | None = None) -> Iterator[tuple[Job, Result]]:
    """``(job, run(job))`` for each job, run on ``workers`` threads named ``name``; at most
    ``window`` jobs (default twice the workers) in flight."""
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix=name) as pool:
        yield from in_order(lambda job: (job, pool.submit(run, job)), lambda sent: (sent[0], sent[1].result()),
                            jobs, 2 * workers if window is None else window)


def object_store_bytes() -> int:
    """The object store of a local Ray instance started here, in bytes."""
    given = os.environ.get(OBJECT_STORE_VARIABLE, "").strip()
    if not given:
        return OBJECT_STORE_BYTES
    try:
        mebibytes = int(given)
    except ValueError:
        mebibytes = 0
    if mebibytes <= 0:
        raise ValueError(f"{OBJECT_STORE_VARIABLE} must be a whole number of mebibytes > 0, got {given!r}")
    return mebibytes * 2**20


def start_ray() -> Any:
    """The ray module, with a local instance started (its object store bounded) unless one runs."""
    ray = require("ray", "ray")
    if not ray.is_initialized():
        ray.init(include_dashboard=False, object_store_memory=object_store_bytes())
    return ray


_remote: dict[Callable[..., Any], Any] = {}


def on_ray(task: Callable[..., Result], jobs: Iterable[Job], shared: Sequence[Any], workers: int | None,
           **fixed: Any) -> Iterator[tuple[Job, Result]]:
    """``(job, task(*shared, job, **fixed))`` for each job, as Ray tasks of one CPU. The
    ``shared`` values are put in the object store once for every task; at most twice
    ``workers`` (default the cluster's CPUs) tasks are in flight."""
    ray = require("ray", "ray")
    remote = _remote.get(task)
    if remote is None:
        remote = _remote[task] = ray.remote(num_cpus=1)(task)
    start_ray()
    refs = [ray.put(value) for value in shared]
    workers = workers or max(int(ray.cluster_resources().get("CPU", 1)), 1)
    yield from in_order(lambda job: (job, remote.remote(*refs, job, **fixed)),
                        lambda sent: (sent[0], ray.get(sent[1])), jobs, 2 * workers)
