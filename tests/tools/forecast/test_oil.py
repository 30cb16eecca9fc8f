"""The oil table and the ways to name an oil: every figure sourced, names found whatever
their spelling, one's own oil checked, ADIOS records read."""

from __future__ import annotations

import json

import numpy as np
import pytest

from velmora_tools.forecast.oil import CLASSES, Oil, from_adios, oil_by_name, oils, references

BRENT_LIKE = {"name": "My crude", "api": 35.0, "viscosity_cst": 8.0, "pour_point_c": -10.0,
              "evaporation": {"form": "ln", "a": 3.0, "b": 0.045}, "class": "light crude"}


def test_the_table_covers_what_responders_meet_and_sources_every_figure():
    table = oils()
    assert len(table) >= 20
    assert {oil.oil_class for oil in table} == set(CLASSES)
    for wanted in ("IFO-180", "IFO-380", "Bunker C", "Gasoline", "Jet A-1", "Kerosene", "Diesel fuel",
                   "Marine gas oil", "Condensate"):
        assert oil_by_name(wanted).name == wanted
    cited = references()
    for oil in table:
        assert set(oil.sources) == {"density", "viscosity", "pour_point", "evaporation",
                                    "max_evaporated_fraction", "emulsification"}, oil.name
        assert set(oil.sources.values()) <= set(cited), oil.name
    # crudes follow the logarithm, distillates and fuel oils the square root (Fingas 2004)
    assert all(o.evaporation_form == "ln" for o in table if o.oil_class.endswith("crude"))
    assert all(o.evaporation_form == "sqrt" for o in table if o.oil_class in ("diesel", "kerosene",
                                                                               "intermediate fuel oil"))
    names = [oil.name.casefold() for oil in table]
    assert len(names) == len(set(names))


@pytest.mark.parametrize("asked, name", [
    ("brent", "Brent"), ("  BRENT ", "Brent"), ("ifo 180", "IFO-180"), ("IFO380", "IFO-380"),
    ("jet-a1", "Jet A-1"), ("hfo", "Bunker C"), ("west texas  intermediate", "West Texas Intermediate"),
    ("mgo", "Marine gas oil"), ("Alaska North Slope", "Prudhoe Bay"),
])
def test_names_and_aliases_whatever_the_case_spaces_and_dashes(asked, name):
    assert oil_by_name(asked).name == name


@pytest.mark.parametrize("asked, close", [("Bernt", "Brent"), ("IFO-18", "IFO-180"), ("dieselfule", "Diesel fuel")])
def test_an_unknown_oil_lists_the_close_names(asked, close):
    with pytest.raises(ValueError, match="unknown oil") as caught:
        oil_by_name(asked)
    assert close in str(caught.value)


def test_temperature_laws():
    brent = oil_by_name("Brent")
    assert brent.density(288.15) == pytest.approx(brent.density_kg_m3)
    assert brent.density(298.15) < brent.density(288.15) < brent.density(278.15)
    assert brent.kinematic_viscosity(288.15) == pytest.approx(brent.viscosity_cst * 1e-6)
    assert brent.kinematic_viscosity(298.15) < brent.kinematic_viscosity(278.15)
    # the residual grades are specified at 50 deg C: much more viscous at sea temperature
    ifo = oil_by_name("IFO-380")
    assert ifo.kinematic_viscosity(323.15) == pytest.approx(380e-6)
    assert ifo.kinematic_viscosity(288.15) > 5 * 380e-6
    assert oil_by_name("Maya").api == pytest.approx(21.8, abs=0.05)


def test_ones_own_oil_from_a_mapping():
    oil = Oil.from_mapping(BRENT_LIKE)
    assert oil.density_kg_m3 == pytest.approx(141.5 / 166.5 * 999.016)
    assert (oil.emulsification_onset, oil.max_water_fraction) == (0.20, 0.70)  # the class's values
    assert oil.evaporated_fraction(288.15, 24.0) == pytest.approx((3.0 + 0.045 * 15) / 100 * np.log(1440))
    # the bundled entries go through the same door
    assert Oil.from_mapping(json.loads(json.dumps({**BRENT_LIKE, "class": "diesel"}))).max_water_fraction == 0.0


@pytest.mark.parametrize("change, message", [
    ({"evaporation": None}, "lacks evaporation"),
    ({"api": None}, "density_kg_m3 or api"),
    ({"densty": 850.0}, "unknown properties densty"),
    ({"api": None, "density_kg_m3": 1500.0}, "density_kg_m3 = 1500 kg/m3 is implausible"),
    ({"viscosity_cst": -3.0}, "viscosity_cst = -3"),
    ({"pour_point_c": "cold"}, "pour_point_c must be a number"),
    ({"evaporation": {"form": "exp", "a": 1.0, "b": 0.0}}, "neither 'ln' nor 'sqrt'"),
    ({"evaporation": {"form": "ln", "a": -5.0, "b": 0.01}}, "would not evaporate"),
    ({"max_water_fraction": 1.0}, "max_water_fraction = 1 fraction is implausible"),
    ({"class": "bitumen"}, "class 'bitumen' is none of"),
    ({"name": " "}, "non-empty string"),
])
def test_a_missing_or_implausible_property_is_refused_by_name(change, message):
    with pytest.raises(ValueError, match=message):
        Oil.from_mapping({**BRENT_LIKE, **change})


def _quantity(value, unit, unit_type):
    return {"value": value, "unit": unit, "unit_type": unit_type}


def adios_record(product_type="Crude Oil NOS", emulsion=True):
    temperature = lambda c: _quantity(c, "C", "temperature")  # noqa: E731
    cut = lambda f, c: {"fraction": _quantity(f, "fraction", "massfraction"), "vapor_temp": temperature(c)}  # noqa: E731
    sample = {
        "metadata": {"name": "Fresh Oil Sample", "short_name": "Fresh",
                     "fraction_evaporated": _quantity(0.0, "fraction", "massfraction")},
        "physical_properties": {
            "densities": [{"density": _quantity(0.865, "g/mL", "density"), "ref_temp": temperature(15.0)}],
            "kinematic_viscosities": [{"viscosity": _quantity(20.0, "cSt", "kinematicviscosity"),
                                       "ref_temp": temperature(15.0)}],
            "pour_point": {"measurement": temperature(-12.0)}},
        "distillation_data": {"type": "mass fraction",
                              "cuts": [cut(0.05, 100.0), cut(0.25, 260.0), cut(0.60, 500.0)]},
    }
    if emulsion:
        sample["environmental_behavior"] = {"emulsions": [{"water_content": _quantity(80.0, "%", "massfraction"),
                                                           "visual_stability": "Stable",
                                                           "age": _quantity(0, "day", "time")}]}
    return {"oil_id": "XX000001", "metadata": {"name": "Test Crude", "product_type": product_type, "API": 32.0},
            "sub_samples": [sample]}


def test_an_adios_record_becomes_an_oil(tmp_path):
    pytest.importorskip("adios_db")
    path = tmp_path / "record.json"
    path.write_text(json.dumps(adios_record()))
    oil = from_adios(path)
    assert (oil.name, oil.oil_class) == ("Test Crude", "light crude")
    assert (oil.density_kg_m3, oil.viscosity_cst, oil.pour_point_c) == pytest.approx((865.0, 20.0, -12.0))
    # 15 % distilled at 180 deg C (between the cuts at 100 and 260): Fingas's generic crude equation
    assert (oil.evaporation_form, oil.evaporation_a, oil.evaporation_b) == ("ln", pytest.approx(1.8), 0.045)
    assert oil.max_evaporated_fraction == pytest.approx(0.60)
    assert oil.max_water_fraction == pytest.approx(0.80)
    assert 0.0 < oil.emulsification_onset < 0.3
    product = from_adios(adios_record("Distillate Fuel Oil", emulsion=False))
    assert (product.evaporation_form, product.evaporation_a) == ("sqrt", pytest.approx(0.0254 * 15 - 0.15))
    assert product.max_water_fraction == 0.0


def test_an_adios_record_without_a_pour_point_is_refused():
    pytest.importorskip("adios_db")
    record = adios_record()
    del record["sub_samples"][0]["physical_properties"]["pour_point"]
    with pytest.raises(ValueError, match="has no pour point"):
        from_adios(record)
