"""Calls that an estimate must refuse, run in a child process under a memory limit:
should the estimate let one through, its allocations fail there at once instead of
growing the test run by gigabytes. Also fake cgroup mounts for the limit readers."""

from __future__ import annotations

import json
import os
import pickle
import resource
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

__all__ = ["HEADROOM", "fake_cgroup_root", "has_memory_cgroup", "limit_memory", "run_child", "run_limited"]

HEADROOM = 256 << 20  # far below every request the tests make, far above what raising needs

_HERE = Path(__file__).resolve().parent
# The child imports what the tests import: these helpers and the reference implementations.
_PATHS = [str(_HERE), str(_HERE.parent / "reference")]
# What each limit counts, as /proc/self/status names it.
_USED = {"RLIMIT_AS": "VmSize:", "RLIMIT_DATA": "VmData:"}

_CHILD = r"""
import json, pickle, sys
sys.path[:0] = {paths!r}
from limited import limit_memory, status
with open({data_path!r}, "rb") as f:
    data = pickle.load(f)
namespace = {{"data": data, "limit_memory": limit_memory}}
exec(compile({setup!r}, "<setup>", "exec"), namespace)  # imports and inputs, before the limit
if {limit!r} is not None:
    limit_memory({headroom!r}, {limit!r})
peak = status("VmHWM:")
try:
    exec(compile({code!r}, "<call>", "exec"), namespace)
    outcome = {{"raised": None, "message": ""}}
except BaseException as err:
    outcome = {{"raised": type(err).__name__, "message": str(err)}}
outcome["peak_growth"] = status("VmHWM:") - peak
print(json.dumps(outcome))
"""


def status(field: str) -> int:
    """A size field of /proc/self/status in bytes (0 where it is missing)."""
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def limit_memory(headroom: int, limit: str = "RLIMIT_AS") -> None:
    """Lets this process grow by at most ``headroom`` bytes under ``limit`` (``RLIMIT_AS``
    or ``RLIMIT_DATA``) from what it uses now."""
    which = getattr(resource, limit)
    _, hard = resource.getrlimit(which)
    soft = status(_USED[limit]) + headroom
    if hard != resource.RLIM_INFINITY:
        soft = min(soft, hard)
    resource.setrlimit(which, (soft, hard))


def run_child(code: str, *, setup: str = "", data: Any = None, limit: str | None = "RLIMIT_AS",
              headroom: int = HEADROOM, env: dict[str, str] | None = None, timeout: float = 300) -> dict:
    """Runs ``setup`` in a new Python process, then ``code`` with only ``headroom`` bytes left
    under ``limit`` (None: no limit); both see ``data``, pickled over, as ``data``.

    Returns the name and message of the exception ``code`` raised (``raised`` None and
    ``message`` "" when it returned) and the growth of the peak resident memory over it.
    """
    with tempfile.TemporaryDirectory() as folder:
        data_path = os.path.join(folder, "data.pickle")
        with open(data_path, "wb") as f:
            pickle.dump(data, f)
        script = _CHILD.format(paths=_PATHS, data_path=data_path, setup=setup, limit=limit, headroom=headroom,
                               code=code)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, **(env or {})))
    assert done.returncode == 0 and done.stdout.strip(), done.stderr[-3000:]
    outcome: dict = json.loads(done.stdout.strip().splitlines()[-1])
    return outcome


def run_limited(code: str, headroom: int, *, setup: str = "", data: Any = None,
                timeout: float = 300) -> tuple[str | None, str]:
    """:func:`run_child` under the address-space limit: the exception's name and message."""
    outcome = run_child(code, setup=setup, data=data, headroom=headroom, timeout=timeout)
    return outcome["raised"], outcome["message"]


def fake_cgroup_root(root, limit: str, usage: int = 0):
    """A cgroup mount at ``root`` whose top holds ``limit`` ("max" or bytes) and ``usage``
    in both layouts, so that it is read whichever one /proc/self/cgroup lists: the process's
    own folders are missing from it, as in a container."""
    (root / "memory").mkdir(parents=True)
    (root / "memory.max").write_text(f"{limit}\n")
    (root / "memory.current").write_text(f"{usage}\n")
    (root / "memory" / "memory.limit_in_bytes").write_text(f"{2**63 - 4096 if limit == 'max' else limit}\n")
    (root / "memory" / "memory.usage_in_bytes").write_text(f"{usage}\n")
    return root


def has_memory_cgroup() -> bool:
    """Whether /proc/self/cgroup lists a hierarchy that holds memory limits."""
    try:
        with open("/proc/self/cgroup") as listing:
            return any(line.startswith("0::") or "memory" in line.split(":")[1].split(",")
                       for line in listing if line.count(":") >= 2)
    except OSError:
        return False
