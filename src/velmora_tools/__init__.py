"""Tools around the velmora simulator: maps, pictures, a command line, RL environments, ensembles.

The entry points looked for first are here, each loaded on first use, so that
``import velmora_tools`` stays light and an optional dependency loads only with
what needs it::

    from velmora_tools import maps, forecast, run_ensemble, make_vector_env, SpillPatrolEnv

The rest lives in the modules: :mod:`~velmora_tools.render` (pictures),
:mod:`~velmora_tools.forecast` (lat/lon forecasts), :mod:`~velmora_tools.rl`
(Gymnasium environments), :mod:`~velmora_tools.cli` (the ``velmora`` command).
"""

from __future__ import annotations

from importlib import import_module
from typing import TYPE_CHECKING, Any

from ._version import __version__

if TYPE_CHECKING:
    from . import forecast, maps
    from .ensemble import run_ensemble
    from .rl.batched import make_vector_env
    from .rl.patrol import SpillPatrolEnv

# name: (module, attribute of it, or None for the module itself)
_ON_FIRST_USE = {
    "maps": (".maps", None),
    "forecast": (".forecast", None),
    "run_ensemble": (".ensemble", "run_ensemble"),
    "make_vector_env": (".rl.batched", "make_vector_env"),
    "SpillPatrolEnv": (".rl.patrol", "SpillPatrolEnv"),
}

__all__ = ["SpillPatrolEnv", "__version__", "forecast", "make_vector_env", "maps", "run_ensemble"]


if not TYPE_CHECKING:  # type checkers see the imports above, and no catch-all for other names

    def __getattr__(name: str) -> Any:
        try:
            module, attribute = _ON_FIRST_USE[name]
        except KeyError:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
        value = import_module(module, __name__)
        if attribute is not None:
            value = getattr(value, attribute)
        globals()[name] = value
        return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_ON_FIRST_USE))
