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
* end to end: a 48 h forecast of 1,000 particles (and 100,000 with --large)
  on the hourly, sheared, turning currents and steady wind of the peer check
  (CF-NetCDF file), 10-minute steps, output every hour; wall time from the
  file path to the result, imports excluded (timed once, separately);
* members: 8 members on 1 thread and on 8 threads (``--threads`` to change);
* eddy: solid-body rotation (period 35 h) about the spill, a particle 10 km from its
  centre, 24 h at 10- and 30-minute steps; the radius's drift for each advection scheme;
* diffusion in metres: K = 10 m2/s for 3 h at 5 N and 60 N, 20,000 particles on an
  all-water map with cells equal in degrees (as the bundled maps) and square in metres
  (as from_bbox), the spread's variance per axis over 2Kt for the cell path, the particle
  path and OpenDrift;
* North Sea: a 48 h forecast of 1,000 (and 100,000 with --large) particles on the
  North Sea map, cell path against particle path;
* the cost per step of linear time interpolation against "previous".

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
    return files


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

def velmora_run(path_currents=None, path_wind=None, hours=24, particles=1, **kwargs):
    from velmora_tools import forecast

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return forecast.run("gulf_of_mexico", LAT, LON, START, dt.timedelta(hours=hours), STEP,
                            currents=str(path_currents) if path_currents else None,
                            wind=str(path_wind) if path_wind else None, particles=particles, **kwargs)


def velmora_track(ds):
    """Cloud centre (lat, lon) at each output time."""
    times = ds["particle_time"].values
    lat, lon = ds["particle_lat"].values, ds["particle_lon"].values
    return np.array([(lat[times == t].mean(), lon[times == t].mean()) for t in ds["time"].values])


# -- OpenDrift --------------------------------------------------------------------------

def opendrift_run(path, hours, particles, windage=0.0, diffusivity=0.0, every_hours=1, lat=LAT, lon=LON,
                  step=STEP, scheme=None):
    from opendrift.models.oceandrift import OceanDrift
    from opendrift.readers import reader_netCDF_CF_generic

    model = OceanDrift(loglevel=50)
    model.add_reader(reader_netCDF_CF_generic.Reader(str(path)))
    model.set_config("general:use_auto_landmask", False)  # open sea: no coastline within reach
    model.set_config("environment:fallback:land_binary_mask", 0)
    model.set_config("environment:fallback:horizontal_diffusivity", diffusivity)
    model.set_config("drift:stokes_drift", False)
    model.set_config("drift:vertical_mixing", False)
    if scheme is not None:
        model.set_config("drift:advection_scheme", scheme)
    model.seed_elements(lon=lon, lat=lat, number=particles, time=START, wind_drift_factor=windage)
    model.run(duration=dt.timedelta(hours=hours), time_step=step.total_seconds(),
              time_step_output=every_hours * 3600)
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


def north_sea(args) -> None:
    from velmora_tools import forecast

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
    forcing = xr.Dataset({
        "uo": (dims, east, {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
        "vo": (dims, north, {"standard_name": "northward_sea_water_velocity", "units": "m s-1"}),
        "u10": (dims, np.full(east.shape, 5.0), {"standard_name": "eastward_wind", "units": "m s-1"}),
        "v10": (dims, np.full(east.shape, 3.0), {"standard_name": "northward_wind", "units": "m s-1"})},
        coords=coords)
    for n in [1000] + ([100_000] if args.large else []):
        repeats = args.repeats if n <= 1000 else max(2, args.repeats // 2)
        parts = []
        for transport, scheme in (("cells", None), ("particles", "rk2"), ("particles", "rk4")):
            extra = {} if scheme is None else {"advection": scheme}
            tmin, tmed, _ = timed(lambda: forecast.run(
                "north_sea", 56.549, 3.210, START, dt.timedelta(hours=48), STEP, currents=forcing, wind=forcing,
                diffusivity=10.0, particles=n, workers=1, transport=transport, **extra), repeats)
            parts.append(f"{transport}{'/' + scheme if scheme else ''} min {tmin:.3f} s, median {tmed:.3f} s")
        print(f"North Sea, 48 h, {n:,} particles ({repeats} runs each): " + "; ".join(parts))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--large", action="store_true", help="also time 100,000 particles")
    parser.add_argument("--no-peer", action="store_true", help="velmora only")
    parser.add_argument("--threads", type=int, default=8, help="members and threads of the members' case")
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
        north_sea(args)

        # end to end
        sizes = [1000] + ([100_000] if args.large else [])
        for n in sizes:
            repeats = args.repeats if n <= 1000 else max(2, args.repeats // 2)
            vmin, vmed, _ = timed(lambda: velmora_run(files["forecast"], files["forecast"], hours=48,
                                                      particles=n, diffusivity=1.0), repeats)
            line = f"end to end, {n:,} particles, 48 h: velmora min {vmin:.3f} s, median {vmed:.3f} s"
            if peer:
                omin, omed, _ = timed(lambda: opendrift_run(files["forecast"], 48, n, windage=0.03,
                                                            diffusivity=1.0), repeats)
                line += (f"; OpenDrift min {omin:.3f} s, median {omed:.3f} s; ratio of minima "
                         f"{omin / vmin:.1f} x, of medians {omed / vmed:.1f} x")
            print(line + f" ({repeats} runs each)")

        # time interpolation cost per step
        lmin, lmed, _ = timed(lambda: velmora_run(files["forecast"], files["forecast"], hours=48,
                                                  particles=1000, time_interpolation="linear"), args.repeats)
        pmin, pmed, _ = timed(lambda: velmora_run(files["forecast"], files["forecast"], hours=48,
                                                  particles=1000, time_interpolation="previous"), args.repeats)
        print(f"linear time interpolation: {1e3 * (lmin - pmin) / 288:.3f} ms per step more than "
              f"'previous' (minima; linear min {lmin:.3f} s, median {lmed:.3f} s; previous min {pmin:.3f} s, "
              f"median {pmed:.3f} s; 288 steps, 1,000 particles)")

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
