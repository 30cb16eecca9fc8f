"""An onshore current pushes a slick onto the Dutch coast of the bundled North Sea map: most
of the oil strands, the stranded oil lies only in coast cells, and the budget adds up to the
release at every output, also once the wind turns offshore and stranded oil floats off."""

from __future__ import annotations

import datetime as dt
import math
import warnings

import numpy as np
import pytest

from cf_forcing import dataset, uniform
from velmora_tools import forecast, maps
from velmora_tools.forecast.members import coastal_cells

START = dt.datetime(2024, 3, 1)
SPILL = (52.5, 4.0)  # 39 km off the coast of Holland
AXES = dict(lat=np.arange(50.5, 55.01, 0.05), lon=np.arange(0.0, 8.01, 0.05))
TIMES = [np.datetime64(START) + np.timedelta64(h, "h") for h in (0, 36, 37, 72)]
BUDGET = ("surface", "stranded", "left_map", "evaporated", "dispersed", "biodegraded")


def onshore(turns: bool):
    """0.4 m/s east and a 5 m/s westerly; with ``turns``, no current and a 10 m/s easterly after 36 h."""
    after = (0.0, -10.0) if turns else (0.4, 5.0)
    currents = dataset([uniform(0.4), uniform(0.4), uniform(after[0]), uniform(after[0])], uniform(0.0),
                       times=TIMES, **AXES)
    wind = dataset([uniform(5.0), uniform(5.0), uniform(after[1]), uniform(after[1])], uniform(0.0), kind="wind",
                   times=TIMES, **AXES)
    return currents, wind


def run(hours: int, turns: bool, **kwargs):
    currents, wind = onshore(turns)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return forecast.run("north_sea", *SPILL, START, dt.timedelta(hours=hours), dt.timedelta(minutes=20),
                            currents=currents, wind=wind, windage=0.03, diffusivity=10.0, particles=500,
                            oil_type="Brent", oil_volume=200.0, output_every=dt.timedelta(hours=6), **kwargs)


def _check_budget_and_coast(ds):
    released = ds.mass_released.values
    np.testing.assert_allclose(sum(ds[f"mass_{name}"].values for name in BUDGET), released, rtol=1e-12)
    assert np.all(released[:, 1:] > 0)
    coast = coastal_cells(maps.get("north_sea").grid)
    stranded = ds.stranded_mass.values
    assert stranded.max() > 0
    assert float(np.abs(stranded[:, ~coast]).max()) == 0.0
    # the cells' stranded mass is the budget's
    np.testing.assert_allclose(stranded.sum(axis=(1, 2)), ds.mass_stranded.values[0], rtol=1e-5)


def test_an_onshore_current_strands_the_slick_on_coast_cells():
    ds = run(36, turns=False)
    _check_budget_and_coast(ds)
    afloat_or_ashore = ds.mass_surface.values[0, -1] + ds.mass_stranded.values[0, -1]
    assert ds.mass_stranded.values[0, -1] / afloat_or_ashore > 0.95
    first = ds.first_arrival_time.values
    hours = (first[~np.isnat(first)].min() - ds.time.values[0]) / np.timedelta64(1, "h")
    # 39 km at 0.4 m/s plus 3 % of 5 m/s: some 20 h
    assert 15 < hours < 22
    # on the coast of Holland, east of the spill
    lon = ds.lon.values[np.nonzero(ds.stranded_mass.values[-1].max(axis=0))[0]]
    assert 4.2 < lon.min() and lon.max() < 5.0


@pytest.mark.parametrize("half_life, stays", [(24.0, (0.2, 0.7)), (math.inf, (0.95, 1.0))])
def test_once_the_wind_turns_offshore_stranded_oil_floats_off_with_its_half_life(half_life, stays):
    ds = run(72, turns=True, refloat_half_life=half_life)
    _check_budget_and_coast(ds)
    hours = (ds.time.values - ds.time.values[0]) / np.timedelta64(1, "h")
    at36, at72 = (int(np.argmin(np.abs(hours - h))) for h in (36, 72))
    ashore = ds.mass_stranded.values[0] / (ds.mass_surface.values[0] + ds.mass_stranded.values[0])
    assert ashore[at36] > 0.9
    assert stays[0] < ashore[at72] / ashore[at36] <= stays[1]
