"""The words of the forecast's warnings: times to the minute, one grammar for currents and
wind, and a location at the caller's line."""

from __future__ import annotations

import datetime as dt
import re
import warnings

import numpy as np
import pytest

from cf_forcing import dataset, uniform

from velmora_tools import forecast
from velmora_tools._messages import format_time

START = dt.datetime(2024, 3, 1, 6)


@pytest.mark.parametrize("kind", ["currents", "wind"])
def test_forcing_warnings_read_alike_give_minutes_and_point_at_the_call(kind):
    # two records inside a 6 h run, over part of the Gulf, with one impossible speed
    ds = dataset([uniform(0.1)] * 2, [uniform(0.0)] * 2, kind=kind, times=["2024-03-01T08", "2024-03-01T09"],
                 lat=np.arange(27.0, 30.01, 0.1), lon=np.arange(-90.0, -87.0, 0.1))
    ds["uo"][0, 5, 5] = 1e30
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        forecast.run("gulf_of_mexico", 28.736, -88.387, START, dt.timedelta(hours=6), dt.timedelta(minutes=30),
                     particles=5, **{kind: ds})
    said = sorted(str(w.message) for w in caught)
    limit = 10 if kind == "currents" else 100
    expected = sorted([
        rf"{kind} data cover \d+\.\d % of the map's water cells; the others get 0",
        rf"{kind} data end at 2024-03-01T09:00, before the forecast end 2024-03-01T12:00; "
        "their last field is kept to the end",
        rf"{kind} data start at 2024-03-01T08:00, after the forecast start 2024-03-01T06:00; "
        "their first field is used until then",
        rf"{kind} in the dataset: 1 grid point\(s\) at 2024-03-01T08:00 faster than {limit} m/s treated as missing",
    ])
    assert len(said) == len(expected), said
    for text, pattern in zip(said, expected):
        assert re.fullmatch(pattern, text), text
    assert [w.filename for w in caught] == [__file__] * len(caught)


@pytest.mark.parametrize("when, text", [
    (np.datetime64("2010-04-23T23:00:00.000000000"), "2010-04-23T23:00"),
    (np.datetime64("2010-04-23T23:00:30", "ns"), "2010-04-23T23:00:30"),
    (np.datetime64("2010-04-23T23:00:30.250", "us"), "2010-04-23T23:00:30.250"),
    (np.datetime64("2010-04-23T23:00:00.000000001"), "2010-04-23T23:00:00.000000001"),  # never rounded away
    (np.datetime64("2010-04-23", "D"), "2010-04-23T00:00"),
    (dt.datetime(2010, 4, 23, 23, 5, 7), "2010-04-23T23:05:07"),
])
def test_times_are_told_to_the_minute_or_as_finely_as_they_are(when, text):
    assert format_time(when) == text


def test_the_time_limits_are_told_as_the_other_times():
    with pytest.raises(ValueError, match=r"^the forecast from 2300-01-01T00:00 for 6 h leaves the dates"):
        forecast.run("gulf_of_mexico", 28.736, -88.387, dt.datetime(2300, 1, 1), dt.timedelta(hours=6),
                     dt.timedelta(minutes=10))


@pytest.mark.parametrize("members", [1, 3])
def test_a_warning_raised_while_the_members_run_points_at_the_call_too(members):
    # the impossible speed is in the last record only, which is read when a member's step needs it
    ds = dataset([uniform(0.1)] * 3, [uniform(0.0)] * 3, times=["2024-03-01T06", "2024-03-01T08", "2024-03-01T12"],
                 lat=np.arange(20.0, 35.01, 0.5), lon=np.arange(-100.0, -75.0, 0.5))
    ds["uo"][2, 5, 5] = 1e30
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        forecast.run("gulf_of_mexico", 28.736, -88.387, START, dt.timedelta(hours=6), dt.timedelta(minutes=30),
                     currents=ds, particles=5, members=members, workers=members)
    said = [(str(w.message), w.filename) for w in caught]
    assert said == [("currents in the dataset: 1 grid point(s) at 2024-03-01T12:00 faster than 10 m/s "
                     "treated as missing", __file__)]
