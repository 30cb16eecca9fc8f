"""Pictures of a forecast (the Dataset of :func:`velmora_tools.forecast.run`) in longitude/latitude.

Each picture has longitude/latitude axes drawn to scale (one degree of
longitude is cos(latitude) of a degree of latitude), a scale bar in
kilometres, a north arrow, the time in UTC in the title, land and water in
their own colours with the coastline drawn, oil only where there is some on a
colour scale taken from the data (a log scale in physical units by default),
stranded oil marked where the dataset has it, a colour bar and a legend. The
view frames the oil by default. Needs matplotlib (``pip install '.[plot]'`` in
a clone of velmora); MP4 also needs imageio-ffmpeg.

    from velmora_tools.forecast import plot
    plot.save_png(ds, "forecast.png")             # the last time
    plot.save_animation(ds, "forecast.mp4")       # every time; .gif works too
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from .._files import atomic_path
from .._optional import require
from ..geo import METRES_PER_DEGREE
from ..render import LAND, PARTICLE, SOURCE, WATER
from .video import check_suffix

if TYPE_CHECKING:
    import xarray as xr
    from matplotlib.figure import Figure

__all__ = ["FIELDS", "SCALES", "View", "default_field", "figure", "frames", "oil_extent", "parse_view",
           "resolve_view", "save_animation", "save_animations", "save_png"]

#: A view: "auto" (frame the oil), "map" (the whole map) or (west, south, east, north) in degrees.
View = Union[str, Sequence[float], None]
#: How values map to colours: "log" (three decades under the top) or "linear" (0 to the top); the top is the
#: 99.5th percentile of the positive values at every output time, unless given.
SCALES = ("log", "linear")
_DECADES = 3.0
_TOP_QUANTILE = 0.995
# The auto view: at least this many cells across, a margin of a quarter of the oil's
# extent (at least this many cells) on each side.
_MIN_CELLS = 16
_MARGIN_CELLS = 3
_MARGIN = 0.25
_MAX_RATIO = 1.8  # the auto view is widened to at most this ratio of its sides
STRANDED = (150, 20, 120)
COAST = (40, 40, 40)


@dataclass(frozen=True)
class _Field:
    what: str  # the title's words
    label: str  # the colour bar's, with the unit
    factor: float = 1.0  # from the dataset's unit to the one shown
    fixed: bool = False  # a 0..1 scale whatever the data (a probability)
    on_land: bool = False  # values on land cells are shown too


#: The fields that can be drawn by name, and how.
FIELDS = {
    "density": _Field("oil density", "fraction of the released oil in the cell, ensemble mean"),
    "oil_thickness": _Field("oil thickness", "oil thickness (µm), ensemble mean", factor=1e6),
    "probability_of_oiling": _Field("probability of oiling", "probability of oiling (fraction of members)",
                                    fixed=True),
    "stranded_mass": _Field("stranded oil", "stranded oil", on_land=True),
}


def _rgb01(colour: tuple[int, int, int]) -> tuple[float, float, float]:
    return colour[0] / 255.0, colour[1] / 255.0, colour[2] / 255.0


def _deg(value: float, positive: str, negative: str) -> str:
    return f"{abs(value):.10g}°{positive if value >= 0 else negative}"


def _nice_km(span_km: float) -> float:
    """A round length (1, 2 or 5 times a power of ten) near a fifth of ``span_km``."""
    target = max(span_km / 5.0, 1e-3)
    power = 10 ** math.floor(math.log10(target))
    for factor in (5, 2, 1):
        if factor * power <= target:
            return float(factor * power)
    return float(power)


def default_field(ds: xr.Dataset) -> str:
    """The field a picture shows unless told: the oil's thickness where the dataset has it, else its density."""
    return "oil_thickness" if "oil_thickness" in ds else "density"


def _field_name(ds: xr.Dataset, field: str | None) -> str:
    name = default_field(ds) if field is None else field
    if name not in FIELDS:
        raise ValueError(f"field must be one of {', '.join(FIELDS)}, got {name!r}")
    if name not in ds:
        need = " (run the forecast with oil_volume)" if name == "oil_thickness" else ""
        raise ValueError(f"the forecast has no {name}{need}")
    return name


def _field_label(ds: xr.Dataset, name: str) -> str:
    style = FIELDS[name]
    if name == "stranded_mass":
        units = str(ds[name].attrs.get("units", "1"))
        return "stranded oil (fraction of the released oil)" if units == "1" else f"stranded oil ({units})"
    return style.label


def _map_bounds(ds: xr.Dataset) -> tuple[float, float, float, float]:
    lat_b = np.asarray(ds["lat_bnds"].values)
    lon_b = np.asarray(ds["lon_bnds"].values)
    return float(lon_b[0, 0]), float(lat_b[-1, 1]), float(lon_b[-1, 1]), float(lat_b[0, 0])


def _oiled_cells(ds: xr.Dataset) -> np.ndarray:
    """Cells that held oil at any output time in any member (and stranded oil), as a (lat, lon) mask."""
    shape = (int(ds.sizes["lat"]), int(ds.sizes["lon"]))
    found = np.zeros(shape, dtype=bool)
    for name in ("probability_of_oiling", "density", "oil_thickness", "stranded_mass"):
        if name in ds and ds[name].dims == ("time", "lat", "lon"):
            found |= (np.nan_to_num(np.asarray(ds[name].values)) > 0).any(axis=0)
    return found


def oil_extent(ds: xr.Dataset) -> tuple[float, float, float, float]:
    """The auto view: (west, south, east, north) around the oil of every output time and the spill.

    A margin of a quarter of the oil's extent (at least three cells) on each side,
    at least 16 cells across, widened to a side ratio of at most 1.8, never beyond the map.
    """
    lat_b = np.asarray(ds["lat_bnds"].values)
    lon_b = np.asarray(ds["lon_bnds"].values)
    rows, columns = lat_b.shape[0], lon_b.shape[0]
    oiled = _oiled_cells(ds)
    lat0 = float(ds.attrs.get("spill_latitude", np.nan))
    lon0 = float(ds.attrs.get("spill_longitude", np.nan))
    if np.isfinite(lat0) and np.isfinite(lon0):
        row = int(np.clip(np.searchsorted(-lat_b[:, 1], -lat0, side="right"), 0, rows - 1))
        column = int(np.clip(np.searchsorted(lon_b[:, 1], lon0, side="right"), 0, columns - 1))
        oiled[row, column] = True
    if not oiled.any():
        return _map_bounds(ds)
    r = np.nonzero(oiled.any(axis=1))[0]
    c = np.nonzero(oiled.any(axis=0))[0]
    spans = []
    for low, high, count, cell_m in ((r[0], r[-1], rows, METRES_PER_DEGREE * abs(lat_b[0, 0] - lat_b[0, 1])),
                                     (c[0], c[-1], columns, METRES_PER_DEGREE * abs(lon_b[0, 1] - lon_b[0, 0])
                                      * math.cos(math.radians(float(np.mean(lat_b)))))):
        margin = max(_MARGIN_CELLS, math.ceil(_MARGIN * (high - low + 1)))
        spans.append([float(low - margin), float(high + 1 + margin), count, cell_m])
    for span in spans:  # at least _MIN_CELLS across
        grow = max(0.0, _MIN_CELLS - (span[1] - span[0]))
        span[0] -= grow / 2
        span[1] += grow / 2
    metres = [(s[1] - s[0]) * s[3] for s in spans]
    narrow = int(np.argmin(metres))
    if max(metres) > _MAX_RATIO * min(metres):
        span = spans[narrow]
        grow = (max(metres) / _MAX_RATIO - metres[narrow]) / span[3]
        span[0] -= grow / 2
        span[1] += grow / 2
    for span in spans:  # inside the map, shifted back before it is cut
        width = min(span[1] - span[0], float(span[2]))
        span[0] = min(max(span[0], 0.0), span[2] - width)
        span[1] = span[0] + width
    (r0, r1, _, _), (c0, c1, _, _) = spans
    north_edges = np.append(lat_b[:, 0], lat_b[-1, 1])  # row edges, north first
    west_edges = np.append(lon_b[:, 0], lon_b[-1, 1])
    rows_at = np.arange(rows + 1)
    columns_at = np.arange(columns + 1)
    north = float(np.interp(r0, rows_at, north_edges))
    south = float(np.interp(r1, rows_at, north_edges))
    west = float(np.interp(c0, columns_at, west_edges))
    east = float(np.interp(c1, columns_at, west_edges))
    return west, south, east, north


def parse_view(text: str) -> View:
    """A view from its text: ``auto``, ``map`` or ``WEST,SOUTH,EAST,NORTH`` in degrees; ValueError otherwise."""
    if text in ("auto", "map"):
        return text
    parts = text.split(",")
    try:
        values = tuple(float(part) for part in parts)
    except ValueError:
        values = ()
    if len(values) != 4:
        raise ValueError(f"expected auto, map or WEST,SOUTH,EAST,NORTH in degrees, got {text!r}")
    return values


def resolve_view(ds: xr.Dataset, view: View = "auto") -> tuple[float, float, float, float]:
    """(west, south, east, north) of ``view`` on this forecast's map; ValueError for one that cannot apply."""
    if view is None or (isinstance(view, str) and view == "map"):
        return _map_bounds(ds)
    if isinstance(view, str):
        if view == "auto":
            return oil_extent(ds)
        return resolve_view(ds, parse_view(view))
    values = tuple(float(v) for v in view)
    if len(values) != 4 or not all(math.isfinite(v) for v in values):
        raise ValueError(f"view must be 'auto', 'map' or (west, south, east, north) in degrees, got {view}")
    west, south, east, north = values
    if not (west < east and south < north):
        raise ValueError(f"view must be (west, south, east, north) with west < east and "
                         f"south < north, got {view}")
    map_w, map_s, map_e, map_n = _map_bounds(ds)
    if west >= map_e or east <= map_w or south >= map_n or north <= map_s:
        raise ValueError(f"view {values} lies outside the map ({map_w:g}, {map_s:g}, {map_e:g}, {map_n:g})")
    return west, south, east, north


def _norm(values: np.ndarray, style: _Field, scale: str, vmin: float | None, vmax: float | None) -> Any:
    from matplotlib.colors import LogNorm, Normalize

    if scale not in SCALES:
        raise ValueError(f"scale must be one of {', '.join(SCALES)}, got {scale!r}")
    positive = values[np.isfinite(values) & (values > 0)]
    if style.fixed:
        top = 1.0 if vmax is None else vmax
    else:
        # a high quantile, not the largest: at the first output the whole release sits in a cell or two
        top = float(np.quantile(positive, _TOP_QUANTILE)) if vmax is None and positive.size else (vmax or 1.0)
    for name, given in (("vmin", vmin), ("vmax", vmax)):
        if given is not None and not (math.isfinite(given) and given > 0):
            raise ValueError(f"{name} must be a positive number, got {given}")
    if scale == "linear" or style.fixed:
        low = 0.0 if vmin is None else vmin
        if not low < top:
            raise ValueError(f"vmin {low:g} must be below vmax {top:g}")
        return Normalize(vmin=low, vmax=top, clip=True)
    if vmin is None:
        low = top / 10 ** _DECADES
        if positive.size:
            low = max(low, float(positive.min()))
        low = min(low, top / 10)  # one decade at least
    else:
        low = vmin
    if not low < top:
        raise ValueError(f"vmin {low:g} must be below vmax {top:g}")
    return LogNorm(vmin=low, vmax=top, clip=True)


def _oil_colours() -> Any:
    from matplotlib.colors import LinearSegmentedColormap

    # pale yellow sheen, yellow, orange, dark brown: every step stands out on the water's blue
    stops = [(0.0, (255, 244, 160)), (0.3, (236, 208, 72)), (0.65, (214, 96, 28)), (1.0, (52, 26, 12))]
    return LinearSegmentedColormap.from_list("velmora_oil_log", [(t, _rgb01(c)) for t, c in stops])


class _Painter:
    """One figure whose oil layer, stranded oil, particles and title change from time to time."""

    def __init__(self, ds: xr.Dataset, variable: str | None, particles: bool, figsize: tuple[float, float] | None,
                 vmax: float | None, dpi: float, view: View = None, *, scale: str = "log",
                 vmin: float | None = None):
        require("matplotlib", "plot")
        from matplotlib.figure import Figure
        from matplotlib.lines import Line2D
        from matplotlib.patches import Patch
        from matplotlib.ticker import FuncFormatter
        from matplotlib.transforms import offset_copy

        variable = _field_name(ds, variable)
        style = FIELDS[variable]
        self.ds = ds
        self.variable = variable
        self.style = style
        self.show_particles = particles
        map_w, map_s, map_e, map_n = _map_bounds(ds)
        self.extent = (map_w, map_e, map_s, map_n)
        west, south, east, north = resolve_view(ds, view)
        mid = math.radians(0.5 * (north + south))
        aspect = 1.0 / max(math.cos(mid), 1e-6)
        if figsize is None:
            width = 8.0
            ratio = (north - south) * aspect / max(east - west, 1e-9)
            figsize = (width, min(max(3.5, width * 0.72 * ratio + 1.2), 12.0))
        self.fig = Figure(figsize=figsize, dpi=dpi, layout="constrained")
        ax = self.ax = self.fig.add_subplot()
        land = np.asarray(ds["land_binary_mask"].values) != 0
        self.water = ~land
        ground = np.empty(land.shape + (3,), dtype=np.uint8)
        ground[land] = LAND
        ground[~land] = WATER
        ax.imshow(ground, extent=self.extent, origin="upper", interpolation="nearest", aspect=aspect)
        self.values = np.asarray(ds[variable].values, dtype=np.float64) * style.factor
        if style.fixed:
            from matplotlib import colormaps

            cmap = colormaps["YlOrRd"]
        else:
            cmap = _oil_colours()
        self.norm = _norm(self.values if style.on_land else self.values[:, self.water], style, scale, vmin, vmax)
        self.oil = ax.imshow(self._layer(0), extent=self.extent, origin="upper", cmap=cmap, norm=self.norm,
                             interpolation="nearest", aspect=aspect, zorder=1)
        shown = self.values if style.on_land else self.values[:, self.water]
        low = not style.fixed and self.norm.vmin > 0 and bool((shown[shown > 0] < self.norm.vmin).any())
        high = bool((shown > self.norm.vmax).any())
        extend = {(False, False): "neither", (True, False): "min", (False, True): "max", (True, True): "both"}
        bar_axis = self.fig.colorbar(self.oil, ax=ax, label=_field_label(ds, variable), shrink=0.8,
                                     extend=extend[low, high]).ax.yaxis
        plain = FuncFormatter(lambda v, _: f"{v:.3g}")  # 0.5 and 0.001, not 5 x 10^-1
        bar_axis.set_major_formatter(plain)
        bar_axis.set_minor_formatter(FuncFormatter(lambda v, _: f"{v:.3g}" if f"{v:.0e}"[0] in "25" else ""))
        lat_c = np.asarray(ds["lat"].values)
        lon_c = np.asarray(ds["lon"].values)
        order = np.argsort(lat_c)
        coast_kw: dict[str, Any] = dict(levels=[0.5], colors=[_rgb01(COAST)], linewidths=0.7, zorder=2)
        self.coast = ax.contour(lon_c, lat_c[order], land[order].astype(np.float32), **coast_kw) \
            if land.any() and (~land).any() else None
        self.dots = ax.scatter([], [], s=0.8, c=[_rgb01(PARTICLE)], alpha=0.35, linewidths=0, zorder=3)
        self.stranded = None
        self.has_stranded = "stranded_mass" in ds and variable != "stranded_mass"
        if self.has_stranded:
            cell_pt = 72.0 * figsize[0] * 0.75 * (lon_c[1] - lon_c[0] if lon_c.size > 1 else 1.0) / (east - west)
            self.stranded = ax.scatter([], [], marker="s", s=max(cell_pt, 3.0) ** 2, c=[_rgb01(STRANDED)],
                                       edgecolors="black", linewidths=0.3, zorder=3.5)
        lat0 = float(ds.attrs.get("spill_latitude", np.nan))
        lon0 = float(ds.attrs.get("spill_longitude", np.nan))
        star = ax.scatter([lon0], [lat0], marker="*", s=160, c=[_rgb01(SOURCE)], edgecolors="black",
                          linewidths=0.7, zorder=4)
        ax.set_xlim(west, east)
        ax.set_ylim(south, north)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: _deg(round(v, 6), "E", "W")))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: _deg(round(v, 6), "N", "S")))
        ax.set_xlabel("longitude")
        ax.set_ylabel("latitude")
        bar = self._scale_bar(west, east, south, north)
        arrow = ax.annotate("N", xy=(0.05, 0.96), xytext=(0, -30), xycoords="axes fraction",
                            textcoords="offset points", ha="center", va="center", fontsize=10,
                            fontweight="bold", zorder=5,
                            arrowprops=dict(arrowstyle="-|>", color="black", linewidth=1.5, shrinkA=6),
                            bbox=dict(boxstyle="circle,pad=0.15", facecolor="white", alpha=0.7, linewidth=0))
        handles = [
            Patch(facecolor=_rgb01(LAND), edgecolor=_rgb01(COAST), linewidth=0.7, label="land"),
            Patch(facecolor=_rgb01(WATER), edgecolor="none", label="water, no oil"),
            Line2D([], [], marker="*", linestyle="none", markersize=11, markerfacecolor=_rgb01(SOURCE),
                   markeredgecolor="black", label="spill"),
        ]
        if self.has_stranded:
            handles.append(Line2D([], [], marker="s", linestyle="none", markersize=7,
                                  markerfacecolor=_rgb01(STRANDED), markeredgecolor="black",
                                  label="stranded oil"))
        if particles:
            members = int(ds.sizes.get("member", 1))
            handles.append(Line2D([], [], marker=".", linestyle="none", markersize=4,
                                  color=_rgb01(PARTICLE),
                                  label="particles" + (" (member 0)" if members > 1 else "")))
        # under the axis label, a fixed distance below the axes whatever their height
        below = offset_copy(ax.transAxes, fig=self.fig, y=-30, units="points")
        legend = ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, 0.0), bbox_transform=below,
                           ncol=len(handles), fontsize=8, frameon=False, handletextpad=0.4, columnspacing=1.2)
        self.title = ax.set_title("")
        # What changes from frame to frame, and what lies on top of it, in drawing order.
        # (the spines too: the oil or the coast may reach the frame, and the spines lie over them)
        moving: list[Any] = [self.oil, self.coast, *ax.spines.values(), self.dots, self.stranded, star, *bar,
                             arrow, legend, self.title]
        self._moving = [artist for artist in moving if artist is not None]
        self._canvas: Any = None
        self._background: Any = None

    def _layer(self, index: int) -> np.ma.MaskedArray:
        values = self.values[index]
        hidden = ~(np.nan_to_num(values) > 0)
        if not self.style.on_land:
            hidden |= ~self.water
        return np.ma.masked_where(hidden, values)

    def _scale_bar(self, west: float, east: float, south: float, north: float) -> list[Any]:
        lat = south + 0.06 * (north - south)
        km_per_deg_lon = METRES_PER_DEGREE / 1000.0 * math.cos(math.radians(lat))
        length_km = _nice_km((east - west) * km_per_deg_lon)
        lon = west + 0.05 * (east - west)
        end = lon + length_km / km_per_deg_lon
        tick = 0.012 * (north - south)
        kw: dict[str, Any] = dict(color="black", linewidth=2.0, solid_capstyle="butt", zorder=5)
        lines = self.ax.plot([lon, end], [lat, lat], **kw)
        lines += self.ax.plot([lon, lon], [lat - tick, lat + tick], **kw)
        lines += self.ax.plot([end, end], [lat - tick, lat + tick], **kw)
        label = f"{length_km:g} km"
        text = self.ax.text(0.5 * (lon + end), lat + 1.5 * tick, label, ha="center", va="bottom", fontsize=9,
                            zorder=5, bbox=dict(boxstyle="round,pad=0.2", facecolor="white", alpha=0.7,
                                                linewidth=0))
        return [*lines, text]

    def paint(self, index: int) -> Figure:
        ds = self.ds
        self.oil.set_data(self._layer(index))
        when = np.datetime64(ds["time"].values[index], "m")
        hours = (ds["time"].values[index] - ds["time"].values[0]) / np.timedelta64(1, "h")
        if self.show_particles and "particle_time" in ds.coords:
            pick = np.asarray(ds["particle_time"].values) == ds["time"].values[index]
            pick &= np.asarray(ds["particle_member"].values) == 0
            lon = np.asarray(ds["particle_lon"].values)[pick]
            lat = np.asarray(ds["particle_lat"].values)[pick]
            self.dots.set_offsets(np.column_stack([lon, lat]) if lon.size else np.zeros((0, 2)))
        if self.stranded is not None:
            mass = np.nan_to_num(np.asarray(ds["stranded_mass"].values[index], dtype=np.float64))
            rows, columns = np.nonzero(mass > 0)
            at = np.column_stack([np.asarray(ds["lon"].values)[columns], np.asarray(ds["lat"].values)[rows]])
            self.stranded.set_offsets(at if rows.size else np.zeros((0, 2)))
        stamp = str(when).replace("T", " ")
        members = int(ds.sizes.get("member", 1))
        ensemble = f", {members} members" if members > 1 else ""
        self.title.set_text(f"{self.style.what}{ensemble}: {stamp} UTC ({hours:+g} h)")
        return self.fig

    def rgb(self) -> np.ndarray:
        from matplotlib.backends.backend_agg import FigureCanvasAgg

        if self._canvas is None:
            self._canvas = FigureCanvasAgg(self.fig)
            self._canvas.draw()
            # The layout is fixed after the first frame: every frame keeps the same axes,
            # so the static parts are drawn once and the moving ones over a copy of them.
            self.fig.set_layout_engine("none")
            for artist in self._moving:
                artist.set_animated(True)
            self._canvas.draw()
            self._background = self._canvas.copy_from_bbox(self.fig.bbox)
        self._canvas.restore_region(self._background)
        for artist in self._moving:
            self.fig.draw_artist(artist)
        return np.asarray(self._canvas.buffer_rgba())[:, :, :3].copy()


def _index(ds: xr.Dataset, time: Any) -> int:
    count = int(ds.sizes["time"])
    if isinstance(time, (int, np.integer)) and not isinstance(time, bool):
        if not -count <= int(time) < count:
            raise IndexError(f"time index {time} is outside 0..{count - 1}")
        return int(time) % count
    wanted = np.datetime64(time, "ns")
    hits = np.nonzero(np.asarray(ds["time"].values) == wanted)[0]
    if not hits.size:
        raise ValueError(f"{time} is not one of the forecast's output times")
    return int(hits[0])


def _one_field(field: str | None, variable: str | None) -> str | None:
    # ``variable`` is the older name of ``field``
    if variable is not None and field is not None and variable != field:
        raise ValueError(f"field {field!r} and variable {variable!r} name two fields; give one")
    return field if field is not None else variable


def figure(ds: xr.Dataset, time: Any = -1, field: str | None = None, *, variable: str | None = None,
           particles: bool = False, figsize: tuple[float, float] | None = None, vmax: float | None = None,
           vmin: float | None = None, scale: str = "log", dpi: float = 100, view: View = "auto") -> Figure:
    """A matplotlib Figure of one field of the forecast at one time.

    ``field`` is one of :data:`FIELDS` (``variable`` is its older name); by default
    ``oil_thickness`` (in µm) where the dataset has it, else ``density``. ``time`` is
    an index into the output times (default the last) or one of them as a datetime.
    The colour scale is one for every output time: its top is the 99.5th percentile of
    the field's positive values over all of them; ``scale="log"`` spans three decades
    under it, ``"linear"`` runs from 0; values beyond either end take the end's colour.
    ``vmin``/``vmax`` set the ends (a probability is always 0 to 1 unless ``vmax`` is given). ``view`` is ``"auto"`` (frames the oil
    of every output time, see :func:`oil_extent`), ``"map"`` (or None, the whole
    map) or (west, south, east, north) in degrees. ``particles=True`` adds member 0's
    particles as small translucent dots.
    """
    painter = _Painter(ds, _one_field(field, variable), particles, figsize, vmax, dpi, view, scale=scale,
                       vmin=vmin)
    return painter.paint(_index(ds, time))


def frames(ds: xr.Dataset, field: str | None = None, *, variable: str | None = None, particles: bool = False,
           figsize: tuple[float, float] | None = None, vmax: float | None = None, vmin: float | None = None,
           scale: str = "log", dpi: float = 100, view: View = "auto") -> Iterator[np.ndarray]:
    """RGB frames (uint8 arrays of one size), one per output time, on one colour scale and one view;
    keywords as for :func:`figure`."""
    painter = _Painter(ds, _one_field(field, variable), particles, figsize, vmax, dpi, view, scale=scale,
                       vmin=vmin)
    for index in range(int(ds.sizes["time"])):
        painter.paint(index)
        yield painter.rgb()


def save_png(ds: xr.Dataset, path: str | os.PathLike[str], time: Any = -1, field: str | None = None,
             **kwargs: Any) -> None:
    """Write :func:`figure` as a PNG; a name not ending in .png is refused."""
    check_suffix(path, (".png",), "pictures")
    picture = figure(ds, time, field, **kwargs)
    with atomic_path(path) as temporary:
        picture.savefig(temporary, format="png")


def save_animation(ds: xr.Dataset, path: str | os.PathLike[str], field: str | None = None, *,
                   fps: float = 6.0, **kwargs: Any) -> int:
    """Write every output time as an MP4 or GIF (by the extension); returns the frame count."""
    return save_animations(ds, [path], field, fps=fps, **kwargs)


def save_animations(ds: xr.Dataset, paths: Sequence[str | os.PathLike[str]], field: str | None = None, *,
                    fps: float = 6.0, **kwargs: Any) -> int:
    """:func:`save_animation` to each of ``paths``, drawing the frames once; returns the frame count."""
    from . import video

    pictures: Iterable[np.ndarray] = frames(ds, field, **kwargs)
    if len(paths) > 1:
        pictures = list(pictures)
    count = 0
    for path in paths:
        # matplotlib frames, so their own colours rather than the renderer's palette
        count = video.save_animation(pictures, path, fps=fps, palette="adaptive")
    return count
