"""Animations as MP4 (H.264 through the ffmpeg that the ``imageio-ffmpeg`` wheel ships) or GIF.

The format follows the file name's extension; an extension velmora cannot
write is refused with :class:`UnsupportedFormatError` before anything is
computed, never replaced by another format.
"""

from __future__ import annotations

import errno
import os
import struct
from collections.abc import Iterable
from pathlib import Path
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from .._files import atomic_path
from .._optional import require

__all__ = [
    "ANIMATION_SUFFIXES",
    "UnsupportedFormatError",
    "check_suffix",
    "save_animation",
    "save_mp4",
]

ANIMATION_SUFFIXES = (".gif", ".mp4")


class UnsupportedFormatError(ValueError):
    """An output file name whose extension velmora cannot write."""


def check_suffix(path: str | os.PathLike[str], allowed: Iterable[str], what: str = "file") -> str:
    """The lower-case extension of ``path`` if it is one of ``allowed``, else UnsupportedFormatError."""
    allowed = tuple(allowed)
    suffix = Path(os.fspath(path)).suffix.lower()
    if suffix not in allowed:
        shown = f"'{suffix}'" if suffix else "no extension"
        raise UnsupportedFormatError(
            f"{os.fspath(path)}: velmora writes {what} as {' or '.join(allowed)}, not {shown}"
        )
    return suffix


def _rgb(frame: Any) -> np.ndarray:
    if hasattr(frame, "convert"):  # a PIL image
        frame = np.asarray(frame.convert("RGB"))
    array = np.asarray(frame)
    if array.dtype != np.uint8 or array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError(f"a frame must be a uint8 array of shape (H, W, 3) or (H, W, 4), "
                         f"got {array.dtype} {array.shape}")
    return np.ascontiguousarray(array[:, :, :3])


def save_mp4(frames: Iterable[npt.ArrayLike], path: str | os.PathLike[str], *, fps: float = 10.0) -> int:
    """Write RGB frames (all of one size) as an H.264 MP4; returns the number of frames.

    Frames with an odd width or height get one more edge column or row, since
    the yuv420p pixel format that players expect needs even sizes. The file is
    written atomically, and a file the encoder could not finish (a full disk) is
    an OSError naming ``path``, never a success.
    """
    ffmpeg = require("imageio_ffmpeg", "video")
    if not fps > 0:
        raise ValueError(f"fps must be positive, got {fps}")
    with atomic_path(path) as temporary:
        count = _encode(ffmpeg, frames, temporary, fps)
        if os.path.isfile(temporary) and not _complete_mp4(temporary):
            # the encoder does not say how it ended; its file does
            raise OSError(errno.EIO, "the video encoder could not finish the file (is the disk full?)",
                          temporary)
    return count


def _complete_mp4(path: str) -> bool:
    """Whether the file is a whole MP4: top-level boxes that end at its end, with the
    header (ftyp), the index (moov) and the data (mdat) among them."""
    size = os.path.getsize(path)
    seen = set()
    offset = 0
    with open(path, "rb") as handle:
        while offset < size:
            handle.seek(offset)
            header = handle.read(8)
            if len(header) < 8:
                return False
            length, kind = struct.unpack(">I4s", header)
            if length == 1:  # a 64-bit size follows
                wide = handle.read(8)
                if len(wide) < 8:
                    return False
                length = struct.unpack(">Q", wide)[0]
            elif length == 0:  # to the end of the file
                length = size - offset
            if length < 8:
                return False
            seen.add(kind)
            offset += length
    return offset == size and {b"ftyp", b"moov", b"mdat"} <= seen


def _encode(ffmpeg: Any, frames: Iterable[npt.ArrayLike], path: str, fps: float) -> int:
    writer = None
    size: tuple[int, int] | None = None
    count = 0
    try:
        for frame in frames:
            rgb = _rgb(frame)
            if size is None:
                size = (rgb.shape[1], rgb.shape[0])
                writer = ffmpeg.write_frames(
                    path, (size[0] + size[0] % 2, size[1] + size[1] % 2), fps=fps,
                    codec="libx264", pix_fmt_out="yuv420p", macro_block_size=1, quality=None,
                    output_params=["-crf", "20", "-movflags", "+faststart"],
                    ffmpeg_log_level="error",
                )
                writer.send(None)  # start the encoder
            elif (rgb.shape[1], rgb.shape[0]) != size:
                raise ValueError(f"frame {count} is {rgb.shape[1]} x {rgb.shape[0]} pixels, "
                                 f"the first one {size[0]} x {size[1]}")
            pad = ((0, rgb.shape[0] % 2), (0, rgb.shape[1] % 2), (0, 0))
            assert writer is not None
            writer.send(np.ascontiguousarray(np.pad(rgb, pad, mode="edge")))
            count += 1
        if writer is None:
            raise ValueError("no frames to write")
    finally:
        if writer is not None:
            writer.close()
    return count


def save_animation(frames: Iterable[Any], path: str | os.PathLike[str], *, fps: float = 10.0,
                   palette: Literal["render", "adaptive"] = "render") -> int:
    """Write frames as an MP4 or a GIF, chosen by the extension of ``path``.

    ``palette`` is the GIF's (see :func:`velmora_tools.render.save_gif`): ``"render"``
    for the renderer's pictures, ``"adaptive"`` for pictures of other colours.
    """
    suffix = check_suffix(path, ANIMATION_SUFFIXES, "animations")
    if suffix == ".mp4":
        return save_mp4(frames, path, fps=fps)
    from .. import render

    return render.save_gif(frames, path, fps=fps, palette=palette)
