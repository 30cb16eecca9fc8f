"""Pictures of a simulation: RGB arrays, PNG files, GIF animations and matplotlib figures.

Images keep the map's orientation: map row x runs down the picture, column y
across it, and each map cell is a square block of ``cell_size`` pixels.

The simulator does not expose its map, so the land/water mask is given
separately (a bundled map's name, a file or an array, see
:func:`velmora_tools.maps.load_mask`); without it every cell is drawn as water.
"""

from __future__ import annotations

import contextlib
import functools
import os
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, BinaryIO, Literal, Protocol

import numpy as np
import numpy.typing as npt

from . import maps
from ._files import atomic_path
from ._optional import require

if TYPE_CHECKING:
    from matplotlib.figure import Figure
    from PIL import Image as PILImage

__all__ = [
    "LAND",
    "PARTICLE",
    "SOURCE",
    "WATER",
    "Simulation",
    "colour_ramp",
    "figure",
    "gif_frame",
    "render",
    "save_gif",
    "save_png",
]

Colour = tuple[int, int, int]

LAND: Colour = (200, 198, 188)
WATER: Colour = (46, 110, 180)
PARTICLE: Colour = (12, 10, 8)
SOURCE: Colour = (230, 20, 30)

# Oil over water: clean water, a thin yellow sheen, orange, thick dark brown.
# The blue component falls at every stop, so the ramp is monotone in it.
_RAMP_STOPS = np.array([0.0, 0.2, 0.55, 1.0])
_RAMP_COLOURS = np.array(
    [WATER, (236, 208, 72), (214, 96, 28), (52, 26, 12)],
    dtype=np.float64,
)


class Simulation(Protocol):
    """What the renderer reads from a simulator (``velmora.velmora`` has it all)."""

    @property
    def density(self) -> npt.NDArray[np.int32]: ...
    @property
    def contamination_position(self) -> npt.NDArray[np.float64]: ...
    @property
    def source_points(self) -> npt.NDArray[np.int32]: ...
    @property
    def x(self) -> npt.NDArray[np.int32]: ...
    def get_normalized_density(self, gaussian: bool = True) -> npt.NDArray[np.float64]: ...


def colour_ramp(values: npt.ArrayLike, *, water: Colour = WATER) -> np.ndarray:
    """RGB uint8 colours (shape ``values.shape + (3,)``) for values in [0, 1]; 0 is ``water``.

    Values outside [0, 1] are clipped; NaN counts as 0.
    """
    t = np.nan_to_num(np.asarray(values, dtype=np.float64), nan=0.0, posinf=1.0, neginf=0.0)
    t = np.clip(t, 0.0, 1.0)
    stops = _RAMP_COLOURS.copy()
    stops[0] = water
    channels = [np.interp(t, _RAMP_STOPS, stops[:, k]) for k in range(3)]
    return np.rint(np.stack(channels, axis=-1)).astype(np.uint8)


def _map_shape(sim: Simulation) -> tuple[int, int]:
    density = sim.density
    if density.size:
        return int(density.shape[0]), int(density.shape[1])
    # Before the first reset only the coordinate grids are sized; they are transposed.
    columns, rows = sim.x.shape
    return int(rows), int(columns)


def _started(sim: Simulation) -> bool:
    # reset() always sizes density to the map, so an empty one means no episode yet.
    return bool(sim.density.size)


def _mask_for(sim: Simulation, mask: maps.MapLike | None) -> np.ndarray:
    shape = _map_shape(sim)
    if mask is None:
        return np.ones(shape, dtype=np.int32)
    grid = maps.load_mask(mask)
    if grid.shape != shape:
        raise ValueError(f"mask of shape {grid.shape} does not fit a map of shape {shape}")
    return grid


def render(
    sim: Simulation,
    mask: maps.MapLike | None = None,
    *,
    gaussian: bool = True,
    particles: bool = True,
    sources: bool = True,
    cell_size: int = 2,
    vmax: float = 1.0,
    land: Colour = LAND,
    water: Colour = WATER,
    particle: Colour = PARTICLE,
    source: Colour = SOURCE,
) -> np.ndarray:
    """Draw the simulation as an RGB image, a uint8 array of shape (rows * cell_size, columns * cell_size, 3).

    Land cells get ``land``; water cells get the colour ramp of
    ``sim.get_normalized_density(gaussian) / vmax`` (0 is ``water``). With
    ``particles``, each particle is one pixel of colour ``particle`` at its
    exact position; with ``sources``, each source cell is filled with
    ``source`` and framed by a square of the same colour about three cells out. Before
    the first reset the picture shows land and water only.
    """
    if cell_size < 1:
        raise ValueError(f"cell_size must be at least 1, got {cell_size}")
    if not vmax > 0:
        raise ValueError(f"vmax must be positive, got {vmax}")
    grid = _mask_for(sim, mask)
    rows, columns = grid.shape
    is_water = grid == 1
    cells = np.empty((rows, columns, 3), dtype=np.uint8)
    cells[~is_water] = land
    started = _started(sim)
    if started:
        level = np.asarray(sim.get_normalized_density(bool(gaussian)), dtype=np.float64) / vmax
        cells[is_water] = colour_ramp(level[is_water], water=water)
    else:
        cells[is_water] = water
    image = np.repeat(np.repeat(cells, cell_size, axis=0), cell_size, axis=1)
    if not started:
        return image
    height, width = rows * cell_size, columns * cell_size
    if particles:
        positions = np.asarray(sim.contamination_position, dtype=np.float64)
        if positions.size:
            # A coordinate in (-1, 0) still lies in cell 0, hence the clip.
            px = np.clip(np.floor(positions[0] * cell_size), 0, height - 1).astype(np.intp)
            py = np.clip(np.floor(positions[1] * cell_size), 0, width - 1).astype(np.intp)
            image[px, py] = particle
    if sources:
        for x, y in np.asarray(sim.source_points).T.tolist():
            _mark_source(image, int(x), int(y), cell_size, source)
    return image


def _mark_source(image: np.ndarray, x: int, y: int, cell_size: int, colour: Colour) -> None:
    height, width = image.shape[:2]
    top, left = x * cell_size, y * cell_size
    if not (0 <= top < height and 0 <= left < width):
        return
    image[top : top + cell_size, left : left + cell_size] = colour
    reach = 3 * cell_size + 2
    line = max(2, cell_size // 2)
    r0, r1 = max(top - reach, 0), min(top + cell_size + reach, height)
    c0, c1 = max(left - reach, 0), min(left + cell_size + reach, width)
    for edge in (top - reach, top + cell_size + reach - line):
        if 0 <= edge and edge + line <= height:
            image[edge : edge + line, c0:c1] = colour
    for edge in (left - reach, left + cell_size + reach - line):
        if 0 <= edge and edge + line <= width:
            image[r0:r1, edge : edge + line] = colour


def _to_image(image: npt.ArrayLike) -> PILImage.Image:
    from PIL import Image

    array = np.asarray(image)
    if array.dtype != np.uint8 or array.ndim not in (2, 3) or (
        array.ndim == 3 and array.shape[2] not in (3, 4)
    ):
        raise ValueError(
            "an image must be a uint8 array of shape (H, W), (H, W, 3) or (H, W, 4), "
            f"got {array.dtype} {array.shape}"
        )
    return Image.fromarray(np.ascontiguousarray(array))


def save_png(image: npt.ArrayLike, path: str | os.PathLike[str] | BinaryIO) -> None:
    """Write an image from :func:`render` (or any uint8 RGB/RGBA/grey array) as a PNG file.

    ``path`` may also be a binary file open for writing; a path is written atomically.
    """
    picture = _to_image(image)
    with _target(path) as target:
        picture.save(target, format="PNG", optimize=True)


@functools.lru_cache(maxsize=1)
def _render_palette() -> PILImage.Image:
    from PIL import Image

    colours = [LAND, WATER, PARTICLE, SOURCE]
    ramp = colour_ramp(np.linspace(0.0, 1.0, 256 - len(colours)))
    flat = [channel for colour in colours for channel in colour]
    flat += ramp.reshape(-1).tolist()
    palette = Image.new("P", (1, 1))
    palette.putpalette(flat)
    return palette


def gif_frame(
    frame: npt.ArrayLike | PILImage.Image, *, palette: Literal["render", "adaptive"] = "render"
) -> PILImage.Image:
    """One frame of an animation as a palette image, a third the size of the RGB array.

    ``palette="render"`` maps it onto one fixed palette made of the renderer's
    colours, so colours do not flicker between frames; ``"adaptive"`` picks a
    palette for this frame, for pictures drawn with other colours. A palette
    image is returned as it is.
    """
    from PIL import Image

    picture = frame if isinstance(frame, Image.Image) else _to_image(frame)
    if picture.mode == "P":
        return picture
    picture = picture.convert("RGB")
    if palette == "render":
        return picture.quantize(palette=_render_palette(), dither=Image.Dither.NONE)
    return picture.quantize(method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)


def save_gif(
    frames: Iterable[npt.ArrayLike | PILImage.Image],
    path: str | os.PathLike[str] | BinaryIO,
    *,
    fps: float = 10.0,
    loop: int = 0,
    palette: Literal["render", "adaptive"] = "render",
) -> int:
    """Write frames (RGB arrays from :func:`render`, or PIL images) as an animated GIF.

    Frames go through :func:`gif_frame` with ``palette``. ``loop=0`` repeats
    forever. ``path`` may also be a binary file open for writing; a path is written
    atomically. Returns the number of frames written.
    """
    if not fps > 0:
        raise ValueError(f"fps must be positive, got {fps}")
    converted = [gif_frame(frame, palette=palette) for frame in frames]
    if not converted:
        raise ValueError("no frames to write")
    first, rest = converted[0], converted[1:]
    with _target(path) as target:
        first.save(
            target,
            format="GIF",
            save_all=True,
            append_images=rest,
            duration=max(20, int(round(1000.0 / fps))),
            loop=loop,
            disposal=1,
        )
    return len(converted)


def _target(path: str | os.PathLike[str] | BinaryIO) -> contextlib.AbstractContextManager[str | BinaryIO]:
    # A path gets a temporary file renamed over it when complete; an open file is written as is.
    if isinstance(path, (str, os.PathLike)):
        return atomic_path(path)
    return contextlib.nullcontext(path)


def figure(
    sim: Simulation,
    mask: maps.MapLike | None = None,
    *,
    gaussian: bool = True,
    particles: bool = True,
    sources: bool = True,
    vmax: float = 1.0,
    title: str | None = None,
    figsize: tuple[float, float] | None = None,
    **imshow: Any,
) -> Figure:
    """A matplotlib Figure of the simulation, with a colour bar and axes in cell units.

    Column y runs along the horizontal axis and row x down the vertical one;
    cell (x, y) covers [y, y + 1] x [x, x + 1], so a particle sits at its
    exact position. Needs matplotlib (the ``plot`` extra).
    Extra keywords go to the ``imshow`` of the density.
    """
    require("matplotlib", "plot")
    from matplotlib.colors import ListedColormap, Normalize
    from matplotlib.figure import Figure

    if not vmax > 0:
        raise ValueError(f"vmax must be positive, got {vmax}")
    grid = _mask_for(sim, mask)
    rows, columns = grid.shape
    if figsize is None:
        width = 8.0
        figsize = (width, max(2.5, width * rows / max(columns, 1) * 0.9 + 0.8))
    fig = Figure(figsize=figsize, layout="constrained")
    ax = fig.add_subplot()
    extent = (0.0, float(columns), float(rows), 0.0)
    ground = np.empty((rows, columns, 3), dtype=np.uint8)
    ground[grid == 1] = WATER
    ground[grid != 1] = LAND
    ax.imshow(ground, extent=extent, interpolation="nearest")
    from matplotlib.cm import ScalarMappable

    cmap = ListedColormap(colour_ramp(np.linspace(0.0, 1.0, 256)) / 255.0, name="velmora_oil")
    norm = Normalize(vmin=0.0, vmax=vmax)
    image: ScalarMappable
    if _started(sim):
        level = np.asarray(sim.get_normalized_density(bool(gaussian)), dtype=np.float64)
        shown = np.ma.masked_where((grid != 1) | ~(np.nan_to_num(level) > 0), level)
        image = ax.imshow(
            shown, extent=extent, cmap=cmap, norm=norm, interpolation="nearest", **imshow
        )
        if particles:
            positions = np.asarray(sim.contamination_position, dtype=np.float64)
            if positions.size:
                ax.scatter(positions[1], positions[0], s=1.0, c=[np.array(PARTICLE) / 255.0],
                           linewidths=0, label="particles")
        if sources:
            points = np.asarray(sim.source_points)
            if points.size:
                ax.scatter(points[1] + 0.5, points[0] + 0.5, marker="*", s=120,
                           c=[np.array(SOURCE) / 255.0], edgecolors="black", linewidths=0.6,
                           label="sources")
    else:
        image = ScalarMappable(norm=norm, cmap=cmap)
    fig.colorbar(image, ax=ax, label="normalised density", shrink=0.9)
    ax.set_xlim(0, columns)
    ax.set_ylim(rows, 0)
    ax.set_xlabel("column y (cells)")
    ax.set_ylabel("row x (cells)")
    if title:
        ax.set_title(title)
    return fig
