"""The tools' table of simulator keywords against the places that state them too: the
compiled module, its stubs and the batched engines' configuration."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

import velmora
from velmora_tools._simulator_keywords import KEYWORDS

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "velmora-stubs" / "__init__.pyi"
TABLE = {keyword.keyword: keyword.default for keyword in KEYWORDS}


def defaults(func: ast.FunctionDef) -> dict[str, object]:
    """The parameters of a parsed header that have a default, with it."""
    args = func.args.args
    return {a.arg: ast.literal_eval(d) for a, d in zip(args[len(args) - len(func.args.defaults):], func.args.defaults)}


def runtime_headers(doc: str) -> list[ast.FunctionDef]:
    """Each pybind11 signature of a docstring as a parsed function header."""
    headers = []
    for line in doc.splitlines():
        line = re.sub(r"^\d+\.\s+", "", line.strip())
        if line.startswith("__init__(") and "(*args, **kwargs)" not in line:
            headers.append(ast.parse(f"def {line}: ...").body[0])
    assert headers, doc
    return headers


def stub_headers() -> list[ast.FunctionDef]:
    (cls,) = [n for n in ast.parse(STUB.read_text(encoding="utf-8")).body
              if isinstance(n, ast.ClassDef) and n.name == "velmora"]
    return [n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"]


def typed(values: dict[str, object]) -> dict[str, tuple[type, object]]:
    # 10 and 10.0 are different defaults here: the type says float or int keyword
    return {name: (type(value), value) for name, value in values.items()}


@pytest.mark.parametrize("headers", [runtime_headers(velmora.velmora.__init__.__doc__ or ""), stub_headers()],
                         ids=["module", "stubs"])
def test_every_constructor_takes_the_table_keywords_in_order_with_their_defaults(headers):
    assert len(headers) == 2  # from a map file and from an array
    for header in headers:
        assert [a.arg for a in header.args.args[2:]] == list(TABLE)
        assert typed(defaults(header)) == typed(TABLE)


def test_the_simulator_page_lists_every_keyword_with_its_default():
    text = " ".join((ROOT / "docs" / "simulator.md").read_text(encoding="utf-8").split())
    listed = dict(re.findall(r"`(_[a-z_]+)` \((-?[\w.]+)[:)]", text))
    assert typed({name: ast.literal_eval(listed.get(name, "None")) for name in TABLE}) == typed(TABLE)


def test_the_patrol_engine_configuration_defaults_to_the_table():
    batched = pytest.importorskip("velmora_tools.rl._batched")
    (header,) = runtime_headers(batched.PatrolConfig.__init__.__doc__ or "")
    # the seed is each episode's own, not the configuration's
    expected = {name: value for name, value in TABLE.items() if name != "_random_seed"}
    assert typed({k: v for k, v in defaults(header).items() if k.startswith("_")}) == typed(expected)


def test_the_response_engine_configuration_takes_the_table_keywords():
    # its Python wrapper hands every value over, so only the names and order are shared
    batched = pytest.importorskip("velmora_tools.rl._batched")
    (header,) = runtime_headers(batched.ResponseConfig.__init__.__doc__ or "")
    taken = [a.arg for a in header.args.args if a.arg.startswith("_")]
    assert taken == [name for name in TABLE if name not in ("_random_seed", "_number_of_sources")]
