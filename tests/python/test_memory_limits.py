"""The core refuses, by its estimate and before allocating, what its rlimits or its cgroup's
memory limit leave no room for, naming that limit (each in a child process)."""

from __future__ import annotations

import os
import re

import pytest

from limited import fake_cgroup_root, has_memory_cgroup, run_child

SANITIZED = os.environ.get("VELMORA_SANITIZED") == "1"
MiB = 1 << 20

PREPARE = "import numpy as np, velmora\nsea = np.ones((3, 3), dtype=np.int32)"
# the source points of 2**27 sources take 1 GiB: above the 256 MiB left, below the machine's memory
HUGE = "velmora.velmora(sea, _number_of_sources=2**27)"
WORDS = {
    "RLIMIT_AS": r"under its address-space limit \(RLIMIT_AS\)",
    "RLIMIT_DATA": r"under its data-size limit \(RLIMIT_DATA\)",
    "cgroup": r"under its cgroup's memory limit",
}


def _refused(outcome, limit):
    assert outcome["raised"] == "MemoryError", outcome
    assert re.fullmatch(r"source_points for the number of sources needs 1\.0 GiB, more than the 0\.[1-3] GiB "
                        r"this process may still use " + WORDS[limit], outcome["message"]), outcome
    assert outcome["peak_growth"] < 64 * MiB, outcome  # refused before the source points were touched


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory does not fit under an address-space limit")
@pytest.mark.parametrize("limit", ["RLIMIT_AS", "RLIMIT_DATA"])
def test_a_source_count_beyond_the_rlimit_is_refused_by_its_estimate(limit):
    _refused(run_child(HUGE, setup=PREPARE, limit=limit), limit)


@pytest.mark.skipif(not has_memory_cgroup(), reason="/proc/self/cgroup lists no memory hierarchy")
def test_a_source_count_beyond_the_cgroup_limit_is_refused_by_its_estimate(tmp_path):
    root = fake_cgroup_root(tmp_path, limit=str(512 * MiB), usage=300 * MiB)
    _refused(run_child(HUGE, setup=PREPARE, limit=None, env={"VELMORA_CGROUP_ROOT": str(root)}), "cgroup")
