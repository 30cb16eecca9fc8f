"""Hostile input from Python: every case must end in a clean exception (or the
documented behaviour), never a crash or a hang, and leave the module usable.

The cases run in child processes (hostile_runner.py), so a crash or a hang is
reported as a failure of the case that caused it.
"""

from __future__ import annotations

import math
import os
import pathlib
import re
import tempfile
import warnings

import numpy as np
import pytest

from bound_members import EPISODE_MEMBERS, MEMBERS
from hostile_runner import CASES, KNOWN_DEFECTS, SANITIZED, add_case, case, run_cases
from small_maps import island

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
FUZZ_FIXTURES = HERE / "fixtures" / "fuzz"
SEED_CORPUS = ROOT / "fuzz" / "corpus"


def _velmora():
    import velmora  # imported in the child only

    return velmora.velmora


ISLAND = island()
FIELD_SHAPE = (15, 12)  # u and v are indexed (y, x)


def make(base=None, **kw):
    kw.setdefault("_random_seed", 7)
    kw.setdefault("_number_of_sources", 2)
    return _velmora()(ISLAND if base is None else base, **kw)


def raises(exc, pattern, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc as error:
        if pattern is not None and not re.search(pattern, str(error)):
            raise AssertionError(f"{type(error).__name__} message {str(error)!r} does not match {pattern!r}")
        return error
    except BaseException as error:  # noqa: BLE001 - reported as the wrong outcome
        raise AssertionError(f"expected {exc}, got {type(error).__name__}: {error}") from error
    raise AssertionError(f"expected {exc}, nothing was raised")


def check_state(sim, base=ISLAND, land_free=True):
    """Particles inside the map, density equal to their per-cell count, none on land."""
    positions = np.asarray(sim.contamination_position)
    density = np.asarray(sim.density)
    assert density.shape == base.shape, (density.shape, base.shape)
    assert positions.ndim == 2 and positions.shape[0] == 2, positions.shape
    assert np.isfinite(positions).all(), "non-finite particle position"
    cells = np.trunc(positions).astype(np.int64)
    assert ((cells[0] >= 0) & (cells[0] < base.shape[0]) & (cells[1] >= 0) & (cells[1] < base.shape[1])).all(), \
        "particle outside the map"
    counts = np.zeros(base.shape, dtype=np.int64)
    np.add.at(counts, (cells[0], cells[1]), 1)
    np.testing.assert_array_equal(counts, density)
    if land_free:
        assert (base[cells[0], cells[1]] != 0).all(), "particle on a 0 cell"


def check_usable(sim, base=ISLAND, steps=3):
    """A complete reset and a few steps work and keep the invariants."""
    sim.reset(_seed=11)
    check_state(sim, base)
    for _ in range(steps):
        sim.step()
        check_state(sim, base)
    for gaussian in (False, True):
        out = sim.get_normalized_density(gaussian)
        assert out.shape == base.shape and out.dtype == np.float64


def check_fresh_simulator_works():
    check_usable(make())


# ---------------------------------------------------------------------------
# Constructor arguments.

CONSTRUCTOR_TYPE_ERROR = r"incompatible constructor arguments"

CONSTRUCTOR_REFUSED = {
    "base_matrix_none": dict(base=None),
    "base_matrix_object": dict(base=object()),
    "base_matrix_dict": dict(base={"a": 1}),
    "base_matrix_0d": dict(base=np.int32(1)),
    "base_matrix_3d": dict(base=np.ones((2, 2, 2), dtype=np.int32)),
    "base_matrix_strings": dict(base=[["a", "b"]]),
    "base_matrix_ragged": dict(base=[[1, 1], [1]]),
    "path_object": dict(base=pathlib.Path("/nonexistent.csv")),
    "dt_string": dict(_dt="1.0"),
    "dt_none": dict(_dt=None),
    "dt_complex": dict(_dt=1j),
    "gamma_list": dict(_gamma=[1.0]),
    "sources_float": dict(_number_of_sources=2.0),
    "sources_over_int32": dict(_number_of_sources=2**31),
    "sources_string": dict(_number_of_sources="2"),
    "capacity_under_int32": dict(_max_contamination_value=-(2**31) - 1),
    "fuel_float": dict(_source_fuel=10.5),
    "seed_over_int32": dict(_random_seed=2**31),
    "seed_numpy_float": dict(_random_seed=np.float64(3.0)),
    "triangular_string": dict(_triangular="yes"),
    "unknown_keyword": dict(_speed=1.0),
}


def _constructor_refused(case_args):
    def run():
        kw = {k: v for k, v in case_args.items() if k != "base"}
        base = case_args.get("base", ISLAND)
        raises(TypeError, CONSTRUCTOR_TYPE_ERROR, _velmora(), base, **kw)
        check_fresh_simulator_works()

    return run


for _name, _spec in CONSTRUCTOR_REFUSED.items():
    add_case("constructor", _name, _constructor_refused(_spec))


@case("constructor", "bad_paths")
def _():
    V = _velmora()
    with tempfile.TemporaryDirectory() as folder:
        pipe = os.path.join(folder, "pipe.csv")
        os.mkfifo(pipe)  # opening it would block the whole interpreter
        link = os.path.join(folder, "link.csv")
        os.symlink(pipe, link)
        for path in ("", folder, "/dev/null", b"\xff\xfe-not-there.csv", folder + "/missing.csv", pipe, link):
            raises(RuntimeError, r"^Could not open file$", V, path, _random_seed=1)
    check_fresh_simulator_works()


@case("constructor", "negative_source_count_is_memory_error")
def _():
    raises(MemoryError, None, make, _number_of_sources=-1)
    raises(MemoryError, None, make, _number_of_sources=-(2**31))
    check_fresh_simulator_works()


@case("constructor", "float_and_wide_int_base_matrices")
def _():
    # Cast by NumPy's unsafe casting: NaN, inf and out-of-range values land on
    # some int32 value (2**40 + 1 wraps to 1); the map is built, only 1 is visitable.
    hostile = [np.full((6, 7), np.nan), np.full((6, 7), np.inf), np.full((6, 7), -np.inf),
               np.full((6, 7), 2**40 + 1, dtype=np.int64), np.full((6, 7), 1e300)]
    for base in hostile:
        with warnings.catch_warnings(), np.errstate(invalid="ignore"):
            warnings.simplefilter("ignore")
            sim = make(base)
            cast = base.astype(np.int32)
        assert sim.density.size == 0
        if (cast == 1).any():
            check_usable(sim, cast)
        else:
            raises(RuntimeError, r"^cannot draw 2 source points: the map has no visitable cell$", sim.reset)
    check_fresh_simulator_works()


@case("constructor", "odd_shapes")
def _():
    for shape in [(0, 0), (0, 5), (5, 0), (1, 9), (9, 1), (1, 1), (2, 2)]:
        base = np.ones(shape, dtype=np.int32)
        sim = make(base, _number_of_sources=1 if base.size else 0)
        sim.reset(_seed=3)
        for _ in range(3):
            sim.step()
        assert sim.density.shape == shape
        for gaussian in (False, True):
            out = sim.get_normalized_density(gaussian)
            assert out.shape == shape
        if base.size:
            check_state(sim, base)
    # A one-dimensional array of n values is an n x 1 map.
    sim = make(np.ones(9, dtype=np.int32), _number_of_sources=1)
    sim.reset(_seed=1)
    sim.step()
    check_state(sim, np.ones((9, 1), dtype=np.int32))
    check_fresh_simulator_works()


@case("constructor", "oversized_zero_size_base_matrix")
def _():
    # No elements, so no memory, but a dimension past 32 bits would wrap around.
    V = _velmora()
    for shape in [(2**31, 0), (2**32 + 3, 0), (0, 2**31), (0, 2**32 + 5)]:
        base = np.zeros(shape, dtype=np.int32)
        raises(RuntimeError, rf"^base matrix of {shape[0]}x{shape[1]} cells is too large for a map$",
               V, base, _random_seed=1, _number_of_sources=0)
    check_fresh_simulator_works()


@case("constructor", "uninitialised_instance")
def _():
    V = _velmora()
    bare = V.__new__(V)
    calls = [bare.step, bare.reset, bare.get_normalized_density] + \
        [(lambda name=name: getattr(bare, name)) for name in MEMBERS]
    for call in calls:
        raises(TypeError, r"__init__\(\) was not called", call)
    check_fresh_simulator_works()


@case("constructor", "init_called_again")
def _():
    sim = make()
    sim.reset(_seed=2)
    held = sim.density
    snapshot = held.copy()
    for args in [(np.ones((3, 3), dtype=np.int32),), (ISLAND,), ("/nonexistent.csv",)]:
        raises(TypeError, r"already initialised", sim.__init__, *args, _random_seed=1)
    np.testing.assert_array_equal(held, snapshot)
    assert sim.x.shape[::-1] == ISLAND.shape  # still the first map
    sim.reset(_seed=3)
    sim.step()
    check_state(sim)


@case("constructor", "uncopyable")
def _():
    import copy
    import pickle

    sim = make()
    for fn in (copy.copy, copy.deepcopy, pickle.dumps):
        raises(TypeError, None, fn, sim)
    check_usable(sim)


@case("constructor", "hostile_parameter_values")
def _():
    # Accepted values at the edges: the simulator must still run.
    for kw in [dict(_max_contamination_value=0), dict(_max_contamination_value=-5),
               dict(_max_contamination_value=2**31 - 1), dict(_source_fuel=-5), dict(_source_fuel=0),
               dict(_random_seed=-(2**31)), dict(_random_seed=2**31 - 1), dict(_kw=1e300), dict(_kc=-np.inf),
               dict(_triangular=2), dict(_number_of_sources=0), dict(_number_of_sources=40)]:
        sim = make(**kw)
        sim.reset(_seed=5)
        for _ in range(3):
            sim.step()
        check_state(sim)


@case("constructor", "capacity_zero_density_follows_division_rules")
def _():
    sim = make(_max_contamination_value=0)
    before = sim.get_normalized_density(False)
    water = ISLAND == 1
    assert np.isnan(before[water]).all() and (before[~water] == 0).all()
    sim.reset(_seed=1)
    sim.step()
    after = sim.get_normalized_density(False)
    counts = np.asarray(sim.density)
    assert np.isinf(after[water & (counts > 0)]).all()
    assert np.isnan(after[water & (counts == 0)]).all()


# ---------------------------------------------------------------------------
# reset arguments, each on a simulator that has run an episode.

RESET_TYPE_ERROR = r"incompatible function arguments"
U_OK = np.zeros(FIELD_SHAPE)
OUTSIDE = r"^bad contamination position \S+,\S+ of particle {} is outside the map$"


def _reset_case(kwargs, outcome, pattern=None):
    def run():
        sim = make()
        sim.reset(_seed=1)
        sim.step()
        if outcome is None:
            with np.errstate(invalid="ignore"):
                sim.reset(**kwargs)
            for _ in range(2):
                sim.step()
            check_state(sim, land_free=False)
        else:
            with np.errstate(invalid="ignore"):
                raises(outcome, pattern, sim.reset, **kwargs)
            if outcome is RuntimeError:
                raises(RuntimeError, r"^Environment not reset: the last reset failed, call reset again$", sim.step)
                for gaussian in (False, True):
                    assert sim.get_normalized_density(gaussian).shape == ISLAND.shape
        check_usable(sim)

    return run


RESET_CASES = {
    # _seed
    "seed_float": (dict(_seed=1.5), TypeError, RESET_TYPE_ERROR),
    "seed_over_int32": (dict(_seed=2**31), TypeError, RESET_TYPE_ERROR),
    "seed_string": (dict(_seed="1"), TypeError, RESET_TYPE_ERROR),
    "seed_none": (dict(_seed=None), TypeError, RESET_TYPE_ERROR),
    "seed_int32_min": (dict(_seed=-(2**31)), None),
    "seed_numpy_int": (dict(_seed=np.int64(9)), None),
    "misspelt_keyword": (dict(seed=1), TypeError, RESET_TYPE_ERROR),
    # _source_points_pos
    "sources_string": (dict(_source_points_pos="ab"), TypeError, RESET_TYPE_ERROR),
    "sources_object": (dict(_source_points_pos=object()), TypeError, RESET_TYPE_ERROR),
    "sources_0d": (dict(_source_points_pos=np.int32(1)), TypeError, RESET_TYPE_ERROR),
    "sources_3d": (dict(_source_points_pos=np.ones((2, 2, 1), dtype=np.int32)), TypeError, RESET_TYPE_ERROR),
    "sources_3x2": (dict(_source_points_pos=np.ones((3, 2), dtype=np.int32)), RuntimeError,
                    r"^bad source points shape 2x3 when it should be 2x2$"),
    "sources_row": (dict(_source_points_pos=np.ones((1, 4), dtype=np.int32)), RuntimeError,
                    r"^bad source points shape 4x1 when it should be 2x2$"),
    "sources_1d": (dict(_source_points_pos=np.array([4, 4], dtype=np.int32)), RuntimeError,
                   r"^bad source points shape 1x2 when it should be 2x2$"),
    "sources_huge": (dict(_source_points_pos=np.ones((2, 10**6), dtype=np.int32)), RuntimeError,
                     r"^bad source points shape 1000000x2 when it should be 2x2$"),
    "sources_x_out": (dict(_source_points_pos=[[4, 12], [4, 4]]), RuntimeError,
                      r"^bad source point position 12,4 is out of bounds$"),
    "sources_y_out": (dict(_source_points_pos=[[4, 4], [4, 15]]), RuntimeError,
                      r"^bad source point position 4,15 is out of bounds$"),
    "sources_int32_max": (dict(_source_points_pos=[[2**31 - 1, 4], [4, 4]]), RuntimeError,
                          r"^bad source point position 2147483647,4 is out of bounds$"),
    "sources_negative": (dict(_source_points_pos=[[4, -1], [4, 4]]), RuntimeError,
                         r"^bad source point position -1,4 is not visitable$"),
    "sources_int32_min": (dict(_source_points_pos=[[4, -(2**31)], [4, -(2**31)]]), RuntimeError,
                          r"^bad source point position -2147483648,-2147483648 is not visitable$"),
    "sources_on_land": (dict(_source_points_pos=[[4, 0], [4, 4]]), RuntimeError,
                        r"^bad source point position 0,4 is not visitable$"),
    "sources_on_blocked_2": (dict(_source_points_pos=[[3, 4], [3, 4]]), RuntimeError,
                             r"^bad source point position 3,3 is not visitable$"),
    "sources_nan": (dict(_source_points_pos=np.full((2, 2), np.nan)), RuntimeError, r"is not visitable$"),
    "sources_float_truncate": (dict(_source_points_pos=np.array([[4.9, 2.2], [4.9, 9.7]])), None),
    "sources_empty_2x0": (dict(_source_points_pos=np.zeros((2, 0), dtype=np.int32)), None),
    "sources_empty_0x2": (dict(_source_points_pos=np.zeros((0, 2), dtype=np.int32)), None),
    # _wind_speed
    "wind_row": (dict(_wind_speed=np.zeros((1, 2))), TypeError, RESET_TYPE_ERROR),
    "wind_2x2": (dict(_wind_speed=np.zeros((2, 2))), TypeError, RESET_TYPE_ERROR),
    "wind_0d": (dict(_wind_speed=np.float64(1.0)), TypeError, RESET_TYPE_ERROR),
    "wind_3d": (dict(_wind_speed=np.zeros((2, 1, 1))), TypeError, RESET_TYPE_ERROR),
    "wind_string": (dict(_wind_speed="ab"), TypeError, RESET_TYPE_ERROR),
    "wind_three": (dict(_wind_speed=[1.0, 2.0, 3.0]), RuntimeError,
                   r"^bad wind speed shape 1x3 when it should be 2x1$"),
    "wind_one": (dict(_wind_speed=[1.0]), RuntimeError, r"^bad wind speed shape 1x1 when it should be 2x1$"),
    "wind_huge": (dict(_wind_speed=np.zeros(10**6)), RuntimeError,
                  r"^bad wind speed shape 1x1000000 when it should be 2x1$"),
    "wind_column": (dict(_wind_speed=np.zeros((2, 1))), None),
    "wind_nan": (dict(_wind_speed=[np.nan, 0.0]), None),
    "wind_inf": (dict(_wind_speed=[np.inf, -np.inf]), None),
    "wind_huge_values": (dict(_wind_speed=[1e308, 1e308]), None),
    # _contamination_position
    "particles_3x5": (dict(_contamination_position=np.ones((3, 5))), RuntimeError,
                      r"^bad contamination position shape 5x3 when it should be 2xN$"),
    "particles_row": (dict(_contamination_position=np.ones((1, 4))), RuntimeError,
                      r"^bad contamination position shape 4x1 when it should be 2xN$"),
    "particles_1d_three": (dict(_contamination_position=[4.0, 4.0, 4.0]), RuntimeError,
                           r"^bad contamination position shape 1x3 when it should be 2xN$"),
    "particles_3d": (dict(_contamination_position=np.ones((2, 2, 2))), TypeError, RESET_TYPE_ERROR),
    "particles_0d": (dict(_contamination_position=np.float64(4.0)), TypeError, RESET_TYPE_ERROR),
    "particles_object": (dict(_contamination_position=[[object()], [1.0]]), TypeError, RESET_TYPE_ERROR),
    "particles_nan": (dict(_contamination_position=[[4.0, np.nan], [4.0, 4.0]]), RuntimeError, OUTSIDE.format(1)),
    "particles_none_element": (dict(_contamination_position=np.array([[4.0, None], [4.0, 4.0]], dtype=object)),
                               RuntimeError, OUTSIDE.format(1)),
    "particles_inf": (dict(_contamination_position=[[np.inf], [4.0]]), RuntimeError, OUTSIDE.format(0)),
    "particles_minus_inf": (dict(_contamination_position=[[4.0], [-np.inf]]), RuntimeError, OUTSIDE.format(0)),
    "particles_x_at_edge": (dict(_contamination_position=[[4.0, 12.0], [4.0, 4.0]]), RuntimeError,
                            OUTSIDE.format(1)),
    "particles_y_at_edge": (dict(_contamination_position=[[4.0, 4.0, 4.0], [4.0, 4.0, 15.0]]), RuntimeError,
                            OUTSIDE.format(2)),
    "particles_minus_one": (dict(_contamination_position=[[-1.0], [4.0]]), RuntimeError, OUTSIDE.format(0)),
    "particles_huge_value": (dict(_contamination_position=[[1e300], [4.0]]), RuntimeError, OUTSIDE.format(0)),
    "particles_beyond_int32": (dict(_contamination_position=[[4.0], [2.0**31 + 0.5]]), RuntimeError,
                               OUTSIDE.format(0)),
    "particles_just_inside": (dict(_contamination_position=[[-0.999, 11.9999999], [-0.5, 14.999999]]), None),
    "particles_on_land": (dict(_contamination_position=[[0.5, 6.5], [0.5, 7.5]]), None),
    "particles_stacked": (dict(_contamination_position=np.full((2, 500), 4.5)), None),
    "particles_many": (dict(_contamination_position=np.full((2, 20_000), 9.25)), None),
    "particles_float32": (dict(_contamination_position=np.full((2, 3), 4.5, dtype=np.float32)), None),
    "particles_strided": (dict(_contamination_position=np.full((4, 6), 4.5)[::2, ::2]), None),
    "particles_fortran": (dict(_contamination_position=np.asfortranarray(np.full((2, 3), 4.5))), None),
    "particles_empty_2x0": (dict(_contamination_position=np.zeros((2, 0))), None),
    # _u and _v
    "field_u_only": (dict(_u=U_OK), RuntimeError, r"^bad u or v shape 12x15  0x0 when it should be 12x15$"),
    "field_v_only": (dict(_v=U_OK), RuntimeError, r"^bad u or v shape 0x0  12x15 when it should be 12x15$"),
    "field_transposed": (dict(_u=U_OK.T, _v=U_OK.T), RuntimeError,
                         r"^bad u or v shape 15x12  15x12 when it should be 12x15$"),
    "field_one_short": (dict(_u=U_OK, _v=np.zeros((15, 11))), RuntimeError,
                        r"^bad u or v shape 12x15  11x15 when it should be 12x15$"),
    "field_flat": (dict(_u=U_OK.ravel(), _v=U_OK.ravel()), RuntimeError,
                   r"^bad u or v shape 1x180  1x180 when it should be 12x15$"),
    "field_huge": (dict(_u=np.zeros((1500, 1200)), _v=np.zeros((1500, 1200))), RuntimeError,
                   r"^bad u or v shape 1200x1500  1200x1500 when it should be 12x15$"),
    "field_3d": (dict(_u=np.zeros((15, 12, 1)), _v=U_OK), TypeError, RESET_TYPE_ERROR),
    "field_string": (dict(_u="u", _v=U_OK), TypeError, RESET_TYPE_ERROR),
    "field_nan": (dict(_u=np.full(FIELD_SHAPE, np.nan), _v=np.full(FIELD_SHAPE, np.nan)), None),
    "field_inf": (dict(_u=np.full(FIELD_SHAPE, np.inf), _v=np.full(FIELD_SHAPE, -np.inf)), None),
    "field_huge_values": (dict(_u=np.full(FIELD_SHAPE, 1e308), _v=np.full(FIELD_SHAPE, -1e308)), None),
    "field_int_dtype": (dict(_u=np.ones(FIELD_SHAPE, dtype=np.int64), _v=np.zeros(FIELD_SHAPE, dtype=np.int8)),
                        None),
}

for _name, _spec in RESET_CASES.items():
    add_case("reset", _name, _reset_case(*_spec))


@case("reset", "normalized_density_argument")
def _():
    sim = make()
    sim.reset(_seed=1)
    for bad in ("yes", [1], np.array([1, 1]), object()):
        raises(TypeError, RESET_TYPE_ERROR, sim.get_normalized_density, bad)
    for accepted in (None, 0, 2.5, np.bool_(True)):
        assert sim.get_normalized_density(accepted).shape == ISLAND.shape
    check_usable(sim)


@case("reset", "method_on_wrong_object")
def _():
    V = _velmora()
    for target in (None, object(), 3):
        raises(TypeError, RESET_TYPE_ERROR, V.step, target)
        raises(TypeError, RESET_TYPE_ERROR, V.reset, target)
    check_fresh_simulator_works()


# ---------------------------------------------------------------------------
# Resets that fail at each of their checks, on a fresh simulator and after a
# complete episode: step refuses, the density output still answers, and a
# complete reset brings the simulator back.

NOT_RESET = r"^Environment not reset: the last reset failed, call reset again$"

FAILING_RESETS = {
    "source_shape": (dict(_source_points_pos=np.ones((2, 3), dtype=np.int32)), r"^bad source points shape"),
    "source_bounds": (dict(_source_points_pos=[[4, 40], [4, 4]]), r"is out of bounds$"),
    "source_land": (dict(_source_points_pos=[[4, 0], [4, 0]]), r"is not visitable$"),
    "wind_shape": (dict(_wind_speed=[1.0, 2.0, 3.0]), r"^bad wind speed shape"),
    "particle_shape": (dict(_contamination_position=np.zeros((3, 1))), r"^bad contamination position shape"),
    "particle_outside": (dict(_contamination_position=[[4.0], [99.0]]), r"is outside the map$"),
    "field_shape": (dict(_u=U_OK), r"^bad u or v shape"),
}


def _failing_reset(kwargs, pattern, after_episode):
    def run():
        sim = make()
        if after_episode:
            sim.reset(_seed=1)
            for _ in range(3):
                sim.step()
            before = np.asarray(sim.density).copy()
        raises(RuntimeError, pattern, sim.reset, **kwargs)
        raises(RuntimeError, NOT_RESET, sim.step)
        raises(RuntimeError, NOT_RESET, sim.step)  # and again: the refusal does not clear itself
        plain = sim.get_normalized_density(False)
        smooth = sim.get_normalized_density(True)
        assert plain.shape == smooth.shape == ISLAND.shape
        assert np.isfinite(plain).all() and np.isfinite(smooth).all()
        if after_episode:
            # The counts of the episode before are all the output can show.
            water = ISLAND == 1
            np.testing.assert_array_equal(plain[water], before[water] / 5.0)
        else:
            assert (plain == 0).all() and (smooth == 0).all()
        for name in EPISODE_MEMBERS:
            np.asarray(getattr(sim, name)).copy()  # every property stays readable
        # A second failing reset, then a complete one.
        raises(RuntimeError, pattern, sim.reset, **kwargs)
        check_usable(sim)

    return run


for _name, (_kwargs, _pattern) in FAILING_RESETS.items():
    add_case("failed_reset", f"{_name}_first", _failing_reset(_kwargs, _pattern, False))
    add_case("failed_reset", f"{_name}_after_episode", _failing_reset(_kwargs, _pattern, True))


@case("failed_reset", "before_any_reset")
def _():
    sim = make()
    raises(RuntimeError, r"^Environment not initiated!$", sim.step)
    for gaussian in (False, True):
        out = sim.get_normalized_density(gaussian)
        assert out.shape == ISLAND.shape and (out == 0).all()
    check_usable(sim)


@case("failed_reset", "no_visitable_cell")
def _():
    land = np.zeros((6, 6), dtype=np.int32)
    land[2, 2] = 2
    sim = make(land, _number_of_sources=3)
    raises(RuntimeError, r"^cannot draw 3 source points: the map has no visitable cell$", sim.reset)
    raises(RuntimeError, NOT_RESET, sim.step)
    assert (sim.get_normalized_density() == 0).all()
    # Nothing to draw from, but particles and fields may still be given.
    empty = make(land, _number_of_sources=0)
    empty.reset(_seed=1)
    empty.step()
    assert empty.contamination_position.shape == (2, 0)


@case("failed_reset", "triangular_without_source")
def _():
    sim = make(_number_of_sources=0, _triangular=True)
    raises(RuntimeError, r"^cannot generate a triangular current field without a source point$", sim.reset)
    raises(RuntimeError, NOT_RESET, sim.step)
    # Given fields need no source.
    sim.reset(_u=U_OK, _v=U_OK, _contamination_position=[[4.5], [4.5]])
    sim.step()
    check_state(sim, land_free=False)


@case("failed_reset", "cellular_field_on_empty_maps")
def _():
    for shape in [(0, 6), (6, 0), (0, 0)]:
        sim = make(np.zeros(shape, dtype=np.int32), _number_of_sources=0)
        sim.reset()
        assert sim.u.size == 0 and sim.v.size == 0
        sim.step()
        assert sim.density.shape == shape
        assert sim.get_normalized_density().shape == shape


# ---------------------------------------------------------------------------
# Property arrays held across resets, steps and the end of the simulator.



def _read_all(sim):
    arrays = {name: getattr(sim, name) for name in MEMBERS}
    return arrays, {name: np.array(a, copy=True) for name, a in arrays.items()}


@case("held_arrays", "across_failed_resets_at_each_check")
def _():
    sim = make(_source_fuel=100000, _max_contamination_value=2)
    sim.reset(_seed=1)
    held = []
    for kwargs, _pattern in FAILING_RESETS.values():
        sim.step()
        held.append(_read_all(sim))
        try:
            sim.reset(**kwargs)
        except RuntimeError:
            pass
        held.append(_read_all(sim))
        sim.reset(_seed=len(held))
        sim.step()
    for arrays, snapshot in held:
        for name in MEMBERS:
            if name != "density":
                np.testing.assert_array_equal(arrays[name], snapshot[name], err_msg=name)
    check_usable(sim)


@case("held_arrays", "read_before_first_reset")
def _():
    sim = make()
    arrays, snapshot = _read_all(sim)
    assert arrays["density"].size == 0 and arrays["contamination_position"].size == 0
    sim.reset(_seed=1)
    sim.step()
    for name in MEMBERS:
        np.testing.assert_array_equal(arrays[name], snapshot[name])


@case("held_arrays", "simulator_deleted_while_held")
def _():
    import gc

    V = _velmora()
    kept = []
    for seed in range(30):
        sim = V(ISLAND, _random_seed=seed, _number_of_sources=2, _source_fuel=5000)
        sim.reset()
        for _ in range(seed % 4):
            sim.step()
        arrays, snapshot = _read_all(sim)
        sim.step()
        kept.append((arrays, snapshot))
        del sim
        if seed % 3 == 0:
            gc.collect()
    gc.collect()
    for arrays, snapshot in kept:
        for name in MEMBERS:
            if name != "density":
                np.testing.assert_array_equal(arrays[name], snapshot[name], err_msg=name)
    # Drop the arrays in an order unrelated to their simulators.
    while kept:
        arrays, _ = kept.pop(len(kept) // 2)
        for name in MEMBERS[::-1]:
            del arrays[name]
    gc.collect()
    check_fresh_simulator_works()


@case("held_arrays", "density_held_across_steps")
def _():
    sim = make(_source_fuel=5000)
    sim.reset(_seed=2)
    for _ in range(20):
        held = sim.density
        snapshot = np.array(held, copy=True)
        sim.step()
        current = np.asarray(sim.density)
        # Either the counts of the moment it was read, or the live counts.
        assert np.array_equal(held, snapshot) or np.array_equal(held, current)
    check_state(sim)


@case("held_arrays", "views_are_read_only")
def _():
    sim = make()
    sim.reset(_seed=1)
    for name in MEMBERS:
        array = getattr(sim, name)
        if array.size:
            raises(ValueError, None, array.__setitem__, (0,) * array.ndim, 1)
        raises(AttributeError, None, setattr, sim, name, array)
    check_usable(sim)


# ---------------------------------------------------------------------------
# Non-finite and huge parameters: every step must return.

TERMINATION_VALUES = {
    "flow": [1e30, np.inf, np.nan, -np.inf],
    "dt": [np.inf, np.nan, 1e300, -1.0, 0.0],
    "gamma": [np.inf, 1e300, np.nan],
}


def _termination(kwargs, fields):
    def run():
        sim = make(_triangular=fields == "triangular", _source_fuel=1000, **kwargs)
        reset = {}
        if fields == "given":
            y, x = np.mgrid[0:FIELD_SHAPE[0], 0:FIELD_SHAPE[1]]
            reset = dict(_u=np.sin(x / 3.0), _v=np.cos(y / 3.0))
        for episode in range(2):
            sim.reset(_seed=episode + 1, **reset)
            for _ in range(3):
                sim.step()
                check_state(sim)

    return run


def _tag(value):
    return "m" + _tag(-value) if value < 0 else ("nan" if math.isnan(value) else str(value).replace("+", ""))


for _fields in ("given", "cellular", "triangular"):
    for _param, _values in TERMINATION_VALUES.items():
        for _value in _values:
            add_case("termination", f"{_fields}_{_param}_{_tag(_value)}", _termination({f"_{_param}": _value}, _fields))
    # A stuck emission accumulator together with releases that never land.
    for _flow in (1e30, np.inf):
        for _gamma in (np.inf, np.nan, 1e300):
            add_case("termination", f"{_fields}_flow_{_tag(_flow)}_gamma_{_tag(_gamma)}",
                     _termination(dict(_flow=_flow, _gamma=_gamma, _dt=1.0), _fields))
    add_case("termination", f"{_fields}_flow_inf_dt_inf", _termination(dict(_flow=np.inf, _dt=np.inf), _fields))


# ---------------------------------------------------------------------------
# Map files: the fuzzer's seed corpus and the inputs it found failing, read
# through the Python constructor. Each has its outcome: the grid it holds, or the
# exception with its exact message. A new file needs its line here.

NO_DELIMITER = (RuntimeError, "Could not recognise delimiter in map")
TOO_LONG = (IndexError, "vector")


def ragged(row, values, fields):
    return (RuntimeError, f"Map row {row} has {values} values where the first line has {fields} fields")


MAP_FILE_OUTCOMES = {
    "corpus/comma_blank_lines": [[1, 0], [0, 1]],
    "corpus/comma_cr_after_delim": ragged(0, 3, 4),  # the carriage return is a fourth field
    "corpus/comma_crlf": [[1, 0, 1], [0, 1, 1]],
    "corpus/comma_double": NO_DELIMITER,
    "corpus/comma_extremes": [[2147483647, -2147483648], [1, -1]],
    "corpus/comma_fraction": ragged(0, 1, 2),  # 1, then the parse stops at the point
    "corpus/comma_header": NO_DELIMITER,
    "corpus/comma_leading_space": [[1, 0], [0, 1]],
    "corpus/comma_long_row": TOO_LONG,
    "corpus/comma_no_final_newline": [[1, 1], [1, 0]],
    "corpus/comma_out_of_range": ragged(0, 1, 2),
    "corpus/comma_short_row": ragged(1, 2, 3),
    "corpus/comma_single_cell": [[1]],
    "corpus/comma_space_before": ragged(0, 1, 2),  # the space after 1 is taken as the delimiter
    "corpus/comma_spaces_after": [[1, 0, 1], [0, 1, 1]],
    "corpus/comma_text_line": [[1, 0], [0, 1]],
    "corpus/comma_trailing": [[1, 0, 1], [0, 1, 1]],
    "corpus/comma_valid": [[1, 0, 1], [0, 1, 1]],
    "corpus/comma_values": [[2, -1, 0], [1, 7, 1]],
    "corpus/empty": NO_DELIMITER,
    "corpus/empty_first_line": NO_DELIMITER,
    "corpus/mixed_first_line": ragged(0, 1, 2),
    "corpus/nul_byte": ragged(0, 1, 2),
    "corpus/only_delimiters": NO_DELIMITER,
    "corpus/semicolon_crlf": [[1, 1], [1, 0]],
    "corpus/semicolon_double": ragged(0, 1, 3),
    "corpus/semicolon_trailing": [[1, 0], [0, 1]],
    "corpus/semicolon_valid": [[1, 0, 1], [0, 1, 1]],
    "corpus/sign_only": NO_DELIMITER,
    "corpus/single_value": NO_DELIMITER,
    "corpus/space_crlf": [[1, 0], [0, 1]],
    "corpus/space_double": ragged(0, 3, 4),  # the empty field between the spaces counts
    "corpus/space_leading": ragged(0, 2, 3),  # so does the one before a leading space
    "corpus/space_trailing": [[1, 0], [0, 1]],
    "corpus/space_valid": [[1, 0, 1], [0, 1, 1]],
    "corpus/tab_separated": NO_DELIMITER,
}


def _run_of(sim):
    """A reset and three steps, as arrays (or the reset's refusal)."""
    try:
        sim.reset(_seed=2)
    except RuntimeError as error:
        return str(error)
    for _ in range(3):
        sim.step()
    return [np.array(getattr(sim, name)) for name in ("source_points", "contamination_position", "density", "u", "v")]


def _map_file_case(path, expected):
    def run():
        V = _velmora()
        if isinstance(expected, tuple):
            kind, message = expected
            error = raises(kind, None, V, str(path), _random_seed=1, _number_of_sources=1)
            assert str(error) == message, (str(error), message)
            check_fresh_simulator_works()
            return
        sim = V(str(path), _random_seed=1, _number_of_sources=1)
        # the same map given as a matrix: the same simulation, bit for bit
        twin = V(np.array(expected, dtype=np.int32), _random_seed=1, _number_of_sources=1)
        assert sim.get_normalized_density(False).shape == np.shape(expected)
        ours, theirs = _run_of(sim), _run_of(twin)
        if isinstance(ours, str) or isinstance(theirs, str):
            assert ours == theirs, (ours, theirs)
        else:
            for a, b in zip(ours, theirs):
                np.testing.assert_array_equal(a, b)

    return run


def _map_files():
    files = {}
    for label, folder in (("corpus", SEED_CORPUS), ("fuzz", FUZZ_FIXTURES)):
        if folder.is_dir():
            files.update((f"{label}/{p.name}", p) for p in sorted(folder.iterdir())
                         if p.is_file() and not p.name.startswith("."))
    return files


def test_every_map_file_has_its_outcome():
    assert set(_map_files()) == set(MAP_FILE_OUTCOMES)


for _name, _path in _map_files().items():
    if _name in MAP_FILE_OUTCOMES:
        _group = "fuzz_regressions" if _name.startswith("fuzz/") else "map_files"
        add_case(_group, _name.partition("/")[2], _map_file_case(_path, MAP_FILE_OUTCOMES[_name]))


# ---------------------------------------------------------------------------
# Memory exhaustion, under an address-space limit (not under the sanitizers,
# which reserve terabytes of shadow memory).


def _huge_source_count():
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, hard))
    try:
        raises(MemoryError, None, make, _number_of_sources=2**31 - 1)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    check_fresh_simulator_works()


def _address_space_limit(headroom):
    """Runs the body with only `headroom` bytes more address space than mapped now."""
    import contextlib
    import resource

    @contextlib.contextmanager
    def limited():
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGESIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, hard))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    return limited()


def _large_map_under_limit():
    # Pages are touched as the map is built: without the limit this is the size at
    # which the process outgrows the machine instead of failing.
    base = np.ones((6000, 6000), dtype=np.int32)
    for make_it in (lambda: make(base), lambda: make(np.ones((300, 300), dtype=np.int32)).reset(
            _contamination_position=np.full((2, 40_000_000), 5.5))):
        with _address_space_limit(256 << 20):
            raises(MemoryError, None, make_it)
    check_fresh_simulator_works()


if not SANITIZED:
    add_case("memory", "huge_source_count_is_memory_error", _huge_source_count)
    add_case("memory", "large_map_and_particles_under_limit", _large_map_under_limit)


# ---------------------------------------------------------------------------
# Parent side: one pytest test per case.

@pytest.fixture(scope="module")
def outcomes():
    return run_cases(pathlib.Path(__file__).resolve())


def _param(name):
    if name in KNOWN_DEFECTS:
        return pytest.param(name, marks=pytest.mark.xfail(strict=True, reason=KNOWN_DEFECTS[name]))
    return name


@pytest.mark.parametrize("name", [_param(n) for n in CASES])
def test_hostile(outcomes, name):
    outcome = outcomes.get(name)
    assert outcome is not None, f"{name} did not run"
    if not outcome["ok"]:
        pytest.fail(outcome["detail"], pytrace=False)
