"""Outputs that never destroy a file, compact CF-NetCDF, and the forecast command's words."""

from __future__ import annotations

import datetime as dt
import io
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from cf_forcing import dataset, uniform, xr

from velmora_tools import cli, forecast
from velmora_tools.forecast import output
from velmora_tools.geo import GeoMap, GeoReference

SPILL = ["--lat", "28.736", "--lon", "-88.387"]
GULF_BOX = {"lat": np.arange(20.0, 35.01, 0.5), "lon": np.arange(-100.0, -75.0, 0.5)}


def velmora_cli(*args, cwd, timeout=120):
    return subprocess.run([sys.executable, "-m", "velmora_tools.cli", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, timeout=timeout)


# -- atomic writes ------------------------------------------------------------------------

class Boom(Exception):
    pass


@pytest.mark.parametrize("failure", [Boom, KeyboardInterrupt])
def test_a_failed_write_leaves_the_old_file_and_no_partial_one(tmp_path, failure):
    target = tmp_path / "old.nc"
    target.write_bytes(b"the old forecast")
    with pytest.raises(failure):
        with output.atomic_path(target) as temporary:
            assert Path(temporary).parent == tmp_path and temporary.endswith(".nc")
            Path(temporary).write_bytes(b"half of a new one")
            raise failure()
    assert target.read_bytes() == b"the old forecast"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.nc"]


def test_a_complete_write_replaces_the_file_and_keeps_its_mode(tmp_path):
    target = tmp_path / "old.json"
    target.write_bytes(b"old")
    target.chmod(0o640)
    output.write_bytes(target, b"new")
    assert target.read_bytes() == b"new" and (target.stat().st_mode & 0o777) == 0o640
    link = tmp_path / "link.json"
    link.symlink_to(target.name)
    output.write_bytes(link, b"through the link")
    assert link.is_symlink() and target.read_bytes() == b"through the link"
    fresh = tmp_path / "fresh.json"
    output.write_bytes(fresh, lambda handle: handle.write(b"{}"))
    umask = os.umask(0)
    os.umask(umask)
    assert fresh.read_bytes() == b"{}" and (fresh.stat().st_mode & 0o777) == 0o666 & ~umask


# Each writer, given a named pipe that nobody reads or a directory, in a child: the open of
# such a pipe would wait for ever.
SPECIAL_TARGET_CHILD = textwrap.dedent("""
    import datetime as dt, os, sys
    from velmora_tools import forecast
    from velmora_tools.ensemble import run_ensemble
    from velmora_tools.forecast import output

    folder = sys.argv[1]
    ds = forecast.run("gulf_of_mexico", 28.736, -88.387, dt.datetime(2024, 3, 1), dt.timedelta(hours=1),
                      dt.timedelta(minutes=30), particles=10)
    ensemble = run_ensemble("strait_of_gibraltar", members=2, steps=1, seed=1)
    writers = {"to_netcdf": lambda path: output.to_netcdf(ds, path),
               "write_bytes": lambda path: output.write_bytes(path, b"x"),
               "save_png": lambda path: ensemble.save_png(path)}
    for name in ("pipe.png", "folder.png"):
        path = os.path.join(folder, name)
        os.mkfifo(path) if name == "pipe.png" else os.mkdir(path)
        for writer, write in writers.items():
            try:
                write(path)
                print(writer, name, "written")
            except OSError as err:
                print(writer, name, type(err).__name__, err)
""")


def test_the_writers_refuse_a_pipe_or_a_directory_at_once(tmp_path):
    pytest.importorskip("matplotlib")
    try:
        child = subprocess.run([sys.executable, "-c", SPECIAL_TARGET_CHILD, str(tmp_path)], capture_output=True,
                               text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("a writer still waits on the pipe after 120 s")
    assert child.returncode == 0, child.stderr
    pipe, folder = tmp_path / "pipe.png", tmp_path / "folder.png"
    assert child.stdout.splitlines() == [
        *(f"{writer} pipe.png OSError {pipe}: is a named pipe, not a regular file; give a file to write"
          for writer in ("to_netcdf", "write_bytes", "save_png")),
        *(f"{writer} folder.png IsADirectoryError {folder}: is a directory"
          for writer in ("to_netcdf", "write_bytes", "save_png"))]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder.png", "pipe.png"] and not any(folder.iterdir())


FULL_DISK_CHILD = textwrap.dedent("""
    import os, subprocess, sys
    full, readonly, forcing_path, map_csv = sys.argv[1:5]
    def velmora(*args):
        return subprocess.run([sys.executable, "-m", "velmora_tools.cli", *args],
                              capture_output=True, text=True, timeout=120)
    old = {"big.nc": os.urandom(300_000), "a.gif": os.urandom(60_000), "a.mp4": os.urandom(30_000)}
    for name, data in old.items():
        with open(os.path.join(full, name), "wb") as f:
            f.write(data)
    # fill the file system, leaving a few kilobytes
    with open(os.path.join(full, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 4096)
        except OSError:
            pass
    os.truncate(os.path.join(full, "filler"), os.path.getsize(os.path.join(full, "filler")) - 16384)
    out = []
    r = velmora("forecast", "gulf_of_mexico", "--lat", "28.736", "--lon", "-88.387", "--hours", "3",
                "--step-minutes", "30", "--currents", forcing_path, "--out", os.path.join(full, "big.nc"),
                "--quiet")
    out.append((r.returncode, r.stderr))
    r = velmora("run", map_csv, "--steps", "20", "--seed", "1", "--every", "1", "--cell-size", "8",
                "--out", os.path.join(full, "a.gif"), "--quiet")
    out.append((r.returncode, r.stderr))
    r = velmora("run", map_csv, "--steps", "20", "--seed", "1", "--every", "1", "--cell-size", "8",
                "--out", os.path.join(full, "a.mp4"), "--quiet")
    out.append((r.returncode, r.stderr))
    r = velmora("forecast", "gulf_of_mexico", "--lat", "28.736", "--lon", "-88.387", "--hours", "3",
                "--step-minutes", "30", "--out", os.path.join(readonly, "x.nc"))
    out.append((r.returncode, r.stderr))
    intact = [open(os.path.join(full, name), "rb").read() == data for name, data in old.items()]
    print(repr((out, intact, sorted(os.listdir(full)), sorted(os.listdir(readonly)))))
""")


def _mounted(path: Path) -> bool:
    return any(line.split()[1] == str(path) for line in Path("/proc/mounts").read_text().splitlines())


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or shutil.which("mount") is None,
                    reason="mounting a small file system needs root and mount(8)")
def test_a_full_disk_or_a_read_only_directory_never_costs_an_old_output(tmp_path):
    full, readonly = tmp_path / "full", tmp_path / "readonly"
    full.mkdir()
    readonly.mkdir()
    forcing_path = tmp_path / "currents.nc"
    dataset(uniform(0.2), uniform(0.1), times=["2024-03-01T00", "2024-03-01T06"], **GULF_BOX).to_netcdf(forcing_path)
    map_csv = tmp_path / "box.csv"
    grid = np.ones((60, 60), dtype=int)
    grid[:, :5] = 0
    np.savetxt(map_csv, grid, fmt="%d", delimiter=",")
    try:
        for mount, options in ((full, "size=2m"), (readonly, "size=1m,ro")):
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(mount)],
                                  capture_output=True, text=True)
            if done.returncode != 0:  # root without the right to mount (a restricted container)
                pytest.skip(f"cannot mount a small file system here: {done.stderr.strip()}")
        child = subprocess.run([sys.executable, "-c", FULL_DISK_CHILD, str(full), str(readonly),
                                str(forcing_path), str(map_csv)], capture_output=True, text=True, timeout=300)
    finally:
        for mount in (full, readonly):
            if _mounted(mount):
                subprocess.run(["umount", "-l", str(mount)], check=False)
    assert child.returncode == 0, child.stderr
    results, intact, left_full, left_readonly = eval(child.stdout)  # noqa: S307 - our own repr
    (nc_status, nc_err), (gif_status, gif_err), (mp4_status, mp4_err), (ro_status, ro_err) = results
    assert nc_status == 1 and nc_err.strip().splitlines() == [f"velmora: error: {full}/big.nc: No space left on device"]
    assert gif_status == 1 and f"{full}/a.gif" in gif_err and len(gif_err.strip().splitlines()) == 1
    # the encoder says its own words first; the failure is ours, naming the file
    assert mp4_status == 1 and mp4_err.strip().splitlines()[-1].startswith(f"velmora: error: {full}/a.mp4: ")
    assert intact == [True, True, True] and left_full == ["a.gif", "a.mp4", "big.nc", "filler"]
    assert ro_status == 2 and f"--out {readonly}/x.nc: cannot write in" in ro_err and left_readonly == []


# -- compact, compliant NetCDF ------------------------------------------------------------

def _box_map(rows: int, columns: int) -> GeoMap:
    """A water box with a land rim at the spill's latitude, cells of 1/60 degree."""
    grid = np.ones((rows, columns), dtype=np.int32)
    grid[:3, :] = 0
    georef = GeoReference(west=-88.387 - columns / 120, north=28.736 + rows / 120, cell_deg=1 / 60,
                          rows=rows, columns=columns)
    return GeoMap(name="box", grid=grid, georeference=georef, description="a test box", attribution="")


@pytest.fixture(scope="module")
def sixteen_members():
    currents = dataset([uniform(0.2), uniform(-0.1)], [uniform(0.1)] * 2, times=["2024-03-01T00", "2024-03-03T00"],
                       **GULF_BOX)
    return forecast.run(_box_map(78, 156), 28.736, -88.387, dt.datetime(2024, 3, 1), dt.timedelta(hours=48),
                        dt.timedelta(minutes=10), currents=currents, diffusivity=10.0, members=16,
                        _source_fuel=5000, _flow=20)


def test_the_forecast_file_is_compressed_with_single_precision_positions(sixteen_members, tmp_path):
    path = tmp_path / "f.nc"
    output.to_netcdf(sixteen_members, path)
    assert path.stat().st_size < 25e6
    with xr.open_dataset(path) as root, xr.open_dataset(path, group=output.PARTICLE_GROUP) as particles:
        assert "featureType" not in root.attrs and particles.attrs["featureType"] == "point"
        assert not set(output.PARTICLE_VARIABLES) & set(root.variables)
        encoding = root["density"].encoding
        assert encoding["zlib"] and encoding["shuffle"] and encoding["chunksizes"] == (1, 78, 156)
        assert particles["particle_lat"].dtype == np.float32
        np.testing.assert_array_equal(root["density"].values, sixteen_members["density"].values)
        np.testing.assert_allclose(particles["particle_lon"].values, sixteen_members["particle_lon"].values,
                                   atol=1e-4)
        assert particles.sizes["obs"] == int(sixteen_members["particle_count"].sum())


def test_both_writers_give_the_same_forecast_file(sixteen_members, tmp_path, monkeypatch):
    pytest.importorskip("netCDF4")
    paths = {"netCDF4": tmp_path / "c.nc", "h5netcdf": tmp_path / "h5.nc"}
    calls, through_c = [], output._netcdf4_bytes
    monkeypatch.setattr(output, "_netcdf4_bytes", lambda *args: calls.append(1) or through_c(*args))
    monkeypatch.setattr(output, "_NETCDF4_GRIDDED", float("inf"))
    output.to_netcdf(sixteen_members, paths["netCDF4"])
    monkeypatch.setattr(output, "_netcdf4", lambda: None)  # as where netCDF4 is not installed
    output.to_netcdf(sixteen_members, paths["h5netcdf"])
    assert calls == [1]
    for group in (None, output.PARTICLE_GROUP):
        with xr.open_dataset(paths["netCDF4"], group=group) as a, xr.open_dataset(paths["h5netcdf"], group=group) as b:
            assert set(a.variables) == set(b.variables) and a.attrs.keys() == b.attrs.keys()
            for name in a.variables:
                assert a[name].dtype == b[name].dtype, name
                np.testing.assert_array_equal(a[name].values, b[name].values)
                assert a[name].attrs.keys() == b[name].attrs.keys(), name
                for key in ("zlib", "shuffle", "complevel", "chunksizes"):
                    assert a[name].encoding.get(key) == b[name].encoding.get(key), (name, key)
            for key in a.attrs:
                np.testing.assert_array_equal(np.asarray(a.attrs[key]), np.asarray(b.attrs[key]))


@pytest.mark.parametrize("direction", [[], ["--backward", "--start", "2024-03-01T06:00"], ["--grid-extent", "window"]],
                         ids=["forward", "backward", "window"])
def test_the_compliance_checker_finds_no_error_in_the_command_output(tmp_path, direction):
    # beside this interpreter, or beside the one a virtual environment was made from
    where = dict.fromkeys([os.path.dirname(sys.executable), os.path.join(sys.base_prefix, "bin")])
    checker = shutil.which("compliance-checker", path=os.pathsep.join(where))
    if checker is None:
        pytest.skip("the IOOS compliance checker is not installed (it comes with velmora's 'test' extra)")
    forcing_path = tmp_path / "currents.nc"
    dataset(uniform(0.2), uniform(0.1), times=["2024-03-01T00", "2024-03-01T06"], **GULF_BOX).to_netcdf(forcing_path)
    out = tmp_path / "f.nc"
    assert cli.main(["forecast", "gulf_of_mexico", *SPILL, "--hours", "3", "--step-minutes", "30",
                     "--currents", str(forcing_path), "--members", "2", "--oil-volume", "100", "--out", str(out),
                     "--quiet", *direction]) == 0
    with xr.open_dataset(out) as ds:
        version = ds.attrs["Conventions"].split("-")[1]
    report = tmp_path / "report.json"
    subprocess.run([checker, f"--test=cf:{version}", "--format=json", f"--output={report}", str(out)],
                   capture_output=True, text=True, timeout=300)
    results = json.loads(report.read_text())[f"cf:{version}"]
    errors = [msg for item in results["all_priorities"] if item["value"][0] < item["value"][1]
              and item["weight"] == 3 for msg in item["msgs"]]
    assert results["scored_points"] > 0 and errors == []
    # the ensemble means' cell methods, of every priority
    cell_methods = [item for item in results["all_priorities"] if item["name"].startswith("§7.3")]
    assert cell_methods and all(item["msgs"] == [] and item["value"][0] == item["value"][1]
                                for item in cell_methods), cell_methods


# -- several forcing files from one command -----------------------------------------------

def test_two_daily_files_and_a_coarse_fallback_from_one_command(tmp_path, capsys):
    times = ["2024-03-01T00", "2024-03-01T12", "2024-03-02T00", "2024-03-02T12"]
    fine = dataset([uniform(0.3), uniform(0.2), uniform(0.1), uniform(0.0)], [uniform(0.1)] * 4, times=times,
                   lat=np.arange(27.0, 30.01, 0.1), lon=np.arange(-90.0, -87.0, 0.1))
    fine.isel(time=slice(0, 2)).to_netcdf(tmp_path / "day0.nc")
    fine.isel(time=slice(2, 4)).to_netcdf(tmp_path / "day1.nc")
    fine.to_netcdf(tmp_path / "both.nc")
    dataset([uniform(0.05)] * 2, [uniform(0.0)] * 2, times=["2024-03-01T00", "2024-03-03T00"],
            **GULF_BOX).to_netcdf(tmp_path / "coarse.nc")
    common = ["forecast", "gulf_of_mexico", *SPILL, "--hours", "36", "--step-minutes", "30", "--members", "2",
              "--quiet"]
    daily = [*common, "--currents", str(tmp_path / "day0.nc"), "--currents", str(tmp_path / "day1.nc"),
             "--currents", str(tmp_path / "coarse.nc"), "--out", str(tmp_path / "daily.nc")]
    single = [*common, "--currents", str(tmp_path / "both.nc"), "--currents", str(tmp_path / "coarse.nc"),
              "--out", str(tmp_path / "single.nc")]
    assert cli.main(daily) == 0 and cli.main(single) == 0
    assert "warning" not in capsys.readouterr().err  # the fallback covers the whole map
    with xr.open_dataset(tmp_path / "daily.nc") as a, xr.open_dataset(tmp_path / "single.nc") as b:
        assert a["time"].values[-1] == np.datetime64("2024-03-02T12")  # the last day was used
        np.testing.assert_array_equal(a["density"].values, b["density"].values)
        assert a.attrs["currents"] == "day0.nc, day1.nc, coarse.nc"


# -- the command's words ------------------------------------------------------------------

def test_warnings_are_one_line_and_the_summary_is_labelled(tmp_path, capsys):
    part = dataset(uniform(0.2), uniform(0.1), times=["2024-03-01T00", "2024-03-01T06"],
                   lat=np.arange(27.0, 30.01, 0.1), lon=np.arange(-90.0, -87.0, 0.1))
    part.to_netcdf(tmp_path / "part.nc")
    assert cli.main(["forecast", "gulf_of_mexico", *SPILL, "--hours", "0.5", "--step-minutes", "5",
                     "--currents", str(tmp_path / "part.nc"), "--members", "3", "--particles", "50",
                     "--out", str(tmp_path / "f.nc")]) == 0
    captured = capsys.readouterr()
    err = captured.err.strip().splitlines()
    assert err and all(line.startswith("velmora: warning: ") for line in err)
    assert any("currents data cover" in line for line in err) and "UserWarning" not in captured.err
    out = captured.out.strip()
    assert out.startswith("30 min from 2024-03-01T00:00 at 28.7360 N, 88.3870 W on gulf_of_mexico: ")
    summary, budget = out.splitlines()
    assert "particles on the map at the end (mean over 3 members)" in summary
    assert budget.startswith("oil budget at the end: 50 particles released; afloat ")
    with xr.open_dataset(tmp_path / "f.nc") as ds:
        assert "88.3870 W" in ds.attrs["title"]


@pytest.mark.parametrize("argv, words", [
    (["--hours", "1e12", "--step-minutes", "10"], "--hours: too long a duration (at most 999999999 days)"),
    (["--hours", "1", "--step-minutes", "1e300"], "--step-minutes: too long a duration (at most 999999999 days)"),
    (["--hours", "1", "--step-minutes", "7"], "--hours 1 h is not a whole number of 7 min time steps"),
    (["--hours", "1", "--step-minutes", "10", "--output-minutes", "25"], "--output-minutes 25 min is not"),
    (["--hours", "1", "--step-minutes", "10", "--start", "2300-01-01"], "leaves the dates its time axis holds"),
    (["--hours", "1", "--step-minutes", "1e-300"], "--step-minutes: shorter than a microsecond"),
    (["--hours", "1", "--step-minutes", "10", "--members", "99999999999"], "--members: need 1..2^31-1"),
])
def test_bad_numbers_are_one_line_with_status_two(tmp_path, capsys, argv, words):
    status = cli.main(["forecast", "gulf_of_mexico", *SPILL, *argv, "--out", str(tmp_path / "f.nc")])
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and words in err[0] and "C int" not in err[0]
    assert status == 2
    assert not (tmp_path / "f.nc").exists()



class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize("terminal, quiet", [(True, False), (True, True), (False, False)])
def test_a_progress_bar_only_on_a_terminal(tmp_path, monkeypatch, capsys, terminal, quiet):
    stream = Terminal()
    if terminal:
        monkeypatch.setattr(sys, "stderr", stream)
    argv = ["forecast", "gulf_of_mexico", *SPILL, "--hours", "1", "--step-minutes", "10", "--members", "2",
            "--particles", "20", "--out", str(tmp_path / "f.nc")]
    assert cli.main(argv + (["--quiet"] if quiet else [])) == 0
    shown = stream.getvalue() if terminal else capsys.readouterr().err
    assert ("/12 " in shown and "step" in shown) == (terminal and not quiet)  # members x steps


@pytest.mark.parametrize("span, text", [
    (dt.timedelta(minutes=25), "25 min"), (dt.timedelta(hours=48), "48 h"),
    (dt.timedelta(hours=1, minutes=30), "1 h 30 min"), (dt.timedelta(seconds=90), "1 min 30 s"),
    (dt.timedelta(seconds=2.5), "2.5 s"), (dt.timedelta(minutes=-10), "-10 min"), (dt.timedelta(0), "0 s"),
])
def test_durations_read_as_people_write_them(span, text):
    from velmora_tools.forecast.limits import format_duration

    assert format_duration(span) == text


def test_the_summary_tells_a_start_with_seconds_to_the_second(tmp_path, capsys):
    # (a start on the minute is told to the minute: test_warnings_are_one_line_and_the_summary_is_labelled)
    assert cli.main(["forecast", "gulf_of_mexico", *SPILL, "--hours", "0.5", "--step-minutes", "10",
                     "--start", "2024-03-01T06:00:30", "--particles", "5", "--out", str(tmp_path / "f.nc")]) == 0
    assert capsys.readouterr().out.startswith("30 min from 2024-03-01T06:00:30 at 28.7360 N, 88.3870 W on ")
