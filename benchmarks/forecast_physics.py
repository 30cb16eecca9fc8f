"""Forecast physics and cost, side by side with OpenDrift's OceanDrift, in one run.

    python benchmarks/forecast_physics.py [--repeats 5] [--large] [--no-peer]

Cases, each on the same forcing for both models (in-memory datasets written to
CF-NetCDF files that both read):

* front: a 10 m/s westerly that falls calm 59 km east of the spill, 3 %
  windage, 24 h; the analytic drift is 25.92 km;
* tidal: a current turning with the M2 period (12.42 h), 0.5 m/s on a 3.56 km
  radius, hourly records, 10-minute steps, 24 h; the worst hourly error of the
  cloud centre against the analytic circle;
* particle count: still water, 1 h; oiled area with a thickness limit for 250,
  1000 and 4000 particles (velmora) and, with K = 10 m2/s over 3 h, the
  spread's variance over 2Kt for both models;
* fallback: an hourly fine product over a box around the spill that the slick
  leaves after about 10 km, and a 6-hourly coarse one over the whole gulf, both
  ramping eastward from 0.2 to 0.4 m/s over 24 h (different time axes, different
  grids); the analytic drift is 25.92 km;
* members: 8 members on 1 thread and on 8 threads (``--threads`` to change);
* eddy: solid-body rotation (period 35 h) about the spill, a particle 10 km from its
  centre, 24 h at 10- and 30-minute steps; the radius's drift for each advection scheme;
* diffusion in metres: K = 10 m2/s for 3 h at 5 N and 60 N, 20,000 particles on an
  all-water map with cells equal in degrees (as the bundled maps) and square in metres
  (as from_bbox), the spread's variance per axis over 2Kt for the cell path, the particle
  path and OpenDrift;
* end to end on the North Sea map: a 48 h forecast of one member of 1,000 (and
  100,000 with --large) particles from a CF-NetCDF file of hourly tidal currents
  and a steady wind, 10-minute steps, output every hour, each model writing its
  output to a NetCDF file; wall time from the file path to the file written,
  imports excluded (timed once, separately); velmora's particle path (the
  default, rk2), its rk4 and its cell path, and OpenDrift (its own coastline);
* the cost per step of linear time interpolation against "previous";
* backward: 2000 particles seeded 24 h into the peer check's forcing, run 24 h
  back (3 % windage, 1 m2/s) in both models; the distance between the centres;
* perturbation: the cost of the current field of ``current_length_km`` on the
  North Sea map (nodes, a frozen field over the map, one OU step around a
  cloud, a whole forecast);
* coast: on the North Sea map, a 0.4 m/s eastward current and a 5 m/s westerly
  push 1,000 particles from 39 km off the Dutch coast (52.5 N, 4.0 E) onto it,
  K = 10 m2/s, 48 h; the stranded fraction and the first arrival for velmora's
  default, its ``coast_action="previous"`` (oil at the coast, afloat) and
  OpenDrift (its own coastline, stranding and previous); then the current stops
  and the wind turns to a 10 m/s easterly at 36 h: what is stranded at 36 h and
  at 72 h with velmora's default refloating (half-life 24 h), without refloating
  (``math.inf``) and in OpenDrift (``--coast-only`` runs this case alone).

Timings are the min and the median of ``--repeats`` runs.
"""

from __future__ import annotations

import argparse
import datetime as dt
import logging
import math
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

START = dt.datetime(2024, 3, 1)
LAT, LON = 28.736, -88.387
STEP = dt.timedelta(minutes=10)
LAT_AXIS = np.arange(26.0, 32.0, 0.1)
LON_AXIS = np.arange(-92.0, -83.0, 0.1)


def _dataset(fields: dict, hours: np.ndarray | None):
    import xarray as xr

    names = {"uo": "eastward_sea_water_velocity", "vo": "northward_sea_water_velocity",
             "u10": "eastward_wind", "v10": "northward_wind"}
    dims = ("time", "lat", "lon") if hours is not None else ("lat", "lon")
    coords = {"lat": ("lat", LAT_AXIS, {"standard_name": "latitude", "units": "degrees_north"}),
              "lon": ("lon", LON_AXIS, {"standard_name": "longitude", "units": "degrees_east"})}
    if hours is not None:
        coords["time"] = ("time", np.datetime64(START, "ns") + hours * np.timedelta64(1, "h"),
                          {"standard_name": "time"})
    return xr.Dataset({k: (dims, v, {"standard_name": names[k], "units": "m s-1"}) for k, v in fields.items()},
                      coords=coords)


def write_forcing(folder: Path) -> dict[str, Path]:
    glat, glon = np.meshgrid(LAT_AXIS, LON_AXIS, indexing="ij")
    km_per_deg_lon = 111.195 * math.cos(math.radians(LAT))
    front = LON + 59.0 / km_per_deg_lon
    hours = np.arange(49)
    shape = (hours.size,) + glat.shape
    files = {}
    files["front"] = folder / "front.nc"
    _dataset({"u10": np.repeat(np.where(glon < front, 10.0, 0.0)[None], 2, axis=0),
              "v10": np.zeros((2,) + glat.shape)}, hours[:2] * 48).to_netcdf(files["front"])
    omega = 2 * math.pi / (12.42 * 3600)
    speed = 3560.0 * omega
    t = hours[:25] * 3600.0
    files["tidal"] = folder / "tidal.nc"
    _dataset({"uo": np.broadcast_to((speed * np.cos(omega * t))[:, None, None], (25,) + glat.shape).copy(),
              "vo": np.broadcast_to((speed * np.sin(omega * t))[:, None, None], (25,) + glat.shape).copy()},
             hours[:25]).to_netcdf(files["tidal"])
    phase = 2 * np.pi * hours / 24
    files["forecast"] = folder / "forecast.nc"
    _dataset({"uo": (0.25 + 0.1 * np.sin(phase))[:, None, None] + 0.05 * (glat - LAT)[None],
              "vo": (-0.1 + 0.05 * np.cos(phase))[:, None, None] + 0.03 * (glon - LON)[None],
              "u10": np.full(shape, 6.0), "v10": np.full(shape, 2.0)}, hours).to_netcdf(files["forecast"])
    # fallback: the same ramp, 0.2 to 0.4 m/s east over 24 h, hourly on a fine box the slick leaves
    # after about 10 km, 6-hourly on a coarse grid over the whole gulf
    for name, step_h, lat_axis, lon_axis in (
            ("fine", 1, np.arange(LAT - 0.5, LAT + 0.501, 0.05),
             np.arange(LON - 0.5, LON + 10.0 / km_per_deg_lon, 0.05)),
            ("coarse", 6, np.arange(20.0, 35.01, 1.0), np.arange(-100.0, -75.0, 1.0))):
        h = np.arange(0, 25, step_h)
        ramp = 0.2 + 0.2 * h / 24
        grid = (h.size, lat_axis.size, lon_axis.size)
        files[name] = folder / f"{name}.nc"
        _grid_dataset({"uo": np.broadcast_to(ramp[:, None, None], grid).copy(), "vo": np.zeros(grid)},
                      h, lat_axis, lon_axis).to_netcdf(files[name])
    return files


def _grid_dataset(fields: dict, hours: np.ndarray, lat_axis: np.ndarray, lon_axis: np.ndarray):
    import xarray as xr

    names = {"uo": "eastward_sea_water_velocity", "vo": "northward_sea_water_velocity",
             "u10": "eastward_wind", "v10": "northward_wind"}
    coords = {"time": ("time", np.datetime64(START, "ns") + hours * np.timedelta64(1, "h"), {"standard_name": "time"}),
              "lat": ("lat", lat_axis, {"standard_name": "latitude", "units": "degrees_north"}),
              "lon": ("lon", lon_axis, {"standard_name": "longitude", "units": "degrees_east"})}
    return xr.Dataset({k: (("time", "lat", "lon"), v, {"standard_name": names[k], "units": "m s-1"})
                       for k, v in fields.items()}, coords=coords)


def offsets_km(lat, lon):
    east = (np.asarray(lon) - LON) * 111.195 * math.cos(math.radians(LAT))
    north = (np.asarray(lat) - LAT) * 111.195
    return east, north


def timed(fn, repeats):
    seconds, result = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        seconds.append(time.perf_counter() - t0)
    return min(seconds), statistics.median(seconds), result


# -- velmora ----------------------------------------------------------------------------

def velmora_run(path_currents=None, path_wind=None, hours=24, particles=1, start=START, **kwargs):
    from velmora_tools import forecast

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return forecast.run("gulf_of_mexico", LAT, LON, start, dt.timedelta(hours=hours), STEP,
                            currents=_paths(path_currents), wind=_paths(path_wind), particles=particles, **kwargs)


def _paths(given):
    if not given:
        return None
    return [str(p) for p in given] if isinstance(given, (list, tuple)) else str(given)


def velmora_track(ds):
    """Cloud centre (lat, lon) at each output time."""
    times = ds["particle_time"].values
    lat, lon = ds["particle_lat"].values, ds["particle_lon"].values
    return np.array([(lat[times == t].mean(), lon[times == t].mean()) for t in ds["time"].values])


# -- OpenDrift --------------------------------------------------------------------------

def opendrift_run(path, hours, particles, windage=0.0, diffusivity=0.0, every_hours=1, start=START,
                  backward=False, lat=LAT, lon=LON, step=STEP, scheme=None, coast=False, outfile=None):
    from opendrift.models.oceandrift import OceanDrift
    from opendrift.readers import reader_netCDF_CF_generic

    model = OceanDrift(loglevel=50)
    for one in (path if isinstance(path, (list, tuple)) else [path]):  # the first reader first, as a fallback
        model.add_reader(reader_netCDF_CF_generic.Reader(str(one)))
    if coast:
        model.set_config("general:use_auto_landmask", True)
    else:
        model.set_config("general:use_auto_landmask", False)  # open sea: no coastline within reach
        model.set_config("environment:fallback:land_binary_mask", 0)
    model.set_config("environment:fallback:horizontal_diffusivity", diffusivity)
    model.set_config("drift:stokes_drift", False)
    model.set_config("drift:vertical_mixing", False)
    if scheme is not None:
        model.set_config("drift:advection_scheme", scheme)
    model.seed_elements(lon=lon, lat=lat, number=particles, time=start, wind_drift_factor=windage)
    sign = -1 if backward else 1
    model.run(duration=dt.timedelta(hours=hours), time_step=sign * step.total_seconds(),
              time_step_output=sign * every_hours * 3600, **({"outfile": str(outfile)} if outfile else {}))
    return model


def opendrift_track(model):
    lat = np.ma.filled(model.result["lat"].values if hasattr(model, "result") else model.get_property("lat")[0],
                       np.nan)
    lon = np.ma.filled(model.result["lon"].values if hasattr(model, "result") else model.get_property("lon")[0],
                       np.nan)
    # (trajectory, time) in the result dataset; (time, trajectory) from get_property
    if hasattr(model, "result"):
        lat, lon = lat.T, lon.T
    return np.stack([np.nanmean(lat, axis=1), np.nanmean(lon, axis=1)], axis=1), lat, lon


def perturbation_cost(repeats: int) -> None:
    """What the current field in metres costs on the North Sea map."""
    from velmora_tools import forecast
    from velmora_tools.forecast import perturbation, plan as plans

    rows = []
    for km in (5.0, 20.0, 50.0):
        plan = plans.plan_forecast("north_sea", 56.5, 3.2, START, dt.timedelta(hours=1), STEP, current_sigma=0.1,
                                   current_length_km=km, current_time_hours=6.0)
        built, _, nodes = timed(lambda: perturbation.node_grid(plan), repeats)
        rng = np.random.default_rng(1)
        whole, _, _ = timed(lambda: [nodes.field(rng) for _ in range(2)], repeats)
        current = perturbation.CurrentPerturbation(plan, rng, nodes)
        steps = iter(range(10_000))
        window = (300, 400, 500, 600)
        step, _, _ = timed(lambda: current.at(next(steps), window), repeats)
        rows.append(f"L {km:g} km: {nodes.shape[0]} x {nodes.shape[1]} nodes, built {1e3 * built:.1f} ms, "
                    f"a frozen field of both components over the map {1e3 * whole:.2f} ms, one OU step of "
                    f"both around a cloud of 100 x 100 cells {1e3 * step:.2f} ms")
    print(f"current field on the North Sea map ({plan.grid.shape[0]} x {plan.grid.shape[1]} cells): " +
          "; ".join(rows))

    def run(**kwargs):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return forecast.run("north_sea", 56.5, 3.2, START, dt.timedelta(hours=24), STEP, members=4,
                                particles=1000, diffusivity=1.0, workers=1, **kwargs)

    run()  # the map and the caches once, outside the timings
    plain, _, _ = timed(lambda: run(), max(1, repeats // 2))
    frozen, _, _ = timed(lambda: run(current_sigma=0.1, current_length_km=20.0), max(1, repeats // 2))
    evolving, _, _ = timed(lambda: run(current_sigma=0.1, current_length_km=20.0, current_time_hours=6.0,
                                       wind_sigma=1.0, wind_time_hours=6.0), max(1, repeats // 2))
    print(f"North Sea, 4 members x 1,000 particles x 24 h on one thread (min): no perturbation {plain:.2f} s, "
          f"frozen 20 km field {frozen:.2f} s, OU field (6 h) and OU wind {evolving:.2f} s")
# -- the particle path -------------------------------------------------------------------

OMEGA, R0 = 5e-5, 10_000.0
METRES_PER_DEGREE = 6_371_008.8 * math.pi / 180


def _grid_file(path, lat0, lon0, east, north, half=1.0):
    lat = np.arange(lat0 - half, lat0 + half + 1e-9, 0.02)
    lon = np.arange(lon0 - half, lon0 + half + 1e-9, 0.02)
    glat, glon = np.meshgrid(lat, lon, indexing="ij")
    e, n = east(glat, glon), north(glat, glon)
    import xarray as xr

    xr.Dataset({"uo": (("time", "lat", "lon"), np.stack([e, e]),
                       {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
                "vo": (("time", "lat", "lon"), np.stack([n, n]),
                       {"standard_name": "northward_sea_water_velocity", "units": "m s-1"})},
               coords={"time": ("time", np.datetime64(START, "ns") + np.array([0, 72], dtype="timedelta64[h]"),
                                {"standard_name": "time"}),
                       "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"}),
                       "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"})}
               ).to_netcdf(path)
    return path


def _water_map(lat0, lon0, rows, columns, cell_deg, square):
    from velmora_tools.geo import GeoReference
    from velmora_tools.maps import GeoMap

    lon_deg = cell_deg / math.cos(math.radians(lat0)) if square else cell_deg
    georef = GeoReference(west=lon0 - columns / 2 * lon_deg, north=lat0 + rows / 2 * cell_deg, cell_deg=cell_deg,
                          rows=rows, columns=columns, cell_deg_lon=lon_deg)
    return GeoMap(name="water", grid=np.ones((rows, columns), dtype=np.int32), georeference=georef,
                  description="", attribution="")


def _local_m(lat, lon, lat0, lon0):
    lat, lon = np.asarray(lat), np.asarray(lon)
    return (lon - lon0) * METRES_PER_DEGREE * np.cos(np.radians(lat)), (lat - lat0) * METRES_PER_DEGREE


def eddy_and_diffusion(folder: Path, peer: bool) -> None:
    from velmora_tools import forecast

    lat0, lon0 = 5.0, 10.0
    eddy = _grid_file(folder / "eddy.nc", lat0, lon0,
                      lambda la, lo: -OMEGA * (la - lat0) * METRES_PER_DEGREE,
                      lambda la, lo: OMEGA * (lo - lon0) * METRES_PER_DEGREE * np.cos(np.radians(la)))
    start_lon = lon0 + R0 / (METRES_PER_DEGREE * math.cos(math.radians(lat0)))
    geomap = _water_map(lat0, lon0, 100, 100, 0.5 / 111.195, True)
    for minutes in (10, 30):
        step = dt.timedelta(minutes=minutes)
        parts = []
        for transport, scheme in (("cells", None), ("particles", "euler"), ("particles", "rk2"),
                                  ("particles", "rk4")):
            extra = {} if scheme is None else {"advection": scheme}
            ds = forecast.run(geomap, lat0, start_lon, START, dt.timedelta(hours=24), step, currents=str(eddy),
                              particles=1, windage=0.0, transport=transport, **extra)
            e, n = _local_m(ds["particle_lat"].values[-1], ds["particle_lon"].values[-1], lat0, lon0)
            parts.append(f"velmora {scheme or 'cells'} {100 * (math.hypot(e, n) / R0 - 1):+.3f} %")
        if peer:
            for scheme in ("euler", "runge-kutta", "runge-kutta4"):
                model = opendrift_run(eddy, 24, 1, lat=lat0, lon=start_lon, step=step, scheme=scheme,
                                      every_hours=24)
                _, lat, lon = opendrift_track(model)
                e, n = _local_m(lat[-1], lon[-1], lat0, lon0)
                parts.append(f"OpenDrift {scheme} {100 * (float(np.hypot(e, n).mean()) / R0 - 1):+.3f} %")
        print(f"eddy radius drift after 24 h, {minutes}-minute steps (analytic 0): " + ", ".join(parts))

    k, hours, n = 10.0, 3, 20_000
    for lat in (5.0, 60.0):
        still = _grid_file(folder / f"still{lat:g}.nc", lat, lon0, lambda la, lo: 0 * la, lambda la, lo: 0 * la)
        parts = []
        for square in (False, True):
            geomap = _water_map(lat, lon0, 60, 120, 1 / 60, square)
            for transport in ("cells", "particles"):
                ds = forecast.run(geomap, lat, lon0, START, dt.timedelta(hours=hours), STEP, particles=n,
                                  diffusivity=k, transport=transport)
                end = ds["particle_time"].values == ds["time"].values[-1]
                e, nn = _local_m(ds["particle_lat"].values[end], ds["particle_lon"].values[end], lat, lon0)
                parts.append(f"velmora {transport} {'from_bbox' if square else 'bundled'} cells: "
                             f"E-W {np.var(e) / (2 * k * hours * 3600):.3f}, N-S {np.var(nn) / (2 * k * hours * 3600):.3f}")
        if peer:
            model = opendrift_run(still, hours, n, diffusivity=k, lat=lat, lon=lon0, every_hours=hours)
            _, plat, plon = opendrift_track(model)
            e, nn = _local_m(plat[-1], plon[-1], lat, lon0)
            parts.append(f"OpenDrift: E-W {np.nanvar(e) / (2 * k * hours * 3600):.3f}, "
                         f"N-S {np.nanvar(nn) / (2 * k * hours * 3600):.3f}")
        print(f"spread variance per axis / 2Kt at {lat:g} N, K = {k:g} m2/s, {hours} h, {n:,} particles "
              f"(sampling error {math.sqrt(2 / n):.3f}): " + "; ".join(parts))


#: The end-to-end case's spill on the North Sea map (lat, lon).
NORTH_SEA_SPILL = (56.549, 3.210)


def write_north_sea(folder: Path) -> Path:
    """The end-to-end case's forcing: 48 h of hourly tidal currents and a steady 5.8 m/s wind
    over the North Sea, one CF-NetCDF file that both models read."""
    import xarray as xr

    hours = np.arange(49)
    lat = np.arange(50.0, 62.01, 0.1)
    lon = np.arange(-5.0, 10.01, 0.1)
    glat, glon = np.meshgrid(lat, lon, indexing="ij")
    tide = 2 * np.pi * hours / 12.42
    east = 0.2 + 0.1 * np.cos(tide)[:, None, None] * np.cos(np.radians(30 * glat))[None]
    north = 0.1 * np.sin(tide)[:, None, None] * np.sin(np.radians(20 * glon))[None]
    coords = {"time": ("time", np.datetime64(START, "ns") + hours * np.timedelta64(1, "h"), {"standard_name": "time"}),
              "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"}),
              "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"})}
    dims = ("time", "lat", "lon")
    path = folder / "north_sea.nc"
    xr.Dataset({
        "uo": (dims, east, {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
        "vo": (dims, north, {"standard_name": "northward_sea_water_velocity", "units": "m s-1"}),
        "u10": (dims, np.full(east.shape, 5.0), {"standard_name": "eastward_wind", "units": "m s-1"}),
        "v10": (dims, np.full(east.shape, 3.0), {"standard_name": "northward_wind", "units": "m s-1"})},
        coords=coords).to_netcdf(path)
    return path


def velmora_north_sea(path: Path, out: Path, n: int, transport: str = "particles", scheme: str | None = None,
                      **options) -> None:
    """The end-to-end case in velmora: from the forcing file to the output file written."""
    from velmora_tools import forecast
    from velmora_tools.forecast import output

    extra = {} if scheme is None else {"advection": scheme}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = forecast.run("north_sea", *NORTH_SEA_SPILL, START, dt.timedelta(hours=48), STEP, currents=str(path),
                          wind=str(path), windage=0.03, diffusivity=10.0, particles=n,
                          transport=transport, **{"workers": 1, **extra, **options})
    output.to_netcdf(ds, out)


def opendrift_north_sea(path: Path, out: Path, n: int):
    """The end-to-end case in OpenDrift, with its own coastline, writing ``out``."""
    return opendrift_run(path, 48, n, windage=0.03, diffusivity=10.0, lat=NORTH_SEA_SPILL[0],
                         lon=NORTH_SEA_SPILL[1], coast=True, outfile=out)


def north_sea(args, folder: Path, peer: bool) -> None:
    """End to end on the North Sea map, both models writing their output file."""
    path = write_north_sea(folder)
    out = folder / "out.nc"

    def velmora(n, transport, scheme):
        velmora_north_sea(path, out, n, transport, scheme)

    velmora(1000, "particles", None)  # the map and the caches once, outside the timings
    for n in [1000] + ([100_000] if args.large else []):
        repeats = args.repeats if n <= 1000 else max(3, args.repeats // 2)
        parts, times = [], {}
        for transport, scheme in (("particles", None), ("particles", "rk4"), ("cells", None)):
            tmin, tmed, _ = timed(lambda: velmora(n, transport, scheme), repeats)
            times.setdefault("velmora", (tmin, tmed))
            label = f"{transport}/{scheme}" if scheme else (
                "particles (default)" if transport == "particles" else transport)
            parts.append(f"velmora {label} min {tmin:.3f} s, "
                         f"median {tmed:.3f} s")
        if peer:
            omin, omed, _ = timed(lambda: opendrift_north_sea(path, folder / "opendrift.nc", n), repeats)
            vmin, vmed = times["velmora"]
            parts.append(f"OpenDrift min {omin:.3f} s, median {omed:.3f} s; OpenDrift / velmora default: "
                         f"minima {omin / vmin:.1f} x, medians {omed / vmed:.1f} x")
        print(f"end to end, North Sea, 48 h, one member, {n:,} particles, output written ({repeats} runs each): "
              + "; ".join(parts))


COAST_SPILL = (52.5, 4.0)


def _coast_forcing(folder: Path) -> dict[str, Path]:
    """Hourly currents and wind over the southern North Sea: onshore for 48 h, and onshore
    for 36 h, then no current and an easterly."""
    import xarray as xr

    hours = np.arange(73)
    lat = np.arange(50.5, 55.01, 0.05)
    lon = np.arange(0.0, 8.01, 0.05)
    coords = {"time": ("time", np.datetime64(START, "ns") + hours * np.timedelta64(1, "h"), {"standard_name": "time"}),
              "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"}),
              "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"})}
    shape = (hours.size, lat.size, lon.size)
    names = {"uo": "eastward_sea_water_velocity", "vo": "northward_sea_water_velocity",
             "u10": "eastward_wind", "v10": "northward_wind"}
    files = {}
    for name, turn in (("onshore", None), ("turning", 36)):
        on = np.ones(hours.size) if turn is None else (hours <= turn).astype(float)
        fields = {"uo": 0.4 * on, "vo": 0.0 * on, "u10": 5.0 * on - 10.0 * (1.0 - on), "v10": 0.0 * on}
        files[name] = folder / f"coast_{name}.nc"
        xr.Dataset({k: (("time", "lat", "lon"), np.broadcast_to(v[:, None, None], shape).copy(),
                        {"standard_name": names[k], "units": "m s-1"}) for k, v in fields.items()},
                   coords=coords).to_netcdf(files[name])
    return files


def _velmora_coast(path: Path, hours: int, **kwargs):
    from velmora_tools import forecast

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return forecast.run("north_sea", *COAST_SPILL, START, dt.timedelta(hours=hours), STEP, currents=str(path),
                            wind=str(path), windage=0.03, diffusivity=10.0, particles=1000, workers=1, **kwargs)


def _first_hours(ds) -> float:
    first = ds["first_arrival_time"].values
    first = first[~np.isnat(first)]
    return math.nan if first.size == 0 else float((first.min() - ds["time"].values[0]) / np.timedelta64(1, "h"))


def _velmora_fractions(ds, hours: tuple[int, ...]) -> list[tuple[float, float]]:
    """Stranded and at-the-coast (afloat beside land) fractions of the release at these hours."""
    at = [int(np.argmin(np.abs((ds["time"].values - ds["time"].values[0]) / np.timedelta64(1, "h") - h)))
          for h in hours]
    released = ds["particles_released"].values
    return [(float(ds["particles_stranded"].values[0, i]) / released[i],
             float(ds["particles_at_coast"].values[0, i]) / released[i]) for i in at]


def _opendrift_coast(path: Path, hours: int, action: str, at_hours: tuple[int, ...]) -> tuple[list[float], float]:
    """OpenDrift's stranded fraction at these hours and its first stranding (h after the start)."""
    from opendrift.models.oceandrift import OceanDrift
    from opendrift.readers import reader_netCDF_CF_generic

    model = OceanDrift(loglevel=50)
    model.add_reader(reader_netCDF_CF_generic.Reader(str(path)))
    model.set_config("general:use_auto_landmask", True)
    model.set_config("general:coastline_action", action)
    model.set_config("environment:fallback:horizontal_diffusivity", 10.0)
    model.set_config("drift:stokes_drift", False)
    model.set_config("drift:vertical_mixing", False)
    model.seed_elements(lon=COAST_SPILL[1], lat=COAST_SPILL[0], number=1000, time=START, wind_drift_factor=0.03)
    model.run(duration=dt.timedelta(hours=hours), time_step=STEP.total_seconds(), time_step_output=3600)
    status = model.result["status"]
    meanings = str(status.attrs.get("flag_meanings", "")).split()
    values = list(np.atleast_1d(status.attrs.get("flag_values", np.arange(len(meanings)))))
    if "stranded" not in meanings:
        return [0.0 for _ in at_hours], math.nan
    code = values[meanings.index("stranded")]
    # (trajectory, time); a stranded element keeps its status to its last record, masked after it
    codes = status.values
    stranded_at = np.zeros(codes.shape[1], dtype=int)
    first = math.nan
    for trajectory in codes:
        hit = np.flatnonzero(trajectory == code)
        if hit.size:
            stranded_at[hit[0]:] += 1
            first = hit[0] if math.isnan(first) else min(first, hit[0])
    times = (model.result["time"].values - model.result["time"].values[0]) / np.timedelta64(1, "h")
    fractions = [float(stranded_at[int(np.argmin(np.abs(times - h)))]) / codes.shape[0] for h in at_hours]
    return fractions, (math.nan if math.isnan(first) else float(times[int(first)]))


def coast(folder: Path, peer: bool) -> None:
    """An onshore current onto the Dutch coast, then the wind turning offshore."""
    files = _coast_forcing(folder)
    parts = []
    for label, kwargs in (("velmora default (stranding)", {}), ('velmora coast_action="previous"',
                                                                {"coast_action": "previous"})):
        ds = _velmora_coast(files["onshore"], 48, **kwargs)
        (s24, c24), (s48, c48) = _velmora_fractions(ds, (24, 48))
        parts.append(f"{label}: stranded {100 * s24:.1f} % at 24 h, {100 * s48:.1f} % at 48 h, afloat at the "
                     f"coast {100 * c48:.1f} % at 48 h, first arrival {_first_hours(ds):.1f} h")
    if peer:
        for action in ("stranding", "previous"):
            (s24, s48), first = _opendrift_coast(files["onshore"], 48, action, (24, 48))
            parts.append(f"OpenDrift {action}: stranded {100 * s24:.1f} % at 24 h, {100 * s48:.1f} % at 48 h, "
                         f"first arrival {first:.1f} h")
    print("coast, onshore 0.4 m/s current and 5 m/s westerly onto the Dutch coast from 52.5 N 4.0 E, 48 h, "
          "1,000 particles: " + "; ".join(parts))
    parts = []
    for label, kwargs in (("velmora refloat half-life 24 h (default)", {}),
                          ("velmora never refloating", {"refloat_half_life": math.inf})):
        ds = _velmora_coast(files["turning"], 72, **kwargs)
        (s36, _), (s72, c72) = _velmora_fractions(ds, (36, 72))
        parts.append(f"{label}: stranded {100 * s36:.1f} % at 36 h, {100 * s72:.1f} % at 72 h "
                     f"(afloat at the coast {100 * c72:.1f} %)")
    if peer:
        (s36, s72), _ = _opendrift_coast(files["turning"], 72, "stranding", (36, 72))
        parts.append(f"OpenDrift stranding: stranded {100 * s36:.1f} % at 36 h, {100 * s72:.1f} % at 72 h")
    print("coast, the current stops and a 10 m/s easterly blows offshore from 36 h, 72 h: " + "; ".join(parts))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--large", action="store_true", help="also time 100,000 particles")
    parser.add_argument("--no-peer", action="store_true", help="velmora only")
    parser.add_argument("--threads", type=int, default=8, help="members and threads of the members' case")
    parser.add_argument("--coast-only", action="store_true", help="only the coastal case")
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    warnings.filterwarnings("ignore")

    t0 = time.perf_counter()
    from velmora_tools import forecast  # noqa: F401
    import xarray  # noqa: F401
    print(f"import velmora_tools.forecast + xarray: {time.perf_counter() - t0:.2f} s")
    peer = not args.no_peer
    if peer:
        t0 = time.perf_counter()
        try:
            import opendrift
            from opendrift.models.oceandrift import OceanDrift  # noqa: F401
        except Exception as exc:  # pragma: no cover - depends on the machine
            print(f"OpenDrift not importable ({exc!r}); velmora only")
            peer = False
        else:
            print(f"import OpenDrift {opendrift.__version__} OceanDrift: {time.perf_counter() - t0:.2f} s")

    with tempfile.TemporaryDirectory() as tmp:
        if args.coast_only:
            coast(Path(tmp), peer)
            return 0
        files = write_forcing(Path(tmp))

        # front
        ds = velmora_run(path_wind=files["front"], hours=24, particles=1, windage=0.03)
        east, _ = offsets_km(ds["particle_lat"].values[-1], ds["particle_lon"].values[-1])
        line = f"front: analytic 25.92 km; velmora {float(east):.2f} km"
        if peer:
            model = opendrift_run(files["front"], 24, 100, windage=0.03)
            track, _, _ = opendrift_track(model)
            line += f"; OpenDrift {float(offsets_km(*track[-1])[0]):.2f} km"
        print(line)

        # tidal
        omega = 2 * math.pi / (12.42 * 3600)
        t = np.arange(25) * 3600.0
        circle = np.stack([3.56 * np.sin(omega * t), 3.56 * (1 - np.cos(omega * t))], axis=1)

        def worst(track):
            e, n = offsets_km(track[:, 0], track[:, 1])
            return float(np.hypot(e - circle[:, 0], n - circle[:, 1]).max())

        parts = []
        for rule in ("linear", "nearest", "previous"):
            ds = velmora_run(path_currents=files["tidal"], hours=24, particles=1, time_interpolation=rule)
            parts.append(f"velmora {rule} {worst(velmora_track(ds)):.3f} km")
        if peer:
            model = opendrift_run(files["tidal"], 24, 100)
            parts.append(f"OpenDrift {worst(opendrift_track(model)[0]):.3f} km")
        print("tidal worst-hour centre error (radius 3.56 km): " + ", ".join(parts))

        # fallback: hourly fine box, 6-hourly coarse gulf
        parts = []
        for rule in ("linear", "previous"):
            ds = velmora_run(path_currents=[files["fine"], files["coarse"]], hours=24, particles=1,
                             time_interpolation=rule)
            east, north = offsets_km(ds["particle_lat"].values[-1], ds["particle_lon"].values[-1])
            parts.append(f"velmora {rule} {float(east):.3f} km east, {float(north):.3f} km north")
        ds = velmora_run(path_currents=files["coarse"], hours=24, particles=1)
        alone, _ = offsets_km(ds["particle_lat"].values[-1], ds["particle_lon"].values[-1])
        parts.append(f"velmora coarse alone {float(alone):.3f} km")
        if peer:
            model = opendrift_run([files["fine"], files["coarse"]], 24, 100)
            track, _, _ = opendrift_track(model)
            oe, on = offsets_km(*track[-1])
            parts.append(f"OpenDrift {float(oe):.3f} km east, {float(on):.3f} km north")
        print("fallback, hourly fine box + 6-hourly coarse gulf, 24 h (analytic 25.92 km east): " + ", ".join(parts))

        # particle count
        areas = []
        for n in (250, 1000, 4000):
            ds = velmora_run(hours=1, particles=n, oil_volume=1500.0, max_thickness=1e-5, transport="cells")
            cells = np.count_nonzero(ds["density"].values[-1])
            g = ds.attrs
            areas.append(f"{n}: {cells * 1.8533 * 1.6252:.0f} km2 (capacity {g['simulator_max_contamination_value']})")
        print("oiled area after 1 h in still water, 1500 m3 at most 10 um thick: " + ", ".join(areas))
        k, hours = 10.0, 3
        parts = []
        for n in (250, 1000, 4000):
            ds = velmora_run(hours=hours, particles=n, diffusivity=k)
            end = ds["particle_time"].values == ds["time"].values[-1]
            e, nn = offsets_km(ds["particle_lat"].values[end], ds["particle_lon"].values[end])
            ratio = math.sqrt(np.var(e) * np.var(nn)) * 1e6 / (2 * k * hours * 3600)
            parts.append(f"velmora {n}: {ratio:.3f}")
        if peer:
            for n in (250, 1000, 4000):
                model = opendrift_run(files["tidal"], hours, n, diffusivity=k, every_hours=hours)
                _, lat, lon = opendrift_track(model)
                e, nn = offsets_km(lat[-1], lon[-1])
                # the peer cloud also moves with the tide; the variance about its own centre is the spread
                ratio = math.sqrt(np.nanvar(e) * np.nanvar(nn)) * 1e6 / (2 * k * hours * 3600)
                parts.append(f"OpenDrift {n}: {ratio:.3f}")
        print(f"spread variance / 2Kt, K = {k:g} m2/s, {hours} h: " + ", ".join(parts))

        eddy_and_diffusion(Path(tmp), peer)
        north_sea(args, Path(tmp), peer)

        # time interpolation cost per step
        lmin, lmed, _ = timed(lambda: velmora_run(files["forecast"], files["forecast"], hours=48,
                                                  particles=1000, time_interpolation="linear"), args.repeats)
        pmin, pmed, _ = timed(lambda: velmora_run(files["forecast"], files["forecast"], hours=48,
                                                  particles=1000, time_interpolation="previous"), args.repeats)
        print(f"linear time interpolation: {1e3 * (lmin - pmin) / 288:.3f} ms per step more than "
              f"'previous' (minima; linear min {lmin:.3f} s, median {lmed:.3f} s; previous min {pmin:.3f} s, "
              f"median {pmed:.3f} s; 288 steps, 1,000 particles)")

        # backward: from 24 h into the forcing, 24 h back
        later = START + dt.timedelta(hours=24)
        ds = velmora_run(files["forecast"], files["forecast"], hours=24, particles=2000, diffusivity=1.0,
                         windage=0.03, backward=True, start=later)
        v_end = velmora_track(ds)[-1]
        ve, vn = offsets_km(*v_end)
        line = f"backward 24 h from {later:%Y-%m-%dT%H:%M}: velmora centre {ve:.2f} km east, {vn:.2f} km north"
        if peer:
            model = opendrift_run(files["forecast"], 24, 2000, windage=0.03, diffusivity=1.0, start=later,
                                  backward=True, every_hours=24)
            track, _, _ = opendrift_track(model)
            oe, on = offsets_km(*track[-1])
            line += (f"; OpenDrift {oe:.2f} km east, {on:.2f} km north; centres "
                     f"{float(np.hypot(ve - oe, vn - on)):.3f} km apart (goal 0.5 km)")
        print(line)

        perturbation_cost(args.repeats)
        coast(Path(tmp), peer)

        # members on threads
        n = args.threads

        def members(workers):
            return velmora_run(files["forecast"], files["forecast"], hours=12, particles=20000,
                               diffusivity=1.0, members=n, workers=workers, wind_sigma=1.0)

        one_min, one_med, a = timed(lambda: members(1), args.repeats)
        all_min, all_med, b = timed(lambda: members(n), args.repeats)
        same = all(np.array_equal(a[v].values, b[v].values) for v in ("density", "particle_lat", "particle_lon"))
        print(f"{n} members x 20,000 particles x 12 h: 1 thread min {one_min:.3f} s, median {one_med:.3f} s; "
              f"{n} threads min {all_min:.3f} s, median {all_med:.3f} s; speed-up {one_min / all_min:.2f} x "
              f"(minima), {one_med / all_med:.2f} x (medians), results {'identical' if same else 'DIFFERENT'} "
              f"({args.repeats} runs each)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
