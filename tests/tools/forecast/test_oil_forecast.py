"""An oil type in a forecast: the plan builds its weathering, the particle path weathers the
oil with the wind of the forcing and the sea's temperature, the budget adds up to the
release, and the command line lists the oils, refuses what cannot apply and draws the budget."""

from __future__ import annotations

import datetime as dt
import math
import warnings

import numpy as np
import pytest

from cf_forcing import dataset, uniform
from velmora_tools import cli, forecast
from velmora_tools.forecast.oil import oil_by_name, oils
from velmora_tools.forecast.plan import plan_forecast
from velmora_tools.forecast.weathering import Weathering
from velmora_tools.geo import GeoReference
from velmora_tools.maps import GeoMap

START = dt.datetime(2024, 1, 1)
LAT, LON = 5.0, 10.0
COMPARTMENTS = ("surface", "stranded", "left_map", "evaporated", "dispersed", "biodegraded")


def open_sea() -> GeoMap:
    cell = 0.5 / 111.195
    georef = GeoReference(west=LON - 30 * cell, north=LAT + 20 * cell, cell_deg=cell, rows=40, columns=60,
                          cell_deg_lon=cell)
    return GeoMap(name="sea", grid=np.ones((40, 60), dtype=np.int32), georeference=georef, description="",
                  attribution="")


def wind(speed: float):
    axes = dict(lat=np.arange(LAT - 1, LAT + 1.001, 0.05), lon=np.arange(LON - 1, LON + 1.001, 0.05))
    return dataset(uniform(speed), uniform(0.0), kind="wind", **axes)


def run(hours=12, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return forecast.run(open_sea(), LAT, LON, START, dt.timedelta(hours=hours), dt.timedelta(minutes=10),
                            particles=50, **kwargs)


def test_the_plan_builds_the_weathering_of_the_oil_named():
    plan = plan_forecast(open_sea(), LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=10),
                         oil_type="ifo 180", temperature=4.0)
    assert isinstance(plan.weathering, Weathering)
    assert plan.weathering.oil is oil_by_name("IFO-180")
    assert plan.weathering.temperature_k == pytest.approx(277.15)
    default = plan_forecast(open_sea(), LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=10),
                            oil_type=oil_by_name("Brent"))
    assert default.weathering.temperature_k == pytest.approx(288.15)
    assert plan_forecast(open_sea(), LAT, LON, START, dt.timedelta(hours=1),
                         dt.timedelta(minutes=10)).weathering is None


@pytest.mark.parametrize("arguments, error, message", [
    ({"oil_type": "Bernt"}, ValueError, "close names: Brent"),
    ({"temperature": 10.0}, ValueError, "needs oil_type"),
    ({"oil_type": "Brent", "temperature": 55.0}, ValueError, "outside -3..40 deg C"),
    ({"oil_type": "Brent", "weathering": Weathering(oil_by_name("Brent"))}, TypeError, "not both"),
    ({"oil_type": "Brent", "transport": "cells"}, ValueError, "transport='particles'"),
    ({"oil_type": 7}, TypeError, "name or an Oil"),
])
def test_an_oil_that_cannot_apply_is_refused(arguments, error, message):
    with pytest.raises(error, match=message):
        plan_forecast(open_sea(), LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=10), **arguments)


@pytest.mark.parametrize("speed", [0.0, 10.0])
def test_a_forecast_weathers_the_oil_as_the_weathering_does_alone(speed):
    # a uniform wind: each particle weathers as one particle stepped by hand
    oil = oil_by_name("Brent")
    ds = run(oil_type="Brent", temperature=10.0, oil_volume=5.0, wind=wind(speed) if speed else None,
             windage=0.001)
    released = float(ds.mass_released[0, -1])
    assert released == pytest.approx(5.0 * oil.density_kg_m3)
    assert ds.attrs["oil_density_kg_m3"] == oil.density_kg_m3
    parts = sum(ds[f"mass_{name}"].values for name in COMPARTMENTS)
    np.testing.assert_allclose(parts, ds.mass_released.values, rtol=1e-12)
    alone = Weathering(oil)
    state = {"mass": np.array([1.0]), "water": np.zeros(1), "age": np.zeros(1)}
    totals = {"evaporated": 0.0, "dispersed": 0.0}
    for _ in range(12 * 6):
        removed = alone.step(state, np.array([0]), 600.0, 283.15, speed, None)
        for key in totals:
            totals[key] += removed[key]
    assert float(ds.mass_evaporated[0, -1]) / released == pytest.approx(totals["evaporated"], rel=1e-9)
    assert float(ds.mass_dispersed[0, -1]) / released == pytest.approx(totals["dispersed"], rel=1e-9, abs=1e-15)
    assert float(ds.mass_evaporated[0, -1]) / released > 0.2  # a light crude in half a day
    assert (float(ds.mass_dispersed[0, -1]) > 0) == (speed > 5)


def test_the_command_lists_the_oils(capsys):
    assert cli.main(["oils"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == len(oils()) + 1 >= 21
    brent = next(line for line in lines if line.startswith("Brent "))
    assert "light crude" in brent and f"{oil_by_name('Brent').density_kg_m3:.1f}" in brent


SPILL = ["gulf_of_mexico", "--lat", "28.736", "--lon", "-88.387", "--hours", "2", "--step-minutes", "15"]


@pytest.mark.parametrize("extra, status, message", [
    (["--oil", "dieselfule"], 2, "--oil: unknown oil 'dieselfule'; close names: Diesel fuel"),
    (["--oil", "brent", "--temperature", "45"], 2, "--temperature: need -3..40"),
    (["--temperature", "10"], 2, "--temperature: needs --oil"),
    (["--budget-png", "{d}/b.png"], 2, "--budget-png: needs --oil"),
    (["--oil", "brent", "--budget-png", "{d}/b.jpg"], 2, "not '.jpg'"),
    (["--oil", "brent", "--transport", "cells"], 1, "applies to transport='particles'"),
])
def test_the_command_refuses_an_oil_that_cannot_apply(extra, status, message, tmp_path, capsys):
    argv = [*SPILL, "--out", str(tmp_path / "f.nc"), *[a.format(d=tmp_path) for a in extra]]
    assert cli.main(["forecast", *argv]) == status
    assert message in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


def test_the_command_draws_and_prints_the_budget(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    argv = ["forecast", *SPILL, "--out", str(tmp_path / "f.nc"), "--oil", "Diesel fuel", "--oil-volume", "20",
            "--temperature", "20", "--budget-png", str(tmp_path / "budget.png")]
    assert cli.main(argv) == 0
    out = capsys.readouterr().out.splitlines()
    oil = oil_by_name("Diesel fuel")
    evaporated = float(oil.evaporated_fraction(293.15, 2.0))
    assert out[-1].startswith(f"oil budget at the end (one member): {20 * oil.density_kg_m3 / 1000:.4g} t (20 m3) "
                              "released; ")
    assert f"evaporated {100 * evaporated:.1f} %" in out[-1]
    assert (tmp_path / "budget.png").read_bytes()[:4] == b"\x89PNG"
    assert math.isclose(evaporated, (0.31 + 0.018 * 20) / 100 * math.sqrt(120))
