"""The ``velmora run`` command: run a spill on a map and write an animation, a picture and a summary.

    velmora run gulf_of_mexico --steps 300 --seed 7 --out spill.gif --png spill.png
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import stat
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .. import maps
from .._common import source_matrix
from .._simulator_keywords import BY_NAME, KEYWORDS, Keyword, check_number
from .shared import (
    PROG,
    CoreMessages,
    HelpFormatter,
    UsageError,
    check_format,
    check_writable,
    finite,
    int_in,
    positive,
)


def _cell(text: str) -> tuple[int, int]:
    parts = text.replace(" ", "").split(",")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"expected X,Y (row,column), got {text!r}")
    try:
        x, y = (int(part) for part in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected two integers X,Y, got {text!r}") from None
    return x, y


def register(commands: Any) -> None:
    """Add the ``run`` subcommand to the ``velmora`` parser's subcommands."""
    run = commands.add_parser(
        "run",
        help="run a spill and write an animation, a picture and/or a summary",
        description=(
            "Run one spill episode on MAP and write the results. MAP is a bundled map's "
            f"name ({', '.join(maps.names())}), a map file (integers separated by ',', ' ' "
            "or ';', 1 = water), a .npy array or an image (blue or light pixels = water)."
        ),
        formatter_class=HelpFormatter,
    )
    run.add_argument("map", metavar="MAP", help="bundled map name or map file")
    run.add_argument("--steps", metavar="N", type=int_in(0), default=100, help="time steps to run")
    _add_keyword(run, BY_NAME["random_seed"])
    out = run.add_argument_group("output")
    out.add_argument("--out", metavar="GIF|MP4", help="write an animation here (.gif or .mp4)")
    out.add_argument("--png", metavar="PATH", help="write the last frame as a PNG here")
    out.add_argument("--json", metavar="PATH",
                     help="write a summary here (particles, fuel left, cells oiled per step)")
    out.add_argument("--every", metavar="K", type=int_in(1), default=5,
                     help="put every K-th step into the animation (the first and last always)")
    out.add_argument("--fps", metavar="F", type=positive, default=10.0, help="animation frames per second")
    out.add_argument("--cell-size", metavar="PIXELS", type=int_in(1, 64), default=None,
                     help="pixels per map cell (default: about 900 pixels on the long side)")
    out.add_argument("--no-gaussian", dest="gaussian", action="store_false",
                     help="draw the plain normalised density instead of the smoothed one")
    out.add_argument("--no-particles", dest="particles", action="store_false",
                     help="do not mark the particles")
    out.add_argument("--quiet", action="store_true",
                     help="no progress bar and no closing summary line")
    sim = run.add_argument_group("simulator")
    for keyword in KEYWORDS:
        if keyword.name != "random_seed":
            _add_keyword(sim, keyword)
    sim.add_argument("--source", metavar="X,Y", type=_cell, action="append", default=None,
                     help="source cell (row X, column Y); repeat for several sources "
                          "(default: the bundled map's source, else drawn at random)")



def _add_keyword(group: Any, keyword: Keyword) -> None:
    """The option of a simulator keyword, its default and bounds from the keyword table."""
    if isinstance(keyword.default, bool):
        group.add_argument(keyword.option, action="store_false" if keyword.default else "store_true",
                           help=keyword.help)
        return
    # the number of sources defaults to the source cells given, when there are any
    default = None if keyword.name == "number_of_sources" else keyword.default
    kind = _keyword_number(keyword) if keyword.low is None else int_in(keyword.low)
    group.add_argument(keyword.option, metavar=keyword.metavar, type=kind, default=default, help=keyword.help)


def _keyword_number(keyword: Keyword) -> Any:
    """The parser of a float keyword, refusing what the simulator's keyword check refuses."""

    def parse(text: str) -> float:
        value = finite(text)
        try:
            return check_number(keyword.option, value, keyword.least, keyword.above)
        except ValueError as err:
            raise argparse.ArgumentTypeError(str(err).removeprefix(f"{keyword.option} ")) from None

    parse.__name__ = "number"
    return parse


def _drawn_seed(seed: int) -> int:
    """The seed given, or for -1 one drawn from entropy as the simulator would draw it, so
    that the run can be told and repeated."""
    if seed != -1:
        return seed
    import secrets

    from .._common import SEED_LIMIT

    drawn = secrets.randbelow(SEED_LIMIT)
    print(f"{PROG}: no --seed given: using seed {drawn} (--seed {drawn} repeats the run)", file=sys.stderr)
    return drawn


def _source_plan(args: argparse.Namespace, loaded: maps.LoadedMap) -> tuple[int, np.ndarray | None]:
    """Number of sources and the given cells (None: the simulator draws them)."""
    cells: list[tuple[int, int]] | None = args.source
    if cells is None and loaded.source is not None and args.sources is None:
        cells = [loaded.source]
    if cells is None:
        return (int(BY_NAME["number_of_sources"].default) if args.sources is None else args.sources), None
    if args.sources is not None and args.sources != len(cells):
        raise UsageError(
            f"--sources {args.sources} does not match the {len(cells)} --source cell(s) given"
        )
    return len(cells), source_matrix(cells, loaded.grid)


@dataclass
class Emission:
    """The fuel bookkeeping of the simulator's emission pass, which Python cannot read.

    Each source adds ``flow`` to a shared single-precision accumulator and
    releases particles while accumulator x dt exceeds 1, each release costing
    one from the accumulator and one unit of fuel. A release that would land
    off the map costs no fuel; that can only happen to a source within
    2 x |gamma| + 1 cells of the map edge, and then ``exact`` is False.
    """

    dt: float
    flow: float
    fuel: int
    exact: bool = True
    accumulator: np.float32 = field(default_factory=lambda: np.float32(0.0))

    def step(self, sources: int) -> int:
        released = 0
        one = np.float32(1.0)
        for _ in range(sources):
            if self.fuel <= 0:
                break
            self.accumulator = np.float32(float(self.accumulator) + self.flow)
            while float(self.accumulator) * self.dt > 1.0 and self.fuel > 0:
                self.fuel -= 1
                released += 1
                self.accumulator = np.float32(self.accumulator - one)
        return released


def _near_edge(points: np.ndarray, shape: tuple[int, int], gamma: float) -> bool:
    reach = 2.0 * abs(gamma)
    for x, y in points.T.tolist():
        if x - reach <= -1 or y - reach <= -1 or x + reach >= shape[0] or y + reach >= shape[1]:
            return True
    return False


def _auto_cell_size(shape: tuple[int, int]) -> int:
    return max(1, min(64, round(900 / max(shape))))


class Outputs:
    """The output files of a run, each written to a temporary file next to it.

    Paths are checked writable before the run (:func:`check_writable`); the temporary
    files are renamed over their targets only when the whole run has written them all,
    so a failure (a full disk, Ctrl-C, an error) leaves every old file as it was and no
    partial file behind.
    """

    def __init__(self, paths: dict[str, str | None]) -> None:
        self._paths = {option: path for option, path in paths.items() if path is not None}
        self._stack = contextlib.ExitStack()
        self.temporary: dict[str, str] = {}

    def __enter__(self) -> Outputs:
        from .._files import atomic_path

        with self._stack as stack:  # undone at once if a temporary file cannot be made
            for option, path in self._paths.items():
                if os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode) and os.path.isdir("/dev/fd"):
                    # a pipe or a device (/dev/stdout) cannot be replaced: opened now, while
                    # descriptor 1 is still the caller's, and written in place
                    fd = os.open(path, os.O_WRONLY)
                    stack.callback(os.close, fd)
                    self.temporary[option] = f"/dev/fd/{fd}"
                    continue
                self.temporary[option] = stack.enter_context(atomic_path(path))
            self._stack = stack.pop_all()
        return self

    def __exit__(self, *exc_info: Any) -> bool | None:
        return self._stack.__exit__(*exc_info)


def _check_formats(args: argparse.Namespace) -> None:
    from ..forecast.video import ANIMATION_SUFFIXES

    check_format("--out", args.out, ANIMATION_SUFFIXES, "animations")
    check_format("--png", args.png, (".png",), "pictures")
    if args.out is not None and Path(args.out).suffix.lower() == ".mp4":
        from .._optional import require

        require("imageio_ffmpeg", "video")  # before the run, not after it


def _progress(total: int, quiet: bool) -> Any:
    if quiet or not sys.stderr.isatty():
        return None
    from tqdm import tqdm  # type: ignore[import-untyped]

    return tqdm(total=total, unit="step", file=sys.stderr, leave=False)


def run(args: argparse.Namespace) -> int:
    for option, path in (("--out", args.out), ("--png", args.png), ("--json", args.json)):
        check_writable(option, path)
    _check_formats(args)
    loaded = maps.load(args.map)
    sources, cells = _source_plan(args, loaded)
    args.seed = _drawn_seed(args.seed)
    messages = CoreMessages()
    try:
        with Outputs({"--out": args.out, "--png": args.png, "--json": args.json}) as outputs, messages:
            result = _simulate(args, loaded, sources, cells, outputs)
    except BaseException as err:
        messages.report(sys.stderr, skip=str(err))
        raise
    messages.report(sys.stderr)
    if not args.quiet:
        print(result)
    return 0


def _simulate(
    args: argparse.Namespace,
    loaded: maps.LoadedMap,
    sources: int,
    cells: np.ndarray | None,
    outputs: Outputs,
) -> str:
    """Run the episode and write the outputs; return the closing summary line."""
    import velmora

    from .. import render

    mask = (loaded.grid == 1).astype(np.int32)
    shape = loaded.shape
    chosen = {keyword.name: getattr(args, keyword.dest) for keyword in KEYWORDS}
    chosen["number_of_sources"] = sources
    sim = velmora.velmora(loaded.grid, **{BY_NAME[name].keyword: value for name, value in chosen.items()})
    if cells is None:
        sim.reset()
    else:
        sim.reset(_source_points_pos=cells)

    source_points = np.array(sim.source_points)
    emission = Emission(dt=args.dt, flow=args.flow, fuel=args.fuel,
                        exact=not _near_edge(source_points, shape, args.gamma))
    cell_size = args.cell_size or _auto_cell_size(shape)

    def frame() -> np.ndarray:
        return render.render(sim, mask, gaussian=args.gaussian, particles=args.particles,
                             cell_size=cell_size)

    history: dict[str, list[int]] = {"particles": [], "fuel_left": [], "cells_oiled": []}

    def record() -> None:
        history["particles"].append(int(sim.contamination_position.shape[1]))
        history["fuel_left"].append(emission.fuel)
        history["cells_oiled"].append(int(np.count_nonzero(sim.density)))

    record()
    # palette frames take a third of the memory of the RGB ones
    frames: list[Any] = []
    mp4 = bool(args.out) and Path(args.out).suffix.lower() == ".mp4"

    def keep_frame() -> None:
        # the encoder takes RGB frames
        frames.append(frame() if mp4 else render.gif_frame(frame()))

    if args.out:
        keep_frame()
    bar = _progress(args.steps, args.quiet)
    try:
        for number in range(1, args.steps + 1):
            sim.step()
            emission.step(sources)
            record()
            if args.out and (number % args.every == 0 or number == args.steps):
                keep_frame()
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()

    if args.out:
        if mp4:
            from ..forecast import video

            video.save_mp4(frames, outputs.temporary["--out"], fps=args.fps)
        else:
            render.save_gif(frames, outputs.temporary["--out"], fps=args.fps)
    if args.png:
        render.save_png(frame(), outputs.temporary["--png"])
    if args.json:
        summary = {
            "map": args.map,
            "shape": list(shape),
            "steps": args.steps,
            "seed": args.seed,
            "parameters": {BY_NAME[name].dest: value for name, value in chosen.items() if name != "random_seed"},
            "source_points": source_points.T.tolist(),
            "wind_speed": np.asarray(sim.wind_speed).tolist(),
            "particles": history["particles"][-1],
            "fuel_left": history["fuel_left"][-1],
            "fuel_left_exact": emission.exact,
            "cells_oiled": history["cells_oiled"][-1],
            "frames": len(frames),
            "per_step": {"step": list(range(args.steps + 1)), **history},
        }
        from .._files import write_file

        write_file(outputs.temporary["--json"], (json.dumps(summary, indent=1) + "\n").encode("utf-8"))
    return (
        f"{args.steps} steps on {args.map}: {history['particles'][-1]} particles, "
        f"{history['cells_oiled'][-1]} cells oiled, fuel left {emission.fuel}"
        + "".join(f"; wrote {path}" for path in (args.out, args.png, args.json) if path)
    )
