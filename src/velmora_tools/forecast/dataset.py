"""The forecast as a CF xarray Dataset: gridded fields, particle positions, provenance."""

from __future__ import annotations

import datetime as _dt
from typing import TYPE_CHECKING

import numpy as np

import velmora

from .. import __version__
from .._optional import require
from ..geo import EARTH_RADIUS_M, format_point
from .members import EnsembleSums
from .plan import ForecastPlan

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["forecast_dataset"]


def forecast_dataset(plan: ForecastPlan, sums: EnsembleSums) -> xr.Dataset:
    xr = require("xarray", "netcdf")
    georef, grid, geomap = plan.georef, plan.grid, plan.geomap
    times = plan.output_times
    members, n_out = sums.counts.shape
    density = sums.density / members
    probability = sums.oiled.astype(np.float32)
    probability /= members
    stacked = np.concatenate(sums.positions, axis=1) if sums.positions else np.zeros((2, 0))
    p_lat, p_lon = georef.lat_lon(stacked[0], stacked[1])
    flat_counts = sums.counts.reshape(-1)
    p_time = np.repeat(np.tile(times, members), flat_counts)
    p_member = np.repeat(np.repeat(np.arange(members, dtype=np.int32), n_out), flat_counts)
    start = str(np.datetime_as_string(times[0], unit="s"))
    time_units = f"seconds since {start.replace('T', ' ')}"

    ds = xr.Dataset(
        data_vars={
            "density": (("time", "lat", "lon"), density.astype(np.float32), {
                "long_name": "oil particles per cell / particles per full cell, ensemble mean",
                "units": "1", "cell_methods": "time: point member: mean",
                "grid_mapping": "crs"}),
            "probability_of_oiling": (("time", "lat", "lon"), probability.astype(np.float32), {
                "long_name": "fraction of ensemble members in which the cell held oil "
                             "at the end of some time step up to this time",
                "units": "1", "valid_min": np.float32(0), "valid_max": np.float32(1),
                "grid_mapping": "crs"}),
            "land_binary_mask": (("lat", "lon"), (grid != 1).astype(np.int8), {
                "standard_name": "land_binary_mask", "long_name": "land (1) and water (0) cells",
                "units": "1", "flag_values": np.array([0, 1], dtype=np.int8),
                "flag_meanings": "water land"}),
            "particle_count": (("member", "time"), sums.counts, {
                "long_name": "particles on the map", "units": "1", "sample_dimension": "obs"}),
            "particle_member": (("obs",), p_member, {
                "long_name": "ensemble member of the particle position"}),
            "lat_bnds": (("lat", "nv"), georef.lat_bounds),
            "lon_bnds": (("lon", "nv"), georef.lon_bounds),
            "crs": ((), np.int32(0), {
                "grid_mapping_name": "latitude_longitude", "earth_radius": EARTH_RADIUS_M}),
        },
        coords={
            "time": ("time", times, {"standard_name": "time", "axis": "T", "long_name": "time (UTC)"}),
            "lat": ("lat", georef.lat, {"standard_name": "latitude", "units": "degrees_north",
                                        "axis": "Y", "bounds": "lat_bnds"}),
            "lon": ("lon", georef.lon, {"standard_name": "longitude", "units": "degrees_east",
                                        "axis": "X", "bounds": "lon_bnds"}),
            "member": ("member", np.arange(members, dtype=np.int32),
                       {"standard_name": "realization", "units": "1", "long_name": "ensemble member (seed = seed + member)"}),
            "particle_time": ("obs", p_time, {"standard_name": "time",
                                              "long_name": "time of the particle position (UTC)"}),
            "particle_lat": ("obs", p_lat, {"standard_name": "latitude", "units": "degrees_north"}),
            "particle_lon": ("obs", p_lon, {"standard_name": "longitude", "units": "degrees_east"}),
        },
        attrs={
            "Conventions": "CF-1.10",
            "featureType": "point",
            "title": f"Oil spill forecast from {format_point(plan.lat, plan.lon)} on {geomap.name}",
            "source": f"velmora {velmora.__version__}, velmora_tools {__version__} (forecast.run)",
            "history": f"{_dt.datetime.now(_dt.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')} "
                       "velmora_tools.forecast.run",
            "comment": "Particle positions are point observations: particles carry no identity "
                       "across removals, so positions at different times cannot be joined into "
                       "trajectories.",
            "map": geomap.name,
            "map_attribution": getattr(geomap, "attribution", ""),
            "spill_latitude": plan.lat, "spill_longitude": plan.lon,
            "spill_cell": np.array(plan.cell, dtype=np.int32),
            "time_step_seconds": plan.dt_s,
            "windage": plan.windage,
            "horizontal_diffusivity_m2_s": plan.diffusivity,
            "simulator_gamma": plan.gamma,
            "members": np.int32(members), "seed": np.int32(plan.seed),
            "initial_particles": np.int32(plan.particles),
            "simulator_flow": plan.flow, "simulator_source_fuel": np.int32(plan.fuel),
            "simulator_max_contamination_value": np.int32(plan.capacity),
            "currents": plan.describe_currents, "wind": plan.describe_wind,
            "geospatial_lat_min": georef.south, "geospatial_lat_max": georef.north,
            "geospatial_lon_min": georef.west, "geospatial_lon_max": georef.east,
            "time_coverage_start": start + "Z",
            "time_coverage_end": str(np.datetime_as_string(times[-1], unit="s")) + "Z",
        },
    )
    for name in ("time", "particle_time"):
        ds[name].encoding.update({"units": time_units, "calendar": "proleptic_gregorian",
                                  "dtype": "float64"})
    for name in ("time", "lat", "lon", "lat_bnds", "lon_bnds", "particle_time", "particle_lat",
                 "particle_lon"):
        ds[name].encoding["_FillValue"] = None  # coordinates are never missing
    return ds
