"""The Python face of the extension: module, constructors, argument conversion, properties."""

from __future__ import annotations

import gc
import pathlib
import weakref

import numpy as np
import pytest

import velmora
from bound_members import PROPERTIES

SIM = velmora.velmora
KEYWORD_DEFAULTS = {"_dt": 10.0, "_kw": 0.5, "_kc": 1.0, "_gamma": 1.0, "_flow": 50.0, "_number_of_sources": 3,
                    "_max_contamination_value": 5, "_source_fuel": 1000, "_random_seed": -1, "_triangular": False}


@pytest.fixture
def map_file(tmp_path):
    path = tmp_path / "two.csv"
    path.write_text("1,0,1\n0,1,1\n")
    return path


def test_module_attributes():
    assert velmora.__version__ == "0.0.3"
    assert velmora.__doc__ == "optional module docstring"
    assert SIM.__qualname__ == "velmora" and SIM.__module__ == "velmora"


def test_signatures_list_both_overloads_with_defaults():
    doc = SIM.__init__.__doc__
    assert "1. __init__(self: velmora.velmora, _filepath: str" in doc
    assert '2. __init__(self: velmora.velmora, base_matrix: typing.Annotated[numpy.typing.ArrayLike, numpy.int32, "[m, n]"]' in doc
    for name, default in KEYWORD_DEFAULTS.items():
        assert doc.count(f"{name}: ") == 2 and f"= {default}" in doc
    assert "_wind_speed: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, \"[m, 1]\"]" in SIM.reset.__doc__


@pytest.mark.parametrize("kind", ["str", "bytes", "bytearray"])
def test_map_file_overload(map_file, kind, capfd):
    path = {"str": str(map_file), "bytes": bytes(map_file), "bytearray": bytearray(bytes(map_file))}[kind]
    sim = SIM(path, _random_seed=1)
    assert sim.density.shape == (0, 0)
    # Two map rows: the integer spacing of 2 values from 0 to 2 is 0, 2.
    np.testing.assert_array_equal(sim.x, [[0, 2], [0, 2], [0, 2]])
    np.testing.assert_array_equal(sim.y, [[0, 0], [1, 1], [2, 2]])
    assert capfd.readouterr().out == ""


def test_path_object_is_refused(map_file):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        SIM(pathlib.Path(map_file))


def test_missing_map_file(tmp_path, capfd):
    with pytest.raises(RuntimeError, match="^Could not open file$"):
        SIM(str(tmp_path / "nowhere" / "sea.csv"))
    assert capfd.readouterr().out == '\x1b[1;31mmap "sea.csv" does not exist\x1b[0m\n'


@pytest.mark.parametrize("text, error, message", [
    ("1,0,1\n0,1,1,1\n", IndexError, "vector"),
    ("1\t0\n", RuntimeError, "Could not recognise delimiter in map"),
    ("1,0,1\n0,1\n", RuntimeError, "Map row 1 has 2 values where the first line has 3 fields"),
])
def test_map_file_errors(tmp_path, text, error, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(error) as info:
        SIM(str(path))
    assert str(info.value) == message


@pytest.mark.parametrize("base, shape", [
    (np.ones((3, 4), dtype=np.int32), (3, 4)),
    (np.ones((3, 4), dtype=np.float64), (3, 4)),
    (np.ones((3, 4), dtype=np.int64), (3, 4)),
    ([[1, 0], [1, 1]], (2, 2)),
    (np.ones(5, dtype=np.int32), (5, 1)),
], ids=["int32", "float64", "int64", "list", "1-D"])
def test_matrix_overload(base, shape):
    sim = SIM(base, _random_seed=1)
    sim.reset(_seed=1, _contamination_position=np.zeros((2, 0)) + 0.0, _source_points_pos=np.zeros((2, 0)))
    assert sim.density.shape == shape


def test_float_elements_truncate():
    sim = SIM(np.array([[1.7, 0.2], [1.0, 1.0]]), _random_seed=1, _number_of_sources=1)
    sim.reset(_source_points_pos=[[0], [0]])
    np.testing.assert_array_equal(sim.density, [[1, 0], [0, 0]])


@pytest.mark.parametrize("base", [np.ones((2, 2, 2), dtype=np.int32), np.int32(1), [["a", "b"]], object()],
                         ids=["3-D", "0-D", "strings", "object"])
def test_refused_base_matrix(base):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        SIM(base)


@pytest.mark.parametrize("keywords", [
    {"_dt": 1}, {"_triangular": 1}, {"_triangular": None}, {"_triangular": np.bool_(True)},
    {"_random_seed": np.int64(5)}, {"_number_of_sources": True},
])
def test_accepted_conversions(keywords):
    SIM(np.ones((3, 3), dtype=np.int32), **{"_random_seed": 1, **keywords})


@pytest.mark.parametrize("keywords", [
    {"_number_of_sources": 2.0}, {"_random_seed": 2147483648}, {"_random_seed": -2147483649},
    {"_max_contamination_value": np.float64(1.0)}, {"_triangular": "yes"}, {"_dt": "1.0"}, {"dt": 1.0},
])
def test_refused_conversions(keywords):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        SIM(np.ones((3, 3), dtype=np.int32), **keywords)


def test_reset_keywords_are_exact(open_sea):
    sim = SIM(open_sea, _random_seed=1)
    sim.reset(_seed=3)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sim.reset(seed=3)
    with pytest.raises(TypeError):
        sim.reset(1.5)
    with pytest.raises(TypeError):
        sim.reset(_wind_speed=np.ones((1, 2)))
    sim.reset(_wind_speed=np.ones((2, 1)))
    np.testing.assert_array_equal(sim.wind_speed, [1.0, 1.0])


def test_negative_source_count_is_memory_error():
    with pytest.raises(MemoryError):
        SIM(np.ones((3, 3), dtype=np.int32), _number_of_sources=-1)


def test_random_seed_message(capfd):
    SIM(np.ones((3, 3), dtype=np.int32))
    SIM(np.ones((3, 3), dtype=np.int32), _random_seed=-2)
    assert capfd.readouterr().out == "no seed specified (-1), using random seed\n"


EXPECTED_PROPERTIES = {name: (dtype, ndim) for name, (dtype, ndim, _) in PROPERTIES.items()}


@pytest.mark.parametrize("name", EXPECTED_PROPERTIES)
def test_properties_are_read_only_views(island, name):
    sim = SIM(island, _random_seed=1)
    sim.reset()
    array = getattr(sim, name)
    dtype, ndim = EXPECTED_PROPERTIES[name]
    assert array.dtype == dtype and array.ndim == ndim
    assert array.base is sim and not array.flags.writeable and not array.flags.owndata
    if ndim == 2:
        assert array.flags.f_contiguous
    with pytest.raises(ValueError):
        array[...] = 0
    with pytest.raises(AttributeError):
        setattr(sim, name, array)
    assert np.shares_memory(array, getattr(sim, name))


def test_empty_members_before_reset(island):
    sim = SIM(island, _random_seed=1)
    for name, shape in [("contamination_position", (0, 0)), ("density", (0, 0)), ("u", (0, 0)), ("v", (0, 0)),
                        ("wind_speed", (0,))]:
        array = getattr(sim, name)
        assert array.shape == shape and array.base is None and not array.flags.writeable
    assert sim.source_points.shape == (2, 3)
    np.testing.assert_array_equal(sim.source_points, 0)


def test_no_instance_dict_but_subclassable(open_sea):
    sim = SIM(open_sea, _random_seed=1)
    with pytest.raises(AttributeError):
        sim.anything = 1

    class Child(SIM):
        pass

    child = Child(open_sea, _random_seed=1)
    child.reset()
    child.step()
    assert isinstance(child, SIM)


def test_array_keeps_simulator_alive(island):
    sim = SIM(island, _random_seed=1)
    sim.reset()
    density = sim.density
    expected = density.copy()
    alive = weakref.ref(sim)
    del sim
    gc.collect()
    assert alive() is not None
    np.testing.assert_array_equal(density, expected)
    assert density.base is alive()
    del density
    gc.collect()
    assert alive() is None


def test_normalized_density_is_a_fresh_owned_array(island):
    sim = SIM(island, _random_seed=1)
    sim.reset()
    result = sim.get_normalized_density()
    assert result.dtype == np.float64 and result.shape == island.shape
    assert result.flags.writeable and result.flags.f_contiguous and result.flags.owndata and result.base is None
    for name in EXPECTED_PROPERTIES:
        assert not np.shares_memory(result, getattr(sim, name))
    before = result.copy()
    sim.step()
    np.testing.assert_array_equal(result, before)
    for value in (False, None, 0, np.bool_(False)):
        np.testing.assert_array_equal(sim.get_normalized_density(value), sim.get_normalized_density(False))
    with pytest.raises(TypeError):
        sim.get_normalized_density("yes")


def test_step_before_reset(open_sea):
    sim = SIM(open_sea, _random_seed=1)
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.step()


def test_arguments_are_copied(open_sea):
    sim = SIM(open_sea, _random_seed=1, _number_of_sources=1, _source_fuel=0)
    particles = np.array([[1.5, 2.5], [3.5, 4.5]])
    wind = np.array([0.1, 0.2])
    sim.reset(_contamination_position=particles, _wind_speed=wind)
    assert not np.shares_memory(sim.contamination_position, particles)
    particles[:] = 0
    wind[:] = 0
    np.testing.assert_array_equal(sim.contamination_position, [[1.5, 2.5], [3.5, 4.5]])
    np.testing.assert_array_equal(sim.wind_speed, [0.1, 0.2])
