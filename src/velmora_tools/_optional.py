"""Imports of optional dependencies, with a one-line hint naming the extra to install."""

from __future__ import annotations

import importlib
import importlib.metadata
import re
from types import ModuleType


def require(module: str, extra: str) -> ModuleType:
    """Import ``module`` or raise ImportError telling which extra of velmora brings it."""
    try:
        return importlib.import_module(module)
    except ImportError as err:
        raise ImportError(missing(module, extra)) from err


def missing(module: str, extra: str) -> str:
    """The message for a missing ``module`` that the ``extra`` of velmora installs.

    velmora is not on a package index, so the message names the install from a
    clone (``pip install '.[extra]'``) and the packages themselves, which work
    wherever velmora came from.
    """
    top = module.split(".")[0]
    packages = " ".join(f"'{requirement}'" for requirement in _requirements(extra)) or top
    return (
        f"{top} is not installed; it comes with velmora's '{extra}' extra: "
        f"pip install '.[{extra}]' from a clone of velmora, or pip install {packages}"
    )


def _requirements(extra: str) -> list[str]:
    """The requirements of an extra, as the installed package declares them."""
    try:
        declared = importlib.metadata.requires("velmora") or []
    except importlib.metadata.PackageNotFoundError:
        return []
    marker = re.compile(r"""extra\s*==\s*["']""" + re.escape(extra) + r"""["']""")
    found = []
    for requirement in declared:
        package, _, condition = requirement.partition(";")
        if marker.search(condition):
            found.append(package.strip().replace(" ", ""))
    return found
