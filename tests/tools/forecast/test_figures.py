"""Forecast figures that show the oil: the colour scale from the data, the view around the oil,
the coastline, stranded oil, particles kept off the field, and frames equal to figures."""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("matplotlib")
pytest.importorskip("xarray")

from matplotlib.colors import LogNorm  # noqa: E402
from slick_dataset import (CELL, COLUMNS, LAND_COLUMNS, NORTH, ROWS, STRANDED_ROWS, WEST,  # noqa: E402
                           slick_cells, slick_dataset)

from velmora_tools import render  # noqa: E402
from velmora_tools.forecast import plot as geoplot  # noqa: E402


@pytest.fixture(scope="module")
def ds():
    return slick_dataset()


def _painted(ds, index=-1, **kwargs):
    painter = geoplot._Painter(ds, kwargs.pop("field", None), kwargs.pop("particles", False), None,
                               kwargs.pop("vmax", None), 100, kwargs.pop("view", "auto"), **kwargs)
    painter.paint(index % ds.sizes["time"])
    return painter, painter.rgb()


def _pixel(painter, image, lon, lat):
    px, py = painter.ax.transData.transform((lon, lat))
    return tuple(int(v) for v in image[int(image.shape[0] - py), int(px)])


def _centre(row, column):
    return WEST + (column + 0.5) * CELL, NORTH - (row + 0.5) * CELL


def test_thickness_is_the_default_field_in_micrometres_on_a_log_scale_from_the_data(ds):
    painter, image = _painted(ds)
    assert painter.variable == "oil_thickness"
    norm = painter.norm
    # 2 µm is the thickest cell: a 0..1 (metre) scale would draw every cell in its lowest colour
    assert isinstance(norm, LogNorm) and norm.vmax == pytest.approx(2.0, rel=1e-6)
    assert norm.vmin == pytest.approx(0.1, rel=1e-6)  # the thinnest cell, within three decades
    assert "µm" in painter.fig.axes[1].get_ylabel()
    ring, core = slick_cells(ds.sizes["time"] - 1)
    thick = _pixel(painter, image, *_centre(*np.argwhere(ring)[0]))
    thin = _pixel(painter, image, *_centre(*np.argwhere(core)[4]))
    water = _pixel(painter, image, *_centre(8, 30))
    assert len({thick, thin, water}) == 3 and water == render.WATER
    # the thin core is lighter than the ring: the scale spreads the colours over the data
    assert sum(thin) > sum(thick) + 100


@pytest.mark.parametrize("field, label", [
    ("density", "fraction of the released oil"),
    ("probability_of_oiling", "probability of oiling"),
    ("stranded_mass", "stranded oil (kg)"),
])
def test_every_field_can_be_drawn_by_name_with_its_unit(ds, field, label):
    fig = geoplot.figure(ds, field=field)
    assert label in fig.axes[1].get_ylabel()
    assert fig.axes[0].get_title().startswith(geoplot.FIELDS[field].what)


def test_a_probability_keeps_its_zero_to_one_scale_and_linear_asks_for_zero(ds):
    painter, _ = _painted(ds, field="probability_of_oiling")
    assert (painter.norm.vmin, painter.norm.vmax) == (0.0, 1.0)
    painter, _ = _painted(ds, field="density", scale="linear")
    assert painter.norm.vmin == 0.0 and 0 < painter.norm.vmax < 0.1


@pytest.mark.parametrize("call, words", [
    (lambda ds: geoplot.figure(ds, field="salinity"), "field must be one of"),
    (lambda ds: geoplot.figure(ds.drop_vars("oil_thickness"), field="oil_thickness"), "oil_volume"),
    (lambda ds: geoplot.figure(ds, field="density", variable="probability_of_oiling"), "two fields"),
    (lambda ds: geoplot.figure(ds, scale="sqrt"), "scale must be one of"),
    (lambda ds: geoplot.figure(ds, vmin=3.0, vmax=2.0), "must be below"),
    (lambda ds: geoplot.figure(ds, view=(-80.0, 10.0, -79.0, 11.0)), "outside the map"),
    (lambda ds: geoplot.figure(ds, view=(-88.6, 28.9, -88.8, 29.0)), "west < east"),
    (lambda ds: geoplot.figure(ds, view="zoomed"), "auto, map or"),
])
def test_what_cannot_apply_is_refused(ds, call, words):
    with pytest.raises(ValueError, match=words):
        call(ds)


def _cells_in_view(ds, view):
    west, south, east, north = view
    lon, lat = ds["lon"].values, ds["lat"].values
    return (lat[:, None] > south) & (lat[:, None] < north) & (lon[None, :] > west) & (lon[None, :] < east)


def test_the_auto_view_frames_the_oil_of_every_time_and_stays_on_the_map(ds):
    fig = geoplot.figure(ds, time=0)
    ax = fig.axes[0]
    view = (*ax.get_xlim(), *ax.get_ylim())
    view = (view[0], view[2], view[1], view[3])
    inside = _cells_in_view(ds, view)
    oiled = (ds["probability_of_oiling"].values > 0).any(axis=0) | (ds["stranded_mass"].values > 0).any(axis=0)
    assert inside[oiled].all()  # also the oil of later times and the stranded coast
    assert inside.sum() < 0.8 * inside.size  # it zooms
    west, south, east, north = geoplot._map_bounds(ds)
    assert west <= view[0] and view[2] <= east and south <= view[1] and view[3] <= north


@pytest.mark.parametrize("where", ["corner", "one cell"])
def test_the_auto_view_is_a_few_cells_wide_at_least_and_never_leaves_the_map(ds, where):
    small = ds.copy(deep=True)
    for name in ("oil_thickness", "density", "probability_of_oiling", "stranded_mass"):
        small[name].values[:] = 0
    row, column = (0, COLUMNS - 1) if where == "corner" else (15, 20)
    small["probability_of_oiling"].values[:, row, column] = 1
    small["density"].values[:, row, column] = 1
    small.attrs.update(spill_latitude=float(ds["lat"].values[row]), spill_longitude=float(ds["lon"].values[column]))
    west, south, east, north = geoplot.oil_extent(small)
    map_w, map_s, map_e, map_n = geoplot._map_bounds(small)
    assert map_w <= west < east <= map_e and map_s <= south < north <= map_n
    assert (east - west) / CELL >= 16 - 1e-6 and (north - south) / CELL >= 16 - 1e-6
    assert _cells_in_view(small, (west, south, east, north))[row, column]


def test_map_view_and_a_box_are_taken_as_given(ds):
    assert geoplot.resolve_view(ds, "map") == geoplot.resolve_view(ds, None) == geoplot._map_bounds(ds)
    box = (-88.8, 28.8, -88.7, 28.9)
    ax = geoplot.figure(ds, view=box).axes[0]
    assert (*ax.get_xlim(), *ax.get_ylim()) == pytest.approx((box[0], box[2], box[1], box[3]))
    assert geoplot.parse_view("-88.8,28.8,-88.7,28.9") == box


def test_the_coastline_runs_between_land_and_water_cells(ds):
    painter, _ = _painted(ds, view="map")
    vertices = np.concatenate([path.vertices for path in painter.coast.get_paths()])
    assert len(vertices) > 10
    # land is columns 0..7: the boundary lies halfway between their centres and column 8's
    assert vertices[:, 0] == pytest.approx(WEST + LAND_COLUMNS * CELL, abs=1e-9)


def test_stranded_oil_is_marked_at_its_cells_and_in_the_legend(ds):
    painter, _ = _painted(ds, index=2)
    marked = painter.stranded.get_offsets()
    expected = [_centre(row, LAND_COLUMNS) for row in STRANDED_ROWS]
    assert sorted(map(tuple, np.round(marked, 9))) == sorted(map(tuple, np.round(expected, 9)))
    assert "stranded oil" in [t.get_text() for t in painter.ax.get_legend().get_texts()]
    painter, _ = _painted(ds, index=0)
    assert len(painter.stranded.get_offsets()) == 0  # nothing stranded yet
    plain = geoplot.figure(ds.drop_vars("stranded_mass"))
    assert "stranded oil" not in [t.get_text() for t in plain.axes[0].get_legend().get_texts()]


def test_a_scale_bar_a_north_arrow_and_the_time_in_utc_to_the_minute(ds):
    ax = geoplot.figure(ds, time=1).axes[0]
    texts = [t.get_text() for t in ax.texts]
    assert "N" in texts and any(t.endswith(" km") for t in texts)
    assert ax.get_title() == "oil thickness, 2 members: 2024-03-01 07:00 UTC (+1 h)"


def test_frames_with_coast_and_stranded_oil_are_the_figures_of_their_times(ds):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    frames = list(geoplot.frames(ds))
    assert len(frames) == ds.sizes["time"]
    for index in range(len(frames)):
        canvas = FigureCanvasAgg(geoplot.figure(ds, time=index))
        canvas.draw()
        assert np.array_equal(np.asarray(canvas.buffer_rgba())[:, :, :3], frames[index])


@pytest.fixture(scope="module")
def forecast_with_particles():
    import datetime as dt

    from cf_forcing import dataset, uniform

    from velmora_tools import forecast

    return forecast.run("gulf_of_mexico", 28.736, -88.387, dt.datetime(2024, 3, 1), dt.timedelta(hours=2),
                        dt.timedelta(minutes=20), currents=dataset(uniform(0.5), uniform(0.0)),
                        particles=300, diffusivity=20.0, oil_volume=100.0)


def test_particles_are_off_by_default_and_small_and_translucent_when_asked(forecast_with_particles):
    painter, _ = _painted(forecast_with_particles)
    assert len(painter.dots.get_offsets()) == 0
    painter, _ = _painted(forecast_with_particles, particles=True)
    assert len(painter.dots.get_offsets()) == 300
    assert painter.dots.get_alpha() < 0.5 and painter.dots.get_sizes()[0] < 2


def test_a_forecast_on_a_bundled_map_is_drawn_around_its_slick(forecast_with_particles):
    ax = geoplot.figure(forecast_with_particles).axes[0]
    width = ax.get_xlim()[1] - ax.get_xlim()[0]
    assert width < 0.1 * 7.5  # the Gulf map is 7.5 degrees wide; the slick a few km
