"""Every picture in docs/img is what its example draws now: each is drawn again from
examples/doc_images.py and compared with the committed file, pixel by pixel."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("matplotlib")
from PIL import Image  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
DOCS_IMG = REPO / "docs" / "img"
sys.path.insert(0, str(REPO / "examples"))
import doc_images  # noqa: E402

# A pixel differs when a channel moves by more than this: antialiasing and font hinting move
# edges by a few levels, a colour scale or a view moves the colours themselves.
LEVEL = 40
# The share of differing pixels allowed: a text's worth of edges, far below the oil's share.
SHARE = 0.002


def differing(drawn: np.ndarray, committed: np.ndarray) -> float:
    """The share of pixels that differ between two RGB pictures of one size."""
    assert drawn.shape == committed.shape, f"{drawn.shape[1]} x {drawn.shape[0]} pixels, " \
                                           f"committed {committed.shape[1]} x {committed.shape[0]}"
    gap = np.abs(drawn.astype(np.int16) - committed.astype(np.int16)).max(axis=2)
    return float((gap > LEVEL).mean())


def rgb(path: Path) -> np.ndarray:
    with Image.open(path) as picture:
        return np.asarray(picture.convert("RGB"))


def test_every_picture_in_the_docs_has_its_drawing_or_is_a_measurement():
    committed = {path.name for path in DOCS_IMG.glob("*.png")}
    assert committed == set(doc_images.IMAGES) | set(doc_images.MEASURED)
    referenced = "".join(path.read_text(encoding="utf-8") for path in [REPO / "README.md",
                                                                      *(REPO / "docs").glob("*.md")])
    assert all(f"img/{name}" in referenced for name in committed)


@pytest.mark.parametrize("name", list(doc_images.IMAGES))
def test_the_committed_picture_is_what_its_example_draws(name, tmp_path):
    for module in doc_images.NEEDS.get(name, ()):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
    doc_images.draw(name, tmp_path / name)
    share = differing(rgb(tmp_path / name), rgb(DOCS_IMG / name))
    assert share <= SHARE, (f"docs/img/{name} differs from its drawing in {share:.2%} of its pixels: "
                            "redraw it with python examples/doc_images.py")


def test_the_tolerance_sees_a_changed_colour_scale_or_view(tmp_path):
    pytest.importorskip("xarray")
    pytest.importorskip("global_land_mask")
    import forecast_48h

    from velmora_tools.forecast import plot as geoplot

    ds = forecast_48h.run_forecast(tmp_path)
    committed = rgb(DOCS_IMG / "forecast_gulf.png")
    forecast_48h.save_figure(ds, tmp_path / "same.png")
    assert differing(rgb(tmp_path / "same.png"), committed) <= SHARE
    west, south, east, north = geoplot.resolve_view(ds, "auto")
    shifted = (west + 0.02, south, east + 0.02, north)  # about 2 km east, the same size
    for name, kwargs in (("linear", {"scale": "linear"}), ("top", {"vmax": 100.0}), ("view", {"view": shifted})):
        geoplot.save_png(ds, tmp_path / f"{name}.png", **kwargs)
        assert differing(rgb(tmp_path / f"{name}.png"), committed) > 5 * SHARE, name
