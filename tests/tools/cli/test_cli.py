from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from velmora_tools import cli, maps
from velmora_tools.cli import run as run_command
from velmora_tools.cli import shared as cli_shared


def velmora_cli(*args, cwd=None, env=None):
    return subprocess.run(
        [sys.executable, "-m", "velmora_tools.cli", *map(str, args)],
        capture_output=True, text=True, cwd=cwd, timeout=120,
        env={**os.environ, "COLUMNS": "200", **(env or {})},
    )


def one_error_line(result, line=None):
    """The error line: the only line on stderr, or the given one, with no traceback anywhere."""
    if line is None:
        lines = result.stderr.strip().splitlines()
        assert len(lines) == 1, result.stderr
        line = lines[0]
    assert "Traceback" not in result.stderr
    assert line.startswith("velmora: error: ")
    return line


def box_map(path, size, water):
    """A map file of a square of land with water on ``water`` (a slice) of its rows and columns."""
    grid = np.zeros((size, size), dtype=np.int32)
    grid[water, water] = 1
    np.savetxt(path, grid, fmt="%d", delimiter=",")
    return path


@pytest.fixture
def box_csv(tmp_path):
    """Water in the middle of a wide land frame: with small steps no particle can leave."""
    return box_map(tmp_path / "box.csv", 30, slice(10, 20))


def test_run_writes_gif_png_and_json(tmp_path, map_csv, asym_grid):
    result = velmora_cli(
        "run", map_csv, "--steps", 12, "--every", 5, "--seed", 3, "--sources", 2,
        "--cell-size", 3, "--out", "spill.gif", "--png", "last.png", "--json", "summary.json",
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == "", "no progress bar without a terminal"
    with Image.open(tmp_path / "spill.gif") as gif:
        # After the reset, steps 5 and 10, and the last step.
        assert gif.n_frames == 4
        assert gif.size == (14 * 3, 9 * 3)
    with Image.open(tmp_path / "last.png") as png:
        assert png.size == (14 * 3, 9 * 3) and png.mode == "RGB"
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["shape"] == [9, 14] and summary["steps"] == 12 and summary["seed"] == 3
    assert summary["parameters"]["sources"] == 2 and summary["frames"] == 4
    assert len(summary["source_points"]) == 2
    for x, y in summary["source_points"]:
        assert asym_grid[x, y] == 1
    per_step = summary["per_step"]
    assert per_step["step"] == list(range(13))
    for key in ("particles", "fuel_left", "cells_oiled"):
        assert len(per_step[key]) == 13
        assert summary[key] == per_step[key][-1]
    assert per_step["particles"][0] == 2 and per_step["fuel_left"][0] == 1000
    assert all(a >= b for a, b in zip(per_step["fuel_left"], per_step["fuel_left"][1:]))
    assert per_step["cells_oiled"][-1] > per_step["cells_oiled"][0]
    assert "12 steps" in result.stdout


def test_same_seed_same_summary(tmp_path, map_csv):
    summaries = []
    for name in ("a.json", "b.json"):
        result = velmora_cli("run", map_csv, "--steps", 6, "--seed", 9, "--json", name,
                             "--quiet", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert result.stdout == ""  # the simulator's notes go to stderr
        summaries.append(json.loads((tmp_path / name).read_text()))
    assert summaries[0] == summaries[1]


def test_fuel_bookkeeping_matches_the_simulator(tmp_path, box_csv):
    # dt 0.1 and flow 50: 40 particles in the first step, 50 in each later one, until
    # the fuel (200) is spent. Particles cannot leave the box, so every release shows.
    result = velmora_cli(
        "run", box_csv, "--steps", 6, "--seed", 1, "--dt", 0.1, "--gamma", 0.2, "--kc", 0,
        "--kw", 0, "--fuel", 200, "--source", "15,15", "--json", "s.json", "--quiet",
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    summary = json.loads((tmp_path / "s.json").read_text())
    assert summary["parameters"]["sources"] == 1
    assert summary["source_points"] == [[15, 15]]
    assert summary["fuel_left_exact"] is True
    per_step = summary["per_step"]
    assert per_step["fuel_left"] == [200, 160, 110, 60, 10, 0, 0]
    assert per_step["particles"] == [1 + 200 - left for left in per_step["fuel_left"]]


def test_bundled_map_uses_its_source(tmp_path):
    result = velmora_cli("run", "strait_of_gibraltar", "--steps", 2, "--seed", 4,
                         "--json", "s.json", "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    summary = json.loads((tmp_path / "s.json").read_text())
    assert summary["source_points"] == [list(maps.get("strait_of_gibraltar").source)]
    assert summary["shape"] == [72, 144]


def test_repeated_sources_and_png_map(tmp_path, asym_grid):
    Image.fromarray((asym_grid * 255).astype(np.uint8), mode="L").save(tmp_path / "map.png")
    result = velmora_cli("run", "map.png", "--steps", 2, "--seed", 4, "--source", "2,3",
                         "--source", "7,12", "--json", "s.json", "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    summary = json.loads((tmp_path / "s.json").read_text())
    assert summary["source_points"] == [[2, 3], [7, 12]]
    assert summary["parameters"]["sources"] == 2


BAD_INPUT = [
    (["run", "atlantis"], 1, r"neither a bundled map.*gulf_of_mexico"),
    (["run", "{csv}", "--dt", "abc"], 2, r"--dt: not a number"),
    (["run", "{csv}", "--dt", "nan"], 2, r"--dt: not a finite number"),
    (["run", "{csv}", "--steps", "-1"], 2, r"--steps"),
    (["run", "{csv}", "--fuel", "2147483648"], 2, r"--fuel: .*outside"),
    (["run", "{csv}", "--source", "3"], 2, r"--source: expected X,Y"),
    (["run", "{csv}", "--source", "1,1", "--sources", "2"], 2, r"does not match"),
    (["run", "{csv}", "--out", "no/such/dir/x.gif"], 2, r"does not exist"),
    (["run", "{csv}", "--bogus"], 2, r"unrecognized arguments: --bogus"),
    (["run", "{csv}", "--source", "0,0"], 1, r"source \(0, 0\) is not a water cell of the map"),
    (["run", "{csv}", "--source", "9,1"], 1, r"source \(9, 1\) is not a water cell of the map"),
    # The simulator's own checks arrive as one line too.
    (["run", "{land}"], 1, r"no visitable cell"),
    (["run", "{bad}"], 1, r"bad\.csv"),
    (["run", "{bomb}"], 1, r"bomb\.png: the image declares 144000000 pixels, more than"),
    (["run", "{csv}", "--json", "summary.json/"], 2, r"--json summary\.json/: is a directory"),
    ([], 2, r"required: COMMAND"),
]


@pytest.fixture
def bad_maps(tmp_path, png_declaring):
    land = tmp_path / "land.csv"
    np.savetxt(land, np.zeros((4, 4), dtype=np.int32), fmt="%d", delimiter=",")
    bad = tmp_path / "bad.csv"
    bad.write_text("1\t0\n0\t1\n")
    bomb = png_declaring(tmp_path / "bomb.png", 12_000, 12_000)
    return {"land": land, "bad": bad, "bomb": bomb}


@pytest.mark.parametrize("args, status, pattern", BAD_INPUT,
                         ids=[" ".join(case[0][2:]) or "-".join(case[0]) or "none"
                              for case in BAD_INPUT])
def test_bad_input_gives_one_line_and_failure(tmp_path, monkeypatch, capfd, map_csv, bad_maps,
                                              args, status, pattern):
    monkeypatch.chdir(tmp_path)
    args = [a.format(csv=map_csv, **bad_maps) for a in args]
    assert cli.main(args + ["--seed", "1"] if args else []) == status
    captured = capfd.readouterr()
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("velmora: error: "), captured.err
    assert re.search(pattern, lines[0]), lines[0]
    assert not list(tmp_path.glob("*.gif"))


SEED_NOTICE = r"velmora: no --seed given: using seed (\d+) \(--seed \1 repeats the run\)"


@pytest.mark.parametrize(
    "args, status, pattern, before",
    [(["run", "{csv}", "--kw", "fast"], 2, r"--kw: not a number", []),
     # The simulator prints its error too: it is told once, as the error.
     (["run", "{land}"], 1, r"cannot draw 3 source points: the map has no visitable cell$",
      [SEED_NOTICE])],
    ids=["usage", "simulator"],
)
def test_bad_input_in_a_child_process(tmp_path, map_csv, bad_maps, args, status, pattern, before):
    result = velmora_cli(*[a.format(csv=map_csv, **bad_maps) for a in args], cwd=tmp_path)
    assert result.returncode == status
    assert result.stdout == ""
    *notes, error = result.stderr.splitlines()
    assert len(notes) == len(before) and all(map(re.fullmatch, before, notes)), notes
    assert re.search(pattern, one_error_line(result, error)), result.stderr


def test_outputs_are_opened_before_the_run(tmp_path, map_csv, bad_maps):
    """A bad output path stops the run before any work, and no other output is touched."""
    out = tmp_path / "out"
    out.mkdir()
    (out / "last.png").write_bytes(b"an older picture")
    # a JSON path that cannot be opened, then a run that fails in the simulator's reset
    for map_path, json_path, status in ((map_csv, "summary.json/", 2), (bad_maps["land"], "summary.json", 1)):
        result = velmora_cli("run", map_path, "--steps", 3, "--seed", 1, "--out", "spill.gif",
                             "--png", "last.png", "--json", json_path, cwd=out)
        assert result.returncode == status, result.stderr
        assert [p.name for p in out.iterdir()] == ["last.png"]
        assert (out / "last.png").read_bytes() == b"an older picture"


@pytest.fixture
def full_box(tmp_path):
    """Four by four cells of water holding one particle each: most moves find no free cell."""
    return box_map(tmp_path / "full.csv", 12, slice(4, 8))


FULL_RUN = {"dt": 1.0, "kw": 0.5, "kc": 1.0, "gamma": 1.0, "flow": 50.0, "steps": 40,
            "max_contamination": 1, "fuel": 5000, "seed": 3}


@pytest.mark.skipif(not Path("/dev/stdout").exists(), reason="needs /dev/stdout")
def test_simulator_messages_are_counted_on_stderr_and_stdout_stays_clean(tmp_path, full_box):
    # The same run straight on the simulator, which writes a line per failed search.
    direct = subprocess.run(
        [sys.executable, "-c", (
            "import sys, numpy as np, velmora\n"
            "from velmora_tools import maps\n"
            "r = {r}\n"
            "sim = velmora.velmora(maps.load(sys.argv[1]).grid, _dt=r['dt'], _kw=r['kw'], "
            "_kc=r['kc'], _gamma=r['gamma'], _flow=r['flow'], _number_of_sources=1, "
            "_max_contamination_value=r['max_contamination'], _source_fuel=r['fuel'], "
            "_random_seed=r['seed'])\n"
            "sim.reset(_source_points_pos=np.array([[5], [5]]))\n"
            "for _ in range(r['steps']): sim.step()\n"
            "print(sim.contamination_position.shape[1])\n"
        ).format(r=FULL_RUN), str(full_box)],
        capture_output=True, text=True, timeout=120,
    )
    assert direct.returncode == 0, direct.stderr
    *lines, particles = direct.stdout.splitlines()
    assert set(lines) == {"looked for too long"}
    assert len(lines) * len("looked for too long\n") > 2**16, "more than a pipe holds"

    options = [f"--{key.replace('_', '-')}={value}" for key, value in FULL_RUN.items()]
    result = velmora_cli("run", full_box, *options, "--source", "5,5", "--json", "/dev/stdout",
                         "--quiet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)  # nothing but the summary on stdout
    assert summary["particles"] == int(particles)
    assert result.stderr.splitlines() == [f"velmora: looked for too long ×{len(lines)}"]


RUN_OPTIONS = {
    "--steps": "100", "--seed": "-1", "--out": None, "--png": None, "--json": None,
    "--every": "5", "--quiet": None, "--source": None, "--sources": None,
    "--dt": "10.0", "--kw": "0.5", "--kc": "1.0", "--gamma": "1.0", "--flow": "50.0",
    "--max-contamination": "5", "--fuel": "1000", "--triangular": "off",
}


def help_entries(text):
    """Option -> its help text, continuation lines joined."""
    entries, current = {}, None
    for line in text.splitlines():
        match = re.match(r"^  (--[\w-]+)", line)
        if match:
            current = match.group(1)
            entries[current] = line
        elif current and line.startswith("      "):
            entries[current] += " " + line.strip()
        else:
            current = None
    return {option: " ".join(entry.split()) for option, entry in entries.items()}


def test_help_lists_every_option_with_its_default():
    result = velmora_cli("run", "--help")
    assert result.returncode == 0
    entries = help_entries(result.stdout)
    assert set(RUN_OPTIONS) <= set(entries)
    for option, default in RUN_OPTIONS.items():
        if default is not None:
            assert f"(default: {default})" in entries[option], entries[option]
    assert "(default: None)" not in result.stdout
    top = velmora_cli("--help")
    assert top.returncode == 0 and "run" in top.stdout and "maps" in top.stdout


def test_maps_lists_the_bundled_maps():
    result = velmora_cli("maps")
    assert result.returncode == 0, result.stderr
    for name in maps.names():
        source = maps.get(name).source
        assert re.search(rf"^{name}\s.*source {source[0]},{source[1]}", result.stdout,
                         re.MULTILINE)
    assert "GSHHG" in result.stdout


@pytest.mark.skipif(sys.platform == "win32", reason="needs a pseudo-terminal")
def test_progress_bar_only_on_a_terminal(tmp_path, map_csv):
    import fcntl
    import select
    import struct
    import termios

    leader, follower = os.openpty()
    # A fresh pseudo-terminal is 0 columns wide, which leaves tqdm nothing to draw.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen(
        [sys.executable, "-m", "velmora_tools.cli", "run", str(map_csv), "--steps", "3",
         "--seed", "2"],
        stdout=subprocess.DEVNULL, stderr=follower, cwd=tmp_path,
    )
    os.close(follower)
    shown = b""
    try:
        while True:
            ready, _, _ = select.select([leader], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            elif process.poll() is not None:
                break
    finally:
        os.close(leader)
        process.wait(timeout=120)
    assert process.returncode == 0
    assert b"0/3" in shown and b"step/s" in shown


def test_console_script_is_installed():
    script = Path(sys.executable).with_name("velmora")
    if not script.exists():
        pytest.skip("velmora is not installed as a console script in this environment")
    result = subprocess.run([str(script), "maps"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "gulf_of_mexico" in result.stdout


def test_an_interrupted_run_gives_back_stdout_and_tells_what_the_simulator_said(
        tmp_path, monkeypatch, capfd, full_box):
    calls = []

    def interrupt_at_step_five(self, sources):
        calls.append(sources)
        if len(calls) == 5:
            raise KeyboardInterrupt

    monkeypatch.setattr(run_command.Emission, "step", interrupt_at_step_five)
    monkeypatch.chdir(tmp_path)
    options = [f"--{key.replace('_', '-')}={value}" for key, value in FULL_RUN.items()]
    status = cli.main(["run", str(full_box), *options, "--source", "5,5", "--out", "spill.gif"])
    os.write(1, b"fd 1 is ours again\n")
    captured = capfd.readouterr()
    assert status == 130
    assert captured.out == "fd 1 is ours again\n"
    note, error = captured.err.splitlines()
    assert re.fullmatch(r"velmora: looked for too long ×\d+", note)
    assert error == "velmora: error: interrupted"
    assert not (tmp_path / "spill.gif").exists()


def test_simulator_messages_keep_a_bounded_number_of_distinct_lines(capfd):
    with cli_shared.CoreMessages() as messages:
        for i in range(150):
            os.write(1, f"cell {i}\n".encode())
        os.write(1, b"cell 0\r\nno end of line")
    messages.report(sys.stderr)
    out, err = capfd.readouterr()
    assert out == ""
    lines = err.splitlines()
    assert lines[:2] == ["velmora: cell 0 ×2", "velmora: cell 1"] and lines[99] == "velmora: cell 99"
    # cells 100 to 149 and the unterminated line
    assert lines[100:] == ["velmora: 51 more simulator lines not shown (past 100 distinct messages)"]


def test_a_run_without_a_seed_records_the_seed_that_repeats_it(tmp_path, map_csv, capfd):
    from velmora_tools._common import SEED_LIMIT

    # the map brings no source: the sources are drawn from the seed too
    args = ["run", str(map_csv), "--steps", "15", "--quiet"]
    assert cli.main([*args, "--json", str(tmp_path / "drawn.json")]) == 0
    drawn = json.loads((tmp_path / "drawn.json").read_text())
    assert isinstance(drawn["seed"], int) and 0 <= drawn["seed"] < SEED_LIMIT
    assert f"seed {drawn['seed']}" in capfd.readouterr().err  # told without a summary too
    assert cli.main([*args, "--seed", str(drawn["seed"]), "--json", str(tmp_path / "again.json")]) == 0
    assert json.loads((tmp_path / "again.json").read_text()) == drawn


# Each numeric option out of its range, not finite or not a number: one line, exit 2.
RUN = ["run", "gulf_of_mexico", "--steps", "1", "--quiet"]
FORECAST = ["forecast", "gulf_of_mexico", "--lat", "28.736", "--lon", "-88.387", "--hours", "1",
            "--step-minutes", "10", "--out", "f.nc", "--quiet"]
OUT_OF_RANGE = [
    (RUN, "--steps", "-1"), (RUN, "--steps", "nan"), (RUN, "--seed", "2147483648"), (RUN, "--every", "0"),
    (RUN, "--fps", "0"), (RUN, "--fps", "inf"), (RUN, "--cell-size", "65"), (RUN, "--cell-size", "0"),
    (RUN, "--dt", "-1"), (RUN, "--dt", "0"), (RUN, "--dt", "inf"), (RUN, "--flow", "-5"), (RUN, "--flow", "nan"),
    (RUN, "--kw", "inf"), (RUN, "--kc", "-inf"), (RUN, "--gamma", "nan"), (RUN, "--sources", "-1"),
    (RUN, "--max-contamination", "0"), (RUN, "--fuel", "-1"), (RUN, "--fuel", "1e3"),
    (FORECAST, "--lat", "91"), (FORECAST, "--lat", "nan"), (FORECAST, "--lon", "-181"), (FORECAST, "--hours", "-1"),
    (FORECAST, "--hours", "inf"), (FORECAST, "--hours", "1e300"), (FORECAST, "--step-minutes", "0"),
    (FORECAST, "--step-minutes", "-10"), (FORECAST, "--output-minutes", "-60"), (FORECAST, "--cell-km", "0"),
    (FORECAST, "--windage", "-0.1"), (FORECAST, "--windage", "nan"), (FORECAST, "--diffusivity", "-1"),
    (FORECAST, "--members", "0"), (FORECAST, "--seed", "-1"), (FORECAST, "--seed", "2147483648"),
    (FORECAST, "--particles", "0"), (FORECAST, "--fuel", "-1"), (FORECAST, "--flow", "-5"),
    (FORECAST, "--flow", "inf"), (FORECAST, "--max-contamination", "0"), (FORECAST, "--oil-volume", "0"),
    (FORECAST, "--max-thickness", "-1"), (FORECAST, "--radius", "-1"), (FORECAST, "--release-hours", "0"),
    (FORECAST, "--release-hours", "1e300"), (FORECAST, "--current-sigma", "-1"), (FORECAST, "--wind-sigma", "inf"),
]


@pytest.mark.parametrize("base, option, value", OUT_OF_RANGE,
                         ids=[f"{base[0]} {option} {value}" for base, option, value in OUT_OF_RANGE])
def test_a_numeric_option_out_of_its_range_is_refused_in_one_line(tmp_path, monkeypatch, capfd, base, option, value):
    monkeypatch.chdir(tmp_path)
    assert cli.main([*base, option, value]) == 2
    lines = capfd.readouterr().err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("velmora: error: ") and option in lines[0], lines
    assert list(tmp_path.iterdir()) == []
