"""How much memory this process may still use, and the refusal of a request beyond it.

The smallest of four bounds: the machine's physical memory, the address-space and
data-size limits (``RLIMIT_AS``, ``RLIMIT_DATA``) less what the process has mapped,
and its cgroup's memory limit less what the cgroup uses. The limits are read at each
check, since they can change while the process runs (a check here plans a whole run, so
its hundred microseconds do not count). The C++ core reads the same bounds in
``map/memory_limit.hpp``, for its requests over 64 MiB.
"""

from __future__ import annotations

import functools
import math
import os
from pathlib import Path

__all__ = ["cgroup_headroom_bytes", "physical_memory_bytes", "require_memory", "usable_memory"]

PHYSICAL = "of physical memory"
RLIMIT_AS = "this process may still use under its address-space limit (RLIMIT_AS)"
RLIMIT_DATA = "this process may still use under its data-size limit (RLIMIT_DATA)"
CGROUP = "this process may still use under its cgroup's memory limit"

# cgroup v1 writes "no limit" as the largest page count in bytes (about 2**63)
_V1_UNLIMITED = 2.0**62


@functools.cache
def physical_memory_bytes() -> float:
    """The machine's physical memory in bytes (infinite where it cannot be asked)."""
    try:
        pages, size = os.sysconf("SC_PHYS_PAGES"), os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return math.inf
    return float(pages) * float(size) if pages > 0 and size > 0 else math.inf


def _read_number(path: Path) -> float | None:
    """The integer a cgroup file holds; None for "max", a missing file or anything else."""
    try:
        text = path.read_text().strip()
    except OSError:
        return None
    return float(int(text)) if text.isdigit() else None


def cgroup_headroom_bytes(proc_cgroup: str | os.PathLike[str] = "/proc/self/cgroup",
                          root: str | os.PathLike[str] = "/sys/fs/cgroup") -> float:
    """The bytes the process's cgroup may still take: its memory limit less its usage,
    the smallest over the cgroup and its parents (a parent's limit holds for its children
    too); infinite without a limit. ``proc_cgroup`` and ``root`` point elsewhere only in
    tests."""
    try:
        lines = Path(proc_cgroup).read_text().splitlines()
    except OSError:
        return math.inf
    root = Path(root)
    best = math.inf
    for line in lines:
        hierarchy, _, rest = line.partition(":")
        controllers, _, path = rest.partition(":")
        if hierarchy == "0" and controllers == "":
            base, limit_name, usage_name, unlimited = root, "memory.max", "memory.current", math.inf
        elif "memory" in controllers.split(","):
            base, limit_name, usage_name, unlimited = (root / "memory", "memory.limit_in_bytes",
                                                       "memory.usage_in_bytes", _V1_UNLIMITED)
        else:
            continue
        # In a container the listed path may lie above the mount: folders that do not exist
        # are passed over, and the mount's own root is the last one looked at. A path outside
        # the process's cgroup namespace ("/..") is read as the mount's root.
        parts = [] if "/.." in path else [p for p in path.split("/") if p]
        for depth in range(len(parts), -1, -1):
            folder = base.joinpath(*parts[:depth])
            limit = _read_number(folder / limit_name)
            if limit is None or limit >= unlimited:
                continue
            usage = _read_number(folder / usage_name)
            best = min(best, max(0.0, limit - (usage or 0.0)))
    return best


def _rlimit_bounds() -> list[tuple[float, str]]:
    """``RLIMIT_AS`` less the address space mapped (VmSize) and ``RLIMIT_DATA`` less the
    data mapped (VmData), each the soft limit itself where /proc/self/status cannot be read;
    none for a limit that is not set."""
    try:
        import resource
    except ImportError:  # not a POSIX system
        return []
    limits = [(float(soft), field, words) for which, field, words in (
        (resource.RLIMIT_AS, "VmSize:", RLIMIT_AS), (resource.RLIMIT_DATA, "VmData:", RLIMIT_DATA))
        if (soft := resource.getrlimit(which)[0]) != resource.RLIM_INFINITY]
    if not limits:
        return []
    mapped: dict[str, float] = {}
    try:
        with open("/proc/self/status") as status:
            for line in status:
                fields = line.split()
                if fields and fields[0] in ("VmSize:", "VmData:"):
                    mapped[fields[0]] = float(fields[1]) * 1024.0  # in kB
    except (OSError, ValueError, IndexError):
        pass
    return [(max(0.0, soft - mapped.get(field, 0.0)), words) for soft, field, words in limits]


def usable_memory() -> tuple[float, str]:
    """The bytes this process may still use, and the words naming the limit that binds
    (physical memory when none binds more tightly)."""
    # VELMORA_CGROUP_ROOT stands in for /sys/fs/cgroup in tests only
    cgroup = cgroup_headroom_bytes(root=os.environ.get("VELMORA_CGROUP_ROOT") or "/sys/fs/cgroup")
    bounds = [(physical_memory_bytes(), PHYSICAL), *_rlimit_bounds(), (cgroup, CGROUP)]
    # min keeps the first of equal bounds: physical memory is named unless another is smaller
    return min(bounds, key=lambda bound: bound[0])


def require_memory(bytes_needed: float, what: str) -> None:
    """``MemoryError`` naming the size and the binding limit when ``bytes_needed`` (in
    floating point, so that no product of sizes wraps around) exceed what this process
    may still use (always for NaN)."""
    usable, limit = usable_memory()
    if not bytes_needed <= usable:
        raise MemoryError(f"{what} needs {bytes_needed / 2**30:.1f} GiB, more than the "
                          f"{usable / 2**30:.1f} GiB {limit}")
