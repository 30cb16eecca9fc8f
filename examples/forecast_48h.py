"""A 48-hour spill forecast from a latitude/longitude, end to end.

Builds a 1 km map of the sea around the Deepwater Horizon well from the global
land mask, writes a CF-NetCDF file of hourly surface currents and 10 m wind
(made up here; a real forecast would use an ocean and a weather model's
files), runs an 8-member forecast of 1000 m3 and writes the forecast as NetCDF, an
MP4 animation and figures of the last time (oil thickness and probability of oiling):

    pip install ".[forecast]"        # in a clone of velmora
    python examples/forecast_48h.py [OUT_DIR]
"""

from __future__ import annotations

import datetime as dt
import sys
from pathlib import Path

import numpy as np
import xarray as xr

from velmora_tools import forecast, maps
from velmora_tools.forecast import output
from velmora_tools.forecast import plot as geoplot

WELL = (28.736, -88.387)  # lat, lon
START = dt.datetime(2010, 4, 22, 12)
HOURS = 48


def write_forcing(path: Path) -> None:
    """Hourly currents (a drift towards the north-west, a clockwise eddy west of
    the well and a daily inertial swing) and a 8 m/s wind turning from blowing
    towards the north-west to blowing towards the north, on a 0.05 degree grid,
    with CF standard names and units."""
    lat = np.arange(27.5, 30.51, 0.05)
    lon = np.arange(-90.0, -86.49, 0.05)
    hours = np.arange(HOURS + 1)
    glat, glon = np.meshgrid(lat, lon, indexing="ij")
    dy, dx = glat - 28.9, (glon + 88.9) * np.cos(np.radians(28.9))
    swirl = 0.8 * np.exp(-(dx**2 + dy**2) / 0.1)  # about 0.25 m/s at the eddy's rim
    phase = 2 * np.pi * hours[:, None, None] / 24.0
    east = swirl * dy + 0.1 * np.cos(phase) - 0.12
    north = -swirl * dx - 0.1 * np.sin(phase) + 0.08
    turn = np.radians(135.0 - 45.0 * hours / HOURS)  # direction the wind blows towards
    wind_east = np.broadcast_to((8.0 * np.cos(turn))[:, None, None], east.shape)
    wind_north = np.broadcast_to((8.0 * np.sin(turn))[:, None, None], east.shape)
    dims = ("time", "lat", "lon")
    ds = xr.Dataset(
        {
            "uo": (dims, east, {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
            "vo": (dims, north, {"standard_name": "northward_sea_water_velocity", "units": "m s-1"}),
            "u10": (dims, wind_east, {"standard_name": "eastward_wind", "units": "m s-1"}),
            "v10": (dims, wind_north, {"standard_name": "northward_wind", "units": "m s-1"}),
        },
        coords={
            "time": ("time", np.datetime64(START, "ns") + hours * np.timedelta64(1, "h")),
            "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"}),
            "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"}),
        },
        attrs={"Conventions": "CF-1.10", "title": "made-up currents and wind for the velmora example"},
    )
    ds.to_netcdf(path)


def run_forecast(out_dir: Path) -> xr.Dataset:
    """The forcing file in ``out_dir`` and the 8-member forecast on it."""
    out_dir.mkdir(parents=True, exist_ok=True)
    forcing_file = out_dir / "forcing.nc"
    write_forcing(forcing_file)
    region = maps.from_bbox(-89.8, 27.9, -87.0, 29.8, cell_km=1.0)
    return forecast.run(
        region, *WELL, start=START, duration=dt.timedelta(hours=HOURS),
        time_step=dt.timedelta(minutes=10), currents=forcing_file, wind=forcing_file,
        windage=0.03, diffusivity=50.0, members=8, seed=1, particles=2000, oil_volume=1000.0,
    )


def save_figure(ds: xr.Dataset, path: Path) -> None:
    """The last time's oil thickness, framed on the oil (docs/img/forecast_gulf.png)."""
    geoplot.save_png(ds, path)


def main(out_dir: Path) -> None:
    ds = run_forecast(out_dir)
    output.to_netcdf(ds, out_dir / "forecast.nc")  # atomic, compressed, particles in their own group
    frames = geoplot.save_animation(ds, out_dir / "forecast.mp4")
    save_figure(ds, out_dir / "forecast.png")
    geoplot.save_png(ds, out_dir / "probability.png", field="probability_of_oiling")
    left = ds["particle_count"].values[:, -1].mean()
    oiled = int((ds["probability_of_oiling"].values[-1] > 0).sum())
    print(f"{HOURS} h, {ds.sizes['member']} members: {left:.0f} of 2000 particles "
          f"still on the map, {oiled} cells oiled in some member; {frames} frames in {out_dir / 'forecast.mp4'}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path("forecast_out"))
