"""Calls that an estimate must refuse, run in a child process under an address-space
limit: should the estimate let one through, its allocations fail there at once
instead of growing the test run by gigabytes."""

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

__all__ = ["limit_address_space", "run_limited"]

_HERE = Path(__file__).resolve().parent
# The child imports what the tests import: these helpers and the reference implementations.
_PATHS = [str(_HERE), str(_HERE.parent / "reference")]

_CHILD = r"""
import json, pickle, sys
sys.path[:0] = {paths!r}
from limited import limit_address_space
with open({data_path!r}, "rb") as f:
    data = pickle.load(f)
namespace = {{"data": data, "limit_address_space": limit_address_space}}
exec(compile({setup!r}, "<setup>", "exec"), namespace)
limit_address_space({headroom!r})
try:
    exec(compile({code!r}, "<call>", "exec"), namespace)
    outcome = {{"raised": None, "message": ""}}
except BaseException as err:
    outcome = {{"raised": type(err).__name__, "message": str(err)}}
print(json.dumps(outcome))
"""


def mapped_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGESIZE")


def limit_address_space(headroom: int) -> None:
    """Lets this process map at most ``headroom`` bytes more than it maps now."""
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    soft = mapped_bytes() + headroom
    if hard != resource.RLIM_INFINITY:
        soft = min(soft, hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def run_limited(code: str, headroom: int, *, setup: str = "", data: Any = None,
                timeout: float = 300) -> tuple[str | None, str]:
    """Runs ``setup`` in a new Python process, then ``code`` with the address space allowed
    to grow by ``headroom`` bytes only (both see ``data``, pickled over, as ``data``).

    Returns the name and message of the exception ``code`` raised, (None, "") if none.
    """
    with tempfile.TemporaryDirectory() as folder:
        data_path = os.path.join(folder, "data.pickle")
        with open(data_path, "wb") as f:
            pickle.dump(data, f)
        script = _CHILD.format(paths=_PATHS, data_path=data_path, setup=setup, headroom=headroom, code=code)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0 and done.stdout.strip(), done.stderr[-3000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    return outcome["raised"], outcome["message"]
