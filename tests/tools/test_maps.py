from __future__ import annotations

import os
import warnings
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import velmora
from velmora_tools import maps

# name: (shape, water cells, suggested source, ships a CSV)
BUNDLED = {
    "gulf_of_mexico": ((240, 450), 80506, (135, 186), True),
    "north_sea": ((720, 1080), 414413, (327, 492), False),
    "strait_of_gibraltar": ((72, 144), 6988, (40, 78), False),
}


def test_names_are_the_bundled_maps():
    assert maps.names() == sorted(BUNDLED)


@pytest.mark.parametrize("name", sorted(BUNDLED))
def test_bundled_map_contents(name):
    shape, water, source, has_csv = BUNDLED[name]
    bundled = maps.get(name)
    assert bundled.name == name
    assert bundled.grid.dtype == np.int32 and bundled.grid.shape == shape
    assert set(np.unique(bundled.grid).tolist()) == {0, 1}
    assert int(bundled.grid.sum()) == water
    assert bundled.source == source
    assert bundled.grid[source] == 1
    assert "GSHHG" in bundled.attribution and bundled.description
    if has_csv:
        assert bundled.path is not None and bundled.path.suffix == ".csv"
        np.testing.assert_array_equal(maps.read_map_file(bundled.path), bundled.grid)
    else:
        assert bundled.path is None


def test_bundled_maps_have_north_up_and_west_left():
    gulf = maps.get("gulf_of_mexico").grid
    assert not gulf[0].any(), "the northern edge of the gulf map is the US coast"
    assert gulf[-1].all(), "the southern edge is open sea"
    strait = maps.get("strait_of_gibraltar").grid
    assert strait[:, 0].all() and strait[:, -1].all(), "Atlantic to the west, Mediterranean east"


def test_get_hands_out_independent_grids():
    first = maps.get("strait_of_gibraltar")
    first.grid[:] = 0
    assert maps.get("strait_of_gibraltar").grid.sum() == BUNDLED["strait_of_gibraltar"][1]
    with pytest.raises(AttributeError):
        first.name = "elsewhere"  # type: ignore[misc]


@pytest.mark.parametrize("call", [maps.get, maps.resolve, maps.load_mask])
def test_unknown_name_lists_the_bundled_ones(call):
    with pytest.raises((KeyError, ValueError)) as caught:
        call("atlantis")
    message = str(caught.value)
    assert "atlantis" in message
    assert all(name in message for name in BUNDLED)


def test_unknown_name_from_get_is_both_key_and_value_error():
    with pytest.raises(KeyError):
        maps.get("atlantis")
    with pytest.raises(ValueError):
        maps.get("atlantis")


@pytest.mark.parametrize(
    "values, expected",
    [
        (np.array([[True, False], [False, True]]), [[1, 0], [0, 1]]),
        (np.array([[1, 0], [2, -1]], dtype=np.int8), [[1, 0], [0, 0]]),
        (np.array([[1, 0], [2, 1]], dtype=np.int64), [[1, 0], [0, 1]]),
        (np.array([[1, 0], [3, 1]], dtype=np.uint8), [[1, 0], [0, 1]]),
        # The simulator truncates floats to int32, so 1.7 is water and 0.9 land.
        (np.array([[1.0, 0.9], [1.7, 2.0]]), [[1, 0], [1, 0]]),
        ([[0, 1, 1]], [[0, 1, 1]]),
    ],
)
def test_load_mask_from_arrays(values, expected):
    mask = maps.load_mask(values)
    assert mask.dtype == np.int32
    np.testing.assert_array_equal(mask, expected)


@pytest.mark.parametrize(
    "bad",
    [np.ones(5), np.ones((2, 2, 2)), np.array([["a", "b"]]), np.array([[1.0, np.nan]])],
    ids=["1-D", "3-D", "strings", "nan"],
)
def test_load_mask_rejects_non_maps(bad):
    with pytest.raises(ValueError):
        maps.load_mask(bad)


def test_load_mask_from_colour_png(tmp_path):
    water, land, grey = (40, 90, 200), (214, 196, 158), (128, 128, 128)
    pixels = np.array(
        [[water, land, water], [grey, water, (0, 0, 255)], [land, land, (10, 10, 11)]],
        dtype=np.uint8,
    )
    path = tmp_path / "map.png"
    Image.fromarray(pixels).save(path)
    np.testing.assert_array_equal(maps.load_mask(path), [[1, 0, 1], [0, 1, 1], [0, 0, 1]])


def test_load_mask_from_png_with_transparency_and_grey_levels(tmp_path):
    rgba = np.zeros((2, 2, 4), dtype=np.uint8)
    rgba[..., 2] = 255
    rgba[..., 3] = [[255, 0], [200, 100]]
    Image.fromarray(rgba, mode="RGBA").save(tmp_path / "rgba.png")
    np.testing.assert_array_equal(maps.load_mask(tmp_path / "rgba.png"), [[1, 0], [1, 0]])

    grey = np.array([[255, 127], [128, 0]], dtype=np.uint8)
    Image.fromarray(grey, mode="L").save(tmp_path / "grey.png")
    np.testing.assert_array_equal(maps.load_mask(str(tmp_path / "grey.png")), [[1, 0], [1, 0]])


def test_png_mask_round_trip_keeps_orientation(tmp_path, asym_grid):
    path = tmp_path / "asym.png"
    Image.fromarray((asym_grid * 255).astype(np.uint8), mode="L").save(path)
    np.testing.assert_array_equal(maps.load_mask(path), asym_grid)
    np.testing.assert_array_equal(maps.resolve(path), asym_grid)


@pytest.mark.parametrize(
    "text",
    [
        "0,1,1\n1,1,0\n",
        "0;1;1\n1;1;0\n",
        "0 1 1\n1 1 0\n",
        "0,1,1,\r\n1,1,0,\r\n",
        "0,1,1\n\nnot a map row\n1,1,0\n",
        "0, 1, 1\n1, 1, 0",
    ],
    ids=["comma", "semicolon", "space", "trailing-delimiter-crlf", "skipped-lines", "spaced"],
)
def test_read_map_file_formats(tmp_path, text):
    path = tmp_path / "map.txt"
    path.write_bytes(text.encode())
    grid = maps.read_map_file(path)
    assert grid.dtype == np.int32
    np.testing.assert_array_equal(grid, [[0, 1, 1], [1, 1, 0]])


@pytest.mark.parametrize(
    "text", ["", "1\n", "0\t1\n", "0,1,1\n1,1\n", "0,1\n1,x\n"],
    ids=["empty", "single-value", "tabs", "ragged", "not-integers"],
)
def test_read_map_file_rejects(tmp_path, text):
    path = tmp_path / "map.txt"
    path.write_text(text)
    with pytest.raises(ValueError):
        maps.read_map_file(path)


def test_resolve_kinds(tmp_path, asym_grid, map_csv):
    gulf = maps.resolve("gulf_of_mexico")
    assert isinstance(gulf, np.ndarray) and gulf.dtype == np.int32 and gulf.shape == (240, 450)
    assert maps.resolve(map_csv) == str(map_csv)
    np.save(tmp_path / "asym.npy", asym_grid.astype(np.int64))
    from_npy = maps.resolve(tmp_path / "asym.npy")
    assert isinstance(from_npy, np.ndarray) and from_npy.dtype == np.int32
    np.testing.assert_array_equal(from_npy, asym_grid)
    # Values other than 0 and 1 are passed on unchanged: the simulator gives them meaning.
    np.testing.assert_array_equal(maps.resolve([[2.9, 1.0], [-1, 0]]), [[2, 1], [-1, 0]])
    with pytest.raises(ValueError, match="neither a bundled map"):
        maps.resolve(tmp_path / "missing.csv")


def test_file_and_array_give_the_same_simulation(asym_grid, map_csv):
    """The map file reader agrees with the simulator's: same cells, same episode."""
    mask = maps.load_mask(map_csv)
    np.testing.assert_array_equal(mask, asym_grid)
    states = []
    for resolved in (maps.resolve(map_csv), maps.resolve(asym_grid)):
        sim = velmora.velmora(resolved, _number_of_sources=2, _random_seed=11)
        sim.reset()
        for _ in range(3):
            sim.step()
        states.append((np.array(sim.source_points), np.array(sim.density)))
    np.testing.assert_array_equal(states[0][0], states[1][0])
    np.testing.assert_array_equal(states[0][1], states[1][1])
    assert states[0][1].shape == asym_grid.shape
    assert (states[0][1][mask == 0] == 0).all(), "no oil on land"


def test_load_gives_the_grid_and_what_is_known_of_the_map(tmp_path, asym_grid, map_csv):
    strait = maps.get("strait_of_gibraltar")
    for arg in ("strait_of_gibraltar", strait):
        loaded = maps.load(arg)
        assert (loaded.name, loaded.source, loaded.shape) == ("strait_of_gibraltar", (40, 78), (72, 144))
        assert loaded.bundled is not None and loaded.bundled.description == strait.description
        np.testing.assert_array_equal(loaded.grid, strait.grid)
    graded = asym_grid * 2 - 1  # values other than 0 and 1 are kept for the simulator
    np.save(tmp_path / "graded.npy", graded)
    Image.fromarray((asym_grid * 255).astype(np.uint8), mode="L").save(tmp_path / "asym.png")
    for arg, name, grid in [
        (map_csv, "asym", asym_grid),
        (str(tmp_path / "graded.npy"), "graded", graded),
        (tmp_path / "asym.png", "asym", asym_grid),
        (graded.tolist(), None, graded),
    ]:
        loaded = maps.load(arg)
        assert loaded.grid.dtype == np.int32 and loaded.grid.flags.c_contiguous
        np.testing.assert_array_equal(loaded.grid, grid)
        assert (loaded.name, loaded.source, loaded.bundled) == (name, None, None)
        assert loaded.path == (None if name is None else Path(arg))
        np.testing.assert_array_equal(maps.load_mask(arg), (grid == 1).astype(np.int32))


@pytest.mark.parametrize("kind", ["empty array", "directory", "fifo"])
def test_load_refuses_what_is_not_a_map(tmp_path, kind):
    if kind == "empty array":
        arg, pattern = np.zeros((0, 4)), "empty"
    elif kind == "directory":
        arg, pattern = tmp_path, "neither a bundled map"
    else:
        if not hasattr(os, "mkfifo"):
            pytest.skip("no named pipes here")
        arg, pattern = tmp_path / "pipe", "neither a bundled map"
        os.mkfifo(arg)  # opening it would wait for a writer for ever
    with pytest.raises(ValueError, match=pattern):
        maps.load(arg)


@pytest.mark.parametrize("side", [12_000, 20_000], ids=["past-the-warning", "past-the-error"])
def test_an_image_declaring_too_many_pixels_is_refused_before_decoding(tmp_path, png_declaring, side):
    path = png_declaring(tmp_path / "bomb.png", side, side)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no decompression-bomb warning escapes either
        for load in (maps.load, maps.load_mask, maps.resolve):
            with pytest.raises(ValueError, match=rf"declares {side * side} pixels, more than"):
                load(path)
