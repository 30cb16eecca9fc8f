"""The batched engines at the process's limits: address space running out inside the pool's
threads, and a low limit of open files. Each case runs in a child process that sets the limit."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("gymnasium", reason="gymnasium is not installed: pip install '.[gym]'")

SANITIZED = os.environ.get("VELMORA_SANITIZED") == "1" or "san" in os.environ.get("LD_PRELOAD", "")

UNDER_LIMIT = r"""
import json, resource, sys
import numpy as np
from velmora_tools.rl.batched import make_response_vector_env, make_vector_env

task, case = sys.argv[1], sys.argv[2]
make = make_vector_env if task == "patrol" else make_response_vector_env

def vm_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

def limit(bytes_):
    resource.setrlimit(resource.RLIMIT_AS, (bytes_, resource.RLIM_INFINITY))

error = None
if case == "reset":  # built within the limits; the simulators' arrays then do not fit, most on the pool's threads
    envs = make(12000, map="strait_of_gibraltar", max_workers=8)
    limit(vm_bytes() + (200 << 20))
    try:
        envs.reset(seed=0)
    except MemoryError as err:
        error = err
    # the engine stays usable: its environments that did reset step, the others ask for a reset
    try:
        envs.step(np.zeros(envs.action_space.shape, dtype=np.int64))
        after = "stepped"
    except RuntimeError as err:
        after = str(err)
    envs.close()
    del envs
else:  # the pool's threads cannot all get a stack
    grid = np.ones((12, 12), dtype=np.int32)
    grid[:, :2] = 0
    limit(vm_bytes() + (12 << 20))
    try:
        make(8, map=grid, max_workers=8)
    except MemoryError as err:
        error = err
    after = "built"
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
small = make(2, map="strait_of_gibraltar", max_workers=2)
small.reset(seed=0)
small.step(np.zeros(small.action_space.shape, dtype=np.int64))
print(json.dumps(dict(after=after, caught=error is not None)), flush=True)
if error is not None:
    raise error
"""


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's shadow memory needs more address space than the limit leaves")
@pytest.mark.parametrize("case", ["reset", "threads"])
@pytest.mark.parametrize("task", ["patrol", "response"])
def test_running_out_of_memory_on_the_pool_is_a_memory_error(task, case):
    done = subprocess.run([sys.executable, "-c", UNDER_LIMIT, task, case], capture_output=True, text=True, timeout=300)
    assert "terminate called" not in done.stderr and "ABORT" not in done.stderr, done.stderr[-2000:]
    assert done.returncode == 1, (done.returncode, done.stderr[-2000:])
    assert done.stderr.strip().splitlines()[-1].startswith("MemoryError: "), done.stderr[-2000:]
    message = done.stderr.strip().splitlines()[-1]
    if case == "threads":
        assert "could not start the pool's thread" in message and "MiB" in message, message
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["caught"]
    # after a failed reset the environments it did not reach need one
    assert result["after"] in ("stepped", "built", "call reset() before step()"), result


OPEN_FILES = r"""
import json, os, resource, sys
import numpy as np
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
from velmora_tools.rl.batched import make_response_vector_env, make_vector_env

make = make_vector_env if sys.argv[1] == "patrol" else make_response_vector_env
envs = make(1100, max_workers=4)
envs.reset(seed=0)
envs.step(np.zeros(envs.action_space.shape, dtype=np.int64))
print(json.dumps(dict(fds=len(os.listdir("/proc/self/fd")))))
"""


@pytest.mark.parametrize("task", ["patrol", "response"])
def test_eleven_hundred_batched_envs_under_a_limit_of_256_open_files(task):
    done = subprocess.run([sys.executable, "-c", OPEN_FILES, task], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.strip().splitlines()[-1])["fds"] < 64
