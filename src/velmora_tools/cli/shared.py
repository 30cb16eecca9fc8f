"""What the ``velmora`` commands share: usage errors, number parsers, output checks and
the capture of the simulator's console lines."""

from __future__ import annotations

import argparse
import contextlib
import datetime as _dt
import math
import os
import signal
import sys
import threading
import warnings
from collections import Counter
from collections.abc import Iterator, Sequence
from typing import Any, Callable, NoReturn, TextIO

from .._simulator_keywords import INT32_MAX

PROG = "velmora"


class UsageError(Exception):
    """A bad command line, reported as one line with exit status 2."""


class Parser(argparse.ArgumentParser):
    # argparse prints the whole usage block before its message; one line is enough
    # here, with a pointer to --help.
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see '{self.prog} --help')")


class Terminated(KeyboardInterrupt):
    """SIGTERM, which stops a run as Ctrl-C does (exit status 143 instead of 130)."""


@contextlib.contextmanager
def sigterm_as_interrupt() -> Iterator[None]:
    """Inside the block, SIGTERM raises :class:`Terminated` in the main thread, so that a
    terminated run cleans up (stops its members, removes its temporary files) as Ctrl-C
    does; the previous handler is back afterwards."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    told = False

    def terminate(signum: int, frame: Any) -> None:
        nonlocal told
        if not told:  # a repeated SIGTERM must not break off the cleanup the first one started
            told = True
            raise Terminated

    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)


def int_in(low: int, high: int = INT32_MAX) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is outside {low}..{high}")
        return value

    parse.__name__ = "integer"
    return parse


def finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def positive(text: str) -> float:
    value = finite(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive: {text!r}")
    return value


def number(kind: Callable[[str], Any], check: Callable[[Any], bool], need: str) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if isinstance(value, float) and not math.isfinite(value) or not check(value):
            raise argparse.ArgumentTypeError(f"{need}: {text!r}")
        return value

    parse.__name__ = kind.__name__
    return parse


class HelpFormatter(argparse.HelpFormatter):
    # Show defaults that mean something; flags and unset options speak for themselves.
    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        if (
            "default" in text
            or action.default in (None, argparse.SUPPRESS)
            or isinstance(action.default, bool)
            or not action.option_strings
        ):
            return text
        return f"{text} (default: %(default)s)"


def check_writable(option: str, path: str | None) -> None:
    """Refuse, before a run, an output path that cannot be written (a missing or read-only
    directory, a directory, a read-only file, a pipe or a device not held open here)."""
    from .._files import check_writable as probe

    if path is None:
        return
    try:
        probe(path)
    except OSError as err:
        raise UsageError(f"{option} {err}") from None


def duration_arg(option: str, make: Callable[[], Any]) -> Any:
    """``make()`` (a timedelta from a number of the command line), a usage error when the
    number is beyond what a duration holds."""
    try:
        return make()
    except (OverflowError, ValueError):
        # the conversion's own words name C types, not the option
        raise UsageError(f"{option}: too long a duration (at most {_dt.timedelta.max.days} days)") from None


@contextlib.contextmanager
def one_line_warnings(stream: TextIO | None = None) -> Iterator[None]:
    """Python warnings as ``velmora: warning: ...`` lines, each distinct text once."""
    seen: set[str] = set()

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: TextIO | None = None, line: str | None = None) -> None:
        text = " ".join(str(message).split())
        if text not in seen:
            seen.add(text)
            out = stream or sys.stderr
            bars = sys.modules.get("tqdm")
            if bars is not None:  # a progress bar may hold the line: cleared, then drawn again below
                bars.tqdm.write(f"{PROG}: warning: {text}", file=out)
                out.flush()
            else:
                print(f"{PROG}: warning: {text}", file=out, flush=True)

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        yield


class CoreMessages:
    """Collects the lines the simulator writes to file descriptor 1 while it runs.

    The simulator writes its diagnostics straight to the descriptor, so ``sys.stdout``
    never sees them. Inside the ``with`` block the descriptor is a pipe that a thread
    drains as the lines come. The thread needs the interpreter lock between reads; the
    simulator writes its long streams (one line per failed search) inside ``step``, with
    the lock released, and only single lines while holding it, so it never waits long on
    a full pipe. Each distinct line is kept once with its count; past :attr:`KEEP`
    distinct lines, new ones are only counted.
    """

    KEEP = 100

    def __init__(self) -> None:
        self.counts: Counter[bytes] = Counter()
        self.others = 0
        self._saved: int | None = None
        self._reader: threading.Thread | None = None

    def __enter__(self) -> CoreMessages:
        sys.stdout.flush()
        self._saved = os.dup(1)
        read_end, write_end = os.pipe()
        os.dup2(write_end, 1)
        os.close(write_end)
        self._reader = threading.Thread(
            target=self._drain, args=(read_end,), name="velmora-core-messages", daemon=True
        )
        self._reader.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        assert self._saved is not None and self._reader is not None
        try:
            sys.stdout.flush()
        finally:
            # the pipe's only write end goes with it, so the reader sees the end of the stream
            os.dup2(self._saved, 1)
            os.close(self._saved)
            self._reader.join()

    def _drain(self, fd: int) -> None:
        pending = b""
        with open(fd, "rb", buffering=0) as pipe:
            while chunk := pipe.read(1 << 16):
                lines = (pending + chunk).split(b"\n")
                pending = lines.pop()
                try:
                    self._add(Counter(lines))
                except Exception:  # keep draining whatever happens: a full pipe would stall the run
                    self.others += len(lines)
        if pending:
            self._add(Counter([pending]))

    def _add(self, lines: Counter[bytes]) -> None:
        for raw, count in lines.items():
            line = raw.rstrip(b"\r")
            if not line.strip():
                continue
            if line in self.counts or len(self.counts) < self.KEEP:
                self.counts[line] += count
            else:
                self.others += count

    def report(self, file: TextIO, skip: str = "") -> None:
        """One line per distinct message, with its count; ``skip`` is already told (an error)."""
        for raw, count in self.counts.items():
            line = raw.decode("utf-8", "replace")
            if line == skip:
                continue
            print(f"{PROG}: {line}" + (f" ×{count}" if count > 1 else ""), file=file)
        if self.others:
            print(f"{PROG}: {self.others} more simulator lines not shown "
                  f"(past {self.KEEP} distinct messages)", file=file)


def check_format(option: str, path: str | None, suffixes: Sequence[str], what: str) -> None:
    """Refuse an output path whose name asks for a format velmora does not write there."""
    # A file is written in the format its name says, or not at all.
    from ..forecast.video import UnsupportedFormatError, check_suffix

    if path is None:
        return
    try:
        check_suffix(path, suffixes, what)
    except UnsupportedFormatError as err:
        raise UsageError(f"{option} {err}") from None
