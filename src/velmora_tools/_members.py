"""The one runner of ensemble members: on a thread pool or as Ray tasks, results in order.

Results come back in the order the jobs were given, whatever finishes first, so
floating-point sums over them are the same on every backend; at most a window of
jobs is in flight, so memory stays bounded when members are many and maps large.

On threads, an exception in the caller's thread (Ctrl-C among them) or in a member stops
the run at once: the queued members are cancelled, the running ones are told through
their :class:`Stop` to end at their next step, and the threads are joined before the
exception goes on, so nothing of the run is left running.

Ray: a running instance (``ray.init`` by the caller, a cluster) is used as it is;
otherwise a local one is started with an object store of :data:`OBJECT_STORE_BYTES`
(or ``VELMORA_RAY_OBJECT_STORE_MB`` mebibytes), not Ray's default of a third of
the machine's memory. Objects beyond it are spilled to disk by Ray.
"""

from __future__ import annotations

import math
import os
import threading
from collections import deque
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor, wait
from typing import Any, TypeVar

from ._optional import require

__all__ = ["OBJECT_STORE_BYTES", "OBJECT_STORE_VARIABLE", "Stop", "Stopped", "in_order", "on_ray", "on_threads",
           "start_ray", "usable_cpus"]

Job = TypeVar("Job")
Result = TypeVar("Result")
Pending = TypeVar("Pending")

#: The object store of a local Ray instance started here: room for a member's inputs and
#: a window of results, small beside the machine's memory.
OBJECT_STORE_BYTES = 256 * 2**20
#: The environment variable that sets it instead, in mebibytes.
OBJECT_STORE_VARIABLE = "VELMORA_RAY_OBJECT_STORE_MB"


def _cgroup_cpus(root: str = "/sys/fs/cgroup", self_cgroup: str = "/proc/self/cgroup") -> int | None:
    """The CPUs a cgroup v2 quota (``cpu.max``) allows this process, rounded up; None without one."""
    path = ""
    try:
        with open(self_cgroup) as f:
            for line in f:
                if line.startswith("0::"):
                    path = line[3:].strip().lstrip("/")
                    break
    except OSError:
        pass
    # the own cgroup's file, or the root's where the cgroup namespace hides the path
    for where in dict.fromkeys((os.path.join(root, path, "cpu.max"), os.path.join(root, "cpu.max"))):
        try:
            with open(where) as f:
                quota, period = (f.read().split() + ["100000"])[:2]
        except (OSError, ValueError):
            continue
        if quota == "max":
            return None
        try:
            q, p = int(quota), int(period)
        except ValueError:
            return None
        return max(math.ceil(q / p), 1) if q > 0 and p > 0 else None
    return None


def usable_cpus() -> int:
    """The CPUs this process may run on: its affinity mask (else the CPU count), within a
    cgroup's CPU quota; at least 1. The default number of threads of every pool."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        count = os.cpu_count() or 1
    quota = _cgroup_cpus()
    if quota is not None:
        count = min(count, quota)
    return max(count, 1)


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


class Stopped(Exception):
    """Raised in a member whose run was stopped; nobody waits for its result."""


class Stop:
    """The stop request of a run on threads, asked by each member before each step."""

    def __init__(self) -> None:
        self._event = threading.Event()

    def set(self) -> None:
        self._event.set()

    def check(self) -> None:
        """Raise :class:`Stopped` once the run was asked to stop."""
        if self._event.is_set():
            raise Stopped


# How often a caller waiting for a member looks at its signals: a signal delivered to
# another thread only marks it pending, and a wait without a timeout would not see it.
_POLL_SECONDS = 0.05


def _result(future: Future[Result]) -> Result:
    while not wait((future,), timeout=_POLL_SECONDS).done:
        pass
    return future.result()


def on_threads(run: Callable[[Job, Stop], Result], jobs: Iterable[Job], workers: int, name: str,
               window: int | None = None) -> Generator[tuple[Job, Result], None, None]:
    """``(job, run(job, stop))`` for each job, run on ``workers`` threads named ``name``; at
    most ``window`` jobs (default twice the workers) in flight.

    ``run`` calls ``stop.check()`` before each step. Should the caller's thread raise (in
    here or between results: close the iterator, ``contextlib.closing``) or a member fail,
    the queued jobs never start, the running ones stop and the threads are joined before
    the exception goes on."""
    stop = Stop()
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix=name)
    try:
        yield from in_order(lambda job: (job, pool.submit(run, job, stop)), lambda sent: (sent[0], _result(sent[1])),
                            jobs, 2 * workers if window is None else window)
    except BaseException:
        stop.set()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)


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
           **fixed: Any) -> Generator[tuple[Job, Result], None, None]:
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
