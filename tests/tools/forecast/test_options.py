"""The declaration of a forecast's options against forecast.run and ``velmora forecast``:
an argument missing from it would not reach the plan, an option not wired to its name
would be dropped on the way to the run."""

from __future__ import annotations

import datetime as dt
import inspect

import pytest

from velmora_tools import cli, forecast
from velmora_tools.cli import forecast as forecast_command
from velmora_tools.forecast.options import DEFAULTS, OPTIONS


def test_every_optional_argument_of_run_is_declared_with_its_default():
    parameters = inspect.signature(forecast.run).parameters.values()
    optional = {p.name: p.default for p in parameters
                if p.default is not inspect.Parameter.empty and p.name != "progress"}
    assert optional == DEFAULTS


def test_each_command_line_option_reaches_run_under_its_name(monkeypatch, tmp_path):
    def chosen(option):
        # a value other than the default that the option accepts
        if option.choices is not None:
            return next(c for c in option.choices if c != option.default)
        if option.kind is str:  # a name, the oil's
            return "Brent"
        if option.kind is int:
            return int(option.low) + 2 if option.low != -(2**31) else 5
        return (option.low or 0) + 0.5

    flagged = [option for option in OPTIONS if option.flag is not None]
    argv = ["forecast", "gulf_of_mexico", "--lat", "28.736", "--lon", "-88.387", "--hours", "1",
            "--step-minutes", "10", "--out", str(tmp_path / "f.nc"), "--quiet"]
    for option in flagged:
        argv += [option.flag, str(chosen(option))]
    seen: dict = {}

    class Stop(Exception):
        pass

    def run(*args, **kwargs):
        seen.update(kwargs)
        raise Stop

    monkeypatch.setattr(forecast, "run", run)
    with pytest.raises(Stop):
        forecast_command.run(cli.build_parser().parse_args(argv))
    expected = {option.name: chosen(option) for option in flagged}
    expected["release_duration"] = dt.timedelta(hours=expected["release_duration"])
    assert {name: seen.get(name) for name in expected} == expected
