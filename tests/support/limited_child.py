"""Runs a call in a child process under a memory limit and reports how it ended."""

from __future__ import annotations

import json
import os
import subprocess
import sys

HEADROOM = 256 << 20  # far below every request the tests make, far above what raising needs

_CHILD = r"""
import json, resource, sys

def status(field):
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0

prepare, call, limit, headroom = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
scope = {}
exec(prepare, scope)  # imports and inputs, before the limit
if limit != "none":
    which = getattr(resource, limit)
    used = status({"RLIMIT_AS": "VmSize:", "RLIMIT_DATA": "VmData:"}[limit])
    resource.setrlimit(which, (used + headroom, resource.getrlimit(which)[1]))
peak = status("VmHWM:")
try:
    exec(call, scope)
    outcome = {"error": None, "message": ""}
except BaseException as error:
    outcome = {"error": type(error).__name__, "message": str(error)}
outcome["peak_growth"] = status("VmHWM:") - peak
print(json.dumps(outcome))
"""


def run_limited(prepare: str, call: str, limit: str = "none", *, headroom: int = HEADROOM,
                env: dict[str, str] | None = None, cwd: str | None = None) -> dict:
    """Runs ``prepare`` then, with only ``headroom`` bytes left under ``limit`` ("RLIMIT_AS",
    "RLIMIT_DATA" or "none"), ``call`` in a fresh interpreter. Returns the exception's type
    name and message (None and "" when it returned) and the growth of the peak resident
    memory over the call."""
    done = subprocess.run([sys.executable, "-c", _CHILD, prepare, call, limit, str(headroom)],
                          capture_output=True, text=True, timeout=300, cwd=cwd,
                          env=dict(os.environ, **(env or {})))
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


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
