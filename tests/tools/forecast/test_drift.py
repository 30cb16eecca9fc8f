"""The particle path of forecast members: advection schemes against an analytic eddy,
diffusion in metres, the four edges, land that is never crossed, stranding and
refloating, and the mass budget."""

from __future__ import annotations

import datetime as dt
import math
import warnings

import numpy as np
import pytest

from cf_forcing import dataset, uniform
from velmora_tools import forecast
from velmora_tools.forecast.drift import OIL_DENSITY_KG_M3, first_obstacle
from velmora_tools.geo import METRES_PER_DEGREE, GeoReference
from velmora_tools.maps import GeoMap

START = dt.datetime(2024, 1, 1)
CELL_DEG = 0.5 / 111.195  # 0.5 km north-south


def _map(lat: float, lon: float, rows: int, columns: int, *, cell_deg: float = CELL_DEG,
         square: bool = True, grid: np.ndarray | None = None) -> GeoMap:
    """A map centred at (lat, lon): cells square in metres at ``lat`` (as ``from_bbox``
    makes them) or equal in degrees (as the bundled maps)."""
    lon_deg = cell_deg / math.cos(math.radians(lat)) if square else cell_deg
    georef = GeoReference(west=lon - columns / 2 * lon_deg, north=lat + rows / 2 * cell_deg, cell_deg=cell_deg,
                          rows=rows, columns=columns, cell_deg_lon=lon_deg)
    water = np.ones((rows, columns), dtype=np.int32) if grid is None else grid
    return GeoMap(name="test", grid=water, georeference=georef, description="", attribution="")


def _axes(lat: float, lon: float, half: float = 1.0):
    return dict(lat=np.arange(lat - half, lat + half + 1e-9, 0.01), lon=np.arange(lon - half, lon + half + 1e-9, 0.01))


def _run(geomap: GeoMap, lat: float, lon: float, hours: float, minutes: float, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return forecast.run(geomap, lat, lon, START, dt.timedelta(hours=hours), dt.timedelta(minutes=minutes),
                            windage=kwargs.pop("windage", 0.0), **kwargs)


def _metres(ds, lat0: float, lon0: float, time: int = -1):
    """East and north offsets (m) of the particles afloat at output ``time``."""
    counts = ds.particle_count.values.reshape(-1)
    end = int(counts[: time % counts.size + 1].sum())
    begin = end - int(counts[time % counts.size])
    plat, plon = ds.particle_lat.values[begin:end], ds.particle_lon.values[begin:end]
    return (plon - lon0) * METRES_PER_DEGREE * np.cos(np.radians(plat)), (plat - lat0) * METRES_PER_DEGREE


# -- advection -------------------------------------------------------------------------------

LAT_E, LON_E, OMEGA, R0 = 5.0, 10.0, 5e-5, 10_000.0


@pytest.fixture(scope="module")
def eddy():
    """Solid-body rotation about (LAT_E, LON_E), period 35 h, and a release 10 km east of its centre."""
    currents = dataset(lambda la, lo: -OMEGA * (la - LAT_E) * METRES_PER_DEGREE,
                       lambda la, lo: OMEGA * (lo - LON_E) * METRES_PER_DEGREE * np.cos(np.radians(la)),
                       **_axes(LAT_E, LON_E))
    return currents, _map(LAT_E, LON_E, 100, 100), LON_E + R0 / (METRES_PER_DEGREE * math.cos(math.radians(LAT_E)))


@pytest.mark.parametrize("scheme, minutes, low, high", [
    ("euler", 10, 0.05, 0.08),   # Euler spirals out: r (1 + (w dt)^2)^(n/2)
    ("euler", 30, 0.18, 0.25),
    ("rk2", 10, -0.001, 0.001),
    ("rk2", 30, -0.005, 0.005),
    ("rk4", 10, -0.001, 0.001),
    ("rk4", 30, -0.001, 0.001),
])
def test_the_radius_of_an_eddy_drifts_as_the_scheme_says(eddy, scheme, minutes, low, high):
    currents, geomap, lon = eddy
    ds = _run(geomap, LAT_E, lon, 24, minutes, currents=currents, particles=4, advection=scheme)
    for t in range(ds.sizes["time"]):
        east, north = _metres(ds, LAT_E, LON_E, t)
        drift = np.hypot(east, north) / R0 - 1
        assert drift.size == 4 and np.all(drift <= high), (t, drift)
    assert low <= drift.mean() <= high
    # it went round: 24 h of a 35 h period
    angle = math.degrees(math.atan2(north.mean(), east.mean())) % 360
    assert angle == pytest.approx(math.degrees(OMEGA * 86400), abs=1.0)


def test_a_sheared_current_is_taken_at_the_particle_not_at_its_cell():
    # east speed grows linearly northwards: two particles in one cell drift apart by the shear
    lat, lon = 5.0, 10.0
    shear = 1e-4  # s-1
    currents = dataset(lambda la, lo: shear * (la - lat) * METRES_PER_DEGREE, uniform(0.0), **_axes(lat, lon))
    geomap = _map(lat, lon, 40, 400)
    ds = _run(geomap, lat + 0.4 * CELL_DEG, lon - 0.1, 2, 10, currents=currents, particles=1)
    east, _ = _metres(ds, lat + 0.4 * CELL_DEG, lon - 0.1)
    expected = shear * 0.4 * CELL_DEG * METRES_PER_DEGREE * 7200
    assert east[0] == pytest.approx(expected, rel=0.01)


def test_particle_index_joins_positions_into_trajectories():
    # a disc of oil drifting east off the map: each particle moves 1.8 km an hour while
    # those ahead of it leave, so the k-th position of two times is not the same particle
    geomap = _map(5.0, 10.0, 40, 60)
    lat, lon = geomap._georef().centre(20, 54)
    ds = _run(geomap, lat, lon, 2, 10, currents=dataset(uniform(0.5), uniform(0.0), **_axes(5.0, 10.0)),
              particles=200, radius=2000.0)
    counts = ds.particle_count.values[0]
    assert counts[0] == 200 and 0 < counts[1] < 200
    index, when = ds.particle_index.values, ds.particle_time.values
    for t0, t1 in zip(ds.time.values[:-1], ds.time.values[1:]):
        a, b = np.nonzero(when == t0)[0], np.nonzero(when == t1)[0]
        kept, ia, ib = np.intersect1d(index[a], index[b], return_indices=True)
        assert kept.size == b.size > 0  # nothing new appears
        east, north = _metres_between(ds, a[ia], b[ib])
        np.testing.assert_allclose(east, 1800.0, rtol=1e-6)
        np.testing.assert_allclose(north, 0.0, atol=1e-6)


def _metres_between(ds, a, b):
    lat, lon = ds.particle_lat.values, ds.particle_lon.values
    east = (lon[b] - lon[a]) * METRES_PER_DEGREE * np.cos(np.radians(lat[a]))
    return east, (lat[b] - lat[a]) * METRES_PER_DEGREE


# -- diffusion -------------------------------------------------------------------------------

@pytest.mark.parametrize("lat", [60.0, 5.0])
@pytest.mark.parametrize("square", [False, True], ids=["bundled-geometry", "from_bbox-geometry"])
def test_the_spread_per_axis_is_2Kt_in_metres(lat, square):
    n, k, hours = 40_000, 10.0, 3
    ds = _run(_map(lat, 10.0, 60, 120, cell_deg=1 / 60, square=square), lat, 10.0, hours, 10,
              particles=n, diffusivity=k)
    east, north = _metres(ds, lat, 10.0)
    expected = 2 * k * hours * 3600
    # sampling error of a variance from n particles: sqrt(2 / n) = 0.7 %
    assert np.var(east) / expected == pytest.approx(1.0, abs=0.03)
    assert np.var(north) / expected == pytest.approx(1.0, abs=0.03)


# -- edges -----------------------------------------------------------------------------------

@pytest.mark.parametrize("edge", ["north", "south", "west", "east"])
@pytest.mark.parametrize("beyond", [-0.02, 0.02])
def test_a_particle_leaves_past_any_edge_at_the_same_distance(edge, beyond):
    lat, lon, rows, columns, minutes = 5.0, 10.0, 11, 11, 10
    geomap = _map(lat, lon, rows, columns)
    georef = geomap._georef()
    cell = {"north": (0, 5), "south": (rows - 1, 5), "west": (5, 0), "east": (5, columns - 1)}[edge]
    plat, plon = georef.centre(*cell)
    # from a cell centre half a cell from the edge, a move of (0.5 + beyond) cells towards it
    metres = (0.5 + beyond) * (georef.cell_ns_m if edge in ("north", "south") else georef.cell_ew_m[cell[0]])
    speed = metres / (minutes * 60)
    east, north = {"north": (0, speed), "south": (0, -speed), "west": (-speed, 0), "east": (speed, 0)}[edge]
    ds = _run(geomap, plat, plon, minutes / 60, minutes, currents=dataset(uniform(east), uniform(north),
                                                                          **_axes(lat, lon)), particles=1)
    assert int(ds.particles_left_map[0, -1]) == (1 if beyond > 0 else 0)
    assert float(ds.mass_left_map[0, -1]) == (1.0 if beyond > 0 else 0.0)


# -- land ------------------------------------------------------------------------------------

def _strip_map(rows: int = 40, columns: int = 60, strip: int = 30) -> GeoMap:
    grid = np.ones((rows, columns), dtype=np.int32)
    grid[:, strip] = 0
    return _map(5.0, 10.0, rows, columns, grid=grid)


def test_a_segment_through_a_land_cell_is_stopped_where_it_enters():
    water = np.ones((3, 3), dtype=np.int32)
    water[1, 1] = 0
    x0, y0 = np.array([0.5, 1.5, 0.2, 0.5]), np.array([0.5, 0.5, 0.5, 0.5])
    x1, y1 = np.array([2.5, 1.5, 0.2, -0.5]), np.array([2.5, 2.9, 2.9, 0.5])
    what, t, i, j, face = first_obstacle(x0, y0, x1, y1, water)
    # a diagonal through the land cell's corner, straight through it, beside it, off the north edge
    assert what.tolist() == [1, 1, 0, 2]
    assert t[1] == pytest.approx(0.5 / 2.4) and (i[1], j[1]) == (1, 0) and face[1] == 3  # its east face
    assert t[3] == pytest.approx(0.5) and face[3] == 0


@pytest.mark.parametrize("minutes", [10, 30, 60])
@pytest.mark.parametrize("scheme, coast_action", [("euler", "stranding"), ("rk4", "stranding"),
                                                  ("rk2", "previous")])
def test_land_is_never_crossed(minutes, scheme, coast_action):
    geomap = _strip_map()
    georef = geomap._georef()
    lat, lon = georef.centre(20, 24)
    strip_lon = georef.west + 30 * georef.cell_deg_lon
    # 1 m/s towards a strip one cell (0.5 km) wide: a 30-minute step jumps it 3.6 times over
    ds = _run(geomap, lat, lon, 12, minutes, currents=dataset(uniform(1.0), uniform(0.0), **_axes(5.0, 10.0)),
              particles=500, diffusivity=20.0, advection=scheme, coast_action=coast_action)
    assert ds.particle_lon.size > 0 and float(ds.particle_lon.max()) < strip_lon
    if coast_action == "stranding":
        assert int(ds.particles_stranded[0, -1]) >= 495
    else:
        assert int(ds.particles_afloat[0, -1]) == 500 and "particles_stranded" in ds
        assert int(ds.particles_stranded.max()) == 0


# -- stranding -------------------------------------------------------------------------------

def _coast_map() -> GeoMap:
    grid = np.ones((40, 60), dtype=np.int32)
    grid[:, 40:] = 0  # land east of column 40
    return _map(5.0, 10.0, 40, 60, grid=grid)


def _onshore_then_offshore(**kwargs):
    geomap = _coast_map()
    lat, lon = geomap._georef().centre(20, 30)
    wind = dataset([uniform(20.0), uniform(-20.0)], [uniform(0.0)] * 2, kind="wind",
                   times=["2024-01-01T00", "2024-01-01T06"], **_axes(5.0, 10.0))
    # 3 % of 20 m/s: 0.6 m/s onshore for 6 h (the coast is 5 km away), offshore afterwards
    return _run(geomap, lat, lon, 18, 10, wind=wind, windage=0.03, particles=2000, diffusivity=1.0,
                time_interpolation="previous", output_every=dt.timedelta(hours=1), **kwargs)


@pytest.mark.parametrize("half_life", [3.0, 6.0])
def test_stranded_oil_floats_off_with_its_half_life(half_life):
    ds = _onshore_then_offshore(refloat_half_life=half_life)
    share = ds.particles_stranded[0].values / 2000
    assert share[6] >= 0.99  # all of it on the coast when the wind turns
    hours = np.arange(7, 19)
    expected = share[6] * 0.5 ** ((hours - 6) / half_life)
    np.testing.assert_allclose(share[7:], expected, atol=0.035)
    # what floats off leaves offshore and does not strand again
    assert np.all(np.diff(share[6:]) <= 0)


def test_a_half_life_per_cell_keeps_oil_where_it_is_infinite():
    rows = np.arange(40)[:, None] * np.ones((1, 60))
    half_life = np.where(rows < 20, np.inf, 3.0)
    ds = _onshore_then_offshore(refloat_half_life=half_life, radius=3000.0)
    stranded = ds.stranded_mass.values  # fraction of the oil, per cell
    north, south = stranded[:, :20].sum(axis=(1, 2)), stranded[:, 20:].sum(axis=(1, 2))
    assert north[6] > 0.3 and south[6] > 0.3
    assert north[-1] == pytest.approx(north[6], abs=1e-6)
    assert south[-1] == pytest.approx(south[6] * 0.5 ** 4, abs=0.035)


def test_stranding_outputs_agree_with_each_other():
    ds = _onshore_then_offshore(refloat_half_life=math.inf, members=2)
    ns = CELL_DEG * METRES_PER_DEGREE
    stranded = ds.stranded_mass.values
    first = ds.first_arrival_time.values
    ever = stranded.max(axis=0) > 0
    assert ever.any() and np.array_equal(~np.isnat(first), ever)
    assert np.all(first[ever] >= ds.time.values[0]) and np.all(first[ever] <= ds.time.values[7])
    # oil lies against the coast only, and the coast it oils is the east faces of those cells
    assert set(np.nonzero(ever)[1]) == {39}
    for member in range(2):
        assert float(ds.oiled_coastline_length[member, -1]) > 0
    assert float(ds.oiled_coastline_length.max()) <= ever.sum() * ns + 1e-6
    np.testing.assert_allclose(np.nansum(stranded[-1]), ds.particles_stranded[:, -1].mean() / 2000, rtol=1e-6)


# -- the mass budget -------------------------------------------------------------------------

class _Evaporation:
    """Takes 2 % of each afloat particle's mass per step as evaporated and 1 % as dispersed."""

    def __init__(self):
        self.calls = 0
        self.wind_speeds: list[np.ndarray] = []

    def step(self, state, index, dt_s, temperature_k, wind_speed_m_s, wave_height_m):
        assert index.size == temperature_k.size == wind_speed_m_s.size and dt_s == 600.0
        self.calls += 1
        self.wind_speeds.append(wind_speed_m_s.copy())
        mass = state["mass"]
        evaporated, dispersed = 0.02 * mass[index], 0.01 * mass[index]
        mass[index] -= evaporated + dispersed
        state["water"][index] += 0.001
        return {"evaporated": float(evaporated.sum()), "dispersed": float(dispersed.sum()), "biodegraded": 0.0}


@pytest.mark.parametrize("weathering", [None, _Evaporation()], ids=["no-weathering", "fake-weathering"])
def test_the_mass_budget_adds_up_at_every_output(weathering):
    # a release over 2 h near a coast and the map's south edge: oil strands, leaves and weathers
    geomap = _coast_map()
    lat, lon = geomap._georef().centre(36, 36)
    currents = dataset(uniform(0.2), uniform(-0.2), **_axes(5.0, 10.0))
    ds = _run(geomap, lat, lon, 6, 10, currents=currents, particles=600, diffusivity=5.0, oil_volume=10.0,
              release_duration=dt.timedelta(hours=2), weathering=weathering, refloat_half_life=2.0)
    parts = sum(ds[f"mass_{name}"].values for name in
                ("surface", "stranded", "left_map", "evaporated", "dispersed", "biodegraded"))
    np.testing.assert_allclose(parts, ds.mass_released.values, rtol=1e-12)
    assert float(ds.mass_released[0, -1]) == pytest.approx(10.0 * OIL_DENSITY_KG_M3)
    assert ds.mass_released.attrs["units"] == "kg"
    assert float(ds.mass_stranded[0, -1]) > 0 and float(ds.mass_left_map[0, -1]) > 0
    released = ds.particles_released.values
    assert np.array_equal(ds.particles_afloat[0].values + ds.particles_stranded[0].values
                          + ds.particles_left_map[0].values, released)
    if weathering is None:
        assert float(ds.mass_evaporated.max()) == 0.0
    else:
        assert 12 <= weathering.calls <= 36
        assert float(ds.mass_evaporated[0, -1]) == pytest.approx(2 * float(ds.mass_dispersed[0, -1]))
        assert float(ds.mass_evaporated[0, -1]) > 0.05 * 10.0 * OIL_DENSITY_KG_M3


def test_weathering_is_handed_the_wind_speed_at_each_particle():
    fake = _Evaporation()
    times = ["2024-01-01T00", "2024-01-01T01"]
    wind = dataset([uniform(6.0), uniform(3.0)], [uniform(8.0), uniform(4.0)], kind="wind", times=times,
                   **_axes(5.0, 10.0))
    _run(_coast_map(), 5.0, 10.0, 1, 10, particles=50, wind=wind, weathering=fake, windage=0.03)
    # linear in time: the step's middle, 5, 15, ... 55 minutes between 10 m/s and 5 m/s
    expected = 10.0 - 5.0 * (np.arange(6) * 10 + 5) / 60
    assert fake.calls == 6
    for speeds, speed in zip(fake.wind_speeds, expected):
        np.testing.assert_allclose(speeds, speed, rtol=1e-12)


def test_without_a_volume_the_budget_is_in_fractions_of_the_release():
    ds = _run(_coast_map(), 5.0, 10.0, 1, 10, particles=100)
    assert ds.mass_released.attrs["units"] == "1" and float(ds.mass_released[0, -1]) == pytest.approx(1.0)
    assert float(ds.mass_surface[0, -1]) == pytest.approx(1.0)


# -- choices ---------------------------------------------------------------------------------

@pytest.mark.parametrize("arguments, message", [
    (dict(transport="cells", advection="rk4"), "advection applies to transport='particles'"),
    (dict(transport="cells", coast_action="previous"), "coast_action applies"),
    (dict(transport="cells", refloat_half_life=3.0), "refloat_half_life applies"),
    (dict(oil_volume=1.0, max_thickness=1e-5), "max_thickness is the cell simulator's crowding rule"),
    (dict(_max_contamination_value=5), "_max_contamination_value is the cell simulator's"),
    (dict(advection="rk3"), "advection must be one of"),
    (dict(transport="grid"), "transport must be one of"),
    (dict(refloat_half_life=0.0), "refloat_half_life must be > 0"),
    (dict(refloat_half_life=np.ones((3, 3))), "does not fit"),
])
def test_choices_that_cannot_apply_are_refused(arguments, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        _run(_coast_map(), 5.0, 10.0, 1, 10, particles=10, **arguments)


def test_the_cell_path_stays_reachable():
    ds = _run(_coast_map(), 5.0, 10.0, 1, 10, particles=10, transport="cells", diffusivity=1.0)
    assert ds.attrs["transport"] == "cells" and "mass_released" not in ds and "stranded_mass" not in ds
