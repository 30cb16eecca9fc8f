"""What becomes of the oil afloat: evaporation, water uptake, natural dispersion and
biodegradation, per particle, from the conditions at its cell, vectorised over particles.

    w = Weathering(oil_by_name("Brent"))
    state = {"mass": np.full(n, 10.0), "water": np.zeros(n), "age": np.zeros(n)}
    removed = w.step(state, np.arange(n), 600.0, temperature_k, wind_m_s, None)
    # removed == {"evaporated": kg, "dispersed": kg, "biodegraded": kg}

``state["mass"]`` is the oil afloat without its water (kg), ``state["water"]`` the water's
volume fraction of the emulsion; :meth:`Weathering.step` changes both in place for the
particles of ``index`` and keeps two arrays of its own in ``state``: ``"evaporated"`` (the
fraction of each particle's oil that has evaporated) and ``"evaporation_time"`` (s, the
time at which the published equation, at the particle's current temperature, gives that
fraction). Each process uses a closed form over the step, so the result does not depend on
the time step at constant conditions (docs/forecast.md gives the equations and sources).
"""

from __future__ import annotations

import math
from collections.abc import MutableMapping
from typing import Any

import numpy as np

from .oil import ZERO_C, Oil

__all__ = ["SEA_TEMPERATURE_C", "TEMPERATURE_STANDARD_NAMES", "Weathering", "constant_temperature_k",
           "sea_temperature", "temperature_to_kelvin", "wave_height_from_wind", "wave_period"]

G = 9.81
#: deg C a sea temperature may have; beyond it a value is a fill value or the wrong unit.
SEA_TEMPERATURE_C = (-3.0, 40.0)
#: CF standard names of the water temperature a weathering run reads, in order.
TEMPERATURE_STANDARD_NAMES = ("sea_water_temperature", "sea_surface_temperature")
_KELVIN = {"k", "kelvin", "kelvins", "degk", "deg_k", "degreek", "degree_k", "degrees_k", "degreekelvin",
           "degree_kelvin", "degrees_kelvin"}
_CELSIUS = {"c", "degc", "deg_c", "degreec", "degree_c", "degrees_c", "celsius", "degree_celsius",
            "degrees_celsius", "°c", "℃"}
# Mooney (1951): the viscosity of an emulsion of water fraction Y is exp(2.5 Y / (1 - 0.654 Y)) times the oil's.
_MOONEY = (2.5, 0.654)
# Pierson & Moskowitz (1964), 10 m wind: H_s = 0.243 U^2 / g, peak period 7.70 U / g.
_PM_HEIGHT, _PM_PERIOD = 0.243, 7.70


def wave_height_from_wind(wind_speed_m_s: Any) -> Any:
    """Significant wave height (m) of a fully developed sea under this 10 m wind (Pierson-Moskowitz)."""
    wind = np.asarray(wind_speed_m_s, dtype=float)
    return _PM_HEIGHT * wind * wind / G


def wave_period(wave_height_m: Any) -> Any:
    """Peak period (s) of the fully developed sea of this significant height (Pierson-Moskowitz)."""
    wind = np.sqrt(np.asarray(wave_height_m, dtype=float) * G / _PM_HEIGHT)
    return _PM_PERIOD * wind / G


class Weathering:
    """The weathering of one oil; each process can be switched off.

    - ``evaporation``: Fingas's equation of the oil, ``(a + b T) ln t`` or ``sqrt t``;
    - ``emulsification``: water uptake ``dY/dt = k (U + 1)^2 (1 - Y / Y_max)`` (Mackay et al.
      1980) once the evaporated fraction reaches the oil's onset, ``k`` =
      ``water_uptake_rate`` (s-1 per (m/s)^2);
    - ``dispersion``: breaking-wave entrainment of droplets up to ``max_droplet_m``
      (Delvigne & Sweeney 1988) into the water column, from the wave height given or, without
      one, that of a fully developed sea under the wind; the oil's mass per area is that of a
      film ``film_thickness_m`` thick;
    - ``biodegradation`` (off by default): first order, half-life ``biodegradation_half_life_days``.

    ``temperature_k`` is the constant sea temperature a forecast's particle path hands to
    :meth:`step` (None: its own default).

    The viscosity rises with the evaporated fraction E as ``exp(evaporation_viscosity_factor E)``
    (Mackay et al. 1980) and with the water content by Mooney's law.
    """

    def __init__(self, oil: Oil, *, evaporation: bool = True, emulsification: bool = True,
                 dispersion: bool = True, biodegradation: bool = False, water_uptake_rate: float = 2.0e-6,
                 film_thickness_m: float = 1.0e-3, max_droplet_m: float = 70e-6,
                 evaporation_viscosity_factor: float = 10.0, biodegradation_half_life_days: float = 14.0,
                 water_density_kg_m3: float = 1025.0, temperature_k: float | None = None) -> None:
        if not isinstance(oil, Oil):
            raise TypeError(f"Weathering needs an Oil (oil_by_name, Oil.from_mapping), got {type(oil).__name__}")
        self.oil = oil
        self.evaporation = bool(evaporation)
        self.emulsification = bool(emulsification)
        self.dispersion = bool(dispersion)
        self.biodegradation = bool(biodegradation)
        for name, value, low in (("water_uptake_rate", water_uptake_rate, 0.0),
                                 ("film_thickness_m", film_thickness_m, 0.0),
                                 ("max_droplet_m", max_droplet_m, 0.0),
                                 ("evaporation_viscosity_factor", evaporation_viscosity_factor, -1.0),
                                 ("biodegradation_half_life_days", biodegradation_half_life_days, 0.0),
                                 ("water_density_kg_m3", water_density_kg_m3, 900.0)):
            number = float(value)
            if not (math.isfinite(number) and number > low) and not (name == "evaporation_viscosity_factor"
                                                                     and number == 0.0):
                raise ValueError(f"{name} must be a finite number above {low:g}, got {value!r}")
        self.water_uptake_rate = float(water_uptake_rate)
        self.film_thickness_m = float(film_thickness_m)
        self.max_droplet_m = float(max_droplet_m)
        self.evaporation_viscosity_factor = float(evaporation_viscosity_factor)
        self.biodegradation_half_life_days = float(biodegradation_half_life_days)
        self.water_density_kg_m3 = float(water_density_kg_m3)
        #: K: the sea's temperature a forecast hands to :meth:`step` while its forcing has none.
        self.temperature_k = None if temperature_k is None else float(temperature_to_kelvin(temperature_k, "K"))

    def __repr__(self) -> str:
        on = [name for name in ("evaporation", "emulsification", "dispersion", "biodegradation")
              if getattr(self, name)]
        return f"Weathering({self.oil.name!r}: {', '.join(on) or 'nothing'})"

    # -- the properties of the emulsion -------------------------------------------------
    def viscosity(self, state: MutableMapping[str, np.ndarray], index: Any, temperature_k: Any) -> np.ndarray:
        """Kinematic viscosity (m2/s) of each particle's emulsion: the fresh oil's at the
        temperature, raised by its evaporation and its water."""
        index = self._index(state, index)
        temperature = self._aligned("temperature_k", temperature_k, index)
        evaporated = self._own(state, "evaporated")[index]
        water = state["water"][index]
        oil_density = self.oil.density(temperature)
        dynamic = (self.oil.kinematic_viscosity(temperature) * oil_density
                   * np.exp(self.evaporation_viscosity_factor * evaporated)
                   * np.exp(_MOONEY[0] * water / (1.0 - _MOONEY[1] * water)))
        density = (1.0 - water) * oil_density + water * self.water_density_kg_m3
        return np.asarray(dynamic / density)

    def emulsion_volume(self, state: MutableMapping[str, np.ndarray], index: Any, temperature_k: Any) -> np.ndarray:
        """m³ of each particle's emulsion: its oil at the oil's density, and the water it holds."""
        index = self._index(state, index)
        temperature = self._aligned("temperature_k", temperature_k, index)
        oil_volume = state["mass"][index] / self.oil.density(temperature)
        return np.asarray(oil_volume / (1.0 - state["water"][index]))

    # -- one step --------------------------------------------------------------------------
    def step(self, state: MutableMapping[str, np.ndarray], index: Any, dt_s: float, temperature_k: Any,
             wind_speed_m_s: Any, wave_height_m: Any | None, wave_period_s: Any | None = None) -> dict[str, float]:
        """Weather the particles of ``index`` over ``dt_s`` seconds; returns the kg removed by
        each process. ``temperature_k`` (water, K), ``wind_speed_m_s`` (10 m),
        ``wave_height_m`` (significant, None: from the wind) and ``wave_period_s`` (None:
        the fully developed sea's of the height) are aligned with ``index`` (or scalars)."""
        dt = float(dt_s)
        if not (math.isfinite(dt) and dt > 0.0):
            raise ValueError(f"dt_s must be a finite number of seconds > 0, got {dt_s!r}")
        index = self._index(state, index)
        temperature = self._aligned("temperature_k", temperature_k, index)
        low, high = (ZERO_C + value for value in (-5.0, 50.0))
        if not np.all((temperature >= low) & (temperature <= high)):
            bad = temperature[~((temperature >= low) & (temperature <= high))][0]
            raise ValueError(f"temperature_k {bad:g} K is no sea temperature (expected {low:g}..{high:g} K; "
                             "deg C are converted with temperature_to_kelvin)")
        wind = self._aligned("wind_speed_m_s", wind_speed_m_s, index)
        if not np.all(np.isfinite(wind) & (wind >= 0.0)):
            raise ValueError("wind_speed_m_s must be finite and >= 0")
        if wave_height_m is None:
            waves = wave_height_from_wind(wind)
        else:
            waves = self._aligned("wave_height_m", wave_height_m, index)
            if not np.all(np.isfinite(waves) & (waves >= 0.0)):
                raise ValueError("wave_height_m must be finite and >= 0")
        period = wave_period(waves) if wave_period_s is None else self._aligned("wave_period_s", wave_period_s, index)
        if wave_period_s is not None and not np.all(period >= 0.0):
            raise ValueError("wave_period_s must be finite and >= 0")
        mass_all, water_all = state["mass"], state["water"]
        evaporated_all = self._own(state, "evaporated")
        clock_all = self._own(state, "evaporation_time")
        mass = mass_all[index]
        evaporated = evaporated_all[index]
        clock = clock_all[index]
        removed = {"evaporated": 0.0, "dispersed": 0.0, "biodegraded": 0.0}
        # the entrainment rate falls as the oil thickens: the mean of the step's two ends
        rate_before = self._dispersion_rate(state, index, temperature, wind, waves, period) if self.dispersion else None

        # Evaporation: advance the time at which the equation gives the fraction so far.
        c = self.oil.evaporation_coefficient(temperature)
        onset_after = np.full(index.shape, dt)  # how much of the step water is taken up
        if self.evaporation:
            new_fraction, new_clock = self._evaporate(c, evaporated, clock, dt)
            lost = np.where(evaporated < 1.0, mass * (new_fraction - evaporated)
                            / np.maximum(1.0 - evaporated, 1e-300), 0.0)
            lost = np.minimum(np.maximum(lost, 0.0), mass)
            onset = self.oil.emulsification_onset
            if onset > 0.0:
                reached = self._equation_time(c, onset)  # s; inf where never
                if onset > self.oil.max_evaporated_fraction:
                    reached = np.full(index.shape, np.inf)
                start = np.where(evaporated >= onset, new_clock - dt, reached)
                onset_after = np.clip(new_clock - start, 0.0, dt)
            mass = mass - lost
            removed["evaporated"] = float(lost.sum())
            evaporated, clock = new_fraction, new_clock
        elif self.oil.emulsification_onset > 0.0:
            onset_after = np.where(evaporated >= self.oil.emulsification_onset, dt, 0.0)

        # Water uptake, exact over the part of the step after the onset at a steady wind.
        water = water_all[index]
        y_max = self.oil.max_water_fraction
        if self.emulsification and y_max > 0.0:
            rate = self.water_uptake_rate * (wind + 1.0) ** 2 / y_max
            water = y_max - (y_max - np.minimum(water, y_max)) * np.exp(-rate * onset_after)
            water = np.where(water_all[index] > y_max, water_all[index], water)

        evaporated_all[index] = evaporated
        clock_all[index] = clock
        water_all[index] = water

        # Natural dispersion by breaking waves.
        if self.dispersion:
            rate = 0.5 * (rate_before + self._dispersion_rate(state, index, temperature, wind, waves, period))
            lost = mass * -np.expm1(-rate * dt)
            mass = mass - lost
            removed["dispersed"] = float(lost.sum())
        if self.biodegradation:
            rate = math.log(2.0) / (self.biodegradation_half_life_days * 86400.0)
            lost = mass * -math.expm1(-rate * dt)
            mass = mass - lost
            removed["biodegraded"] = float(lost.sum())
        mass_all[index] = np.maximum(mass, 0.0)
        return removed

    def _evaporate(self, c: np.ndarray, fraction: np.ndarray, clock: np.ndarray,
                   dt: float) -> tuple[np.ndarray, np.ndarray]:
        # Where nothing evaporates yet (or c <= 0) the clock runs on; otherwise it is the
        # time the equation at this temperature gives for the fraction so far.
        active = c > 0.0
        equivalent = np.where(active & (fraction > 0.0), self._equation_time(c, fraction), clock)
        new_clock = equivalent + dt
        value = self._equation(c, new_clock)
        new_fraction = np.where(active, np.clip(value, fraction, max(self.oil.max_evaporated_fraction,
                                                                     0.0)), fraction)
        new_fraction = np.maximum(new_fraction, fraction)
        return new_fraction, new_clock

    def _equation(self, c: np.ndarray, seconds: np.ndarray) -> np.ndarray:
        minutes = seconds / 60.0
        if self.oil.evaporation_form == "ln":
            return np.asarray(c * np.log(np.maximum(minutes, 1.0)))
        return np.asarray(c * np.sqrt(minutes))

    def _equation_time(self, c: np.ndarray, fraction: Any) -> np.ndarray:
        # s at which the equation reaches ``fraction``; inf where c <= 0.
        with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
            ratio = np.where(c > 0.0, fraction / np.where(c > 0.0, c, 1.0), np.inf)
            minutes = np.exp(ratio) if self.oil.evaporation_form == "ln" else ratio * ratio
        return np.asarray(np.where(c > 0.0, minutes * 60.0, np.inf))

    def _dispersion_rate(self, state: MutableMapping[str, np.ndarray], index: np.ndarray,
                         temperature: np.ndarray, wind: np.ndarray, waves: np.ndarray,
                         period: np.ndarray) -> np.ndarray:
        # Delvigne & Sweeney (1988): Q = C D^0.57 F d_max^1.7 / 1.7 kg/m2/s, with the dissipated
        # wave energy D = 0.0034 rho_w g H_rms^2 (J/m2), the breaking fraction F = 0.032 (U - 5) / T_w
        # and C = 2400 exp(-73.682 sqrt(nu)) (nu in m2/s, the fit of ADIOS 2, Lehr et al. 2002).
        nu = self.viscosity(state, index, temperature)
        coefficient = 2400.0 * np.exp(-73.682 * np.sqrt(nu))
        h_rms = waves / math.sqrt(2.0)
        energy = 0.0034 * self.water_density_kg_m3 * G * h_rms * h_rms
        with np.errstate(divide="ignore", invalid="ignore"):
            breaking = np.where((wind > 5.0) & (period > 0.0), 0.032 * (wind - 5.0) / np.where(period > 0, period, 1.0),
                                0.0)
        breaking = np.minimum(breaking, 1.0)
        flux = coefficient * energy ** 0.57 * breaking * self.max_droplet_m ** 1.7 / 1.7
        per_area = self.oil.density(temperature) * self.film_thickness_m
        return np.asarray(flux / per_area)

    # -- checks ------------------------------------------------------------------------------
    @staticmethod
    def _index(state: MutableMapping[str, np.ndarray], index: Any) -> np.ndarray:
        for key in ("mass", "water"):
            if key not in state:
                raise KeyError(f"state lacks {key!r} (per-particle arrays 'mass', 'water', 'age')")
        size = len(state["mass"])
        if len(state["water"]) != size:
            raise ValueError(f"state's 'water' has {len(state['water'])} particles, 'mass' {size}")
        index = np.asarray(index)
        if index.dtype == bool:
            index = np.flatnonzero(index)
        if index.ndim != 1 or (index.size and not np.issubdtype(index.dtype, np.integer)):
            raise ValueError("index must be a 1-D array of particle indices")
        index = index.astype(np.intp, copy=False)
        if index.size and (index.min() < 0 or index.max() >= size):
            raise IndexError(f"index holds particles outside 0..{size - 1}")
        # increasing indices (the forecast's afloat particles) are distinct without a sort
        if index.size > 1 and not bool(np.all(index[1:] > index[:-1])) and index.size != np.unique(index).size:
            raise ValueError("index names a particle twice")
        return index

    @staticmethod
    def _aligned(name: str, values: Any, index: np.ndarray) -> np.ndarray:
        array = np.asarray(values, dtype=float)
        if array.ndim == 0:
            array = np.full(index.shape, float(array))
        if array.shape != index.shape:
            raise ValueError(f"{name} has shape {array.shape}, index {index.shape}: one value per particle")
        if not np.all(np.isfinite(array)):
            raise ValueError(f"{name} holds missing or infinite values")
        return array

    @staticmethod
    def _own(state: MutableMapping[str, np.ndarray], key: str) -> np.ndarray:
        # Our own per-particle array, grown with zeros when particles were added since.
        size = len(state["mass"])
        array = state.get(key)
        if array is None:
            array = state[key] = np.zeros(size)
        elif len(array) < size:
            array = state[key] = np.concatenate([array, np.zeros(size - len(array))])
        return array


def temperature_to_kelvin(values: Any, units: str | None) -> np.ndarray:
    """Water temperatures in K from values in ``units`` (K or deg C spellings of UDUNITS/CF);
    other or missing units are refused, as are values no sea has."""
    if units is None or not str(units).strip():
        raise ValueError("a water temperature needs units (K or degC)")
    spelled = str(units).strip().casefold().replace(" ", "_").replace("-", "_")
    array = np.asarray(values, dtype=float)
    if spelled in _KELVIN:
        kelvin = array
    elif spelled in _CELSIUS:
        kelvin = array + ZERO_C
    else:
        raise ValueError(f"water temperature units {units!r} are neither K nor degC")
    low, high = (ZERO_C + value for value in SEA_TEMPERATURE_C)
    valid = kelvin[np.isfinite(kelvin)]
    if valid.size and not np.all((valid >= low) & (valid <= high)):
        worst = valid[np.argmax(np.abs(valid - (low + high) / 2))]
        raise ValueError(f"water temperature {worst - ZERO_C:.4g} deg C (from {units!r}) is outside "
                         f"{SEA_TEMPERATURE_C[0]:g}..{SEA_TEMPERATURE_C[1]:g} deg C: wrong units or fill values")
    return kelvin


def constant_temperature_k(celsius: float) -> float:
    """A constant water temperature given in deg C, in K, checked."""
    number = float(celsius)
    if not math.isfinite(number):
        raise ValueError(f"temperature must be a finite number of deg C, got {celsius!r}")
    return float(temperature_to_kelvin(number, "degC"))


def sea_temperature(ds: Any) -> Any:
    """The water temperature of a CF dataset in K: the variable of standard name
    ``sea_water_temperature`` or else ``sea_surface_temperature``, its units converted."""
    for standard_name in TEMPERATURE_STANDARD_NAMES:
        for name, variable in ds.data_vars.items():
            if variable.attrs.get("standard_name") == standard_name:
                kelvin = temperature_to_kelvin(variable.values, variable.attrs.get("units"))
                converted = variable.copy(data=kelvin)
                converted.attrs = {**variable.attrs, "units": "K"}
                return converted
    raise ValueError("no water temperature in the dataset: no variable has the standard_name "
                     + " or ".join(TEMPERATURE_STANDARD_NAMES))
