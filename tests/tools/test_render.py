from __future__ import annotations

import numpy as np
import pytest
from PIL import Image

import velmora
from velmora_tools import render

MAX = 5


def make_sim(grid, particles=None, source=(4, 4)):
    """A simulator whose episode holds exactly the given particles (x, y) and one source."""
    sim = velmora.velmora(grid, _number_of_sources=1, _max_contamination_value=MAX,
                          _random_seed=5)
    kwargs = {"_source_points_pos": np.array([[source[0]], [source[1]]])}
    if particles is not None:
        kwargs["_contamination_position"] = np.array(particles, dtype=np.float64).T.reshape(2, -1)
    sim.reset(**kwargs)
    return sim


def cell_colours(image, cell_size):
    """One colour per map cell: the top-left pixel of each block."""
    return image[::cell_size, ::cell_size]


@pytest.mark.parametrize("cell_size", [1, 3])
def test_before_reset_shows_land_and_water_in_map_orientation(asym_grid, cell_size):
    sim = velmora.velmora(asym_grid, _random_seed=1)
    image = render.render(sim, asym_grid, cell_size=cell_size)
    rows, columns = asym_grid.shape
    assert image.dtype == np.uint8 and image.shape == (rows * cell_size, columns * cell_size, 3)
    expected = np.where(asym_grid[..., None] == 1, render.WATER, render.LAND)
    np.testing.assert_array_equal(cell_colours(image, cell_size), expected)
    # Every pixel of a block has its cell's colour.
    np.testing.assert_array_equal(image, np.repeat(np.repeat(expected, cell_size, 0), cell_size, 1))


def test_without_mask_every_cell_is_water(asym_grid):
    sim = velmora.velmora(asym_grid, _random_seed=1)
    image = render.render(sim, cell_size=2)
    assert image.shape == (18, 28, 3)
    assert (image == render.WATER).all()


def test_density_lands_on_its_cell(asym_grid):
    # Three particles in cell (2, 7): row 2 from the top, column 7 from the left.
    sim = make_sim(asym_grid, particles=[(2.5, 7.5)] * 3)
    image = render.render(sim, asym_grid, gaussian=False, particles=False, sources=False,
                          cell_size=2)
    cells = cell_colours(image, 2)
    oiled = np.argwhere((cells != render.WATER).any(axis=-1) & (asym_grid == 1))
    assert oiled.tolist() == [[2, 7]]
    np.testing.assert_array_equal(cells[2, 7], render.colour_ramp(3 / MAX))


def test_density_ramp_darkens_with_count(asym_grid):
    counts = {(2, 2): 1, (2, 5): 2, (4, 2): 3, (4, 5): 4, (7, 3): 5}
    particles = [(x + 0.5, y + 0.5) for (x, y), n in counts.items() for _ in range(n)]
    sim = make_sim(asym_grid, particles)
    image = render.render(sim, asym_grid, gaussian=False, particles=False, sources=False,
                          cell_size=1)
    blue = [int(image[x, y, 2]) for x, y in counts]
    assert blue == sorted(blue, reverse=True) and len(set(blue)) == len(blue)
    assert all(b < render.WATER[2] for b in blue)
    # vmax rescales: at vmax 0.4 two particles (0.4) already reach the end of the ramp.
    capped = render.render(sim, asym_grid, gaussian=False, particles=False, sources=False,
                           cell_size=1, vmax=0.4)
    end = render.colour_ramp(1.0)
    for x, y in [(2, 5), (4, 2), (7, 3)]:
        np.testing.assert_array_equal(capped[x, y], end)


def test_gaussian_spreads_density_onto_neighbours(asym_grid):
    sim = make_sim(asym_grid, particles=[(4.5, 4.5)] * 5)
    plain = render.render(sim, asym_grid, gaussian=False, particles=False, sources=False,
                          cell_size=1)
    smooth = render.render(sim, asym_grid, gaussian=True, particles=False, sources=False,
                           cell_size=1)
    oiled = lambda image: int(((image != render.WATER).all(axis=-1) & (asym_grid == 1)).sum())
    assert oiled(plain) == 1
    assert oiled(smooth) > 1
    assert (smooth[asym_grid == 0] == render.LAND).all()


def test_colour_ramp_ends_and_monotone_blue():
    ramp = render.colour_ramp(np.linspace(0.0, 1.0, 101))
    assert ramp.dtype == np.uint8 and ramp.shape == (101, 3)
    assert tuple(ramp[0]) == render.WATER
    assert (np.diff(ramp[:, 2].astype(int)) <= 0).all() and ramp[-1, 2] < ramp[0, 2]
    np.testing.assert_array_equal(render.colour_ramp([-1.0, np.nan, 2.0]),
                                  render.colour_ramp([0.0, 0.0, 1.0]))


def test_particles_and_sources_are_marked(asym_grid):
    cell_size = 4
    sim = make_sim(asym_grid, particles=[(2.5, 7.25)], source=(7, 12))
    image = render.render(sim, asym_grid, cell_size=cell_size)
    # The particle is one pixel at its exact position inside its cell's block.
    assert tuple(image[10, 29]) == render.PARTICLE
    assert (image[8:12, 28:32] == render.PARTICLE).all(axis=-1).sum() == 1
    # The source cell block is filled; its neighbours are not.
    assert (image[28:32, 48:52] == render.SOURCE).all()
    assert not (image[28:32, 52:56] == render.SOURCE).all(axis=-1).all()
    hidden = render.render(sim, asym_grid, cell_size=cell_size, particles=False, sources=False)
    assert not (hidden == render.SOURCE).all(axis=-1).any()
    assert not (hidden == render.PARTICLE).all(axis=-1).any()


def test_render_rejects_bad_arguments(asym_grid):
    sim = make_sim(asym_grid)
    with pytest.raises(ValueError, match="does not fit"):
        render.render(sim, asym_grid[:, :-1])
    with pytest.raises(ValueError):
        render.render(sim, asym_grid, cell_size=0)
    with pytest.raises(ValueError):
        render.render(sim, asym_grid, vmax=0.0)


def test_save_png_round_trip(tmp_path, asym_grid):
    sim = make_sim(asym_grid, particles=[(3.5, 3.5)] * 4)
    image = render.render(sim, asym_grid, cell_size=3)
    render.save_png(image, tmp_path / "frame.png")
    with Image.open(tmp_path / "frame.png") as saved:
        assert saved.mode == "RGB"
        np.testing.assert_array_equal(np.asarray(saved), image)


def test_save_gif_keeps_frames_and_render_colours(tmp_path, asym_grid):
    sim = make_sim(asym_grid)
    frames = []
    for _ in range(4):
        frames.append(render.render(sim, asym_grid, cell_size=2))
        sim.step()
    path = tmp_path / "spill.gif"
    assert render.save_gif(frames, path, fps=5) == 4
    with Image.open(path) as gif:
        assert gif.n_frames == 4
        assert gif.info["duration"] == 200
        gif.seek(3)
        last = np.asarray(gif.convert("RGB")).astype(int)
    # Land, water and the markers are palette colours; oil shades come back within a few levels.
    expected = frames[3].astype(int)
    exact = np.zeros(expected.shape[:2], dtype=bool)
    for colour in (render.LAND, render.WATER, render.PARTICLE, render.SOURCE):
        exact |= (expected == colour).all(axis=-1)
    assert exact.any() and not exact.all()
    np.testing.assert_array_equal(last[exact], expected[exact])
    assert np.abs(last - expected).max() <= 6


def test_save_gif_adaptive_palette_and_errors(tmp_path):
    rng = np.random.default_rng(0)
    frames = [np.full((6, 8, 3), colour, dtype=np.uint8) for colour in [(1, 2, 3), (250, 1, 99)]]
    assert render.save_gif(frames, tmp_path / "a.gif", palette="adaptive") == 2
    with Image.open(tmp_path / "a.gif") as gif:
        gif.seek(1)
        assert tuple(np.asarray(gif.convert("RGB"))[0, 0]) == (250, 1, 99)
    with pytest.raises(ValueError):
        render.save_gif([], tmp_path / "none.gif")
    with pytest.raises(ValueError):
        render.save_gif([rng.random((4, 4, 3))], tmp_path / "float.gif")


def test_figure_axes_in_cell_units(asym_grid):
    pytest.importorskip("matplotlib")
    sim = make_sim(asym_grid, particles=[(2.5, 7.5)] * 2)
    fig = render.figure(sim, asym_grid, title="spill")
    main, bar = fig.axes
    assert main.get_xlim() == (0.0, 14.0)
    assert main.get_ylim() == (9.0, 0.0), "row 0 at the top"
    assert main.get_title() == "spill"
    assert bar.get_ylabel() == "normalised density"
    # Particles are drawn at (column y, row x).
    offsets = main.collections[0].get_offsets()
    np.testing.assert_allclose(np.asarray(offsets), [[7.5, 2.5], [7.5, 2.5]])


def test_figure_before_reset_has_a_colour_bar(asym_grid):
    pytest.importorskip("matplotlib")
    sim = velmora.velmora(asym_grid, _random_seed=1)
    fig = render.figure(sim, asym_grid)
    assert len(fig.axes) == 2
    assert not fig.axes[0].collections
