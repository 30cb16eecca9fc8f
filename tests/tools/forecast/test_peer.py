"""velmora against a peer trajectory framework (OpenDrift's OceanDrift) on the same CF-NetCDF forcing.

Slow (the peer's import alone takes about 20 s), so it runs only when asked:

    pip install opendrift                      # in the venv that runs the check
    VELMORA_PEER_CHECK=1 python -m pytest -q -s tests/tools/forecast/test_peer.py

The test writes one small CF-NetCDF file (hourly surface currents that vary in
space and time, and a steady 10 m wind), seeds 2000 particles at the same
lat/lon in both, runs 24 h with 10-minute steps, and compares the centres of
the two clouds.
"""

from __future__ import annotations

import datetime as dt
import logging
import math
import os
import warnings

import numpy as np
import pytest

from velmora_tools import forecast, geo, maps

pytestmark = pytest.mark.skipif(os.environ.get("VELMORA_PEER_CHECK") != "1",
                                reason="peer check: set VELMORA_PEER_CHECK=1 (and install opendrift)")

START = dt.datetime(2024, 3, 1)
HOURS = 24
STEP = dt.timedelta(minutes=10)
LAT, LON = 28.736, -88.387  # the Deepwater Horizon well, 77 km from land
WINDAGE = 0.03
DIFFUSIVITY = 1.0  # m2/s
PARTICLES = 2000
#: How far apart the two cloud centres may end, after a drift of about 37 km. The
#: expected gap is about 0.1 km: a sphere and the WGS84 ellipsoid differ by
#: 0.2 % in the length of a degree of longitude here (75 m over the drift);
#: both interpolate the forcing in time (velmora to each step's middle); the
#: sheared current is taken per cell rather than at each particle; the random
#: centre of 2000 particles under 1 m2/s wanders by about 10 m.
TOLERANCE_KM = 0.5


def write_forcing(path):
    xr = pytest.importorskip("xarray")
    lat = np.arange(26.5, 31.51, 0.1)
    lon = np.arange(-92.0, -83.49, 0.1)
    hours = np.arange(HOURS + 1)
    phase = 2 * np.pi * hours / HOURS
    glat, glon = np.meshgrid(lat, lon, indexing="ij")
    # A current of 0.2 to 0.4 m/s that turns slowly and shears in space.
    east = (0.25 + 0.1 * np.sin(phase))[:, None, None] + 0.05 * (glat - LAT)[None]
    north = (-0.1 + 0.05 * np.cos(phase))[:, None, None] + 0.03 * (glon - LON)[None]
    wind_e = np.full((hours.size,) + glat.shape, 6.0)
    wind_n = np.full((hours.size,) + glat.shape, 2.0)
    dims = ("time", "lat", "lon")
    ds = xr.Dataset(
        {
            "uo": (dims, east, {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
            "vo": (dims, north, {"standard_name": "northward_sea_water_velocity", "units": "m s-1"}),
            "u10": (dims, wind_e, {"standard_name": "eastward_wind", "units": "m s-1"}),
            "v10": (dims, wind_n, {"standard_name": "northward_wind", "units": "m s-1"}),
        },
        coords={
            "time": ("time", np.datetime64(START, "ns") + hours * np.timedelta64(1, "h"),
                     {"standard_name": "time"}),
            "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"}),
            "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"}),
        },
        attrs={"Conventions": "CF-1.10"},
    )
    ds.to_netcdf(path)


def run_velmora(path, **kwargs):
    ds = forecast.run(maps.get("gulf_of_mexico"), LAT, LON, START, dt.timedelta(hours=HOURS), STEP,
                      currents=path, wind=path, windage=WINDAGE, diffusivity=DIFFUSIVITY,
                      particles=PARTICLES, seed=1, output_every=dt.timedelta(hours=HOURS), **kwargs)
    end = ds["particle_time"].values == ds["time"].values[-1]
    return ds["particle_lat"].values[end], ds["particle_lon"].values[end]


def run_peer(path):
    pytest.importorskip("opendrift")
    logging.disable(logging.WARNING)
    warnings.filterwarnings("ignore")
    from opendrift.models.oceandrift import OceanDrift
    from opendrift.readers import reader_netCDF_CF_generic

    model = OceanDrift(loglevel=50)
    model.add_reader(reader_netCDF_CF_generic.Reader(str(path)))
    model.set_config("general:use_auto_landmask", False)  # open sea: no coastline within reach
    model.set_config("environment:fallback:land_binary_mask", 0)
    model.set_config("environment:fallback:horizontal_diffusivity", DIFFUSIVITY)
    model.set_config("drift:stokes_drift", False)
    model.set_config("drift:vertical_mixing", False)
    model.seed_elements(lon=LON, lat=LAT, number=PARTICLES, time=START, wind_drift_factor=WINDAGE)
    model.run(duration=dt.timedelta(hours=HOURS), time_step=STEP.total_seconds(),
              time_step_output=HOURS * 3600)
    import opendrift

    return np.asarray(model.elements.lat), np.asarray(model.elements.lon), opendrift.__version__


def distance_km(lat1, lon1, lat2, lon2):
    """Great-circle distance on the sphere velmora_tools uses."""
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dl = math.radians(lon2 - lon1)
    c = math.sin(p1) * math.sin(p2) + math.cos(p1) * math.cos(p2) * math.cos(dl)
    return geo.EARTH_RADIUS_M * math.acos(min(1.0, c)) / 1000.0


def test_cloud_centre_agrees_with_the_peer(tmp_path):
    path = tmp_path / "forcing.nc"
    write_forcing(path)
    peer_lat, peer_lon, version = run_peer(path)
    ours_lat, ours_lon = run_velmora(path)  # the defaults: linear in time, nothing crowds
    crowded_lat, crowded_lon = run_velmora(path, _max_contamination_value=5, time_interpolation="previous",
                                           transport="cells")
    cells_lat, cells_lon = run_velmora(path, transport="cells")
    peer = (float(np.mean(peer_lat)), float(np.mean(peer_lon)))
    ours = (float(np.mean(ours_lat)), float(np.mean(ours_lon)))
    crowded = (float(np.mean(crowded_lat)), float(np.mean(crowded_lon)))
    drift = distance_km(LAT, LON, *peer)
    off = distance_km(*ours, *peer)
    off_crowded = distance_km(*crowded, *peer)
    print(f"\nOpenDrift {version} OceanDrift: centre {peer[0]:.4f} N, {peer[1]:.4f} E, "
          f"{peer_lat.size} particles, drift {drift:.2f} km")
    print(f"velmora, defaults: centre {ours[0]:.4f} N, {ours[1]:.4f} E, {ours_lat.size} particles, "
          f"{off:.3f} km from the peer's ({100 * off / drift:.2f} % of the drift)")
    cells = (float(np.mean(cells_lat)), float(np.mean(cells_lon)))
    print(f"velmora, the cell path: {distance_km(*cells, *peer):.3f} km from the peer's")
    print(f"velmora, full at 5 particles per cell, forcing held per record (the old defaults): "
          f"{off_crowded:.3f} km from the peer's")
    print(f"spread (std, km): peer {np.std(peer_lat) * 111.195:.2f} N-S, velmora {np.std(ours_lat) * 111.195:.2f}")
    assert drift > 20.0  # the check means something only if the cloud moved
    assert off < TOLERANCE_KM
