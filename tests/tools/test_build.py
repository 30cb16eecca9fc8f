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
# Two objects stand for the programs: what a program is linked from is CMake's
# ordinary business, which headers each object depends on is what is checked.
RNG_FLOOR = "CMakeFiles/rng_floor_O2-generic.dir/benchmarks/rng_floor.cpp.o"
MAP_READER = "CMakeFiles/velmora_core.dir/map/map.cpp.o"
TARGETS = [RNG_FLOOR, MAP_READER]


def tool(name: str) -> str | None:
    here = Path(sys.executable).parent / name
    return str(here) if here.exists() else shutil.which(name)


def eigen_from_cmeel() -> bool:
    """Whether cmeel-eigen's CMake package is where CMakeLists.txt looks: a cmeel.prefix
    on this Python's path."""
    return any((Path(entry) / "cmeel.prefix" / "share" / "eigen3" / "cmake" / "Eigen3Config.cmake").is_file()
               for entry in sys.path if entry)


@pytest.fixture(scope="module")
def bench_copy(tmp_path_factory):
    cmake, ninja = tool("cmake"), tool("ninja")
    missing = [name for name, found in (("cmake", cmake), ("ninja", ninja), ("cmeel-eigen", eigen_from_cmeel()),
                                        ("a C++ compiler", shutil.which(os.environ.get("CXX", "c++"))))
               if not found]
    if missing:
        pytest.skip(f"needs {', '.join(missing)} (pip install '.[test]' brings cmake, ninja and cmeel-eigen)")
    root = tmp_path_factory.mktemp("src")
    for name in SOURCES:
        (shutil.copytree if (REPO / name).is_dir() else shutil.copy2)(REPO / name, root / name)
    env = dict(os.environ, PATH=f"{Path(ninja).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    # Unoptimised, the objects compile in a second or two; what is rebuilt does not depend on it.
    subprocess.run([cmake, "--preset", "bench", f"-DPython_EXECUTABLE={sys.executable}",
                    "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=-O0"],
                   cwd=root, env=env, check=True, capture_output=True)

    def build() -> set[str]:
        """Builds the objects; returns those that were (re)made."""
        done = subprocess.run([cmake, "--build", "--preset", "bench", "--parallel", "4", "--target", *TARGETS],
                              cwd=root, env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        return {line.split()[-1] for line in done.stdout.splitlines()
                if " Building CXX object " in line}

    made = build()
    assert set(TARGETS) <= made
    return root, build


@pytest.mark.parametrize("header, rebuilt", [
    ("simulator/block_mt19937.hpp", RNG_FLOOR),  # the random-number floors
    ("map/memory_limit.hpp", MAP_READER),  # the reader, and so the fuzz target
], ids=["block_mt19937", "memory_limit"])
def test_a_changed_header_rebuilds_what_includes_it_and_nothing_else(bench_copy, header, rebuilt):
    root, build = bench_copy
    assert build() == set()  # up to date: nothing is rebuilt without a change
    os.utime(root / header)  # now: later than every output of the last build
    assert build() == {rebuilt}
