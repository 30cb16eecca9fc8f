"""velmora forecast end to end, the pictures and animations, and refused output formats."""

from __future__ import annotations

import datetime as dt

import numpy as np
import pytest

from cf_forcing import dataset, uniform, xr

from velmora_tools import cli, forecast, render
from velmora_tools.forecast import plot as geoplot
from velmora_tools.forecast import video

pytest.importorskip("matplotlib")
ffmpeg = pytest.importorskip("imageio_ffmpeg", reason="imageio-ffmpeg is not installed: pip install '.[video]'")

SPILL = ["--lat", "28.736", "--lon", "-88.387"]


def mp4_frames(path):
    reader = ffmpeg.read_frames(str(path))
    meta = next(reader)
    return meta["size"], sum(1 for _ in reader)


@pytest.fixture
def forcing_files(tmp_path):
    times = ["2024-03-01T00", "2024-03-01T12"]
    currents = dataset([uniform(0.3), uniform(-0.1)], [uniform(0.1)] * 2, times=times, depths=[0.5, 20.0])
    wind = dataset(uniform(5.0), uniform(-2.0), kind="wind", names=("u10", "v10"), standard=("", ""),
                   times=times, units="m/s")
    currents.to_netcdf(tmp_path / "currents.nc")
    wind.to_netcdf(tmp_path / "wind.nc")
    return tmp_path / "currents.nc", tmp_path / "wind.nc"


def test_forecast_command_writes_netcdf_mp4_gif_and_png(tmp_path, forcing_files, capsys):
    currents, wind = forcing_files
    out = tmp_path / "f.nc"
    status = cli.main(["forecast", "gulf_of_mexico", *SPILL, "--hours", "3", "--step-minutes", "15",
                       "--currents", str(currents), "--wind", str(wind), "--wind-names", "u10,v10",
                       "--diffusivity", "5", "--members", "2", "--particles", "100",
                       "--out", str(out), "--mp4", str(tmp_path / "f.mp4"), "--gif", str(tmp_path / "f.gif"),
                       "--png", str(tmp_path / "f.png")])
    assert status == 0, capsys.readouterr().err
    assert "wrote" in capsys.readouterr().out
    with xr.open_dataset(out) as ds:
        assert ds["density"].dims == ("time", "lat", "lon") and ds.sizes["time"] == 4  # hourly
        assert ds["time"].values[0] == np.datetime64("2024-03-01T00")  # the forcing's first time
        assert ds.sizes["member"] == 2 and ds.attrs["wind"] == "wind.nc"
        # A current turning from 0.3 m/s east at 0 h to 0.1 m/s west at 12 h (0.25 m/s east on
        # average over the first 3 h, interpolated in time) plus 3 % of a 5 m/s wind for 3 h:
        # 4.32 km, 0.0443 degree of longitude.
        final_time = ds["time"].values[-1]
    with xr.open_dataset(out, group="particles") as particles:
        last = particles["particle_time"].values == final_time
        assert particles["particle_lon"].dtype == np.float32
        assert particles["particle_lon"].values[last].mean() == pytest.approx(-88.387 + 0.0443, abs=0.004)
    (width, height), frames = mp4_frames(tmp_path / "f.mp4")
    assert frames == 4 and width % 2 == 0 and height % 2 == 0
    from PIL import Image

    with Image.open(tmp_path / "f.gif") as gif, Image.open(tmp_path / "f.png") as png:
        assert gif.format == "GIF" and gif.n_frames == 4
        assert png.format == "PNG"
        # the figure's own colours, not the renderer's palette (whose nearest to white is land)
        assert gif.convert("RGB").getpixel((0, 0)) == png.convert("RGB").getpixel((0, 0))


def test_forecast_command_prints_the_budget_and_warns_when_oil_leaves_the_map(tmp_path, capsys):
    # 1 m/s west and 2 m/s north: onto the Spanish coast, then along it off the map's west edge.
    currents = tmp_path / "currents.nc"
    dataset(uniform(-1.0), uniform(2.0)).to_netcdf(currents)
    status = cli.main(["forecast", "strait_of_gibraltar", "--lat", "36.05", "--lon", "-6.0", "--hours", "6",
                       "--step-minutes", "10", "--start", "2024-03-01T00", "--currents", str(currents),
                       "--particles", "300", "--oil-volume", "30", "--max-thickness", "1e-4",
                       "--release-hours", "4", "--radius", "200", "--transport", "cells",
                       "--out", str(tmp_path / "f.nc")])
    out, err = capsys.readouterr()
    assert status == 0, err
    with xr.open_dataset(tmp_path / "f.nc") as ds:
        left = int(ds["particles_left_map"].values[0, -1])
        afloat = int(ds["particles_afloat"].values[0, -1])
        coast = int(ds["particles_at_coast"].values[0, -1])
    assert 0 < left < 300 and left + afloat == 300
    assert (f"oil budget at the end: 300 particles of 0.1 m3 released; afloat {afloat}, "
            f"at the coast {coast}, left the map {left}") in out
    assert f"oil left the map: up to {left} of 300 particles" in err


def test_the_particle_paths_budget_counts_stranded_oil(tmp_path, capsys):
    # 1 m/s north: onto the Spanish coast 15 km away
    currents = tmp_path / "currents.nc"
    dataset(uniform(0.0), uniform(1.0)).to_netcdf(currents)
    status = cli.main(["forecast", "strait_of_gibraltar", "--lat", "36.05", "--lon", "-6.0", "--hours", "6",
                       "--step-minutes", "10", "--start", "2024-03-01T00", "--currents", str(currents),
                       "--particles", "300", "--diffusivity", "5", "--refloat-hours", "1e9",
                       "--out", str(tmp_path / "f.nc")])
    out, err = capsys.readouterr()
    assert status == 0, err
    with xr.open_dataset(tmp_path / "f.nc") as ds:
        counts = {key: int(ds[f"particles_{key}"].values[0, -1]) for key in ("afloat", "stranded", "left_map")}
        assert ds.attrs["transport"] == "particles" and ds.attrs["advection"] == "rk2"
        assert np.isnat(ds["first_arrival_time"].values).any() and not np.isnat(ds["first_arrival_time"].values).all()
    assert counts["stranded"] > 0 and sum(counts.values()) == 300
    assert (f"afloat {counts['afloat']}, at the coast " in out
            and f"stranded {counts['stranded']}, left the map {counts['left_map']}" in out)


def test_forecast_command_takes_a_box_for_a_new_map(tmp_path, capsys):
    pytest.importorskip("global_land_mask")
    out = tmp_path / "box.nc"
    assert cli.main(["forecast", "bbox:-88.6,28.5,-88.1,28.9", "--cell-km", "2", *SPILL, "--hours", "1",
                     "--step-minutes", "30", "--start", "2024-03-01T12:00Z", "--particles", "10",
                     "--quiet", "--out", str(out)]) == 0, capsys.readouterr().err
    with xr.open_dataset(out) as ds:
        assert ds.attrs["map"] == "bbox_-88.6_28.5_-88.1_28.9"
        assert ds["lat"].values[0] == pytest.approx(28.9 - 1 / 111.195, abs=1e-4)  # 2 km cells
        assert ds["time"].values[0] == np.datetime64("2024-03-01T12:00")


@pytest.mark.parametrize("argv, option", [
    (["forecast", "gulf_of_mexico", *SPILL, "--hours", "1", "--step-minutes", "10", "--out", "{d}/f.csv"], "--out"),
    (["forecast", "gulf_of_mexico", *SPILL, "--hours", "1", "--step-minutes", "10", "--out", "{d}/f.nc",
      "--mp4", "{d}/f.gif"], "--mp4"),
    (["forecast", "gulf_of_mexico", *SPILL, "--hours", "1", "--step-minutes", "10", "--out", "{d}/f.nc",
      "--png", "{d}/f.jpg"], "--png"),
    (["run", "gulf_of_mexico", "--steps", "2", "--out", "{d}/spill.avi"], "--out"),
    (["run", "gulf_of_mexico", "--steps", "2", "--out", "{d}/spill"], "--out"),
    (["run", "gulf_of_mexico", "--steps", "2", "--png", "{d}/spill.jpg"], "--png"),
])
def test_an_output_velmora_cannot_write_is_refused_in_one_line(tmp_path, capsys, argv, option):
    argv = [a.format(d=tmp_path) for a in argv]
    assert cli.main(argv) == 2
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and f"{option} " in err and "velmora writes" in err
    assert list(tmp_path.iterdir()) == []  # nothing written, not even the NetCDF


def test_run_writes_an_mp4_when_asked_for_one(tmp_path):
    path = tmp_path / "spill.mp4"
    assert cli.main(["run", "strait_of_gibraltar", "--steps", "10", "--every", "2", "--seed", "3",
                     "--quiet", "--out", str(path)]) == 0
    (width, height), frames = mp4_frames(path)
    assert frames == 6
    assert (width, height) == (144 * 6, 72 * 6)  # the renderer's picture: 6 px per cell


@pytest.mark.parametrize("argv, words", [
    (["forecast", "atlantis", *SPILL, "--hours", "1", "--step-minutes", "10", "--out", "{d}/f.nc"],
     "neither a bundled map"),
    (["forecast", "gulf_of_mexico", "--lat", "30.5", "--lon", "-90", "--hours", "1", "--step-minutes", "10",
      "--out", "{d}/f.nc"], "on land"),
    (["forecast", "gulf_of_mexico", *SPILL, "--hours", "1", "--step-minutes", "10", "--currents",
      "{d}/none.nc", "--out", "{d}/f.nc"], "none.nc: no such forcing file"),
    (["forecast", "gulf_of_mexico", *SPILL, "--hours", "1", "--step-minutes", "7", "--out", "{d}/f.nc"],
     "whole number"),
])
def test_forecast_command_errors_are_one_line(tmp_path, capsys, argv, words):
    assert cli.main([a.format(d=tmp_path) for a in argv]) in (1, 2)
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and words in err


@pytest.fixture(scope="module")
def small_forecast():
    return forecast.run("gulf_of_mexico", 28.736, -88.387, dt.datetime(2024, 3, 1), dt.timedelta(hours=2),
                        dt.timedelta(minutes=20), currents=dataset(uniform(0.5), uniform(0.0)),
                        particles=200, diffusivity=20.0)


def test_the_figure_has_lon_lat_axes_a_scale_bar_the_time_and_a_legend(small_forecast):
    fig = geoplot.figure(small_forecast, time=1)
    ax = fig.axes[0]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("longitude", "latitude")
    assert ax.get_xlim() == pytest.approx((-91.5, -84.0)) and ax.get_ylim() == pytest.approx((27.0, 31.0))
    assert "2024-03-01 01:00 UTC (+1 h)" in ax.get_title()
    assert any(t.get_text() == "100 km" for t in ax.texts)
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert {"land", "water, no oil", "spill"} <= set(labels)
    # Drawn to scale: a degree of longitude is cos(latitude) of a degree of latitude.
    assert ax.get_aspect() == pytest.approx(1 / np.cos(np.radians(29.0)))


def test_land_water_and_oil_have_distinct_colours(small_forecast):
    painter = geoplot._Painter(small_forecast, "density", False, None, None, 100)
    painter.paint(0)
    image = painter.rgb()
    height = image.shape[0]

    def pixel(lon, lat):
        px, py = painter.ax.transData.transform((lon, lat))
        return tuple(image[int(height - py), int(px)])

    assert pixel(-90.0, 30.6) == render.LAND
    assert pixel(-86.0, 27.6) == render.WATER
    oil = pixel(-88.387, 28.736)
    assert oil not in (render.LAND, render.WATER)


def test_animation_frames_are_the_figures_of_their_times(small_forecast):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    frames = list(geoplot.frames(small_forecast))
    assert len(frames) == small_forecast.sizes["time"]
    for index in (0, len(frames) - 1):
        canvas = FigureCanvasAgg(geoplot.figure(small_forecast, time=index))
        canvas.draw()
        assert np.array_equal(np.asarray(canvas.buffer_rgba())[:, :, :3], frames[index])
    assert not np.array_equal(frames[0], frames[-1])


@pytest.mark.parametrize("call, words", [
    (lambda ds, d: geoplot.save_png(ds, d / "x.jpg"), "pictures as .png"),
    (lambda ds, d: geoplot.save_animation(ds, d / "x.avi"), "animations as .gif or .mp4"),
    (lambda ds, d: video.save_animation([np.zeros((4, 4, 3), np.uint8)], d / "x.webm"), "not '.webm'"),
])
def test_the_python_writers_refuse_other_formats(small_forecast, tmp_path, call, words):
    with pytest.raises(video.UnsupportedFormatError, match=words):
        call(small_forecast, tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_mp4_frames_of_odd_size_are_padded_and_mixed_sizes_refused(tmp_path):
    frames = [np.full((33, 47, 3), k * 40, np.uint8) for k in range(5)]
    assert video.save_mp4(frames, tmp_path / "odd.mp4", fps=5) == 5
    assert mp4_frames(tmp_path / "odd.mp4") == ((48, 34), 5)
    with pytest.raises(ValueError, match="frame 1 is"):
        video.save_mp4([frames[0], np.zeros((10, 10, 3), np.uint8)], tmp_path / "mixed.mp4")


def _screen(raw: str) -> list[str]:
    """The lines a terminal shows for ``raw``: a carriage return goes back to the line's start,
    what follows overwrites it."""
    shown = []
    for line in raw.replace("\r\n", "\n").split("\n"):
        screen: list[str] = []
        column = 0
        for char in line:
            if char == "\r":
                column = 0
                continue
            screen[column:column + 1] = [char]
            column += 1
        shown.append("".join(screen).rstrip())
    return shown


def test_warnings_start_on_their_own_line_under_a_progress_bar(tmp_path):
    import fcntl
    import os
    import pty
    import struct
    import subprocess
    import sys
    import termios

    dataset([uniform(0.2)] * 2, [uniform(0.1)] * 2, times=["2024-03-01T01", "2024-03-01T02"],
            lat=np.arange(27.0, 30.01, 0.1), lon=np.arange(-90.0, -87.0, 0.1)).to_netcdf(tmp_path / "part.nc")
    main, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))  # a window's size
    child = subprocess.Popen(
        [sys.executable, "-m", "velmora_tools.cli", "forecast", "gulf_of_mexico", *SPILL, "--hours", "3",
         "--step-minutes", "10", "--start", "2024-03-01T00", "--currents", "part.nc", "--particles", "20",
         "--out", "f.nc"], cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    raw = b""
    while True:
        try:
            chunk = os.read(main, 1 << 16)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        raw += chunk
    os.close(main)
    assert child.wait(timeout=120) == 0
    text = raw.decode("utf-8", "replace")
    assert "step" in text, "a progress bar was drawn"
    warned = [line for line in _screen(text) if "warning:" in line]
    assert len(warned) == 3, text
    assert all(line.startswith("velmora: warning: ") for line in warned), warned
