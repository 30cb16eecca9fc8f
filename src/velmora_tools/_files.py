"""Files written so that a failure never destroys one: a temporary file in the target's
directory, renamed over the target only once it is complete.

After a full disk, an exception or Ctrl-C the old file is untouched and no partial file is
left. Every writer of velmora_tools goes through :func:`atomic_path`.

A target that exists and is not a regular file is refused (a named pipe would block the
writer until a reader comes, a device or a directory cannot take the file), except one this
process already holds open, such as its standard output (``/dev/stdout``), which is
written in place.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import stat
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Callable

__all__ = ["atomic_directory", "atomic_path", "check_writable", "write_bytes", "write_file"]


def _new_file_mode() -> int:
    # What a plain open() would give: 0o666 less the umask (read without changing it for long).
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


def _kind(mode: int) -> str:
    if stat.S_ISFIFO(mode):
        return "a named pipe"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISDIR(mode):
        return "a directory"
    return "a device"


def _held_open(found: os.stat_result) -> bool:
    """Whether ``found`` is a file this process holds open (``/dev/stdout``, a ``/dev/fd/N``)."""
    names = ["1", "2"]
    for folder in ("/proc/self/fd", "/dev/fd"):
        try:
            names = os.listdir(folder)
            break
        except OSError:
            continue
    for name in names:
        try:
            held = os.fstat(int(name))
        except (OSError, ValueError):
            continue
        if (held.st_dev, held.st_ino) == (found.st_dev, found.st_ino):
            return True
    return False


def _refuse_special(path: str | os.PathLike[str], found: os.stat_result) -> None:
    """Refuse a target that is not a regular file, unless this process holds it open."""
    if stat.S_ISDIR(found.st_mode):
        raise IsADirectoryError(f"{os.fspath(path)}: is a directory")
    if not _held_open(found):
        raise OSError(f"{os.fspath(path)}: is {_kind(found.st_mode)}, not a regular file; give a file to write")


def check_writable(path: str | os.PathLike[str]) -> None:
    """Refuse, before any work, a path that cannot take an output: OSError naming the file.

    A file is created and removed next to the target, since that is what the final
    write does; an existing target is left alone. A target that is not a regular file is
    refused unless this process holds it open (see the module's description).
    """
    target = Path(path)
    if target.is_dir() or os.fspath(path).endswith(("/", os.sep)):
        raise IsADirectoryError(f"{os.fspath(path)}: is a directory")
    if target.exists() and not stat.S_ISREG(target.stat().st_mode):
        _refuse_special(path, target.stat())  # what is left is held open here, and written in place
        if not os.access(target, os.W_OK):
            raise PermissionError(f"{os.fspath(path)}: is not writable")
        return
    parent = target.resolve().parent
    if not parent.is_dir():
        raise FileNotFoundError(f"{os.fspath(path)}: directory {parent} does not exist")
    if target.exists() and not os.access(target, os.W_OK):
        raise PermissionError(f"{os.fspath(path)}: the file is not writable")
    try:
        fd, probe = tempfile.mkstemp(dir=parent, prefix=f".{target.name}.", suffix=".check")
    except OSError as err:
        raise type(err)(f"{os.fspath(path)}: cannot write in {parent} ({err.strerror})") from None
    os.close(fd)
    os.unlink(probe)


@contextlib.contextmanager
def atomic_path(path: str | os.PathLike[str]) -> Iterator[str]:
    """A temporary path next to ``path`` to write to; renamed over ``path`` when the block ends
    without an error, removed otherwise.

    The temporary name keeps the target's extension, for writers that pick the format
    by it. A target that is not a regular file is refused (OSError), unless this process
    holds it open (``/dev/stdout``): that is written directly.
    """
    target = Path(path)
    # before links are resolved: /dev/stdout on a pipe resolves to no name at all
    if target.exists() and not stat.S_ISREG(target.stat().st_mode):
        _refuse_special(path, target.stat())
        yield os.fspath(target)
        return
    if target.is_symlink():  # replace the file the link names, and keep the link
        target = target.resolve()
    parent = target.resolve().parent
    try:
        fd, temporary = tempfile.mkstemp(dir=parent, prefix=f".{target.stem}.", suffix=f".partial{target.suffix}")
    except OSError as err:
        raise type(err)(f"{os.fspath(path)}: cannot write in {parent} ({err.strerror})") from None
    os.close(fd)
    try:
        yield temporary
        mode = stat.S_IMODE(target.stat().st_mode) if target.exists() else _new_file_mode()
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException as err:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if isinstance(err, OSError) and err.filename in (None, temporary) and err.strerror:
            # the temporary name means nothing to the user: name the file they asked for
            raise type(err)(err.errno, err.strerror, os.fspath(target)) from None
        raise


def write_file(path: str | os.PathLike[str], data: bytes | memoryview | Callable[[Any], None]) -> None:
    """Write ``data`` (bytes, or a function writing to a binary file) to ``path`` and flush it
    to the disk, so that a full disk shows here and not later."""
    with open(path, "wb") as handle:
        if callable(data):
            data(handle)
        else:
            handle.write(data)
        handle.flush()
        with contextlib.suppress(OSError):  # not every file can be synced (a pipe)
            os.fsync(handle.fileno())


def write_bytes(path: str | os.PathLike[str], data: bytes | memoryview | Callable[[Any], None]) -> None:
    """:func:`write_file` atomically: a failure (a full disk among them) is an OSError naming
    ``path``, and the old file stays."""
    with atomic_path(path) as temporary:
        write_file(temporary, data)


@contextlib.contextmanager
def atomic_directory(path: str | os.PathLike[str]) -> Iterator[str]:
    """A temporary directory next to ``path`` to fill; it takes the place of ``path`` when the
    block ends without an error and is removed otherwise.

    An existing directory at ``path`` is moved aside, the new one renamed in and the old one
    removed, so ``path`` never holds a mixture of old and new files. Something else at
    ``path`` is refused (NotADirectoryError).
    """
    target = Path(path)
    if target.exists() and not target.is_dir():
        raise NotADirectoryError(f"{os.fspath(path)}: exists and is not a directory")
    parent = target.resolve().parent
    try:
        temporary = tempfile.mkdtemp(dir=parent, prefix=f".{target.name}.", suffix=".partial")
    except OSError as err:
        raise type(err)(f"{os.fspath(path)}: cannot write in {parent} ({err.strerror})") from None
    try:
        yield temporary
        mask = os.umask(0o022)
        os.umask(mask)
        os.chmod(temporary, 0o777 & ~mask)  # mkdtemp's is 0o700; a new directory's is wanted
        if target.is_dir():
            holder = tempfile.mkdtemp(dir=parent, prefix=f".{target.name}.", suffix=".old")
            os.rename(target, os.path.join(holder, "old"))
            os.rename(temporary, target)
            shutil.rmtree(holder, ignore_errors=True)
        else:
            os.rename(temporary, target)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
