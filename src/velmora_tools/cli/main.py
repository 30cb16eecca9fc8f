"""The ``velmora`` command: run a spill on a map, forecast one on the real Earth, list the maps.

    velmora run gulf_of_mexico --steps 300 --seed 7 --out spill.gif --png spill.png
    velmora forecast gulf_of_mexico --lat 28.736 --lon -88.387 --hours 48 --out forecast.nc
    velmora maps
    velmora oils
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

import numpy as np

from .. import maps
from .._version import __version__
from . import forecast as forecast_command
from . import run as run_command
from .shared import PROG, HelpFormatter, Parser, Terminated, UsageError, one_line_warnings, sigterm_as_interrupt


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Oil-spill particle simulation on land/water grid maps.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True

    run_command.register(commands)
    commands.add_parser("maps", help="list the bundled maps",
                        description="List the bundled maps with their size and source cell.")
    forecast_command.register(commands, HelpFormatter)
    commands.add_parser("oils", help="list the oil types a forecast knows (--oil NAME)",
                        description="List the bundled oil types with their class, density, viscosity and "
                                    "pour point; names are case-, space- and dash-insensitive.")
    return parser


def list_oils() -> int:
    from ..forecast.oil import oils

    print(f"{'name':26s} {'class':22s} {'kg/m3 15C':>9s} {'viscosity':>17s} {'pour point':>10s}")
    for oil in oils():
        viscosity = f"{oil.viscosity_cst:g} cSt {oil.viscosity_temperature_c:g}C"
        also = f"  (also {', '.join(oil.aliases)})" if oil.aliases else ""
        print(f"{oil.name:26s} {oil.oil_class:22s} {float(oil.density(288.15)):9.1f} {viscosity:>17s} "
              f"{oil.pour_point_c:8g} C{also}")
    return 0


def list_maps() -> int:
    for name in maps.names():
        bundled = maps.get(name)
        rows, columns = bundled.grid.shape
        water = int(np.count_nonzero(bundled.grid == 1))
        print(f"{name:20s} {rows:4d} x {columns:<5d} water {100.0 * water / bundled.grid.size:5.1f} %"
              f"  source {bundled.source[0]},{bundled.source[1]}")
        print(f"{'':20s} {bundled.description}")
    print(f"\n{maps.ATTRIBUTION}")
    return 0


def _fail(message: str, status: int) -> int:
    sys.stdout.flush()
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``velmora`` command; returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        with one_line_warnings(), sigterm_as_interrupt():
            if args.command == "maps":
                return list_maps()
            if args.command == "oils":
                return list_oils()
            if args.command == "forecast":
                return forecast_command.run(args)
            return run_command.run(args)
    except UsageError as err:
        return _fail(str(err), 2)
    except OverflowError as err:  # a number beyond what its argument can hold
        return _fail(f"a number is too large: {err}", 2)
    except KeyboardInterrupt as err:  # the status a shell gives a process the signal ended
        if isinstance(err, Terminated):
            return _fail("terminated", 143)
        return _fail("interrupted", 130)
    except (RuntimeError, ValueError, TypeError, IndexError, KeyError, MemoryError, OSError,
            ImportError) as err:
        # One line, never a traceback: simulator errors, unreadable maps, unwritable files.
        text = str(err.args[0]) if isinstance(err, KeyError) and err.args else str(err)
        if isinstance(err, OSError) and err.filename is not None and err.strerror:
            text = f"{err.filename}: {err.strerror}"
        return _fail(f"{text or type(err).__name__}", 1)

