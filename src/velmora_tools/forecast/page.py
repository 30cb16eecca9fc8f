"""A forecast as one self-contained HTML page: a map to pan and zoom, a time slider, the budget.

The page needs no network: Bokeh's scripts are inlined and the coastline is the
forecast's own land mask. Web map tiles are a layer the reader may switch on
when online; they are off at first. Needs Bokeh (``pip install '.[page]'`` in a
clone of velmora).

    from velmora_tools.forecast import page
    page.write_html(ds, "forecast.html")

The map is in Web Mercator, so that the optional tiles fall on the cells. Only
the cells with oil above ``threshold`` are drawn, on a view framed on the oil;
every output time is stored once, as cell indices and values, and a few lines
of script fill the drawn layers from them when the slider moves.
"""

from __future__ import annotations

import html
import math
import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .._files import atomic_path, write_file
from .._optional import require
from ..render import LAND, SOURCE, WATER, colour_ramp
from .limits import format_duration
from .video import check_suffix

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["BUDGET_MASSES", "BUDGET_PARTICLES", "html_page", "write_html"]

# The budget in kilograms when the dataset has it, else the particle counts it has today.
BUDGET_MASSES = ("mass_released", "mass_surface", "mass_evaporated", "mass_dispersed", "mass_stranded",
                 "mass_biodegraded", "mass_left_map")
BUDGET_PARTICLES = ("particles_released", "particles_afloat", "particles_at_coast", "particles_left_map")

_EARTH_MERCATOR_M = 6378137.0  # the sphere of Web Mercator, which the tiles use
_MAX_MERCATOR_LAT = 85.051129
_NEEDED = ("time", "lat", "lon", "lat_bnds", "lon_bnds", "land_binary_mask", "density")

# Fills the drawn layers from the stored cells of output time i (args: see html_page).
_SHOW_TIME = """
const i = slider.value;
for (const layer of layers) {
    const a = layer.start[i], b = layer.start[i + 1];
    const left = [], right = [], top = [], bottom = [], value = [];
    for (let k = a; k < b; k++) {
        const r = Math.floor(layer.cell[k] / nx), c = layer.cell[k] % nx;
        left.push(xe[c]); right.push(xe[c + 1]); top.push(ye[r]); bottom.push(ye[r + 1]);
        value.push(layer.value[k]);
    }
    layer.source.data = {left, right, top, bottom, value};
}
if (span !== null) span.location = times[i];
label.text = labels[i];
"""

# Play steps the slider on; a second press, or the last time, stops it.
_PLAY = """
if (window.velmoraTimer) {
    clearInterval(window.velmoraTimer); window.velmoraTimer = null; button.label = "\u25b6 Play"; return;
}
if (slider.value >= slider.end) slider.value = slider.start;
button.label = "\u275a\u275a Pause";
window.velmoraTimer = setInterval(() => {
    if (slider.value >= slider.end) {
        clearInterval(window.velmoraTimer); window.velmoraTimer = null; button.label = "\u25b6 Play"; return;
    }
    slider.value = slider.value + 1;
}, interval);
"""


def _hex(colour: Sequence[int]) -> str:
    return "#{:02x}{:02x}{:02x}".format(*(int(c) for c in colour[:3]))


def _mercator_x(lon: Any) -> np.ndarray:
    return _EARTH_MERCATOR_M * np.radians(np.asarray(lon, dtype=np.float64))


def _mercator_y(lat: Any) -> np.ndarray:
    lat = np.clip(np.asarray(lat, dtype=np.float64), -_MAX_MERCATOR_LAT, _MAX_MERCATOR_LAT)
    return _EARTH_MERCATOR_M * np.log(np.tan(np.pi / 4 + np.radians(lat) / 2))


@dataclass
class _Layer:
    """One field's cells above the threshold at every time, in a window of the map."""

    name: str
    cell: np.ndarray   # int32 index r * columns + c in the window, time after time
    value: np.ndarray  # float32, in the page's unit
    start: np.ndarray  # int32, output time i holds cell[start[i]:start[i + 1]]

    def at(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        a, b = int(self.start[index]), int(self.start[index + 1])
        return self.cell[a:b], self.value[a:b]


@dataclass
class _Window:
    """Rows r0:r1 and columns c0:c1 of the map."""

    r0: int
    r1: int
    c0: int
    c1: int

    @property
    def columns(self) -> int:
        return self.c1 - self.c0

    def cut(self, field: np.ndarray) -> np.ndarray:
        return field[..., self.r0:self.r1, self.c0:self.c1]

    def grown(self, margin_rows: int, margin_columns: int, rows: int, columns: int) -> _Window:
        return _Window(max(0, self.r0 - margin_rows), min(rows, self.r1 + margin_rows),
                       max(0, self.c0 - margin_columns), min(columns, self.c1 + margin_columns))


def _check(ds: xr.Dataset, threshold: float) -> None:
    missing = [name for name in _NEEDED if name not in ds.variables]
    if missing:
        raise ValueError(f"not a velmora forecast dataset: it has no {', '.join(missing)}")
    if int(ds.sizes["time"]) < 1:
        raise ValueError("the forecast has no output time")
    for name in ("density", "oil_thickness", "probability_of_oiling", "stranded_mass"):
        if name in ds.variables and ds[name].dims != ("time", "lat", "lon"):
            raise ValueError(f"{name} must lie on (time, lat, lon), not ({', '.join(map(str, ds[name].dims))})")
    if not (isinstance(threshold, (int, float, np.floating, np.integer)) and math.isfinite(threshold)
            and threshold >= 0):
        raise ValueError(f"threshold must be a finite number >= 0, got {threshold!r}")


def _slick(ds: xr.Dataset) -> tuple[str, float, str, str]:
    """The slick's variable, the factor to the page's unit, that unit and the colour bar's title."""
    if "oil_thickness" in ds.variables:
        return "oil_thickness", 1e6, "µm", "oil thickness (µm)"
    return "density", 100.0, "%", "share of the oil released so far in the cell (%)"


def _members(ds: xr.Dataset) -> int:
    return int(ds.sizes.get("member", 1))


@dataclass
class _Field:
    """A drawn field over (time, lat, lon) as the dataset holds it: cells above ``above`` are drawn."""

    values: np.ndarray
    above: float
    factor: float  # to the page's unit

    def drawn(self, index: int) -> np.ndarray:
        return self.values[index] > self.above  # NaN is never above


def _fields(ds: xr.Dataset, threshold: float) -> dict[str, _Field]:
    """The drawn fields; taken time by time, so that a large map costs no copy of them."""
    name, factor, _, _ = _slick(ds)
    fields = {"slick": _Field(np.asarray(ds[name].values), threshold, factor)}
    if _members(ds) > 1 and "probability_of_oiling" in ds.variables:
        fields["probability"] = _Field(np.asarray(ds["probability_of_oiling"].values), 0.0, 1.0)
    if "stranded_mass" in ds.variables:
        fields["stranded"] = _Field(np.asarray(ds["stranded_mass"].values), 0.0, 1.0)
    return fields


def _frame(ds: xr.Dataset, fields: dict[str, _Field]) -> _Window:
    """The rows and columns that hold every drawn cell and the spill, with a margin."""
    rows, columns = (int(n) for n in ds["land_binary_mask"].shape)
    oiled = np.zeros((rows, columns), dtype=bool)
    for field in fields.values():
        for index in range(field.values.shape[0]):
            oiled |= field.drawn(index)
    rr, cc = np.nonzero(oiled)
    lat = np.asarray(ds["lat"].values, dtype=np.float64)
    lon = np.asarray(ds["lon"].values, dtype=np.float64)
    spill_lat = float(ds.attrs.get("spill_latitude", np.nan))
    spill_lon = float(ds.attrs.get("spill_longitude", np.nan))
    if math.isfinite(spill_lat) and math.isfinite(spill_lon):
        rr = np.append(rr, int(np.abs(lat - spill_lat).argmin()))
        cc = np.append(cc, int(np.abs(lon - spill_lon).argmin()))
    if not rr.size:  # no oil and no spill point: the whole map
        return _Window(0, rows, 0, columns)
    r0, r1, c0, c1 = int(rr.min()), int(rr.max()) + 1, int(cc.min()), int(cc.max()) + 1
    margin = max(10, (r1 - r0) // 5, (c1 - c0) // 5)
    return _Window(r0, r1, c0, c1).grown(margin, margin, rows, columns)


def _layer(name: str, field: _Field, window: _Window) -> _Layer:
    cells, values, start = [], [], [0]
    for index in range(field.values.shape[0]):
        cut = window.cut(field.values[index])
        flat = np.flatnonzero(window.cut(field.drawn(index)))  # row-major, as the page reads them
        cells.append(flat.astype(np.int32))
        values.append((cut.reshape(-1)[flat].astype(np.float64) * field.factor).astype(np.float32))
        start.append(start[-1] + flat.size)
    return _Layer(name, np.concatenate(cells), np.concatenate(values), np.array(start, dtype=np.int32))


def _edges(ds: xr.Dataset, window: _Window) -> tuple[np.ndarray, np.ndarray]:
    """Web Mercator edges of the window's columns (west to east) and rows (north to south)."""
    lon_b = np.asarray(ds["lon_bnds"].values, dtype=np.float64)[window.c0:window.c1]
    lat_b = np.asarray(ds["lat_bnds"].values, dtype=np.float64)[window.r0:window.r1]
    xe = _mercator_x(np.append(lon_b[:, 0], lon_b[-1, 1]))
    ye = _mercator_y(np.append(lat_b[:, 0], lat_b[-1, 1]))
    return xe, ye


def _quads(cell: np.ndarray, value: np.ndarray, xe: np.ndarray, ye: np.ndarray, columns: int) -> dict[str, Any]:
    r, c = np.divmod(cell.astype(np.int64), columns)
    return {"left": xe[c].tolist(), "right": xe[c + 1].tolist(), "top": ye[r].tolist(),
            "bottom": ye[r + 1].tolist(), "value": value.astype(np.float64).tolist()}


def _land_runs(ds: xr.Dataset, window: _Window) -> dict[str, np.ndarray]:
    """The land cells of the window as runs along each row: one rectangle per run."""
    land = window.cut(np.asarray(ds["land_binary_mask"].values) != 0).astype(np.int8)
    xe, ye = _edges(ds, window)
    padded = np.pad(land, ((0, 0), (1, 1)))
    step = np.diff(padded, axis=1)
    r_on, c_on = np.nonzero(step == 1)
    r_off, c_off = np.nonzero(step == -1)  # the same rows in the same order as the starts
    return {"left": xe[c_on], "right": xe[c_off], "top": ye[r_on], "bottom": ye[r_off + 1]}


def _labels(times: np.ndarray) -> list[str]:
    first = times[0]
    labels = []
    for when in times:
        stamp = str(np.datetime64(when, "m")).replace("T", " ")
        since = format_duration((when - first).astype("timedelta64[us]").item())
        labels.append(html.escape(f"{stamp} UTC (+{since})"))
    return labels


def _budget(ds: xr.Dataset) -> tuple[list[tuple[str, np.ndarray]], str]:
    """The budget's lines (name, mean over the members) and the axis title."""
    names = [n for n in BUDGET_MASSES if n in ds.variables]
    masses = bool(names)
    if not masses:
        names = [n for n in BUDGET_PARTICLES if n in ds.variables]
    lines = []
    for name in names:
        values = ds[name]
        if "member" in values.dims:
            values = values.mean("member")
        if values.dims != ("time",):
            continue
        lines.append((name, np.asarray(values.values, dtype=np.float64)))
    if not lines:
        return [], ""
    if masses:
        units = {str(ds[name].attrs.get("units", "kg")) for name, _ in lines}
        unit = units.pop() if len(units) == 1 else "kg"
        if unit == "kg" and max(float(np.nanmax(v)) if v.size else 0.0 for _, v in lines) >= 1000.0:
            lines = [(name, v / 1000.0) for name, v in lines]
            unit = "t"
        return [(name.removeprefix("mass_").replace("_", " "), v) for name, v in lines], \
            f"oil mass ({unit})"
    volumes = {ds[name].attrs.get("volume_per_particle_m3") for name, _ in lines}
    volume = volumes.pop() if len(volumes) == 1 else None
    named = [(name.removeprefix("particles_").replace("_", " "), v) for name, v in lines]
    if volume is not None and math.isfinite(float(volume)) and float(volume) > 0:
        return [(name, v * float(volume)) for name, v in named], "oil volume (m³)"
    return named, "oil particles"


def _bokeh() -> Any:
    """Bokeh's modules, through the extra that brings them (typed as Any: Bokeh's hints are partial)."""
    from types import SimpleNamespace

    names = ("embed", "layouts", "models", "palettes", "plotting", "resources")
    found = {name: require(f"bokeh.{name}", "page") for name in names}
    return SimpleNamespace(**found, tiles=require("xyzservices", "page").providers)


def _map_figure(bk: Any, ds: xr.Dataset, window: _Window, xe: np.ndarray, ye: np.ndarray,
                layers: dict[str, _Layer], sources: dict[str, Any]) -> tuple[Any, Any]:
    """The map with its layers, colour bars and legend; returns it and its tile layer."""
    models = bk.models
    members = _members(ds)
    slick_name, _, unit, slick_title = _slick(ds)
    fig = bk.plotting.figure(
        x_axis_type="mercator", y_axis_type="mercator", match_aspect=True, aspect_scale=1,
        sizing_mode="stretch_width", height=620, tools="pan,wheel_zoom,box_zoom,reset,save",
        active_scroll="wheel_zoom", background_fill_color=_hex(WATER), name="map", toolbar_location="above",
        x_axis_label="longitude", y_axis_label="latitude")
    fig.toolbar.logo = None
    fig.margin = (0, 12, 0, 0)  # the legend's panel is measured a few pixels short
    # Framed on the oil: the ranges follow an invisible rectangle, so that match_aspect keeps cells square.
    framer = fig.quad(left=[xe[0]], right=[xe[-1]], top=[ye[0]], bottom=[ye[-1]], fill_alpha=0, line_alpha=0)
    fig.x_range = models.DataRange1d(renderers=[framer], range_padding=0)
    fig.y_range = models.DataRange1d(renderers=[framer], range_padding=0)
    tiles = fig.add_tile(bk.tiles.OpenStreetMap.Mapnik, name="tiles")
    tiles.visible = False  # never needed: switched on by the reader, when online

    # The land of a wider window than the frame, so that panning shows the coast too; an outline
    # of the fill's colour closes the seams the canvas leaves between rectangles.
    rows, columns = (int(n) for n in ds["land_binary_mask"].shape)
    land_window = window.grown(rows // 2 + window.r1 - window.r0, columns // 2 + window.c1 - window.c0,
                               rows, columns)
    land = fig.quad(source=models.ColumnDataSource(_land_runs(ds, land_window)), fill_color=_hex(LAND),
                    line_color=_hex(LAND), line_width=1, name="land")
    lat_b = np.asarray(ds["lat_bnds"].values, dtype=np.float64)
    lon_b = np.asarray(ds["lon_bnds"].values, dtype=np.float64)
    edge = fig.quad(left=[float(_mercator_x(lon_b[0, 0]))], right=[float(_mercator_x(lon_b[-1, 1]))],
                    top=[float(_mercator_y(lat_b[0, 0]))], bottom=[float(_mercator_y(lat_b[-1, 1]))],
                    fill_alpha=0, line_color="black", line_dash="dashed", line_width=1.5, name="map_edge")
    items = [models.LegendItem(label="land", renderers=[land]),
             models.LegendItem(label="map edge", renderers=[edge])]

    palette = [_hex(c) for c in colour_ramp(np.linspace(0.0, 1.0, 256))[40:]]  # skip the water end
    drawn = layers["slick"].value
    # The first hours hold all the oil in a few cells: a top at the 99.5th percentile of every
    # drawn cell keeps colours for the slick as it spreads (thicker cells take the top colour).
    low = float(drawn.min()) if drawn.size else 1.0
    high = float(np.percentile(drawn, 99.5)) if drawn.size else 10.0
    if not high > low:
        low, high = low / 10.0, low * 10.0
    slick_colours = models.LogColorMapper(palette=palette, low=low, high=high)
    by_value = {"field": "value", "transform": slick_colours}
    slick = fig.quad(source=sources["slick"], fill_color=by_value, line_color=by_value, line_width=0.5,
                     name="slick")
    what = "oil thickness" if slick_name == "oil_thickness" else "oil"
    mean = ", ensemble mean" if members > 1 else ""
    items.append(models.LegendItem(label=what + mean, renderers=[slick]))
    fig.add_tools(models.HoverTool(renderers=[slick], tooltips=[(what, f"@value{{0.[0000]}} {unit}")]))
    bar = models.ColorBar(color_mapper=slick_colours, title=slick_title + mean, width=14, name="slick_colours")
    slick.js_link("visible", bar, "visible")
    fig.add_layout(bar, "right")

    if "probability" in sources:
        chance = models.LinearColorMapper(palette=list(reversed(bk.palettes.YlOrRd9)), low=0.0, high=1.0)
        by_chance = {"field": "value", "transform": chance}
        probability = fig.quad(source=sources["probability"], fill_color=by_chance, line_color=by_chance,
                               line_width=0.5, name="probability", visible=False)
        items.append(models.LegendItem(label=f"probability of oiling ({members} members)",
                                       renderers=[probability]))
        fig.add_tools(models.HoverTool(renderers=[probability],
                                       tooltips=[("probability of oiling", "@value{0%}")]))
        bar = models.ColorBar(color_mapper=chance, title="probability of oiling", width=14, visible=False,
                              name="probability_colours")
        probability.js_link("visible", bar, "visible")
        fig.add_layout(bar, "right")
    if "stranded" in sources:
        stranded_unit = str(ds["stranded_mass"].attrs.get("units", ""))
        stranded_unit = "of the oil" if stranded_unit in ("", "1") else html.escape(stranded_unit)  # a fraction
        stranded = fig.quad(source=sources["stranded"], fill_color="#7b1fa2", line_color="black",
                            line_width=0.5, name="stranded")
        items.append(models.LegendItem(label="stranded oil", renderers=[stranded]))
        fig.add_tools(models.HoverTool(renderers=[stranded],
                                       tooltips=[("stranded oil", f"@value{{0.[000]}} {stranded_unit}")]))

    spill_lat = float(ds.attrs.get("spill_latitude", np.nan))
    spill_lon = float(ds.attrs.get("spill_longitude", np.nan))
    if math.isfinite(spill_lat) and math.isfinite(spill_lon):
        spill = fig.scatter(x=[float(_mercator_x(spill_lon))], y=[float(_mercator_y(spill_lat))], marker="star",
                            size=18, fill_color=_hex(SOURCE), line_color="black", name="spill")
        items.append(models.LegendItem(label="spill", renderers=[spill]))
    fig.add_layout(models.Legend(items=items, click_policy="hide", location="top_left",
                                 title="click to hide or show", margin=4), "right")
    return fig, tiles


def _budget_figure(bk: Any, ds: xr.Dataset, millis: np.ndarray, shown: int) -> tuple[Any, Any]:
    """The budget over time with a line at the time shown; (None, None) without budget variables."""
    lines, axis_title = _budget(ds)
    if not lines:
        return None, None
    budget = bk.plotting.figure(x_axis_type="datetime", sizing_mode="stretch_width", height=260, name="budget",
                                tools="pan,box_zoom,reset,save",
                                y_axis_label=axis_title + (", ensemble mean" if _members(ds) > 1 else ""),
                                x_axis_label="time (UTC)", toolbar_location="above", title="oil budget")
    budget.toolbar.logo = None
    items = []
    colours = bk.palettes.Category10[10]
    for k, (name, values) in enumerate(lines):
        line = budget.line(millis, values, line_width=2, color=colours[k % 10], name=f"budget_{name}")
        items.append(bk.models.LegendItem(label=name, renderers=[line]))
    budget.add_layout(bk.models.Legend(items=items, click_policy="hide"), "right")
    span = bk.models.Span(location=float(millis[shown]), dimension="height", line_color="black",
                          line_dash="dotted", line_width=1.5, name="now")
    budget.add_layout(span)
    return budget, span


def html_page(ds: xr.Dataset, *, threshold: float = 0.0, title: str | None = None) -> str:
    """The page of :func:`write_html` as a string."""
    bk = _bokeh()
    models = bk.models
    _check(ds, threshold)
    times = np.asarray(ds["time"].values).astype("datetime64[ns]")
    last = times.size - 1  # the page opens at the end of the forecast
    members = _members(ds)
    slick_name = _slick(ds)[0]
    fields = _fields(ds, float(threshold))
    window = _frame(ds, fields)
    xe, ye = _edges(ds, window)
    layers = {name: _layer(name, field, window) for name, field in fields.items()}
    sources = {name: models.ColumnDataSource(_quads(*layer.at(last), xe, ye, window.columns),
                                             name=f"{name}_cells") for name, layer in layers.items()}
    fig, tiles = _map_figure(bk, ds, window, xe, ye, layers, sources)
    millis = times.astype("datetime64[ms]").astype(np.int64).astype(np.float64)
    budget, span = _budget_figure(bk, ds, millis, last)

    labels = _labels(times)
    label = models.Div(text=labels[last], name="time_label", styles={"font-size": "1.1em", "font-weight": "bold"})
    controls: list[Any] = []
    if times.size > 1:  # a slider needs two ends
        slider = models.Slider(start=0, end=last, value=last, step=1, title="output time", show_value=False,
                               sizing_mode="stretch_width", name="time")
        slider.js_on_change("value", models.CustomJS(
            args=dict(slider=slider, nx=window.columns, xe=xe.tolist(), ye=ye.tolist(), span=span,
                      times=millis.tolist(), label=label, labels=labels,
                      layers=[dict(source=sources[name], cell=layer.cell, value=layer.value, start=layer.start)
                              for name, layer in layers.items()]),
            code=_SHOW_TIME))
        play = models.Button(label="\u25b6 Play", width=110, name="play")
        play.js_on_click(models.CustomJS(args=dict(slider=slider, button=play, interval=500), code=_PLAY))
        controls += [play, slider]
    online = models.Toggle(label="web map tiles (online)", active=False, width=190, name="tiles_switch")
    online.js_link("active", tiles, "visible")
    controls += [label, online]

    heading = title if title is not None else str(ds.attrs.get("title", "Oil spill forecast"))
    facts = [f"{members} member{'s' if members > 1 else ''}",
             f"{times.size} output time{'s' if times.size > 1 else ''} from {labels[0].split(' (')[0]}"]
    if threshold > 0:
        facts.append(f"cells of at most {threshold:g} m not drawn" if slick_name == "oil_thickness" else
                     f"cells holding at most {threshold:g} of the oil not drawn")
    attribution = str(ds.attrs.get("map_attribution", "") or "").rstrip(".")
    notes = (f"<h2 style='margin:0.2em 0'>{html.escape(heading)}</h2><p style='margin:0'>"
             f"{html.escape(', '.join(facts))}. Drag to pan, scroll to zoom, click a legend entry to hide or "
             "show a layer.</p>")
    footer = ("<p style='color:#555;font-size:0.85em'>Coastline from the forecast's land mask"
              + (f" ({html.escape(attribution)})" if attribution else "")
              + ". Map tiles, when switched on, come from the web and are not part of the forecast.</p>")
    parts = [models.Div(text=notes, sizing_mode="stretch_width"),
             bk.layouts.row(*controls, sizing_mode="stretch_width"), fig]
    if budget is not None:
        parts.append(budget)
    parts.append(models.Div(text=footer, sizing_mode="stretch_width"))
    layout = bk.layouts.column(*parts, sizing_mode="stretch_width")
    # the template escapes the title
    return str(bk.embed.file_html(layout, resources=bk.resources.INLINE, title=heading))


def write_html(ds: xr.Dataset, path: str | os.PathLike[str], *, threshold: float = 0.0,
               title: str | None = None) -> int:
    """Write the forecast ``ds`` as one self-contained HTML page; returns its size in bytes.

    The page shows the slick at every output time (``oil_thickness`` in µm when
    the dataset has it, else the share of the released oil), with a slider and a
    play button; the probability of oiling for an ensemble, stranded oil when
    the dataset has ``stranded_mass``, the spill point and the oil budget.
    Cells at or below ``threshold`` (in the dataset's unit of the slick: metres
    or a fraction) are not drawn. A name not ending in .html is refused.
    """
    check_suffix(path, (".html",), "pages")
    text = html_page(ds, threshold=threshold, title=title).encode("utf-8")
    with atomic_path(path) as temporary:
        write_file(temporary, text)
    return len(text)
