"""Two general-purpose particle-tracking packages run on the advect workload.

Each peer gets the same map extent (the map's real longitude/latitude box),
the same current field and wind as arrays (the simulator's own fields, read
back after its reset), the same land mask, the same particle count and start
positions and the same number of steps. Units are converted so that one peer
step moves a particle by the same number of cells as one simulator step:

* the simulator moves a particle by (kc * current + kw * wind) * dt cells per
  step, x (map row) southwards and y (map column) eastwards;
* a peer runs with a time step of T seconds; a displacement of D cells per
  step becomes a velocity of D * cell_size_m / T m/s, with the east-west cell
  size taken at each cell's latitude;
* the spreading gamma * U(-2, 2) cells per axis has variance 4 gamma^2 / 3
  cells^2; the peers' diffusion is Gaussian, and its diffusivity K is set so
  the variance per step matches: 2 K T = 4 gamma^2 / 3 * cell_ns_m^2.

Anything a peer cannot do here raises PeerUnavailable with the reason; the
runner prints the reason and goes on.
"""

from __future__ import annotations

import datetime as _dt
import logging
import math
import time
import warnings

import numpy as np

#: Real extent of each bundled map: west, north and cell size in degrees.
EXTENT = {
    "north_sea": dict(west=-5.0, north=62.0, cell=1.0 / 60.0),
    "gulf_of_mexico": dict(west=-91.5, north=31.0, cell=1.0 / 60.0),
    "strait_of_gibraltar": dict(west=-6.2, north=36.3, cell=1.0 / 120.0),
}
METRES_PER_DEGREE = 111_320.0
PEER_TIME_STEP = 3600.0  # seconds; any value works, velocities are scaled to it


class PeerUnavailable(RuntimeError):
    pass


class Geometry:
    """Cell-to-degree conversion for one map, and the converted fields."""

    def __init__(self, map_name: str, grid: np.ndarray, u: np.ndarray, v: np.ndarray, wind, p: dict):
        e = EXTENT[map_name]
        self.grid = grid
        self.nx, self.ny = grid.shape  # x: map rows (north to south), y: map columns
        self.west, self.north, self.cell = e["west"], e["north"], e["cell"]
        # Cell-centre coordinates; latitude increasing, as the peers expect.
        self.lat = self.north - (np.arange(self.nx)[::-1] + 0.5) * self.cell
        self.lon = self.west + (np.arange(self.ny) + 0.5) * self.cell
        T = PEER_TIME_STEP
        ns_m = self.cell * METRES_PER_DEGREE
        ew_m = ns_m * np.cos(np.radians(self.lat))[:, None]  # per latitude row
        dt, kc, kw = p["dt"], p["kc"], p["kw"]
        # Simulator fields are (y, x); transpose to (x, y) then flip x so rows
        # run south to north with increasing latitude.
        dx_cur = (kc * dt * np.asarray(v).T)[::-1]  # cells southwards per step
        dy_cur = (kc * dt * np.asarray(u).T)[::-1]  # cells eastwards per step
        self.current_east = dy_cur * ew_m / T
        self.current_north = -dx_cur * ns_m / T
        wx, wy = kw * dt * wind[0], kw * dt * wind[1]
        self.drift_east = wy * ew_m / T * np.ones((1, self.ny))
        self.drift_north = -wx * ns_m / T * np.ones((self.nx, self.ny))
        self.land = (grid[::-1] != 1).astype(np.float32)
        sigma_cells2 = 4.0 * p["gamma"] ** 2 / 3.0
        self.diffusivity = sigma_cells2 * ns_m**2 / (2.0 * T)

    def to_lonlat(self, positions: np.ndarray):
        x, y = positions
        return self.west + y * self.cell, self.north - x * self.cell

    def to_cells(self, lon, lat) -> list[float]:
        """Centroid (x, y) in cells of the given positions: a check that a peer
        moved the cloud the way the simulator did."""
        lon, lat = np.asarray(lon, dtype=float), np.asarray(lat, dtype=float)
        ok = np.isfinite(lon) & np.isfinite(lat)
        return [float(np.mean((self.north - lat[ok]) / self.cell)), float(np.mean((lon[ok] - self.west) / self.cell))]


def _quiet():
    logging.disable(logging.WARNING)
    warnings.filterwarnings("ignore")


def run_opendrift(geo: Geometry, positions: np.ndarray, steps: int) -> dict:
    """OceanDrift (the basic passive-tracer model) with one in-memory reader."""
    _quiet()
    try:
        import xarray as xr
        from opendrift.models.oceandrift import OceanDrift
        from opendrift.readers import reader_netCDF_CF_generic
        import opendrift
    except Exception as exc:  # pragma: no cover - depends on the machine
        raise PeerUnavailable(f"opendrift not importable: {exc!r}") from exc

    wind_factor = 0.02  # OceanDrift's default wind drift factor
    ds = xr.Dataset(
        {
            "x_sea_water_velocity": (("lat", "lon"), geo.current_east,
                                     {"standard_name": "x_sea_water_velocity", "units": "m s-1"}),
            "y_sea_water_velocity": (("lat", "lon"), geo.current_north,
                                     {"standard_name": "y_sea_water_velocity", "units": "m s-1"}),
            "x_wind": (("lat", "lon"), np.broadcast_to(geo.drift_east / wind_factor, geo.land.shape).copy(),
                       {"standard_name": "x_wind", "units": "m s-1"}),
            "y_wind": (("lat", "lon"), geo.drift_north / wind_factor,
                       {"standard_name": "y_wind", "units": "m s-1"}),
            "land_binary_mask": (("lat", "lon"), geo.land, {"standard_name": "land_binary_mask"}),
        },
        coords={
            "lat": ("lat", geo.lat, {"standard_name": "latitude", "units": "degrees_north"}),
            "lon": ("lon", geo.lon, {"standard_name": "longitude", "units": "degrees_east"}),
        },
    )
    t_setup = time.perf_counter()
    reader = reader_netCDF_CF_generic.Reader(ds, name="velmora-fields")
    o = OceanDrift(loglevel=50)
    o.add_reader(reader)
    o.set_config("general:use_auto_landmask", False)  # use our land mask, not a coastline
    o.set_config("general:coastline_action", "previous")  # blocked move keeps the old position
    o.set_config("environment:fallback:horizontal_diffusivity", geo.diffusivity)
    o.set_config("drift:vertical_mixing", False)
    o.set_config("drift:vertical_advection", False)
    o.set_config("drift:stokes_drift", False)
    lon, lat = geo.to_lonlat(positions)
    start = _dt.datetime(2024, 1, 1)
    o.seed_elements(lon=lon, lat=lat, time=start, wind_drift_factor=wind_factor)
    setup = time.perf_counter() - t_setup
    t0 = time.perf_counter()
    o.run(steps=steps, time_step=PEER_TIME_STEP, time_step_output=PEER_TIME_STEP * steps)
    seconds = time.perf_counter() - t0
    active = int(o.num_elements_active())
    act = o.elements
    final = geo.to_cells(act.lon, act.lat)
    return {
        "name": "OpenDrift",
        "version": opendrift.__version__,
        "seconds": seconds,
        "setup_seconds": setup,
        "particles": positions.shape[1],
        "steps": steps,
        "active_at_end": active,
        "centroid_at_end": final,
        "setup": ("OceanDrift, reader_netCDF_CF_generic on an in-memory xarray Dataset (lat/lon grid "
                  "of the map) holding the simulator's current, the wind as a uniform field / 0.02 "
                  "wind drift factor, and the map's land_binary_mask; auto landmask off, "
                  "coastline_action 'previous', horizontal_diffusivity %.1f m2/s, time step %d s, "
                  "output only at the end" % (geo.diffusivity, PEER_TIME_STEP)),
    }


def run_parcels(geo: Geometry, positions: np.ndarray, steps: int) -> dict:
    """Explicit-Euler advection plus uniform diffusion, and a land/exit kernel
    that gives the simulator's rules: a move onto land is undone, a particle
    leaving the grid is deleted."""
    _quiet()
    try:
        import xarray as xr
        import parcels
        import parcels._sgrid as sgrid
        from parcels import StatusCode
    except Exception as exc:  # pragma: no cover - depends on the machine
        raise PeerUnavailable(f"parcels not importable: {exc!r}") from exc

    ny, nx = geo.land.shape  # latitude rows, longitude columns
    # Current plus wind drift: both are velocities added in the same step.
    east = (geo.current_east + geo.drift_east)[None, None]
    north = (geo.current_north + geo.drift_north)[None, None]
    two = lambda a: np.concatenate([a, a], axis=0)  # noqa: E731 - steady field, two time levels
    ds = xr.Dataset(
        {
            "U": (["time", "depth", "YG", "XG"], two(east)),
            "V": (["time", "depth", "YG", "XG"], two(north)),
            "land": (["time", "depth", "YG", "XG"], two(geo.land[None, None].astype(np.float64))),
        },
        coords={
            "time": (["time"], [np.timedelta64(0, "s"), np.timedelta64(int(PEER_TIME_STEP * (steps + 1)), "s")],
                     {"axis": "T"}),
            "depth": (["depth"], np.array([0.0]), {"axis": "Z"}),
            "YC": (["YC"], np.arange(ny) + 0.5, {"axis": "Y"}),
            "YG": (["YG"], np.arange(ny), {"axis": "Y"}),
            "XC": (["XC"], np.arange(nx) + 0.5, {"axis": "X"}),
            "XG": (["XG"], np.arange(nx), {"axis": "X"}),
            "lat": (["YG"], geo.lat, {"axis": "Y"}),
            "lon": (["XG"], geo.lon, {"axis": "X"}),
        },
    ).pipe(
        sgrid._attach_sgrid_metadata,
        sgrid.SGrid2DMetadata(
            cf_role="grid_topology",
            topology_dimension=2,
            node_dimensions=("XG", "YG"),
            node_coordinates=("lon", "lat"),
            face_dimensions=(
                sgrid.FaceNodePadding("XC", "XG", sgrid.Padding.LOW),
                sgrid.FaceNodePadding("YC", "YG", sgrid.Padding.LOW),
            ),
            vertical_dimensions=(sgrid.FaceNodePadding("ZC", "depth", sgrid.Padding.BOTH),),
        ),
    )
    t_setup = time.perf_counter()
    fieldset = parcels.FieldSet.from_sgrid_conventions(ds, mesh="spherical")
    fieldset.add_constant_field("Kh_zonal", geo.diffusivity)
    fieldset.add_constant_field("Kh_meridional", geo.diffusivity)

    def LandAndExit(particles, fieldset):  # run by parcels, vectorised over particles
        # Sampling the mask at the candidate flags candidates off the grid.
        onland = fieldset.land[particles.t, particles.z, particles.y + particles.dy,
                               particles.x + particles.dx, particles] > 0.5
        particles[onland].dx = 0.0
        particles[onland].dy = 0.0
        out = particles.state == StatusCode.ErrorOutOfBounds
        particles[out].state = StatusCode.Delete

    lon, lat = geo.to_lonlat(positions)
    pset = parcels.ParticleSet(fieldset, pclass=parcels.Particle, x=lon, y=lat,
                               t=np.full(lon.size, np.timedelta64(0, "s")))
    kernels = [parcels.kernels.AdvectionEE, parcels.kernels.DiffusionUniformKh, LandAndExit]
    setup = time.perf_counter() - t_setup
    t0 = time.perf_counter()
    pset.execute(kernels, runtime=np.timedelta64(int(PEER_TIME_STEP * steps), "s"),
                 dt=np.timedelta64(int(PEER_TIME_STEP), "s"), verbose_progress=False)
    seconds = time.perf_counter() - t0
    final = geo.to_cells(np.asarray(pset.x), np.asarray(pset.y))
    active = int(len(pset))
    del pset  # while parcels is still importable: its finaliser needs it
    return {
        "name": "Parcels",
        "version": parcels.__version__,
        "seconds": seconds,
        "setup_seconds": setup,
        "particles": positions.shape[1],
        "steps": steps,
        "active_at_end": active,
        "centroid_at_end": final,
        "setup": ("FieldSet.from_sgrid_conventions on an in-memory xarray Dataset (spherical mesh, "
                  "nodes at the map's cell centres, two identical time levels) with U/V = the "
                  "simulator's current plus the wind drift kw * wind; kernels AdvectionEE + "
                  "DiffusionUniformKh (Kh %.1f m2/s) + a land/exit kernel (undo a move onto the "
                  "map's land, delete particles out of bounds); dt %d s, no output file"
                  % (geo.diffusivity, PEER_TIME_STEP)),
    }
