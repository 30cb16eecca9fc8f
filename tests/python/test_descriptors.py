"""Simulators hold no file descriptor: the entropy source is opened for a seed of -1 only, and
closed again at once. Run under a low limit of open files in a child process."""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pytest

import velmora
from small_maps import island

MANY_ALIVE = r"""
import json, os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
sys.path.insert(0, sys.argv[2])
import numpy as np
import velmora
from small_maps import island

seed = int(sys.argv[1])
sims = [velmora.velmora(island(), _random_seed=seed, _number_of_sources=2) for _ in range(10_000)]
for sim in sims:
    sim.reset(_seed=seed)
    sim.step()
first = np.asarray(sims[0].contamination_position)
print(json.dumps(dict(alive=len(sims), fds=len(os.listdir("/proc/self/fd")), first=first.tolist())))
"""


@pytest.mark.parametrize("seed", [-1, 11])
def test_ten_thousand_simulators_live_under_a_limit_of_256_open_files(seed):
    from pathlib import Path

    done = subprocess.run([sys.executable, "-c", MANY_ALIVE, str(seed), str(Path(__file__).parent)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["alive"] == 10_000
    assert result["fds"] < 32, result["fds"]  # what the interpreter holds, none per simulator
    if seed != -1:  # a given seed gives the run it gives without the limit
        sim = velmora.velmora(island(), _random_seed=seed, _number_of_sources=2)
        sim.reset(_seed=seed)
        sim.step()
        assert np.array_equal(np.asarray(sim.contamination_position), np.array(result["first"]))
