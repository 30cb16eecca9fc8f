"""Pictures of a forecast (the Dataset of :func:`velmora_tools.forecast.run`) in longitude/latitude.

Each picture has longitude/latitude axes drawn to scale (one degree of
longitude is cos(latitude) of a degree of latitude), a scale bar in
kilometres, the time in the title, land and water in their own colours and
oil only where there is some, a colour bar and a legend. Needs matplotlib
(``pip install '.[plot]'`` in a clone of velmora); MP4 also needs imageio-ffmpeg.

    from velmora_tools.forecast import plot
    plot.save_png(ds, "forecast.png")             # the last time
    plot.save_animation(ds, "forecast.mp4")       # every time; .gif works too
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._files import atomic_path
from .._optional import require
from ..geo import METRES_PER_DEGREE
from ..render import LAND, PARTICLE, SOURCE, WATER, colour_ramp
from .video import check_suffix

if TYPE_CHECKING:
    import xarray as xr
    from matplotlib.figure import Figure

__all__ = ["figure", "frames", "save_animation", "save_animations", "save_png"]

_VARIABLES = {
    "density": "share of the released oil in the cell",
    "probability_of_oiling": "probability of oiling",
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


class _Painter:
    """One figure whose oil layer, particles and title change from time to time."""

    def __init__(self, ds: xr.Dataset, variable: str, particles: bool, figsize: tuple[float, float] | None,
                 vmax: float | None, dpi: float, view: tuple[float, float, float, float] | None = None):
        require("matplotlib", "plot")
        from matplotlib.colors import Colormap, ListedColormap, Normalize
        from matplotlib.figure import Figure
        from matplotlib.lines import Line2D
        from matplotlib.patches import Patch
        from matplotlib.ticker import FuncFormatter

        if variable not in _VARIABLES:
            raise ValueError(f"variable must be one of {', '.join(_VARIABLES)}, got {variable!r}")
        self.ds = ds
        self.variable = variable
        self.show_particles = particles
        lat_b = np.asarray(ds["lat_bnds"].values)
        lon_b = np.asarray(ds["lon_bnds"].values)
        north, south = float(lat_b[0, 0]), float(lat_b[-1, 1])
        west, east = float(lon_b[0, 0]), float(lon_b[-1, 1])
        self.extent = (west, east, south, north)
        if view is not None:
            west, south, east, north = (float(v) for v in view)
            if not (west < east and south < north):
                raise ValueError(f"view must be (west, south, east, north) with west < east and "
                                 f"south < north, got {view}")
        mid = math.radians(0.5 * (north + south))
        aspect = 1.0 / max(math.cos(mid), 1e-6)
        if figsize is None:
            width = 8.0
            ratio = (north - south) * aspect / max(east - west, 1e-9)
            figsize = (width, min(max(3.0, width * 0.82 * ratio + 1.3), 12.0))
        self.fig = Figure(figsize=figsize, dpi=dpi, layout="constrained")
        ax = self.ax = self.fig.add_subplot()
        land = np.asarray(ds["land_binary_mask"].values) != 0
        self.water = ~land
        ground = np.empty(land.shape + (3,), dtype=np.uint8)
        ground[land] = LAND
        ground[~land] = WATER
        ax.imshow(ground, extent=self.extent, origin="upper", interpolation="nearest", aspect=aspect)
        if variable == "density":
            colours = colour_ramp(np.linspace(0.0, 1.0, 256))[16:] / 255.0  # skip the water end
            cmap: Colormap = ListedColormap(colours, name="velmora_oil")
            top = vmax if vmax is not None else 1.0
        else:
            from matplotlib import colormaps

            cmap = colormaps["YlOrRd"]
            top = vmax if vmax is not None else 1.0
        self.norm = Normalize(vmin=0.0, vmax=top)
        self.oil = ax.imshow(self._layer(0), extent=self.extent, origin="upper", cmap=cmap, norm=self.norm,
                             interpolation="nearest", aspect=aspect)
        self.fig.colorbar(self.oil, ax=ax, label=_VARIABLES[variable], shrink=0.7)
        self.dots = ax.scatter([], [], s=1.0, c=[np.array(PARTICLE) / 255.0], alpha=0.6, linewidths=0,
                               zorder=3)
        lat0 = float(ds.attrs.get("spill_latitude", np.nan))
        lon0 = float(ds.attrs.get("spill_longitude", np.nan))
        star = ax.scatter([lon0], [lat0], marker="*", s=160, c=[np.array(SOURCE) / 255.0], edgecolors="black",
                   linewidths=0.7, zorder=4)
        ax.set_xlim(west, east)
        ax.set_ylim(south, north)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: _deg(round(v, 6), "E", "W")))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: _deg(round(v, 6), "N", "S")))
        ax.set_xlabel("longitude")
        ax.set_ylabel("latitude")
        bar = self._scale_bar(west, east, south, north)
        handles = [
            Patch(facecolor=_rgb01(LAND), edgecolor="none", label="land"),
            Patch(facecolor=_rgb01(WATER), edgecolor="none", label="water, no oil"),
            Line2D([], [], marker="*", linestyle="none", markersize=11, markerfacecolor=_rgb01(SOURCE),
                   markeredgecolor="black", label="spill"),
        ]
        if particles:
            members = int(ds.sizes.get("member", 1))
            handles.append(Line2D([], [], marker=".", linestyle="none", markersize=4,
                                  color=_rgb01(PARTICLE),
                                  label="particles" + (" (member 0)" if members > 1 else "")))
        legend = ax.legend(handles=handles, loc="upper right", fontsize=8, framealpha=0.9)
        self.title = ax.set_title("")
        # What changes from frame to frame, and what lies on top of it, in drawing order.
        self._moving: list[Any] = [self.oil, self.dots, star, *bar, legend, self.title]
        self._canvas: Any = None
        self._background: Any = None

    def _layer(self, index: int) -> np.ma.MaskedArray:
        values = np.asarray(self.ds[self.variable].isel(time=index).values, dtype=np.float64)
        return np.ma.masked_where(~self.water | ~(np.nan_to_num(values) > 0), values)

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
        stamp = str(when).replace("T", " ")
        members = int(ds.sizes.get("member", 1))
        what = "oil density" if self.variable == "density" else "probability of oiling"
        ensemble = f", {members} members" if members > 1 else ""
        self.title.set_text(f"{what}{ensemble}: {stamp} UTC ({hours:+g} h)")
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


def figure(ds: xr.Dataset, time: Any = -1, variable: str = "density", *, particles: bool = True,
           figsize: tuple[float, float] | None = None, vmax: float | None = None, dpi: float = 100,
           view: tuple[float, float, float, float] | None = None) -> Figure:
    """A matplotlib Figure of ``variable`` (``density`` or ``probability_of_oiling``) at one time.

    ``time`` is an index into the output times (default the last) or one of
    them as a datetime. ``vmax`` tops the colour scale (default 1: a full
    cell, or certainty). ``view`` = (west, south, east, north) in degrees
    shows only that window (default: the whole map).
    """
    painter = _Painter(ds, variable, particles, figsize, vmax, dpi, view)
    return painter.paint(_index(ds, time))


def frames(ds: xr.Dataset, variable: str = "density", *, particles: bool = True,
           figsize: tuple[float, float] | None = None, vmax: float | None = None, dpi: float = 100,
           view: tuple[float, float, float, float] | None = None) -> Iterator[np.ndarray]:
    """RGB frames (uint8 arrays of one size), one per output time; keywords as for :func:`figure`."""
    painter = _Painter(ds, variable, particles, figsize, vmax, dpi, view)
    for index in range(int(ds.sizes["time"])):
        painter.paint(index)
        yield painter.rgb()


def save_png(ds: xr.Dataset, path: str | os.PathLike[str], time: Any = -1, variable: str = "density",
             **kwargs: Any) -> None:
    """Write :func:`figure` as a PNG; a name not ending in .png is refused."""
    check_suffix(path, (".png",), "pictures")
    picture = figure(ds, time, variable, **kwargs)
    with atomic_path(path) as temporary:
        picture.savefig(temporary, format="png")


def save_animation(ds: xr.Dataset, path: str | os.PathLike[str], variable: str = "density", *,
                   fps: float = 6.0, **kwargs: Any) -> int:
    """Write every output time as an MP4 or GIF (by the extension); returns the frame count."""
    return save_animations(ds, [path], variable, fps=fps, **kwargs)


def save_animations(ds: xr.Dataset, paths: Sequence[str | os.PathLike[str]], variable: str = "density", *,
                    fps: float = 6.0, **kwargs: Any) -> int:
    """:func:`save_animation` to each of ``paths``, drawing the frames once; returns the frame count."""
    from . import video

    pictures: Iterable[np.ndarray] = frames(ds, variable, **kwargs)
    if len(paths) > 1:
        pictures = list(pictures)
    count = 0
    for path in paths:
        # matplotlib frames, so their own colours rather than the renderer's palette
        count = video.save_animation(pictures, path, fps=fps, palette="adaptive")
    return count
