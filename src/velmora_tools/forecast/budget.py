"""The oil budget of a forecast over time: where the released oil is, as a picture and as text.

    from velmora_tools.forecast import budget
    budget.plot_budget(ds, "budget.png")     # stacked areas, kg and m3, UTC times
    print(budget.format_budget(ds))          # the end of the run in one line

The dataset holds, over (member, time) and in kg, ``mass_surface`` (afloat),
``mass_evaporated``, ``mass_dispersed`` (in the water column), ``mass_stranded``,
``mass_biodegraded`` and ``mass_left_map``, and ``mass_released`` over time (or member and
time); both functions take the mean over the members. A budget in fractions of the
release (units "1", a forecast without ``oil_volume``) is given in percent. Volumes use the oil's density at
15 deg C: the ``density`` argument, else the ``oil_density_kg_m3`` attribute of
``mass_released`` or of the dataset.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np

from .._files import atomic_path
from .._optional import require
from .video import check_suffix

if TYPE_CHECKING:
    import xarray as xr
    from matplotlib.figure import Figure

__all__ = ["COMPARTMENTS", "budget_table", "format_budget", "plot_budget"]

#: The budget's compartments, in the order they are stacked: variable, label, colour.
COMPARTMENTS = (
    ("mass_surface", "afloat", "#3b3b3b"),
    ("mass_stranded", "stranded", "#8c6d31"),
    ("mass_dispersed", "dispersed", "#3182bd"),
    ("mass_biodegraded", "biodegraded", "#31a354"),
    ("mass_evaporated", "evaporated", "#bdbdbd"),
    ("mass_left_map", "left the map", "#9e9ac8"),
)
RELEASED = "mass_released"


def budget_table(ds: xr.Dataset) -> dict[str, np.ndarray]:
    """kg over time, mean over the members, of each compartment and of ``mass_released``."""
    names = [name for name, _, _ in COMPARTMENTS] + [RELEASED]
    missing = [name for name in names if name not in ds.variables]
    if missing:
        raise ValueError(f"the dataset has no oil budget in kg: it lacks {', '.join(missing)} "
                         "(a forecast with an oil type has them)")
    table = {}
    for name in names:
        variable = ds[name]
        if "time" not in variable.dims or not set(variable.dims) <= {"member", "time"}:
            raise ValueError(f"{name} has dimensions {variable.dims}, not (member, time) or (time,)")
        values = variable.transpose(*(d for d in ("member", "time") if d in variable.dims)).values
        values = np.asarray(values, dtype=float)
        mean = values.mean(axis=0) if values.ndim == 2 else values
        if not np.all(np.isfinite(mean)) or np.any(mean < 0):
            raise ValueError(f"{name} holds negative or missing masses")
        table[name] = mean
    return table


def _in_kg(ds: xr.Dataset) -> bool:
    # without oil_volume the budget is in fractions of the release (units "1")
    return str(ds[RELEASED].attrs.get("units", "kg")) != "1"


def _density(ds: xr.Dataset, density: float | None) -> float | None:
    if not _in_kg(ds):
        return None
    if density is None:
        density = ds[RELEASED].attrs.get("oil_density_kg_m3", ds.attrs.get("oil_density_kg_m3"))
    if density is None:
        return None
    value = float(density)
    if not (np.isfinite(value) and 500.0 <= value <= 1200.0):
        raise ValueError(f"oil density {value:g} kg/m3 is implausible (expected 500..1200)")
    return value


def _mass(kg: float) -> str:
    return f"{kg / 1000:.4g} t" if kg >= 1000 else f"{kg:.4g} kg"


def format_budget(ds: xr.Dataset, density: float | None = None) -> str:
    """The budget at the last time as one line: what was released and each compartment's share."""
    table = budget_table(ds)
    released = float(table[RELEASED][-1])
    rho = _density(ds, density)
    members = int(ds.sizes.get("member", 1))
    label = f"mean over {members} members" if members > 1 else "one member"
    if released <= 0:
        return f"oil budget at the end ({label}): nothing released"
    shares = ", ".join(f"{text} {100 * float(table[name][-1]) / released:.1f} %" for name, text, _ in COMPARTMENTS)
    if not _in_kg(ds):
        return f"oil budget at the end ({label}), shares of the oil released: {shares}"
    amount = _mass(released) + (f" ({released / rho:.4g} m3)" if rho is not None else "")
    return f"oil budget at the end ({label}): {amount} released; {shares}"


def plot_budget(ds: xr.Dataset, path: str | os.PathLike[str] | None = None, *,
                density: float | None = None) -> Figure:
    """Stacked areas of the budget's compartments over time (UTC) against the oil released,
    in kg, and in m3 on the right when the oil's density is known; written atomically as a
    PNG when ``path`` is given. Returns the figure."""
    if path is not None:
        check_suffix(path, (".png",), "pictures")
    table = budget_table(ds)
    rho = _density(ds, density)
    require("matplotlib", "plot")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.dates import AutoDateLocator, ConciseDateFormatter
    from matplotlib.figure import Figure

    times = np.asarray(ds["time"].values).astype("datetime64[s]").astype(object)
    figure = Figure(figsize=(9.5, 4.5), dpi=110)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot(1, 1, 1)
    if not _in_kg(ds):
        scale, unit = 0.01, "% of the oil released"
    else:
        scale, unit = (1000.0, "t") if table[RELEASED].max() >= 10000 else (1.0, "kg")
    axes.stackplot(times, *(table[name] / scale for name, _, _ in COMPARTMENTS),
                   labels=[text for _, text, _ in COMPARTMENTS], colors=[colour for _, _, colour in COMPARTMENTS],
                   alpha=0.9)
    axes.plot(times, table[RELEASED] / scale, color="#d62728", linewidth=1.6, label="released")
    axes.set_ylabel(f"oil, {unit}")  # fractions of the release are drawn in percent
    axes.set_xlabel("time (UTC)")
    locator = AutoDateLocator()
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(ConciseDateFormatter(locator))
    axes.set_xlim(times[0], times[-1]) if len(times) > 1 else None
    axes.set_ylim(0, max(float(table[RELEASED].max()) / scale, 1e-12) * 1.05)
    if rho is not None:
        to_volume = scale / rho

        def volume(m: Any) -> Any:
            return np.asarray(m, dtype=float) * to_volume

        def mass(v: Any) -> Any:
            return np.asarray(v, dtype=float) / to_volume

        right = axes.secondary_yaxis("right", functions=(volume, mass))
        right.set_ylabel("oil, m³")
    members = int(ds.sizes.get("member", 1))
    axes.set_title("Oil budget" + (f", mean over {members} members" if members > 1 else ""))
    handles, labels = axes.get_legend_handles_labels()
    # beside the axes: the stack fills them
    axes.legend(handles[::-1], labels[::-1], loc="center left", bbox_to_anchor=(1.12 if rho else 1.02, 0.5),
                fontsize=8, frameon=False)
    figure.tight_layout()
    if path is not None:
        with atomic_path(path) as temporary:
            figure.savefig(temporary, format="png")
    return figure
