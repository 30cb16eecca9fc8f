"""The C++ programs outside the extension (benchmark programs, fuzz target) build
through CMake presets, so a changed header rebuilds every program that includes it.
Runs on a copy of the C++ sources, where headers can be touched freely."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SOURCES = ["CMakeLists.txt", "CMakePresets.json", "pyproject.toml", "map", "simulator", "benchmarks"]
TARGETS = ["rng_floor_O2-generic", "step_threads", "bandwidth"]


def tool(name: str) -> str | None:
    here = Path(sys.executable).parent / name
    return str(here) if here.exists() else shutil.which(name)


@pytest.fixture(scope="module")
def bench_copy(tmp_path_factory):
    cmake, ninja = tool("cmake"), tool("ninja")
    if cmake is None or ninja is None or shutil.which(os.environ.get("CXX", "c++")) is None:
        pytest.skip("needs cmake, ninja and a C++ compiler (pip install cmake ninja)")
    root = tmp_path_factory.mktemp("src")
    for name in SOURCES:
        (shutil.copytree if (REPO / name).is_dir() else shutil.copy2)(REPO / name, root / name)
    env = dict(os.environ, PATH=f"{Path(ninja).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    # An unoptimised core compiles in a few seconds; what is rebuilt does not depend on it.
    subprocess.run([cmake, "--preset", "bench", f"-DPython_EXECUTABLE={sys.executable}",
                    "-DCMAKE_BUILD_TYPE=Debug"], cwd=root, env=env, check=True, capture_output=True)

    def build() -> set[str]:
        """Builds the targets; returns the objects and programs that were (re)made."""
        done = subprocess.run([cmake, "--build", "--preset", "bench", "--parallel", "4", "--target", *TARGETS],
                              cwd=root, env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        return {line.split()[-1] for line in done.stdout.splitlines()
                if " Building CXX object " in line or " Linking CXX executable " in line}

    made = build()
    assert set(TARGETS) <= made
    return root, build


@pytest.mark.parametrize("header, rebuilt, kept", [
    ("simulator/block_mt19937.hpp",
     {"CMakeFiles/rng_floor_O2-generic.dir/benchmarks/rng_floor.cpp.o", "rng_floor_O2-generic",
      "CMakeFiles/velmora_core.dir/simulator/step.cpp.o", "step_threads"},
     {"CMakeFiles/velmora_core.dir/map/map.cpp.o", "CMakeFiles/bandwidth.dir/benchmarks/bandwidth.cpp.o"}),
    ("map/memory_limit.hpp",
     {"CMakeFiles/velmora_core.dir/map/map.cpp.o", "CMakeFiles/velmora_core.dir/simulator/reset.cpp.o",
      "step_threads"},
     {"CMakeFiles/velmora_core.dir/simulator/step.cpp.o", "CMakeFiles/step_threads.dir/benchmarks/step_threads.cpp.o",
      "CMakeFiles/rng_floor_O2-generic.dir/benchmarks/rng_floor.cpp.o"}),
])
def test_a_changed_header_rebuilds_what_includes_it(bench_copy, header, rebuilt, kept):
    root, build = bench_copy
    assert build() == set()  # up to date: nothing is rebuilt without a change
    os.utime(root / header)  # now: later than every output of the last build
    made = build()
    assert rebuilt <= made, sorted(made)
    assert not kept & made, sorted(made)
