"""The budget picture and line: the mean over members of each compartment against the
release, in kg and m3, with what cannot be drawn refused."""

from __future__ import annotations

import numpy as np
import pytest

from velmora_tools.forecast.budget import COMPARTMENTS, budget_table, format_budget, plot_budget

xr = pytest.importorskip("xarray")


@pytest.fixture
def ds():
    # two members that differ; each sums to the release at every time
    released = np.array([0.0, 1000.0, 2000.0, 2000.0, 2000.0])
    shares = {"mass_evaporated": (0.1, 0.3), "mass_dispersed": (0.05, 0.15), "mass_stranded": (0.0, 0.1),
              "mass_biodegraded": (0.0, 0.01), "mass_left_map": (0.0, 0.04)}
    variables = {}
    rest = np.ones((2, 5))
    for name, (a, b) in shares.items():
        share = np.array([[a] * 5, [b] * 5])
        variables[name] = (("member", "time"), share * released, {"units": "kg"})
        rest = rest - share
    variables["mass_surface"] = (("member", "time"), rest * released, {"units": "kg"})
    variables["mass_released"] = (("time",), released, {"units": "kg", "oil_density_kg_m3": 850.0})
    times = np.datetime64("2010-04-22T12:00", "ns") + np.arange(5) * np.timedelta64(1, "h")
    return xr.Dataset(variables, coords={"time": times, "member": [0, 1]})


def test_the_mean_over_members_adds_up_to_the_release(ds):
    table = budget_table(ds)
    assert table["mass_evaporated"][-1] == pytest.approx(0.2 * 2000)
    total = sum(table[name] for name, _, _ in COMPARTMENTS)
    np.testing.assert_allclose(total, table["mass_released"])


def test_the_line_gives_each_share_and_the_volume(ds):
    line = format_budget(ds)
    assert line.startswith("oil budget at the end (mean over 2 members): 2 t (2.353 m3) released; ")
    for text, share in (("afloat", 62.5), ("evaporated", 20.0), ("dispersed", 10.0), ("stranded", 5.0),
                        ("biodegraded", 0.5), ("left the map", 2.0)):
        assert f"{text} {share:.1f} %" in line
    # a density given wins over the dataset's
    assert "(2 m3)" in format_budget(ds, density=1000.0)
    ds["mass_released"].attrs.clear()
    assert "m3" not in format_budget(ds)


def test_a_budget_in_fractions_of_the_release_is_given_in_percent(ds):
    shares = ds.copy()
    for name in ("mass_released", *(name for name, _, _ in COMPARTMENTS)):
        shares[name] = shares[name] / 2000.0
        shares[name].attrs = {"units": "1", "oil_density_kg_m3": 850.0}
    line = format_budget(shares)
    assert line.startswith("oil budget at the end (mean over 2 members), shares of the oil released: afloat 62.5 %")
    assert "kg" not in line and "m3" not in line
    pytest.importorskip("matplotlib")
    axes = plot_budget(shares).axes[0]
    assert axes.get_ylabel() == "oil, % of the oil released" and not axes.child_axes
    assert axes.collections[-1].get_paths()[0].vertices[:, 1].max() == pytest.approx(100.0)


def test_the_picture_stacks_the_compartments_under_the_release(ds, tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "budget.png"
    figure = plot_budget(ds, path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert [p.name for p in tmp_path.iterdir()] == ["budget.png"]  # nothing temporary left
    axes = figure.axes[0]
    labels = [t.get_text() for t in axes.get_legend().get_texts()]
    assert labels == ["released", "left the map", "evaporated", "biodegraded", "dispersed", "stranded", "afloat"]
    # the top of the stack is the release, in kg (under 10 t)
    top = axes.collections[-1].get_paths()[0].vertices[:, 1].max()
    assert top == pytest.approx(2000.0)
    assert axes.get_ylabel() == "oil, kg" and axes.get_xlabel() == "time (UTC)"
    assert any(child.get_ylabel() == "oil, m³" for child in axes.child_axes)


@pytest.mark.parametrize("spoil, message", [
    (lambda ds: ds.drop_vars(["mass_stranded", "mass_left_map"]), "lacks mass_stranded, mass_left_map"),
    (lambda ds: ds.assign(mass_dispersed=-ds["mass_dispersed"]), "negative or missing"),
    (lambda ds: ds.assign(mass_released=ds["mass_released"].expand_dims(lat=[1.0])), "dimensions"),
])
def test_a_dataset_without_a_usable_budget_is_refused(ds, spoil, message):
    with pytest.raises(ValueError, match=message):
        format_budget(spoil(ds))


def test_a_picture_name_that_is_not_png_or_an_implausible_density_is_refused(ds, tmp_path):
    with pytest.raises(ValueError, match="not '.jpg'"):
        plot_budget(ds, tmp_path / "budget.jpg")
    with pytest.raises(ValueError, match="implausible"):
        format_budget(ds, density=8.5)
    assert not list(tmp_path.iterdir())
