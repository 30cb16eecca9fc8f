"""Oil types: the bundled table (``data/oils.json``, every figure with its source), one's own
oil from a mapping, and records in the NOAA ADIOS JSON format through ``adios-db``.

    from velmora_tools.forecast.oil import oil_by_name
    brent = oil_by_name("brent")
    brent.evaporated_fraction(288.15, hours=24.0)   # the published equation at 15 deg C

Evaporation follows the empirical equations of Fingas (2004): the percent of the oil's mass
evaporated is ``(a + b T) ln(t)`` or ``(a + b T) sqrt(t)``, T in deg C, t in minutes, capped at
the oil's ``max_evaporated_fraction``. Density falls with temperature by a thermal expansion
of 0.0008 per K and the kinematic viscosity by ``exp(5000 K (1/T - 1/T_ref))``, the
temperature laws of NOAA's ADIOS 2 (Lehr et al. 2002).
"""

from __future__ import annotations

import difflib
import json
import math
import os
import re
from collections.abc import Mapping
from dataclasses import dataclass, field
from functools import lru_cache
from importlib import resources
from typing import Any

import numpy as np

from .._optional import require

__all__ = ["CLASSES", "EVAPORATION_FORMS", "Oil", "from_adios", "oil_by_name", "oil_names", "oils"]

#: The oil classes of the table, lightest first.
CLASSES = ("gasoline", "condensate", "kerosene", "diesel", "light crude", "medium crude", "heavy crude",
           "intermediate fuel oil", "heavy fuel oil")
#: The two published forms of the evaporation equation.
EVAPORATION_FORMS = ("ln", "sqrt")
#: 1/K, the volume expansion of oil with temperature.
THERMAL_EXPANSION = 0.0008
#: K, the viscosity's temperature constant.
VISCOSITY_TEMPERATURE_CONSTANT = 5000.0
ZERO_C = 273.15

# What a figure may be before it is taken for a typing error or the wrong unit.
_BOUNDS = {
    "density_kg_m3": (600.0, 1100.0, "kg/m3"),
    "viscosity_cst": (0.1, 1.0e7, "mm2/s (cSt)"),
    "viscosity_temperature_c": (-40.0, 100.0, "deg C"),
    "density_temperature_c": (-10.0, 60.0, "deg C"),
    "pour_point_c": (-80.0, 60.0, "deg C"),
    "max_evaporated_fraction": (0.0, 1.0, "fraction"),
    "emulsification_onset": (0.0, 1.0, "fraction"),
    "max_water_fraction": (0.0, 0.95, "fraction"),
}
_REQUIRED = ("name", "density_kg_m3", "viscosity_cst", "pour_point_c", "evaporation")
_OPTIONAL = {"aliases": (), "class": "", "density_temperature_c": 15.0, "viscosity_temperature_c": 15.0,
             "max_evaporated_fraction": None, "emulsification_onset": None, "max_water_fraction": None,
             "sources": {}, "api": None}
# Classes that take up no water, and the onset and water content of those that do, when a
# mapping gives none (velmora's class values, docs/forecast.md).
_NO_EMULSION = {"gasoline", "condensate", "kerosene", "diesel"}
_CLASS_EMULSION = {"light crude": (0.20, 0.70), "medium crude": (0.10, 0.75), "heavy crude": (0.0, 0.80),
                   "intermediate fuel oil": (0.0, 0.70), "heavy fuel oil": (0.0, 0.70)}


def _key(name: str) -> str:
    return re.sub(r"[^0-9a-z]", "", name.casefold())


def api_to_density(api: float) -> float:
    """Density at 15 deg C (kg/m3) of an oil of this API gravity."""
    return 141.5 / (api + 131.5) * 999.016


@dataclass(frozen=True)
class Oil:
    """One oil: its properties when fresh and the parameters of its weathering."""

    name: str
    oil_class: str
    density_kg_m3: float  # at density_temperature_c
    density_temperature_c: float
    viscosity_cst: float  # kinematic, mm2/s, at viscosity_temperature_c
    viscosity_temperature_c: float
    pour_point_c: float
    evaporation_form: str  # "ln" or "sqrt"
    evaporation_a: float  # percent
    evaporation_b: float  # percent per deg C
    max_evaporated_fraction: float
    emulsification_onset: float  # evaporated fraction at which water uptake starts
    max_water_fraction: float  # of the emulsion's volume
    aliases: tuple[str, ...] = ()
    sources: Mapping[str, str] = field(default_factory=dict, compare=False)

    @property
    def api(self) -> float:
        """API gravity."""
        return 141.5 / (self.density(ZERO_C + 15.0) / 999.016) - 131.5

    def density(self, temperature_k: Any) -> Any:
        """kg/m3 at ``temperature_k``."""
        t_c = np.asarray(temperature_k, dtype=float) - ZERO_C
        return self.density_kg_m3 * (1.0 - THERMAL_EXPANSION * (t_c - self.density_temperature_c))

    def kinematic_viscosity(self, temperature_k: Any) -> Any:
        """m2/s of the fresh oil at ``temperature_k``."""
        reference = ZERO_C + self.viscosity_temperature_c
        temperature = np.asarray(temperature_k, dtype=float)
        factor = np.exp(VISCOSITY_TEMPERATURE_CONSTANT * (1.0 / temperature - 1.0 / reference))
        return self.viscosity_cst * 1e-6 * factor

    def evaporation_coefficient(self, temperature_k: Any) -> Any:
        """``(a + b T) / 100``: the fraction per unit of ln(minutes) or sqrt(minutes)."""
        t_c = np.asarray(temperature_k, dtype=float) - ZERO_C
        return (self.evaporation_a + self.evaporation_b * t_c) / 100.0

    def evaporated_fraction(self, temperature_k: Any, hours: Any) -> Any:
        """The published equation's fraction evaporated after ``hours`` at a constant temperature."""
        c = np.maximum(self.evaporation_coefficient(temperature_k), 0.0)
        minutes = np.asarray(hours, dtype=float) * 60.0
        if self.evaporation_form == "ln":
            value = c * np.log(np.maximum(minutes, 1.0))
        else:
            value = c * np.sqrt(np.maximum(minutes, 0.0))
        return np.minimum(value, self.max_evaporated_fraction)

    @classmethod
    def from_mapping(cls, mapping: Mapping[str, Any]) -> Oil:
        """An oil from a mapping with the keys of ``data/oils.json``'s entries.

        Required: ``name``, ``density_kg_m3`` (or ``api``), ``viscosity_cst``, ``pour_point_c``
        and ``evaporation`` (``{"form": "ln" | "sqrt", "a": ..., "b": ...}``). A missing,
        unknown or implausible key is refused with a ValueError naming it.
        """
        if not isinstance(mapping, Mapping):
            raise TypeError(f"an oil is a mapping of its properties, got {type(mapping).__name__}")
        data = dict(mapping)
        if data.get("density_kg_m3") is None and data.get("api") is not None:
            data["density_kg_m3"] = api_to_density(_number(data, "api", -10.0, 100.0, "degrees API"))
        unknown = sorted(set(data) - set(_REQUIRED) - set(_OPTIONAL) - {"notes"})
        if unknown:
            raise ValueError(f"oil {data.get('name', '?')!r}: unknown properties {', '.join(unknown)} "
                             f"(known: {', '.join(sorted(set(_REQUIRED) | set(_OPTIONAL)))})")
        missing = [key for key in _REQUIRED if data.get(key) is None]
        if missing:
            raise ValueError(f"oil {data.get('name', '?')!r} lacks {', '.join(missing)}"
                             + (" (density_kg_m3 or api)" if "density_kg_m3" in missing else ""))
        name = data["name"]
        if not isinstance(name, str) or not name.strip():
            raise ValueError(f"an oil's name must be a non-empty string, got {name!r}")
        label = f"oil {name!r}"
        oil_class = data.get("class") or ""
        if oil_class and oil_class not in CLASSES:
            raise ValueError(f"{label}: class {oil_class!r} is none of {', '.join(CLASSES)}")
        evaporation = data["evaporation"]
        if not isinstance(evaporation, Mapping) or set(evaporation) != {"form", "a", "b"}:
            raise ValueError(f"{label}: evaporation must be {{'form': 'ln' or 'sqrt', 'a': .., 'b': ..}}, "
                             f"got {evaporation!r}")
        form = evaporation["form"]
        if form not in EVAPORATION_FORMS:
            raise ValueError(f"{label}: evaporation form {form!r} is neither 'ln' nor 'sqrt'")
        a = _number(evaporation, "a", -20.0, 50.0, "percent", label)
        b = _number(evaporation, "b", 0.0, 1.0, "percent per deg C", label)
        if a + b * 30.0 <= 0.0:
            raise ValueError(f"{label}: evaporation ({a:g} + {b:g} T) would not evaporate at any sea "
                             "temperature up to 30 deg C")
        figures = {key: _number(data, key, *_BOUNDS[key][:3], label)
                   for key in ("density_kg_m3", "viscosity_cst", "pour_point_c")}
        for key in ("density_temperature_c", "viscosity_temperature_c"):
            value = data.get(key, _OPTIONAL[key])
            figures[key] = _number({key: value}, key, *_BOUNDS[key][:3], label)
        no_water = oil_class in _NO_EMULSION
        onset, water = _CLASS_EMULSION.get(oil_class, (0.0, 0.0 if no_water else 0.70))
        defaults = {"max_evaporated_fraction": 1.0, "emulsification_onset": onset, "max_water_fraction": water}
        for key, default in defaults.items():
            value = data.get(key)
            figures[key] = default if value is None else _number(data, key, *_BOUNDS[key][:3], label)
        if figures["max_evaporated_fraction"] <= 0.0:
            raise ValueError(f"{label}: max_evaporated_fraction must be above 0")
        aliases = data.get("aliases") or ()
        if isinstance(aliases, str) or not all(isinstance(alias, str) for alias in aliases):
            raise ValueError(f"{label}: aliases must be a list of names, got {aliases!r}")
        return cls(name=name.strip(), oil_class=oil_class, evaporation_form=form, evaporation_a=a,
                   evaporation_b=b, aliases=tuple(aliases), sources=dict(data.get("sources") or {}),
                   **figures)


def _number(data: Mapping[str, Any], key: str, low: float, high: float, unit: str, label: str = "oil") -> float:
    value = data.get(key)
    if isinstance(value, bool) or not isinstance(value, (int, float, np.floating, np.integer)):
        raise ValueError(f"{label}: {key} must be a number ({unit}), got {value!r}")
    number = float(value)
    if not (math.isfinite(number) and low <= number <= high):
        raise ValueError(f"{label}: {key} = {number:g} {unit} is implausible (expected {low:g}..{high:g})")
    return number


@lru_cache(maxsize=1)
def _table() -> dict[str, Any]:
    text = resources.files("velmora_tools").joinpath("data", "oils.json").read_text(encoding="utf-8")
    return dict(json.loads(text))


@lru_cache(maxsize=1)
def oils() -> tuple[Oil, ...]:
    """Every oil of the bundled table, in its order."""
    return tuple(Oil.from_mapping(entry) for entry in _table()["oils"])


def references() -> dict[str, str]:
    """The table's sources: key -> citation."""
    return dict(_table()["references"])


def oil_names() -> list[str]:
    return [oil.name for oil in oils()]


def oil_by_name(name: str) -> Oil:
    """The bundled oil called ``name`` or one of its aliases, whatever the case, spaces and dashes.

    An unknown name is a ValueError listing the close names."""
    if not isinstance(name, str):
        raise TypeError(f"an oil's name is a string, got {type(name).__name__}")
    by_key: dict[str, Oil] = {}
    for oil in oils():
        for label in (oil.name, *oil.aliases):
            by_key.setdefault(_key(label), oil)
    found = by_key.get(_key(name))
    if found is not None:
        return found
    close = difflib.get_close_matches(_key(name), list(by_key), n=8, cutoff=0.5)
    near = list(dict.fromkeys(by_key[key].name for key in close))[:5]  # each oil once, by its name
    hint = f"; close names: {', '.join(near)}" if near else "; 'velmora oils' lists them"
    raise ValueError(f"unknown oil {name!r}{hint}")


def from_adios(record: Any) -> Oil:
    """An oil from a record in the NOAA ADIOS JSON format (a path or the parsed mapping),
    read with ``adios-db`` (the ``oil`` extra).

    Density and viscosity come from the record at 15 deg C, the pour point as recorded (or
    refused when absent), the evaporation from Fingas's generic equation with the mass
    percent distilled at 180 deg C (D): crude oils ``(0.165 D + 0.045 (T - 15)) ln t``, other
    products ``(0.0254 D + 0.01 (T - 15)) sqrt t``; the emulsification onset and the water
    content as adios-db estimates them."""
    require("adios_db", "oil")
    from adios_db.computation import physical_properties as pp
    from adios_db.models.oil.oil import Oil as AdiosOil

    if isinstance(record, (str, os.PathLike)):
        with open(record, encoding="utf-8") as stream:
            record = json.load(stream)
    if not isinstance(record, Mapping):
        raise TypeError(f"an ADIOS record is a path or a mapping, got {type(record).__name__}")
    adios = AdiosOil.from_py_json(dict(record))
    name = adios.metadata.name or "ADIOS record"
    label = f"ADIOS record {name!r}"
    try:
        density = float(pp.Density(adios).at_temp(288.15))
        viscosity = float(pp.KinematicViscosity(adios).at_temp(288.15)) * 1e6
    except (ValueError, TypeError, IndexError, AttributeError) as err:
        raise ValueError(f"{label}: no usable density or viscosity ({err})") from None
    pour = pp.get_pour_point(adios)
    if pour is None or getattr(pour, "measurement", None) is None:
        raise ValueError(f"{label} has no pour point")
    measured = pour.measurement
    pour_c = measured.converted_to("C")
    pour_value = pour_c.value if pour_c.value is not None else pour_c.max_value
    cuts = [(f, t) for f, t in pp.get_distillation_cuts(adios, units="fraction", temp_units="C")
            if f is not None and t is not None]
    if len(cuts) < 2:
        raise ValueError(f"{label}: needs at least two distillation cuts for its evaporation")
    temps = np.array([t for _, t in cuts])
    fractions = np.array([f for f, _ in cuts])
    order = np.argsort(temps)
    distilled = 100.0 * float(np.interp(180.0, temps[order], fractions[order], left=0.0))
    product = str(adios.metadata.product_type or "")
    crude = "crude" in product.casefold() or "condensate" in product.casefold()
    if crude:
        evaporation = {"form": "ln", "a": 0.165 * distilled - 0.675, "b": 0.045}
    else:
        evaporation = {"form": "sqrt", "a": 0.0254 * distilled - 0.15, "b": 0.01}
    bullwinkle = float(pp.bullwinkle_fraction(adios))
    water = pp.max_water_fraction_emulsion(adios)
    if water is None:
        water = pp.emul_water(adios)
    if bullwinkle >= 1.0:  # adios-db's mark of a product that takes up no water
        bullwinkle, water = 0.0, 0.0
    api = 141.5 / (density / 999.016) - 131.5
    oil_class = ("heavy crude" if api < 22.3 else "medium crude" if api <= 31.1 else "light crude") if crude else ""
    residue = float(fractions.max())
    return Oil.from_mapping({
        "name": name, "class": oil_class, "density_kg_m3": density, "viscosity_cst": viscosity,
        "pour_point_c": float(pour_value), "evaporation": evaporation,
        "max_evaporated_fraction": min(1.0, max(residue, 0.01)),
        "emulsification_onset": min(max(bullwinkle, 0.0), 1.0), "max_water_fraction": min(float(water), 0.95),
        "sources": {key: "adios record" for key in ("density", "viscosity", "pour_point", "evaporation",
                                                    "emulsification")},
    })
