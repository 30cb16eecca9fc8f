"""Weathering against the published laws' closed forms: evaporation as the oil's equation
says, water taken up towards its maximum, mass removed and never created, each process
switchable, and the same result for steps of 5, 15 and 60 minutes."""

from __future__ import annotations

import math

import numpy as np
import pytest

from velmora_tools.forecast.oil import oil_by_name
from velmora_tools.forecast.weathering import (Weathering, constant_temperature_k, sea_temperature,
                                               temperature_to_kelvin, wave_height_from_wind)

PROCESSES = ("evaporation", "emulsification", "dispersion", "biodegradation")
REMOVED = {"evaporation": "evaporated", "dispersion": "dispersed", "biodegradation": "biodegraded"}


def fresh(n=4, mass=100.0):
    return {"mass": np.full(n, mass), "water": np.zeros(n), "age": np.zeros(n)}


def weather(weathering, hours, dt_s=600.0, temperature_k=288.15, wind=5.0, n=4, waves=None, state=None):
    """Steps over ``hours``; the state and the kg removed by each process in total."""
    state = fresh(n) if state is None else state
    totals = {"evaporated": 0.0, "dispersed": 0.0, "biodegraded": 0.0}
    for _ in range(round(hours * 3600 / dt_s)):
        removed = weathering.step(state, np.arange(len(state["mass"])), dt_s, temperature_k, wind, waves)
        state["age"] += dt_s
        for key, value in removed.items():
            totals[key] += value
    return state, totals


@pytest.mark.parametrize("name", ["Brent", "Diesel fuel", "IFO-180"])
@pytest.mark.parametrize("celsius", [5.0, 15.0, 25.0])
def test_evaporation_follows_the_oils_equation_at_a_constant_temperature(name, celsius):
    oil = oil_by_name(name)
    weathering = Weathering(oil, emulsification=False, dispersion=False)
    state = fresh()
    for hours in (1, 6, 24):
        state, _ = weather(weathering, hours - state["age"][0] / 3600, temperature_k=celsius + 273.15, state=state)
        expected = oil.evaporated_fraction(celsius + 273.15, hours)
        assert state["evaporated"] == pytest.approx(expected, rel=1e-9, abs=1e-12)
        assert state["mass"] == pytest.approx(100.0 * (1 - expected), rel=1e-9)
    c = (oil.evaporation_a + oil.evaporation_b * celsius) / 100
    by_hand = c * (math.log(24 * 60) if oil.evaporation_form == "ln" else math.sqrt(24 * 60))
    assert state["evaporated"][0] == pytest.approx(max(by_hand, 0.0))


def test_a_light_crude_loses_a_fifth_in_a_day_a_heavy_fuel_oil_a_few_percent():
    for name, low, high in (("Brent", 0.20, 0.6), ("Alberta Sweet Mixed Blend", 0.20, 0.6),
                            ("Bunker C", 0.005, 0.05), ("IFO-380", 0.005, 0.05)):
        _, removed = weather(Weathering(oil_by_name(name)), 24, n=1)
        assert low <= removed["evaporated"] / 100.0 <= high, name


def test_a_warmer_sea_evaporates_more_and_the_clock_carries_a_temperature_change():
    oil = oil_by_name("Brent")
    weathering = Weathering(oil, emulsification=False, dispersion=False)
    cold, _ = weather(weathering, 12, temperature_k=278.15)
    warm, _ = weather(weathering, 12, temperature_k=298.15)
    assert warm["evaporated"][0] > cold["evaporated"][0]
    # 12 h cold then 12 h warm: the warm equation from the time at which it gives the cold fraction
    weather(weathering, 12, temperature_k=298.15, state=cold)
    c = oil.evaporation_coefficient(298.15)
    start_min = math.exp(oil.evaporated_fraction(278.15, 12) / c)
    assert cold["evaporated"][0] == pytest.approx(c * math.log(start_min + 12 * 60))


def test_water_approaches_the_oils_maximum_from_its_onset():
    brent = oil_by_name("Brent")
    weathering = Weathering(brent, dispersion=False)
    state, _ = weather(weathering, 1 / 60, dt_s=60.0, n=1)
    before = None
    while state["evaporated"][0] < brent.emulsification_onset - 0.02:
        state, _ = weather(weathering, 10 / 60, state=state)
        assert state["water"][0] == 0.0  # no uptake before the onset
        before = state["age"][0]
    assert before is not None
    state, _ = weather(weathering, 48, state=state)
    assert state["water"][0] == pytest.approx(brent.max_water_fraction, abs=1e-3)
    # an onset of 0: the closed form of dY/dt = k (U + 1)^2 (1 - Y / Ymax) from the start
    bunker = oil_by_name("Bunker C")
    state, _ = weather(Weathering(bunker, dispersion=False, evaporation=False), 2, wind=3.0, n=1)
    y_max = bunker.max_water_fraction
    assert state["water"][0] == pytest.approx(y_max * (1 - math.exp(-2e-6 * 16 * 7200 / y_max)))
    # distillates take up none
    state, _ = weather(Weathering(oil_by_name("Diesel fuel")), 24, wind=10.0, n=1)
    assert state["water"][0] == 0.0


@pytest.mark.parametrize("name", ["Brent", "Gasoline", "Diesel fuel", "Bunker C"])
@pytest.mark.parametrize("wind", [0.0, 12.0])
def test_mass_is_removed_never_created_and_never_negative(name, wind):
    weathering = Weathering(oil_by_name(name), biodegradation=True)
    state = fresh(3)
    state["mass"] = np.array([100.0, 1e-9, 0.0])
    total = state["mass"].sum()
    removed_so_far = 0.0
    for _ in range(24 * 6):
        before = state["mass"].copy()
        removed = weathering.step(state, np.arange(3), 600.0, 288.15, wind, None)
        assert all(value >= 0.0 for value in removed.values())
        assert np.all(state["mass"] >= 0.0) and np.all(state["mass"] <= before)
        assert np.all(np.isfinite(state["mass"])) and np.all((state["water"] >= 0) & (state["water"] < 1))
        removed_so_far += sum(removed.values())
        assert state["mass"].sum() + removed_so_far == pytest.approx(total, rel=1e-12)


@pytest.mark.parametrize("off", PROCESSES)
def test_a_process_switched_off_does_nothing(off):
    oil = oil_by_name("Brent")
    everything = dict.fromkeys(PROCESSES, True)
    state, removed = weather(Weathering(oil, **{**everything, off: False}), 24, wind=12.0)
    on_state, on_removed = weather(Weathering(oil, **everything), 24, wind=12.0)
    if off in REMOVED:
        assert removed[REMOVED[off]] == 0.0 and on_removed[REMOVED[off]] > 0.0
    else:
        assert np.all(state["water"] == 0.0) and np.all(on_state["water"] > 0.0)


def test_particles_outside_the_index_are_left_alone_and_new_ones_start_fresh():
    weathering = Weathering(oil_by_name("Brent"), biodegradation=True)
    state = fresh(4)
    for _ in range(6):
        weathering.step(state, np.array([0, 2]), 600.0, np.array([288.15, 290.0]), np.array([8.0, 12.0]), None)
    assert list(state["mass"][[1, 3]]) == [100.0, 100.0] and list(state["water"][[1, 3]]) == [0.0, 0.0]
    assert np.all(state["mass"][[0, 2]] < 100.0)
    assert list(state["evaporated"][[1, 3]]) == [0.0, 0.0]
    # particles released since: the weathering's own arrays grow with zeros
    for key in ("mass", "water", "age"):
        state[key] = np.concatenate([state[key], [100.0 if key == "mass" else 0.0]])
    weathering.step(state, np.array([4]), 600.0, 288.15, 5.0, None)
    assert state["evaporated"].shape == (5,)
    assert state["evaporated"][4] == pytest.approx(oil_by_name("Brent").evaporated_fraction(288.15, 600 / 3600))


@pytest.mark.parametrize("name", ["Brent", "Condensate", "Diesel fuel", "Maya", "Bunker C"])
@pytest.mark.parametrize("wind", [5.0, 10.0])
def test_the_time_step_changes_the_budget_by_under_one_and_a_half_points(name, wind):
    # 5, 15 and 60 minutes; evaporation and water are exact, dispersion follows the thickening oil
    results = {}
    for dt_s in (300.0, 900.0, 3600.0):
        state, removed = weather(Weathering(oil_by_name(name)), 48, dt_s=dt_s, wind=wind, n=1)
        results[dt_s] = np.array([removed["evaporated"] / 100, removed["dispersed"] / 100, state["water"][0]])
    for dt_s in (900.0, 3600.0):
        assert np.abs(results[dt_s] - results[300.0]).max() < 0.015, (dt_s, results)


def test_dispersion_from_breaking_waves_with_the_wind_sea_when_no_waves_are_given():
    oil = oil_by_name("Diesel fuel")
    weathering = Weathering(oil, evaporation=False, emulsification=False)
    _, calm = weather(weathering, 6, wind=5.0)
    assert calm["dispersed"] == 0.0  # no breaking below 5 m/s
    _, windy = weather(weathering, 6, wind=10.0)
    _, given = weather(weathering, 6, wind=10.0, waves=wave_height_from_wind(10.0))
    _, higher = weather(weathering, 6, wind=10.0, waves=2 * wave_height_from_wind(10.0))
    assert windy["dispersed"] == pytest.approx(given["dispersed"]) and windy["dispersed"] > 0
    assert higher["dispersed"] > windy["dispersed"]
    assert wave_height_from_wind(10.0) == pytest.approx(0.243 * 100 / 9.81)
    # a viscous emulsion hardly disperses
    _, bunker = weather(Weathering(oil_by_name("Bunker C")), 6, wind=10.0)
    assert bunker["dispersed"] < 0.05 * windy["dispersed"]


def test_viscosity_and_volume_of_the_emulsion():
    oil = oil_by_name("Brent")
    weathering = Weathering(oil)
    state = fresh(2)
    nu = weathering.viscosity(state, [0, 1], 288.15)
    assert nu == pytest.approx(oil.kinematic_viscosity(288.15))
    assert weathering.emulsion_volume(state, [0, 1], 288.15) == pytest.approx(100.0 / oil.density(288.15))
    state["water"][1] = 0.5
    state["evaporated"][1] = 0.2
    volume = weathering.emulsion_volume(state, np.array([0, 1]), 288.15)
    assert volume[1] == pytest.approx(2 * volume[0])
    ratio = weathering.viscosity(state, [1], 288.15)[0] / nu[0]
    density = 0.5 * oil.density(288.15) + 0.5 * 1025.0
    assert ratio == pytest.approx(math.exp(2.0) * math.exp(1.25 / (1 - 0.327)) * oil.density(288.15) / density)


@pytest.mark.parametrize("arguments, error, message", [
    ({"temperature_k": 15.0}, ValueError, "no sea temperature"),
    ({"wind_speed_m_s": -1.0}, ValueError, "wind_speed_m_s"),
    ({"wind_speed_m_s": np.ones(3)}, ValueError, "one value per particle"),
    ({"wave_height_m": np.array([1.0, np.nan])}, ValueError, "missing or infinite"),
    ({"dt_s": 0.0}, ValueError, "dt_s"),
    ({"index": np.array([0, 5])}, IndexError, "outside 0..3"),
    ({"index": np.array([1, 1])}, ValueError, "twice"),
])
def test_arguments_that_cannot_apply_are_refused(arguments, error, message):
    call = {"index": np.array([0, 1]), "dt_s": 600.0, "temperature_k": 288.15, "wind_speed_m_s": 5.0,
            "wave_height_m": None, **arguments}
    state = fresh()
    with pytest.raises(error, match=message):
        Weathering(oil_by_name("Brent")).step(state, **call)
    assert np.all(state["mass"] == 100.0)
    with pytest.raises(TypeError, match="needs an Oil"):
        Weathering("Brent")


@pytest.mark.parametrize("values, units, kelvin", [
    (288.15, "K", 288.15), (15.0, "degC", 288.15), (15.0, "degree_Celsius", 288.15), (15.0, "Celsius", 288.15),
    (15.0, "degrees C", 288.15), (290.0, "kelvin", 290.0), (np.array([10.0, np.nan]), "deg_C", [283.15, np.nan]),
])
def test_water_temperature_units(values, units, kelvin):
    np.testing.assert_allclose(temperature_to_kelvin(values, units), kelvin)


@pytest.mark.parametrize("values, units, message", [
    (15.0, "degF", "neither K nor degC"), (15.0, None, "needs units"), (288.15, "degC", "outside"),
    (15.0, "K", "outside"),
])
def test_water_temperature_units_that_cannot_apply_are_refused(values, units, message):
    with pytest.raises(ValueError, match=message):
        temperature_to_kelvin(values, units)


def test_a_constant_temperature_and_one_read_from_a_cf_dataset():
    xr = pytest.importorskip("xarray")
    assert constant_temperature_k(15.0) == pytest.approx(288.15)
    with pytest.raises(ValueError, match="outside"):
        constant_temperature_k(60.0)
    field = np.array([[10.0, 12.0], [14.0, 16.0]])
    ds = xr.Dataset({
        "sst": (("lat", "lon"), field + 1.0, {"standard_name": "sea_surface_temperature", "units": "degC"}),
        "thetao": (("lat", "lon"), field, {"standard_name": "sea_water_temperature", "units": "degC"}),
    })
    found = sea_temperature(ds)
    assert found.attrs["units"] == "K" and found.attrs["standard_name"] == "sea_water_temperature"
    np.testing.assert_allclose(found.values, field + 273.15)
    np.testing.assert_allclose(sea_temperature(ds.drop_vars("thetao")).values, field + 274.15)
    with pytest.raises(ValueError, match="no water temperature"):
        sea_temperature(ds.drop_vars(["thetao", "sst"]))
