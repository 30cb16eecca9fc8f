"""The sea's temperature and waves from forcing files: read by standard name, taken in time
as the currents are and at each afloat particle, with the constant temperature and the
wave of the wind where the files have no data; the weathering they give is the constant
runs' wherever the fields equal those constants (to rounding: the grid readers' bilinear weights
need not sum to 1 exactly)."""

from __future__ import annotations

import datetime as dt
import warnings

import numpy as np
import pytest

from cf_forcing import dataset, uniform, xr
from velmora_tools import cli, forecast
from velmora_tools.forecast import forcing
from velmora_tools.forecast.plan import plan_forecast
from velmora_tools.forecast.weathering import Weathering, wave_height_from_wind, wave_period
from velmora_tools.geo import GeoReference
from velmora_tools.maps import GeoMap

START = dt.datetime(2024, 1, 1)
LAT, LON = 5.0, 10.0
CELL = 0.5 / 111.195
ROWS, COLUMNS = 20, 40
# the map's halves: columns 0..19 west, 20..39 east
WEST_LON, EAST_LON = LON - 10 * CELL, LON + 10 * CELL
AXES = dict(lat=np.arange(LAT - 0.5, LAT + 0.501, 0.5 * CELL), lon=np.arange(LON - 0.5, LON + 0.501, 0.5 * CELL))
BUDGET = ("surface", "stranded", "left_map", "evaporated", "dispersed", "biodegraded")


def sea(land_column: int | None = None) -> GeoMap:
    georef = GeoReference(west=LON - COLUMNS / 2 * CELL, north=LAT + ROWS / 2 * CELL, cell_deg=CELL, rows=ROWS,
                          columns=COLUMNS, cell_deg_lon=CELL)
    grid = np.ones((ROWS, COLUMNS), dtype=np.int32)
    if land_column is not None:
        grid[:, land_column] = 0
    return GeoMap(name="sea", grid=grid, georeference=georef, description="", attribution="")


def scalar(name: str, standard: str, units: str, field, times=None) -> xr.Dataset:
    lat, lon = AXES["lat"], AXES["lon"]
    glat, glon = np.meshgrid(lat, lon, indexing="ij")
    fields = field if isinstance(field, list) else [field]
    values = np.stack([f(glat, glon) for f in fields]) if times is not None else field(glat, glon)
    dims = ("time", "lat", "lon") if times is not None else ("lat", "lon")
    coords = {"lat": ("lat", lat, {"standard_name": "latitude", "units": "degrees_north"}),
              "lon": ("lon", lon, {"standard_name": "longitude", "units": "degrees_east"})}
    if times is not None:
        coords["time"] = ("time", np.array(times, dtype="datetime64[ns]"))
    return xr.Dataset({name: (dims, values, {"standard_name": standard, "units": units})}, coords=coords)


def halves(west: float, east: float):
    return lambda lat, lon: np.where(lon < LON, west, east)


def wind(speed: float) -> xr.Dataset:
    return dataset(uniform(speed), uniform(0.0), kind="wind", **AXES)


def slick(*columns: range) -> np.ndarray:
    area = np.zeros((ROWS, COLUMNS), dtype=bool)
    for span in columns:
        area[6:14, span] = True
    return area


def run(hours: float = 6, **kwargs):
    options = dict(oil_type="Brent", oil_volume=20.0, particles=200, windage=0.001, spreading=False,
                   wind=wind(9.0))
    options.update(kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return forecast.run(sea(options.pop("land_column", None)), None if "seed_area" in options else LAT,
                            None if "seed_area" in options else LON, START, dt.timedelta(hours=hours),
                            dt.timedelta(minutes=30), **options)


@pytest.fixture
def handed(monkeypatch):
    """What each weathering step of a run is handed, and the particles' states after it."""
    calls: list[dict] = []
    step = Weathering.step

    def recording(self, state, index, dt_s, temperature_k, wind_speed_m_s, wave_height_m, wave_period_s=None):
        removed = step(self, state, index, dt_s, temperature_k, wind_speed_m_s, wave_height_m, wave_period_s)
        calls.append({"index": np.array(index), "temperature": np.array(temperature_k),
                      "height": None if wave_height_m is None else np.array(wave_height_m),
                      "period": None if wave_period_s is None else np.array(wave_period_s),
                      "mass": state["mass"].copy(), "water": state["water"].copy(),
                      "evaporated": state["evaporated"].copy()})
        return removed

    monkeypatch.setattr(Weathering, "step", recording)
    return calls


def runs(handed, **each):
    """The weathering steps of one run per keyword set."""
    out = {}
    for name, kwargs in each.items():
        handed.clear()
        run(**kwargs)
        out[name] = list(handed)
    return out


# -- temperature -----------------------------------------------------------------------------------------

def test_a_field_of_two_halves_weathers_each_particle_as_the_constant_run_of_its_half(handed):
    # the slick lies in both halves, two cells clear of the line between them, particles keep still
    area = slick(range(8, 17), range(23, 32))
    field = scalar("thetao", "sea_water_temperature", "degC", halves(5.0, 25.0))
    got = runs(handed, field=dict(seed_area=area, temperature=field), cold=dict(seed_area=area, temperature=5.0),
               warm=dict(seed_area=area, temperature=25.0))
    assert len(got["field"]) == len(got["cold"]) == len(got["warm"]) > 0
    for by_field, cold, warm in zip(got["field"], got["cold"], got["warm"]):
        index = by_field["index"]
        is_cold = np.isclose(by_field["temperature"], cold["temperature"][0], rtol=1e-14, atol=0)
        assert np.all(is_cold | np.isclose(by_field["temperature"], warm["temperature"][0], rtol=1e-14, atol=0))
        assert 0 < is_cold.sum() < index.size
        for key in ("mass", "water", "evaporated"):
            expected = np.where(is_cold, cold[key][index], warm[key][index])
            np.testing.assert_allclose(by_field[key][index], expected, rtol=1e-12, atol=0)
    last = got["field"][-1]
    assert last["mass"][last["temperature"] > 290].mean() < last["mass"][last["temperature"] < 290].mean()


def test_the_field_is_bilinear_between_the_cell_centres_around_each_particle():
    # a field linear in latitude and longitude is met anywhere between water centres (clipped far off the map)
    def linear(lat, lon):
        return 15.0 + 100.0 * (lon - LON) - 40.0 * (lat - LAT)

    field = scalar("thetao", "sea_water_temperature", "degC", lambda lat, lon: np.clip(linear(lat, lon), 0.0, 35.0))
    plan = plan_forecast(sea(), LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=30),
                         oil_type="Brent", temperature=field)
    rng = np.random.default_rng(3)
    x, y = rng.uniform(0.5, ROWS - 0.5, 500), rng.uniform(0.5, COLUMNS - 0.5, 500)
    got = plan.sea_state.sample(1, x, y, np.full(x.size, 288.15), np.zeros(x.size))[0]
    np.testing.assert_allclose(got, 273.15 + linear(*plan.georef.lat_lon(x, y)), rtol=1e-12)


@pytest.mark.parametrize("units, value", [("degC", 12.0), ("K", 285.15), ("degree_Celsius", 12.0)])
def test_a_field_constant_in_space_is_the_constant_run(units, value):
    # moving particles by a coast: every corner they sample holds the same value
    currents = dataset(uniform(0.3), uniform(0.1), **AXES)
    options = dict(currents=currents, diffusivity=2.0, land_column=30, hours=8)
    field = scalar("sst", "sea_surface_temperature", units, uniform(value))
    by_field, constant = run(temperature=field, **options), run(temperature=12.0, **options)
    assert float(by_field.mass_stranded[0, -1]) > 0
    for name in BUDGET:
        np.testing.assert_allclose(by_field[f"mass_{name}"].values, constant[f"mass_{name}"].values, rtol=1e-12)


def test_the_temperature_is_taken_at_each_step_s_middle_as_the_currents_are(handed):
    # 5 deg C at the start, 25 six hours later: linear to each step's middle, or the record before
    times = [START, START + dt.timedelta(hours=6)]
    field = scalar("thetao", "sea_water_temperature", "degC", [uniform(5.0), uniform(25.0)], times)
    for rule, expected in (("linear", lambda k: 5.0 + 20.0 * (k + 0.5) / 12),
                           ("previous", lambda k: 5.0)):
        handed.clear()
        run(temperature=field, time_interpolation=rule, hours=6)
        assert len(handed) == 12
        for k, call in enumerate(handed):
            np.testing.assert_allclose(call["temperature"], 273.15 + expected(k), rtol=1e-12)


def test_where_the_field_has_no_data_the_constant_temperature_holds(handed):
    # data over the west half only (NaN east): particles in the east take 15 deg C
    field = scalar("thetao", "sea_water_temperature", "degC", halves(5.0, np.nan))
    with pytest.warns(UserWarning, match=r"sea water temperature data cover 5\d\.\d % .* the constant"):
        forecast.run(sea(), None, None, START, dt.timedelta(hours=1), dt.timedelta(minutes=30),
                     seed_area=slick(range(8, 17), range(23, 32)), oil_type="Brent", oil_volume=1.0,
                     particles=100, temperature=field, spreading=False)
    values = np.unique(np.concatenate([call["temperature"] for call in handed]))
    np.testing.assert_allclose(values[[0, -1]], [278.15, 288.15], rtol=1e-14)
    assert np.all(np.isclose(values, 278.15, rtol=1e-14) | (values == 288.15))


@pytest.mark.parametrize("temperature, error, message", [
    ("file.nc", ValueError, "needs oil_type"),
    ([10.0, "file.nc"], TypeError, "constant .* or forcing sources .* not both"),
    (object(), TypeError, "temperature must be deg C, a NetCDF path"),
])
def test_a_temperature_that_cannot_apply_is_refused(temperature, error, message):
    kwargs = {} if isinstance(temperature, str) else {"oil_type": "Brent"}
    with pytest.raises(error, match=message):
        plan_forecast(sea(), LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=10),
                      temperature=temperature, **kwargs)


@pytest.mark.parametrize("variable, message", [
    (("t", None, "degC"), "no variable with standard_name sea_water_temperature or sea_surface_temperature"),
    (("t", "sea_water_temperature", "degF"), "neither K nor degC"),
    (("t", "sea_water_temperature", "K"), r"outside -3..40 deg C: wrong units or fill values"),
])
def test_a_temperature_file_that_cannot_be_read_is_refused(variable, message):
    name, standard, units = variable
    field = scalar(name, standard, units, uniform(15.0))
    if standard is None:
        del field[name].attrs["standard_name"]
    with pytest.raises(forcing.ForcingError, match=message):
        run(temperature=field, hours=1)


# -- waves -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("with_period", [False, True])
def test_a_wave_field_equal_to_the_wind_s_sea_disperses_as_the_wind_does(with_period):
    height = float(wave_height_from_wind(9.0))
    waves = scalar("VHM0", "sea_surface_wave_significant_height", "m", uniform(height))
    if with_period:
        waves["VTPK"] = (("lat", "lon"), np.full(waves["VHM0"].shape, float(wave_period(height))),
                         {"standard_name": "sea_surface_wave_period_at_variance_spectral_density_maximum",
                          "units": "s"})
    options = dict(currents=dataset(uniform(0.2), uniform(0.0), **AXES), diffusivity=1.0, hours=8)
    by_field, by_wind = run(waves=waves, **options), run(**options)
    assert float(by_wind.mass_dispersed[0, -1]) > 0
    for name in BUDGET:
        np.testing.assert_allclose(by_field[f"mass_{name}"].values, by_wind[f"mass_{name}"].values, rtol=1e-12)


def test_a_calm_sea_disperses_nothing_and_a_wave_field_s_gaps_take_the_wind_s_sea():
    # calm over the west half, no data over the east: the east disperses as without waves
    calm_west = scalar("hs", "sea_surface_wave_significant_height", "m", halves(0.0, np.nan))
    west, east = slick(range(8, 17)), slick(range(23, 32))
    assert float(run(seed_area=west, waves=calm_west).mass_dispersed[0, -1]) == 0.0
    assert float(run(seed_area=west).mass_dispersed[0, -1]) > 0.0
    np.testing.assert_array_equal(run(seed_area=east, waves=calm_west).mass_dispersed.values,
                                  run(seed_area=east).mass_dispersed.values)


@pytest.mark.parametrize("windage", [0.0, 0.001])
def test_the_weathering_reads_the_wind_whatever_its_windage(windage):
    # a windage of 0 keeps the wind from moving the oil, not from breaking waves
    result = run(windage=windage)
    assert float(result.mass_dispersed[0, -1]) > 0.0
    assert float(run(windage=windage, wind=wind(0.0)).mass_dispersed[0, -1]) == 0.0


def test_a_wave_period_of_the_file_changes_the_breaking_and_a_mean_period_is_read_too(handed):
    waves = scalar("hs", "sea_surface_wave_significant_height", "m", uniform(1.5))
    waves["tm"] = (("lat", "lon"), np.full(waves["hs"].shape, 4.0),
                   {"standard_name": "sea_surface_wave_mean_period_from_variance_spectral_density_second_frequency_moment",
                    "units": "s"})
    short = run(waves=waves)
    np.testing.assert_array_equal(np.unique(np.concatenate([c["period"] for c in handed])), [4.0])
    np.testing.assert_array_equal(np.unique(np.concatenate([c["height"] for c in handed])), [1.5])
    handed.clear()
    fully_developed = run(waves=waves.drop_vars("tm"))
    assert all(c["period"] is None for c in handed)
    # a shorter period breaks more often: more is dispersed
    assert float(short.mass_dispersed[0, -1]) > float(fully_developed.mass_dispersed[0, -1]) > 0


@pytest.mark.parametrize("kwargs, error, message", [
    ({"waves": "w.nc"}, ValueError, "waves act on the weathering: they need oil_type"),
    ({"waves": forcing.Wind("w.nc"), "oil_type": "Brent"}, TypeError, "use forcing.Waves"),
])
def test_waves_that_cannot_apply_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        plan_forecast(sea(), LAT, LON, START, dt.timedelta(hours=1), dt.timedelta(minutes=10), **kwargs)


def test_implausible_wave_heights_are_missing_with_a_warning():
    waves = scalar("hs", "sea_surface_wave_significant_height", "m", halves(-999.0, 0.0))
    with pytest.warns(UserWarning, match="below 0 or above 40 treated as missing"):
        forecast.run(sea(), LAT, LON + 5 * CELL, START, dt.timedelta(hours=1), dt.timedelta(minutes=30),
                     oil_type="Brent", oil_volume=1.0, particles=20, waves=waves, wind=wind(9.0))


# -- ray and the command line ----------------------------------------------------------------------------

def test_a_pickled_sea_state_samples_as_the_one_with_its_readers():
    import pickle

    field = scalar("thetao", "sea_water_temperature", "degC", lambda lat, lon: 15.0 + 20.0 * (lon - LON))
    plan = plan_forecast(sea(), LAT, LON, START, dt.timedelta(hours=2), dt.timedelta(minutes=30),
                         oil_type="Brent", temperature=field)
    plan.sea_state.prepare()
    x, y = np.array([3.2, 10.7, 15.5]), np.array([1.1, 20.0, 38.9])
    fallback = np.full(3, 288.15)
    here = plan.sea_state.sample(2, x, y, fallback, np.zeros(3))[0]
    there = pickle.loads(pickle.dumps(plan.sea_state)).sample(2, x, y, fallback, np.zeros(3))[0]
    np.testing.assert_array_equal(here, there)
    assert len(set(here.tolist())) == 3


def test_the_command_reads_a_temperature_file_and_waves(tmp_path):
    gulf = dict(lat=np.arange(26.0, 32.0, 0.1), lon=np.arange(-92.0, -83.0, 0.1))
    glat, glon = np.meshgrid(gulf["lat"], gulf["lon"], indexing="ij")
    coords = {"lat": ("lat", gulf["lat"], {"standard_name": "latitude", "units": "degrees_north"}),
              "lon": ("lon", gulf["lon"], {"standard_name": "longitude", "units": "degrees_east"})}
    xr.Dataset({"sst": (("lat", "lon"), np.full(glat.shape, 17.0),
                        {"standard_name": "sea_surface_temperature", "units": "degC"})},
               coords=coords).to_netcdf(tmp_path / "sst.nc")
    xr.Dataset({"hs": (("lat", "lon"), np.zeros(glat.shape), {"standard_name": "sea_surface_wave_significant_height",
                                                                "units": "m"})},
               coords=coords).to_netcdf(tmp_path / "calm.nc")
    dataset(uniform(10.0), uniform(0.0), kind="wind", **gulf).to_netcdf(tmp_path / "wind.nc")
    argv = ["forecast", "gulf_of_mexico", "--lat", "28.736", "--lon", "-88.387", "--hours", "2",
            "--step-minutes", "30", "--oil", "brent", "--oil-volume", "10", "--particles", "20",
            "--wind", str(tmp_path / "wind.nc"), "--no-spreading"]
    outputs = {}
    for name, extra in (("file", ["--temperature", str(tmp_path / "sst.nc")]), ("constant", ["--temperature", "17"]),
                        ("calm", ["--temperature", "17", "--waves", str(tmp_path / "calm.nc")])):
        assert cli.main([*argv, *extra, "--out", str(tmp_path / f"{name}.nc"), "--quiet"]) == 0
        outputs[name] = xr.open_dataset(tmp_path / f"{name}.nc")
    np.testing.assert_allclose(outputs["file"].mass_evaporated.values, outputs["constant"].mass_evaporated.values,
                               rtol=1e-12)
    assert float(outputs["constant"].mass_dispersed[0, -1]) > 0.0 == float(outputs["calm"].mass_dispersed[0, -1])
