"""The package as installed: the tests run against it, each module imports on its
own, no module imports another in a circle or from a layer above, and the front
door loads what it offers only on first use."""

from __future__ import annotations

import ast
import importlib.metadata
import json
import os
import pkgutil
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import velmora_tools

REPO = Path(__file__).resolve().parents[2]
PACKAGE = Path(velmora_tools.__file__).resolve().parent
FRONT_DOOR = ["SpillPatrolEnv", "forecast", "make_vector_env", "maps", "run_ensemble"]
HEAVY = ["gymnasium", "xarray", "matplotlib"]


def modules() -> dict[str, Path | None]:
    """Every module of the installed package: name -> source file (None when compiled)."""
    found: dict[str, Path | None] = {"velmora_tools": PACKAGE / "__init__.py"}
    for info in pkgutil.walk_packages([str(PACKAGE)], prefix="velmora_tools."):
        found_at = info.module_finder.find_spec(info.name, None)
        origin = Path(found_at.origin) if found_at and found_at.origin else None
        found[info.name] = origin if origin and origin.suffix == ".py" else None
    return found


def fresh(code: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)


def test_the_tests_import_the_installed_package_not_the_checkout():
    installed = {str(f): f for f in importlib.metadata.files("velmora") or []}
    assert "velmora_tools/__init__.py" in installed
    assert Path(installed["velmora_tools/__init__.py"].locate()).resolve() == PACKAGE / "__init__.py"
    assert not PACKAGE.is_relative_to(REPO / "src"), f"velmora_tools imported from the checkout: {PACKAGE}"
    # The compiled companion sits beside the Python it belongs to.
    assert modules()["velmora_tools.rl._batched"] is None


def test_each_module_imports_alone():
    names = sorted(name for name in modules() if not name.endswith(".__main__"))  # that one runs the command
    assert {"velmora_tools.maps", "velmora_tools.forecast.runner", "velmora_tools.rl.batched",
            "velmora_tools.cli.shared", "velmora_tools.rl._batched"} <= set(names)
    with ThreadPoolExecutor(4) as pool:
        done = dict(zip(names, pool.map(lambda name: fresh(f"import {name}"), names)))
    failed = {name: run.stderr.strip().splitlines()[-1:] for name, run in done.items() if run.returncode != 0}
    assert not failed, failed


def imports_of(name: str, path: Path, known: set[str]) -> set[str]:
    """The modules of the package that ``name`` imports anywhere in its source:
    at the top, inside functions, under ``if TYPE_CHECKING``."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")
                base = ".".join(parts[: len(parts) - node.level + 1] + ([node.module] if node.module else []))
            targets = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in known else base for alias in node.names]
        else:
            continue
        for target in targets:
            while target and target not in known:  # `import velmora_tools.rl.patrol.x` -> the module
                target = target.rpartition(".")[0]
            if target and target != name:
                found.add(target)
    return found


def import_graph() -> dict[str, set[str]]:
    mods = modules()
    return {name: imports_of(name, path, set(mods)) for name, path in mods.items() if path is not None}


def test_no_module_imports_another_in_a_circle():
    graph = import_graph()
    # The reading sees imports inside functions and those for type checkers only.
    assert "velmora_tools.forecast" in graph["velmora_tools.cli.forecast"]
    assert {"velmora_tools.maps", "velmora_tools.rl.patrol"} <= graph["velmora_tools"]
    state: dict[str, int] = {}  # 1 on the current path, 2 done
    path: list[str] = []
    circles = []

    def visit(name: str) -> None:
        state[name] = 1
        path.append(name)
        for target in sorted(graph.get(name, ())):
            if state.get(target) == 1:
                circles.append(path[path.index(target):] + [target])
            elif target not in state:
                visit(target)
        path.pop()
        state[name] = 2

    for name in sorted(graph):
        if name not in state:
            visit(name)
    assert not circles, [" -> ".join(c) for c in circles]


def test_nothing_imports_up():
    # everyone's modules < the modeller's and the RL researcher's < the command line
    rank = {"forecast": 1, "rl": 1, "cli": 2}

    def layer(name: str) -> int:
        return rank.get(name.split(".")[1], 0) if name.count(".") else 3  # the front door is above all

    graph = import_graph()
    upward = {(name, target) for name, targets in graph.items() for target in targets
              if layer(target) > layer(name)
              or (layer(target) == layer(name) == 1 and target.split(".")[1] != name.split(".")[1])}
    assert not upward, sorted(upward)


def test_import_is_light_and_the_front_door_loads_on_first_use():
    run = fresh(textwrap.dedent(f"""
        import json, sys
        import velmora_tools
        light = sorted(m for m in {HEAVY + ["velmora_tools.maps", "velmora_tools.forecast", "velmora_tools.rl"]}
                       if m in sys.modules)
        listed = [name for name in {FRONT_DOOR} if name in dir(velmora_tools)]
        from velmora_tools import SpillPatrolEnv, forecast, make_vector_env, maps, run_ensemble
        from velmora_tools.ensemble import run_ensemble as real_run_ensemble
        from velmora_tools.rl.batched import make_vector_env as real_make_vector_env
        from velmora_tools.rl.patrol import SpillPatrolEnv as RealSpillPatrolEnv
        import gymnasium
        same = [maps is sys.modules["velmora_tools.maps"], forecast is sys.modules["velmora_tools.forecast"],
                run_ensemble is real_run_ensemble, make_vector_env is real_make_vector_env,
                SpillPatrolEnv is RealSpillPatrolEnv, "velmora/SpillPatrol-v0" in gymnasium.envs.registry]
        try:
            velmora_tools.nothing_here
            missing = "found"
        except AttributeError as error:
            missing = str(error)
        print(json.dumps(dict(light=light, listed=listed, same=same, missing=missing)))
    """))
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["light"] == []
    assert result["listed"] == FRONT_DOOR
    assert result["same"] == [True] * 6
    assert result["missing"] == "module 'velmora_tools' has no attribute 'nothing_here'"


def test_type_checkers_see_the_front_door(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        import velmora_tools
        from velmora_tools import SpillPatrolEnv, forecast, make_vector_env, maps, run_ensemble
        from velmora_tools.ensemble import EnsembleResult

        gulf: maps.BundledMap = velmora_tools.maps.get("gulf_of_mexico")
        result: EnsembleResult = run_ensemble(gulf, members=2, steps=3)
        env: SpillPatrolEnv = SpillPatrolEnv(gulf)
        vector = make_vector_env(4)
        run = forecast.run
    """))
    (tmp_path / "misuse.py").write_text(textwrap.dedent("""
        import velmora_tools
        from velmora_tools import SpillPatrolEnv, maps, run_ensemble

        velmora_tools.nothing_here
        run_ensemble(maps.get("gulf_of_mexico"), members="two")
        SpillPatrolEnv(view_radius="wide")
        number: int = maps.get("gulf_of_mexico")
    """))
    run = _mypy(tmp_path, "use.py", "misuse.py")
    out = run.stdout + run.stderr
    assert run.returncode == 1, out
    assert "use.py:" not in out.replace("misuse.py:", ""), out
    for line in (5, 6, 7, 8):
        assert f"misuse.py:{line}: error" in out, out


def test_the_rl_package_type_checks(tmp_path):
    # The tasks' versions share their classes and hooks: a subclass whose types drift from its
    # base's shows here first. numpy's typing aliases are read so that its dtype-typed calls
    # infer; the rest of velmora_tools is read for its types only.
    pytest.importorskip("mypy")
    run = _mypy(tmp_path, "-p", "velmora_tools.rl", read=("numpy._typing",), quiet=("velmora_tools",))
    out = run.stdout + run.stderr
    assert run.returncode == 0, out


def _mypy(tmp_path: Path, *args: str, read: tuple[str, ...] = (), quiet: tuple[str, ...] = ()) -> subprocess.CompletedProcess:
    """mypy on the installed package from ``tmp_path``, with a fresh cache."""
    # Third-party stubs take most of mypy's time and are not under test here.
    config = "[mypy]\n" + "".join(
        f"[mypy-{m}.*]\nfollow_imports = skip\n" for m in ["numpy", "gymnasium", "xarray", "matplotlib", "ray"])
    config += "".join(f"[mypy-{m}.*]\nfollow_imports = normal\n" for m in read)
    config += "".join(f"[mypy-{m}.*]\nfollow_imports = silent\n" for m in quiet)
    (tmp_path / "mypy.ini").write_text(config)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", "cache", *args],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
