"""The velmora-stubs package against the compiled module: same members, parameters,
defaults and dtypes, installed where type checkers look for it."""

from __future__ import annotations

import ast
import importlib.metadata
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import velmora

STUB = Path(__file__).resolve().parents[2] / "src" / "velmora-stubs" / "__init__.pyi"
CLASS = velmora.velmora


def stub_tree() -> ast.Module:
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_class() -> ast.ClassDef:
    (node,) = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == "velmora"]
    return node


def decorators(node: ast.FunctionDef) -> set[str]:
    return {ast.unparse(d) for d in node.decorator_list}


def stub_methods() -> dict[str, list[ast.FunctionDef]]:
    methods: dict[str, list[ast.FunctionDef]] = {}
    for node in stub_class().body:
        if isinstance(node, ast.FunctionDef) and "property" not in decorators(node):
            methods.setdefault(node.name, []).append(node)
    return methods


def stub_properties() -> dict[str, ast.FunctionDef]:
    found = {}
    for node in stub_class().body:
        if isinstance(node, ast.FunctionDef):
            if any(d.endswith(".setter") or d.endswith(".deleter") for d in decorators(node)):
                pytest.fail(f"stub gives property {node.name} a setter or deleter")
            if "property" in decorators(node):
                found[node.name] = node
    return found


def runtime_signatures(name: str) -> list[ast.FunctionDef]:
    """The pybind11 signatures of a method, from its docstring, as parsed function headers."""
    doc = getattr(CLASS, name).__doc__ or ""
    headers = []
    for line in doc.splitlines():
        line = re.sub(r"^\d+\.\s+", "", line.strip())
        if line.startswith(f"{name}(") and "(*args, **kwargs)" not in line:
            headers.append(ast.parse(f"def {line}: ...").body[0])
    assert headers, f"no signature found in the docstring of {name}"
    return headers


def runtime_members() -> tuple[set[str], set[str]]:
    methods, properties = set(), set()
    for name, value in vars(CLASS).items():
        if name.startswith("__") and name != "__init__" or name.startswith("_pybind11"):
            continue
        (properties if isinstance(value, property) else methods).add(name)
    return methods, properties


def parameters(func: ast.FunctionDef) -> list[tuple[str, ast.expr | None]]:
    args = func.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs), ast.unparse(func)
    padded = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    return [(a.arg, d) for a, d in zip(args.args, padded)][1:]  # drop self


def dtypes_named(node: ast.expr | None) -> set[str]:
    return set(re.findall(r"numpy\.(int32|float64|int64|float32|bool_)", ast.unparse(node or ast.Constant(None))))


def test_stub_has_exactly_the_module_members():
    methods, properties = runtime_members()
    assert set(stub_methods()) == methods
    assert set(stub_properties()) == properties
    top = stub_tree().body
    classes = {n.name for n in top if isinstance(n, ast.ClassDef)}
    assert classes == {n for n, v in vars(velmora).items() if isinstance(v, type)}
    annotated = {ast.unparse(n.target): ast.unparse(n.annotation)
                 for n in top if isinstance(n, ast.AnnAssign)}
    assert annotated.get("__version__") == "str" and isinstance(velmora.__version__, str)


def test_properties_are_read_only_at_runtime():
    for name in stub_properties():
        assert getattr(CLASS, name).fset is None, name


@pytest.mark.parametrize("name", sorted(runtime_members()[0]))
def test_method_parameters_and_defaults_match(name):
    stubs, runtimes = stub_methods()[name], runtime_signatures(name)
    assert len(stubs) == len(runtimes), "one stub per pybind11 overload, in order"
    if len(stubs) > 1:
        assert all("typing.overload" in decorators(s) for s in stubs)
    for stub, runtime in zip(stubs, runtimes):
        stub_params, runtime_params = parameters(stub), parameters(runtime)
        assert [p for p, _ in stub_params] == [p for p, _ in runtime_params]
        for (param, stub_default), (_, runtime_default) in zip(stub_params, runtime_params):
            if runtime_default is None:
                assert stub_default is None, f"{name}({param}) has no default at runtime"
            elif isinstance(runtime_default, ast.Call):
                # NumPy array defaults are spelled ... in a stub.
                assert ast.unparse(runtime_default.func) == "array", ast.unparse(runtime_default)
                assert isinstance(stub_default, ast.Constant) and stub_default.value is Ellipsis
            else:
                expected = ast.literal_eval(runtime_default)
                assert stub_default is not None, f"{name}({param}) lacks its default"
                actual = ast.literal_eval(stub_default)
                assert (type(actual), actual) == (type(expected), expected), param
        assert dtypes_named(stub.returns) == dtypes_named(runtime.returns)
        if ast.unparse(runtime.returns) == "None":
            assert ast.unparse(stub.returns) == "None"


def test_property_dtypes_match_the_stub():
    grid = np.ones((6, 7), dtype=np.int32)
    sim = velmora.velmora(grid, _random_seed=3)
    sim.reset()
    sim.step()
    for name, node in stub_properties().items():
        (dtype,) = dtypes_named(node.returns)
        assert getattr(sim, name).dtype == np.dtype(dtype), name
    (dtype,) = dtypes_named(stub_methods()["get_normalized_density"][0].returns)
    assert sim.get_normalized_density().dtype == np.dtype(dtype)


def test_installed_stub_is_the_repository_one():
    files = {str(f): f for f in importlib.metadata.files("velmora") or []}
    assert "velmora-stubs/__init__.pyi" in files, "the installed distribution carries no stub package"
    installed = Path(files["velmora-stubs/__init__.pyi"].locate())
    # Type checkers look for the stub package beside the module it describes.
    assert installed.parent.parent == Path(velmora.__file__).parent
    assert installed.read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8")


def test_mypy_outside_the_checkout_accepts_correct_use_and_flags_misuse(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        import numpy as np
        import numpy.typing as npt
        import velmora

        sim = velmora.velmora(np.ones((4, 4), dtype=np.int32), _dt=1, _number_of_sources=1)
        other = velmora.velmora("map.csv", 10.0, 0.5)
        sim.reset(_seed=3, _wind_speed=[0.1, 0.2])
        sim.step()
        density: npt.NDArray[np.float64] = sim.get_normalized_density(gaussian=False)
        counts: npt.NDArray[np.int32] = sim.density
        version: str = velmora.__version__
    """))
    (tmp_path / "misuse.py").write_text(textwrap.dedent("""
        import velmora

        sim = velmora.velmora([[1, 1], [1, 1]])
        sim.reset(seed=3)
        sim.density = sim.density
        sim.step(1)
        sim.get_normalized_density(gaussian="yes")
    """))
    # NumPy's own stubs take most of mypy's time and are not under test here.
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-numpy.*]\nfollow_imports = skip\n")
    # Run where a user would: away from the checkout, with only the installed
    # distribution to find the stubs in.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", "cache",
         "use.py", "misuse.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    out = run.stdout + run.stderr
    assert run.returncode == 1, out
    assert "use.py:" not in out.replace("misuse.py:", ""), out
    for line in (5, 6, 7, 8):
        assert f"misuse.py:{line}: error" in out, out
