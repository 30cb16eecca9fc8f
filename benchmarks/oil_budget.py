"""velmora's weathering beside OpenDrift's OpenOil: what becomes of the oil in 48 h.

    python benchmarks/oil_budget.py --peer-python PATH/TO/venv/bin/python [--particles 200]

Three oils (a light crude, a diesel, a heavy fuel oil) under a steady wind of 5 and of
10 m/s at 15 deg C water, no currents, the waves those of a fully developed sea under the
wind; the evaporated and dispersed fractions of the oil released and the water content
of the emulsion at 6, 24 and 48 h. velmora weathers particles with
:class:`velmora_tools.forecast.weathering.Weathering` alone (nothing moves them: its
processes do not depend on the position); OpenOil runs in the interpreter given by
``--peer-python`` (a venv with ``pip install opendrift``), which this script calls with
``--openoil`` and reads back as JSON. Without ``--peer-python`` only velmora's side runs.
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import logging
import subprocess
import sys
import warnings

import numpy as np

# velmora's oil, OpenOil's oil
OILS = (("Brent", "Brent Blend"), ("Diesel fuel", "Generic Diesel"), ("Bunker C", "Bunker C [1987]"))
WINDS = (5.0, 10.0)
HOURS = (6, 24, 48)
TEMPERATURE_K = 288.15
STEP_S = 600.0


def velmora_case(oil_name: str, wind: float) -> dict[int, tuple[float, float, float]]:
    from velmora_tools.forecast.oil import oil_by_name
    from velmora_tools.forecast.weathering import Weathering

    weathering = Weathering(oil_by_name(oil_name))
    n = 10
    released = 1000.0 * n
    state = {"mass": np.full(n, 1000.0), "water": np.zeros(n), "age": np.zeros(n)}
    totals = {"evaporated": 0.0, "dispersed": 0.0}
    found = {}
    steps = int(max(HOURS) * 3600 / STEP_S)
    for k in range(1, steps + 1):
        removed = weathering.step(state, np.arange(n), STEP_S, TEMPERATURE_K, wind, None)
        state["age"] += STEP_S
        for key in totals:
            totals[key] += removed[key]
        hours = k * STEP_S / 3600
        if hours in HOURS:
            found[int(hours)] = (totals["evaporated"] / released, totals["dispersed"] / released,
                                 float(state["water"].mean()))
    return found


def openoil_case(oil_name: str, wind: float, particles: int) -> dict[int, tuple[float, float, float]]:
    from opendrift.models.openoil import OpenOil
    from opendrift.readers.reader_constant import Reader

    start = dt.datetime(2024, 6, 1)
    model = OpenOil(loglevel=logging.ERROR, weathering_model="noaa")
    model.add_reader(Reader({"x_wind": wind, "y_wind": 0.0, "x_sea_water_velocity": 0.0,
                             "y_sea_water_velocity": 0.0, "sea_water_temperature": TEMPERATURE_K,
                             "land_binary_mask": 0.0}))
    model.set_config("general:use_auto_landmask", False)
    for process in ("evaporation", "emulsification", "dispersion"):
        model.set_config(f"processes:{process}", True)
    model.set_config("drift:vertical_mixing", False)
    model.seed_elements(lon=-30.0, lat=50.0, time=start, number=particles, oil_type=oil_name)
    model.run(duration=dt.timedelta(hours=max(HOURS)), time_step=STEP_S, time_step_output=3600)
    result = model.result
    hours_out = (result["time"].values - np.datetime64(start)) / np.timedelta64(1, "h")

    def held(name):
        # (particle, time), a deactivated particle keeping its last values
        values = np.array(result[name].transpose("trajectory", "time").values, dtype=float)
        for i in range(1, values.shape[1]):
            gone = np.isnan(values[:, i])
            values[gone, i] = values[gone, i - 1]
        return values

    oil, evaporated, dispersed = held("mass_oil"), held("mass_evaporated"), held("mass_dispersed")
    biodegraded = held("mass_biodegraded")
    water = np.array(result["water_fraction"].transpose("trajectory", "time").values, dtype=float)
    found = {}
    for hours in HOURS:
        i = int(np.argmin(np.abs(hours_out - hours)))
        total = np.nansum(oil[:, i] + evaporated[:, i] + dispersed[:, i] + biodegraded[:, i])
        found[hours] = (float(np.nansum(evaporated[:, i]) / total), float(np.nansum(dispersed[:, i]) / total),
                        float(np.nanmean(water[:, i])))
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--peer-python", help="a Python with OpenDrift installed")
    parser.add_argument("--particles", type=int, default=200, help="OpenOil's particles per case")
    parser.add_argument("--openoil", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.openoil:
        warnings.simplefilter("ignore")
        out = {f"{oil}|{wind}": openoil_case(oil, wind, args.particles) for _, oil in OILS for wind in WINDS}
        json.dump(out, sys.stdout)
        return 0
    peer = {}
    if args.peer_python:
        version = subprocess.run([args.peer_python, "-c", "import opendrift; print(opendrift.__version__)"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        done = subprocess.run([args.peer_python, __file__, "--openoil", "--particles", str(args.particles)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(done.stderr[-4000:], file=sys.stderr)
            return 1
        peer = json.loads(done.stdout)
        print(f"OpenDrift {version} OpenOil (weathering_model 'noaa'), {args.particles} particles per case")
    print(f"{TEMPERATURE_K - 273.15:g} deg C water, steady wind, no currents, {STEP_S / 60:g}-minute steps; "
          "fractions of the oil released, water as the emulsion's volume fraction\n")
    print("| Oil (velmora / OpenOil) | Wind | Hours | Evaporated velmora / OpenOil | "
          "Dispersed velmora / OpenOil | Water velmora / OpenOil |")
    print("|---|---|---|---|---|---|")
    for ours, theirs in OILS:
        for wind in WINDS:
            mine = velmora_case(ours, wind)
            other = peer.get(f"{theirs}|{wind}")
            for hours in HOURS:
                a = mine[hours]
                b = other[str(hours)] if other is not None else None

                def pair(i: int, digits: int) -> str:
                    peer_value = "-" if b is None else f"{100 * b[i]:.{digits}f}"
                    return f"{100 * a[i]:.{digits}f} / {peer_value} %"

                print(f"| {ours} / {theirs} | {wind:g} m/s | {hours} | {pair(0, 1)} | {pair(1, 1)} | {pair(2, 0)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
