"""The forecast as a CF xarray Dataset: gridded fields, particle positions, provenance."""

from __future__ import annotations

import datetime as _dt
from typing import TYPE_CHECKING, Any

import numpy as np

import velmora

from .._version import __version__
from .._optional import require
from ..geo import EARTH_RADIUS_M, format_point
from .members import WINDOW_MARGIN, EnsembleSums, _union
from .options import GRID_EXTENTS
from .plan import ForecastPlan
from .schedule import Window

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["ENSEMBLE_MEAN", "GRID_EXTENTS", "forecast_dataset", "grid_window"]

# cell_methods may name only the variable's own dimensions (or area), and the members are
# averaged away: the mean over them is said here.
ENSEMBLE_MEAN = "mean over the ensemble members (the member dimension of the particle counts)"


def grid_window(plan: ForecastPlan, sums: EnsembleSums) -> Window:
    """The window of the map the gridded fields cover: the cells any member's oil reached at any
    output time (stranded oil included), the spill's cell, and ``WINDOW_MARGIN`` cells around."""
    if plan.transport == "particles":
        from .drift import oiled_window

        reached = oiled_window(plan, sums)  # type: ignore[arg-type]
    else:
        reached = sums.reached()
    spill = (plan.cell[0], plan.cell[0] + 1, plan.cell[1], plan.cell[1] + 1)
    r0, r1, c0, c1 = spill if reached is None else _union(reached, spill)
    rows, columns = plan.grid.shape
    return (max(r0 - WINDOW_MARGIN, 0), min(r1 + WINDOW_MARGIN, rows),
            max(c0 - WINDOW_MARGIN, 0), min(c1 + WINDOW_MARGIN, columns))


def forecast_dataset(plan: ForecastPlan, sums: EnsembleSums, grid_extent: str = "map") -> xr.Dataset:
    """The forecast as a dataset; ``grid_extent`` "window" grids the fields over :func:`grid_window`
    only (a CF sub-grid with its own coordinates), "map" over the whole map."""
    if grid_extent not in GRID_EXTENTS:
        raise ValueError(f"grid_extent must be one of {', '.join(repr(e) for e in GRID_EXTENTS)}, got {grid_extent!r}")
    xr = require("xarray", "netcdf")
    georef, grid, geomap = plan.georef, plan.grid, plan.geomap
    rows, columns = grid.shape
    # The fields are worked out over the oil's window; the whole map's are zeros around it.
    oil = grid_window(plan, sums)
    window = oil if grid_extent == "window" else (0, rows, 0, columns)
    r0, r1, c0, c1 = window

    def placed(values: np.ndarray, fill: Any = None) -> np.ndarray:
        if oil == window:
            return values
        shape = values.shape[:-2] + (r1 - r0, c1 - c0)
        # np.zeros: pages of zeros cost nothing until they are written
        out = np.zeros(shape, dtype=values.dtype) if fill is None else np.full(shape, fill, dtype=values.dtype)
        out[..., oil[0] - r0:oil[1] - r0, oil[2] - c0:oil[3] - c0] = values
        return out

    grid = grid[r0:r1, c0:c1]
    lat, lon = georef.lat[r0:r1], georef.lon[c0:c1]
    south, north, west, east = (georef.south, georef.north, georef.west, georef.east) if grid_extent == "map" else (
        float(georef.lat_bounds[r1 - 1, 1]), float(georef.lat_bounds[r0, 0]), float(georef.lon_bounds[c0, 0]),
        float(georef.lon_bounds[c1 - 1, 1]))
    times = plan.output_times
    members, n_out = sums.afloat.shape
    counts, oiled = sums.gridded(oil)
    # Fractions of the oil released so far (the same number in every member).
    share = np.divide(1.0, members * sums.released, out=np.zeros(n_out), where=sums.released > 0)
    density = counts.astype(np.float32)
    density *= share.astype(np.float32)[:, None, None]
    density = placed(density)
    probability = oiled.astype(np.float32)
    probability /= members
    probability = placed(probability)
    ordered = [p for m in range(members) for p in sums.positions[m]]
    stacked = np.concatenate(ordered, axis=1) if ordered else np.zeros((2, 0))
    p_lat, p_lon = georef.lat_lon(stacked[0], stacked[1])
    flat_counts = sums.afloat.reshape(-1)
    p_time = np.repeat(np.tile(times, members), flat_counts)
    p_member = np.repeat(np.repeat(np.arange(members, dtype=np.int32), n_out), flat_counts)
    start = str(np.datetime_as_string(times[0], unit="s"))
    per_particle = plan.volume_per_particle

    def budget(what: str) -> dict[str, Any]:
        attrs: dict[str, Any] = {"long_name": f"oil particles {what}", "units": "1"}
        if per_particle is not None:
            attrs["volume_per_particle_m3"] = per_particle
        return attrs

    time_units = f"seconds since {start.replace('T', ' ')}"

    ds = xr.Dataset(
        data_vars={
            "density": (("time", "lat", "lon"), density, {
                "long_name": "fraction of the oil released so far that is in the cell, ensemble mean",
                "units": "1", "cell_methods": "time: point", "comment": ENSEMBLE_MEAN,
                "grid_mapping": "crs"}),
            "probability_of_oiling": (("time", "lat", "lon"), probability, {
                "long_name": "fraction of ensemble members in which the cell held oil "
                             "at the end of some time step up to this time",
                "units": "1", "valid_min": np.float32(0), "valid_max": np.float32(1),
                "grid_mapping": "crs"}),
            "land_binary_mask": (("lat", "lon"), (grid != 1).astype(np.int8), {
                "standard_name": "land_binary_mask", "long_name": "land (1) and water (0) cells",
                "units": "1", "flag_values": np.array([0, 1], dtype=np.int8),
                "flag_meanings": "water land"}),
            "particle_count": (("member", "time"), sums.afloat, {
                "long_name": "particles on the map", "units": "1", "sample_dimension": "obs"}),
            "particles_afloat": (("member", "time"), sums.afloat, budget("afloat on the map")),
            "particles_at_coast": (("member", "time"), sums.at_coast, budget(
                "afloat in a water cell with land among its eight neighbours")),
            "particles_left_map": (("member", "time"), sums.left_map, budget(
                "carried off the map's edge by this time (cumulative)")),
            "particles_released": (("time",), sums.released.astype(np.int32), budget(
                "released by this time (afloat + left the map, in every member)")),
            "particle_member": (("obs",), p_member, {
                "long_name": "ensemble member of the particle position"}),
            "lat_bnds": (("lat", "nv"), georef.lat_bounds[r0:r1]),
            "lon_bnds": (("lon", "nv"), georef.lon_bounds[c0:c1]),
            "crs": ((), np.int32(0), {
                "grid_mapping_name": "latitude_longitude", "earth_radius": EARTH_RADIUS_M}),
        },
        coords={
            "time": ("time", times, {"standard_name": "time", "axis": "T", "long_name": "time (UTC)"}),
            "lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north",
                                        "axis": "Y", "bounds": "lat_bnds"}),
            "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east",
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
            "crowding": ("thickness limit" if plan.max_thickness is not None else
                         "raw particle capacity" if plan.crowding else "none"),
            "time_interpolation": plan.time_interpolation,
            "current_sigma_m_s": plan.current_sigma, "wind_sigma_m_s": plan.wind_sigma,
            "release_radius_m": plan.radius,
            "release_duration_seconds": plan.release_steps * plan.dt_s,
            "currents": plan.describe_currents, "wind": plan.describe_wind,
            "geospatial_lat_min": south, "geospatial_lat_max": north,
            "geospatial_lon_min": west, "geospatial_lon_max": east,
            "time_coverage_start": str(np.datetime_as_string(times.min(), unit="s")) + "Z",
            "time_coverage_end": str(np.datetime_as_string(times.max(), unit="s")) + "Z",
        },
    )
    if grid_extent == "window":
        # where the sub-grid lies in the map, so that it can be put back (rows from the north)
        ds.attrs.update(grid_extent="window", grid_window_offset=np.array([r0, c0], dtype=np.int32),
                        map_shape=np.array([rows, columns], dtype=np.int32))
    # What only the newer options set is said only when they are given.
    if plan.backward:
        ds.attrs["time_direction"] = "backward"
        ds.attrs["comment"] += (" The run goes backward in time from its start: times decrease, the "
                                "currents and the wind act reversed, the diffusion is kept.")
    if plan.area is not None:
        ds.attrs.update(seed_area=plan.area.described, seed_area_m2=plan.area.square_metres)
    if plan.track is not None:
        ds.attrs["track_points"] = np.int32(plan.track.seconds.size)
    if plan.rate is not None:
        ds.attrs["release_rate_volume_m3"] = plan.rate.volume
    for name, value in (("current_length_m", plan.current_length_m), ("current_time_s", plan.current_time_s),
                        ("wind_time_s", plan.wind_time_s)):
        if value is not None:
            ds.attrs[f"perturbation_{name}"] = value
    if per_particle is not None:
        area = georef.cell_ns_m * georef.cell_ew_m  # m² of the cells of each row
        thickness = counts.astype(np.float64) * (per_particle / members)
        thickness /= area[None, oil[0]:oil[1], None]
        ds["oil_thickness"] = (("time", "lat", "lon"), placed(thickness.astype(np.float32)), {
            "long_name": "mean thickness of the oil on the cell, ensemble mean", "units": "m",
            "cell_methods": "time: point", "comment": ENSEMBLE_MEAN, "grid_mapping": "crs"})
        ds.attrs.update(oil_volume_m3=plan.oil_volume, volume_per_particle_m3=per_particle)
        if plan.max_thickness is not None:
            ds.attrs["max_thickness_m"] = plan.max_thickness
    if plan.transport == "particles":
        from .drift import dataset_additions

        variables, attrs = dataset_additions(plan, sums, time_units, oil)  # type: ignore[arg-type]
        for name, fill in (("stranded_mass", None), ("first_arrival_time", np.datetime64("NaT"))):
            dims, values, var_attrs = variables[name]
            variables[name] = (dims, placed(values, fill), var_attrs)
        ds = ds.assign(variables)
        ds.attrs.update(attrs)
        ds["first_arrival_time"].encoding.update({"units": time_units, "calendar": "proleptic_gregorian",
                                                  "dtype": "float64"})
    else:
        ds.attrs["transport"] = "cells"
    for name in ("time", "particle_time"):
        ds[name].encoding.update({"units": time_units, "calendar": "proleptic_gregorian",
                                  "dtype": "float64"})
    for name in ("time", "lat", "lon", "lat_bnds", "lon_bnds", "particle_time", "particle_lat",
                 "particle_lon"):
        ds[name].encoding["_FillValue"] = None  # coordinates are never missing
    return ds
