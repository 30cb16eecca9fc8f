"""The forecast page: one self-contained HTML file, checked in a real browser (headless Chromium).

The browser tests skip only off CI when Chromium or Playwright is missing; under CI=true a
missing browser fails them (.ci/run installs Debian's chromium, the test extra Playwright).
"""

from __future__ import annotations

import datetime as dt
import os
import re
import shutil
from html.parser import HTMLParser

import numpy as np
import pytest

from cf_forcing import dataset, uniform, xr

from velmora_tools import cli, forecast
from velmora_tools.forecast import video
from velmora_tools.geo import GeoMap, GeoReference

pytest.importorskip("bokeh", reason="bokeh is not installed: pip install '.[page]'")
from velmora_tools.forecast import page  # noqa: E402

SPILL = (28.736, -88.387)
HOSTILE = '<script>window.pwned = 1</script><img src=x onerror="window.pwned = 2">&amp;'


def _map(name: str = "box") -> GeoMap:
    """A 60 x 90 box of 1/60 degree cells: a land rim in the north and an island east of the spill."""
    rows, columns = 60, 90
    grid = np.ones((rows, columns), dtype=np.int32)
    grid[:4, :] = 0
    grid[26:34, 52:56] = 0
    georef = GeoReference(west=SPILL[1] - columns / 120, north=SPILL[0] + rows / 120, cell_deg=1 / 60,
                          rows=rows, columns=columns)
    return GeoMap(name=name, grid=grid, georeference=georef, description="a test box", attribution=HOSTILE)


def _run(members: int, hours: float = 4, **kwargs) -> xr.Dataset:
    currents = dataset(uniform(0.25), uniform(0.1), times=["2024-03-01T00", "2024-03-02T00"],
                       lat=np.arange(27.0, 31.01, 0.5), lon=np.arange(-90.0, -86.99, 0.5))
    return forecast.run(_map(HOSTILE if members > 1 else "box"), *SPILL, dt.datetime(2024, 3, 1),
                        dt.timedelta(hours=hours), dt.timedelta(minutes=10), currents=currents, diffusivity=20.0,
                        members=members, particles=300, output_every=dt.timedelta(hours=1), **kwargs)


@pytest.fixture(scope="module")
def single():
    """A cell-path dataset of one member: the share of the oil, the particle budget only."""
    return _run(1, transport="cells")


@pytest.fixture(scope="module")
def drift():
    """An ensemble with oil thickness and the variables of the drift: stranded oil and a mass budget."""
    ds = _run(3, oil_volume=200.0, current_sigma=0.05, release_duration=dt.timedelta(hours=2))
    land = ds["land_binary_mask"].values != 0
    stranded = np.zeros(ds["density"].shape, dtype=np.float32)
    for i in range(1, ds.sizes["time"]):  # a growing stretch of the island's west shore
        stranded[i, 26:26 + 2 * i, 52] = 10.0 * i
    assert land[stranded.any(axis=0)].all()
    ds["stranded_mass"] = (("time", "lat", "lon"), stranded, {"units": "kg"})
    steps = np.arange(ds.sizes["time"], dtype=np.float64)
    released = np.broadcast_to(np.minimum(steps, 2.0) * 85e3, (3, steps.size))
    for name, share in (("mass_released", 1.0), ("mass_surface", 0.7), ("mass_evaporated", 0.2),
                        ("mass_dispersed", 0.05), ("mass_stranded", 0.05)):
        ds[name] = (("member", "time"), released * share, {"units": "kg"})
    return ds


def _linked(text: str) -> list[tuple[str, str]]:
    """The elements of an HTML text that load something (src or href), scripts' contents aside."""
    found = []

    class Links(HTMLParser):
        def handle_starttag(self, tag, attrs):
            found.extend((tag, value or "") for name, value in attrs if name in ("src", "href"))

    Links().feed(text)
    return found


def _drawn(ds: xr.Dataset, name: str, index: int, threshold: float = 0.0) -> int:
    """Cells of the whole map the page must draw at an output time."""
    return int((np.nan_to_num(ds[name].values[index]) > threshold).sum())


# -- the file ---------------------------------------------------------------------------

@pytest.mark.parametrize("which", ["single", "drift"])
def test_the_page_is_one_file_with_everything_inlined(request, tmp_path, which):
    ds = request.getfixturevalue(which)
    path = tmp_path / "f.html"
    size = page.write_html(ds, path)
    text = path.read_text(encoding="utf-8")
    assert size == path.stat().st_size
    # no script, style or font from anywhere but the file itself
    assert _linked(text) == []
    assert "Bokeh.embed.embed_items" in text and len(text) > 500_000  # the library itself is inside
    assert HOSTILE not in text and "window.pwned = 1</script>" not in text
    assert [p.name for p in tmp_path.iterdir()] == ["f.html"]


def test_refused_input_leaves_the_old_page(tmp_path, single):
    path = tmp_path / "f.html"
    path.write_text("old")
    cases = [
        (lambda: page.write_html(single.drop_vars("land_binary_mask"), path), ValueError, "land_binary_mask"),
        (lambda: page.write_html(single, path, threshold=-1.0), ValueError, "threshold"),
        (lambda: page.write_html(single, path, threshold=float("nan")), ValueError, "threshold"),
        (lambda: page.write_html(single.isel(time=slice(0, 0)), path), ValueError, "no output time"),
        (lambda: page.write_html(single.assign(stranded_mass=single["density"].transpose("lat", "lon", "time")),
                                 path), ValueError, r"stranded_mass must lie on \(time, lat, lon\)"),
        (lambda: page.write_html(single, tmp_path / "f.htm"), video.UnsupportedFormatError, "pages as .html"),
    ]
    for write, error, words in cases:
        with pytest.raises(error, match=words):
            write()
    assert path.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.html"]


def test_the_command_writes_the_page_and_refuses_another_name(tmp_path, capsys):
    currents = dataset(uniform(0.2), uniform(0.0), times=["2024-03-01T00", "2024-03-01T12"])
    currents.to_netcdf(tmp_path / "currents.nc")
    common = ["forecast", "gulf_of_mexico", "--lat", str(SPILL[0]), "--lon", str(SPILL[1]), "--hours", "2",
              "--step-minutes", "30", "--currents", str(tmp_path / "currents.nc"), "--out",
              str(tmp_path / "f.nc"), "--quiet"]
    assert cli.main([*common, "--html", str(tmp_path / "f.html")]) == 0
    text = (tmp_path / "f.html").read_text(encoding="utf-8")
    assert "Bokeh.embed.embed_items" in text and "gulf_of_mexico" in text
    capsys.readouterr()
    assert cli.main([*common, "--html", str(tmp_path / "g.htm")]) == 2
    err = capsys.readouterr().err
    assert "--html" in err and "pages as .html" in err and len(err.strip().splitlines()) == 1
    assert not (tmp_path / "g.htm").exists()


# -- in the browser ---------------------------------------------------------------------

def _chromium() -> str | None:
    given = os.environ.get("VELMORA_CHROMIUM")
    if given:
        return given
    return next(filter(None, (shutil.which(name) for name in ("chromium", "chromium-browser"))), None)


@pytest.fixture(scope="module")
def browser():
    ci = os.environ.get("CI") == "true"
    executable = _chromium()
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        if ci:
            pytest.fail("playwright is not installed; the test extra brings it")
        pytest.skip("playwright is not installed: pip install playwright (the test extra)")
    if executable is None:
        if ci:
            pytest.fail("no Chromium on this CI machine; .ci/run installs Debian's chromium")
        pytest.skip("no Chromium installed (apt-get install chromium, or set VELMORA_CHROMIUM)")
    with sync_playwright() as driver:
        # Debian's browser, never one Playwright downloads; no sandbox as root
        launched = driver.chromium.launch(executable_path=executable, args=["--no-sandbox"])
        yield launched
        launched.close()


class Page:
    """A page opened from a file, with every console message, page error and outside request."""

    def __init__(self, browser, path):
        self.tab = browser.new_page(viewport={"width": 1300, "height": 1000})
        self.messages: list[tuple[str, str]] = []
        self.outside: list[str] = []
        self.tab.on("console", lambda m: self.messages.append((m.type, m.text)))
        self.tab.on("pageerror", lambda e: self.messages.append(("pageerror", str(e))))

        def offline(route):
            self.outside.append(route.request.url)
            route.abort()

        self.tab.route(re.compile(r"^(?!file:|data:|blob:)"), offline)
        self.tab.goto(path.as_uri())
        self.tab.wait_for_function("() => window.Bokeh && Bokeh.documents.length > 0 && "
                                   "Bokeh.documents[0].get_model_by_name('slick') !== null")
        self.tab.wait_for_timeout(300)  # the first paint

    def js(self, expression: str, arg=None):
        return self.tab.evaluate(expression, arg)

    def model(self, name: str, what: str):
        return self.js(f"() => {{ const m = Bokeh.documents[0].get_model_by_name({name!r}); "
                       f"return m === null ? null : {what}; }}")

    def count(self, layer: str) -> int | None:
        return self.model(layer, "m.data_source.data.left.length")

    def errors(self) -> list[tuple[str, str]]:
        return [m for m in self.messages if m[0] in ("error", "pageerror")]


@pytest.fixture
def opened(browser, tmp_path):
    pages = []

    def open_page(ds, **kwargs):
        path = tmp_path / f"page{len(pages)}.html"
        page.write_html(ds, path, **kwargs)
        pages.append(Page(browser, path))
        return pages[-1]

    yield open_page
    for opened_page in pages:
        opened_page.tab.close()


def test_the_slider_moves_every_layer_to_another_time(opened, drift):
    view = opened(drift)
    last = drift.sizes["time"] - 1
    layers = {"slick": "oil_thickness", "probability": "probability_of_oiling", "stranded": "stranded_mass"}
    assert {layer: view.count(layer) for layer in layers} == {
        layer: _drawn(drift, name, last) for layer, name in layers.items()}
    assert view.model("time", "m.value") == last
    handle = view.tab.locator(".noUi-handle").first
    handle.focus()
    for key, index in (("Home", 0), ("ArrowRight", 1), ("ArrowRight", 2)):
        handle.press(key)
        view.tab.wait_for_function(f"() => Bokeh.documents[0].get_model_by_name('time').value === {index}")
        counts = {layer: view.count(layer) for layer in layers}
        assert counts == {layer: _drawn(drift, name, index) for layer, name in layers.items()}, key
        # the thickness in µm, cell for cell: the largest and the sum as the dataset has them
        drawn = view.model("slick", "Array.from(m.data_source.data.value)")
        thickness = drift["oil_thickness"].values[index]
        np.testing.assert_allclose([max(drawn), sum(drawn)], [thickness.max() * 1e6, thickness.sum() * 1e6],
                                   rtol=1e-5)
        assert view.model("time_label", "m.text").startswith(f"2024-03-01 0{index}:00 UTC")
    assert _drawn(drift, "oil_thickness", 0) < _drawn(drift, "oil_thickness", 2)
    # the budget in tonnes (its values pass 1000 kg), with a line at the time shown
    assert view.model("budget_surface", "Math.max(...m.data_source.data.y)") == pytest.approx(
        drift["mass_surface"].values.max() / 1000)
    assert view.model("now", "m.location") == pytest.approx(
        drift["time"].values[2].astype("datetime64[ms]").astype(np.int64))
    assert view.errors() == [] and view.outside == []


def test_hostile_names_are_text_and_every_cell_lies_in_the_framed_view(opened, drift):
    view = opened(drift)
    assert view.js("() => window.pwned") is None
    assert view.js("() => document.querySelectorAll('img[src=x]').length") == 0
    assert HOSTILE in view.js("() => document.title")
    # the map's attribution is shown as text in the page's footer (in a shadow root)
    footer = view.tab.get_by_text(re.compile("Coastline from the forecast"))
    assert HOSTILE in footer.inner_text()
    box = view.js("""() => { const f = Bokeh.documents[0].get_model_by_name('map');
                             return [f.x_range.start, f.x_range.end, f.y_range.start, f.y_range.end]; }""")
    for layer in ("slick", "probability", "stranded"):
        data = view.model(layer, "[Math.min(...m.data_source.data.left), Math.max(...m.data_source.data.right),"
                                 " Math.min(...m.data_source.data.bottom), Math.max(...m.data_source.data.top)]")
        assert box[0] <= data[0] and data[1] <= box[1] and box[2] <= data[2] and data[3] <= box[3], layer
    # framed on the oil, not the whole map: a fraction of its width
    west, east = page._mercator_x([drift["lon_bnds"].values[0, 0], drift["lon_bnds"].values[-1, 1]])
    assert box[1] - box[0] < 0.8 * (east - west)
    # everything fits the window's width: no sideways scrolling
    assert view.js("() => document.documentElement.scrollWidth <= document.documentElement.clientWidth")
    assert view.errors() == []


def test_play_runs_the_times_and_stops_at_the_last(opened, single):
    view = opened(single)
    last = single.sizes["time"] - 1
    view.tab.get_by_role("button", name=re.compile("Play")).click()
    view.tab.wait_for_function(f"() => Bokeh.documents[0].get_model_by_name('time').value === 1")
    assert view.count("slick") == _drawn(single, "density", 1)
    view.tab.wait_for_function(f"() => Bokeh.documents[0].get_model_by_name('time').value === {last}",
                               timeout=15_000)
    view.tab.get_by_role("button", name=re.compile("Play")).wait_for()  # stopped by itself
    assert view.count("slick") == _drawn(single, "density", last)
    # one member: no probability layer; today's budget in particles
    assert view.count("probability") is None and view.count("stranded") is None
    assert view.model("budget_afloat", "Array.from(m.data_source.data.y)") == pytest.approx(
        single["particles_afloat"].values[0].tolist())
    assert view.model("budget_released", "true") and view.model("budget_surface", "true") is None
    assert view.errors() == [] and view.outside == []


def test_web_tiles_are_off_until_switched_on(opened, single):
    view = opened(single)
    view.tab.wait_for_timeout(500)
    assert view.outside == []
    view.tab.get_by_role("button", name=re.compile("web map tiles")).click()
    view.tab.wait_for_function("() => Bokeh.documents[0].get_model_by_name('tiles').visible")
    view.tab.wait_for_timeout(1000)
    assert view.outside and all(re.search(r"/\d+/\d+/\d+\.png$", url) for url in view.outside)
    # offline, the tiles fail to load and the page goes on without them
    assert [m for m in view.messages if m[0] == "pageerror"] == []


def test_a_forecast_of_one_time_has_no_slider_and_still_draws(opened):
    start_only = _run(1, hours=0, radius=3000.0)
    assert start_only.sizes["time"] == 1 and _drawn(start_only, "density", 0) > 1
    view = opened(start_only)
    assert view.model("time", "true") is None and view.model("play", "true") is None
    assert view.count("slick") == _drawn(start_only, "density", 0)
    assert view.errors() == [] and view.outside == []


def test_a_threshold_drops_only_the_thin_slick_cells_and_shrinks_the_file(opened, drift, tmp_path):
    thickness = drift["oil_thickness"].values
    thin = float(np.percentile(thickness[thickness > 0], 60))
    view = opened(drift, threshold=thin)
    last = drift.sizes["time"] - 1
    assert 0 < view.count("slick") == _drawn(drift, "oil_thickness", last, thin) < _drawn(drift, "oil_thickness",
                                                                                          last)
    assert view.count("probability") == _drawn(drift, "probability_of_oiling", last)
    assert (tmp_path / "page0.html").stat().st_size < page.write_html(drift, tmp_path / "all.html")
    assert view.errors() == []
