"""A small forecast dataset made by hand: a slick with a hole in it, land to the west and oil
stranded on that coast, so that figures and exports can be checked cell by cell."""

from __future__ import annotations

import numpy as np
import xarray as xr

NORTH, WEST, CELL = 29.0, -89.0, 0.01
ROWS, COLUMNS, TIMES = 30, 40, 3
LAND_COLUMNS = 8  # columns 0..7 are land
RING = 2e-6  # m: the slick's ring, 2 µm
CORE = 0.1e-6  # m: its thin centre, 0.1 µm
STRANDED_ROWS = (10, 11, 12, 13)  # in the first water column, from the second output on
STRANDED_KG = 5.0


def slick_cells(t: int) -> tuple[np.ndarray, np.ndarray]:
    """(ring, core) masks at output ``t``: a 7 x 7 block around (15, 25 + t), its 3 x 3 centre the core."""
    ring = np.zeros((ROWS, COLUMNS), dtype=bool)
    core = np.zeros((ROWS, COLUMNS), dtype=bool)
    ring[12:19, 22 + t:29 + t] = True
    core[14:17, 24 + t:27 + t] = True
    ring &= ~core
    return ring, core


def slick_dataset(*, stranded: bool = True, thickness: bool = True) -> xr.Dataset:
    times = np.datetime64("2024-03-01T06:00", "ns") + np.arange(TIMES) * np.timedelta64(1, "h")
    lat_bnds = np.column_stack([NORTH - np.arange(ROWS) * CELL, NORTH - (np.arange(ROWS) + 1) * CELL])
    lon_bnds = np.column_stack([WEST + np.arange(COLUMNS) * CELL, WEST + (np.arange(COLUMNS) + 1) * CELL])
    land = np.zeros((ROWS, COLUMNS), dtype=np.int8)
    land[:, :LAND_COLUMNS] = 1
    metres = np.zeros((TIMES, ROWS, COLUMNS), dtype=np.float32)
    for t in range(TIMES):
        ring, core = slick_cells(t)
        metres[t][ring] = RING
        metres[t][core] = CORE
    density = metres / metres.sum(axis=(1, 2), keepdims=True)
    probability = np.maximum.accumulate(metres > 0, axis=0).astype(np.float32)
    dims = ("time", "lat", "lon")
    ds = xr.Dataset(
        {
            "density": (dims, density.astype(np.float32), {"units": "1"}),
            "probability_of_oiling": (dims, probability, {"units": "1"}),
            "land_binary_mask": (("lat", "lon"), land),
            "lat_bnds": (("lat", "nv"), lat_bnds),
            "lon_bnds": (("lon", "nv"), lon_bnds),
            "particle_count": (("member", "time"), np.zeros((2, TIMES), dtype=np.int32)),
        },
        coords={"time": times, "lat": lat_bnds.mean(axis=1), "lon": lon_bnds.mean(axis=1),
                "member": np.arange(2, dtype=np.int32)},
        attrs={"spill_latitude": float(lat_bnds[15].mean()), "spill_longitude": float(lon_bnds[25].mean()),
               "title": "a slick made by hand"},
    )
    if thickness:
        ds["oil_thickness"] = (dims, metres, {"units": "m"})
    if stranded:
        mass = np.zeros((TIMES, ROWS, COLUMNS), dtype=np.float32)
        mass[1:, list(STRANDED_ROWS), LAND_COLUMNS] = STRANDED_KG
        ds["stranded_mass"] = (dims, mass, {"units": "kg"})
    return ds
