"""The ``velmora forecast`` command: a spill at a lat/lon, real forcing, NetCDF and video out.

    velmora forecast gulf_of_mexico --lat 28.736 --lon -88.387 --hours 48 --step-minutes 10 \\
        --currents currents.nc --wind wind.nc --diffusivity 10 --out forecast.nc --mp4 forecast.mp4
"""

from __future__ import annotations

import argparse
import contextlib
import datetime as _dt
import os
import sys
import warnings
from typing import Any

import numpy as np

from ..forecast.options import OPTIONS, Option
from .shared import UsageError, check_format, check_writable, duration_arg, number


def _pair(text: str) -> tuple[str, str]:
    parts = [part.strip() for part in text.split(",")]
    if len(parts) != 2 or not all(parts):
        raise argparse.ArgumentTypeError(f"expected EAST,NORTH variable names, got {text!r}")
    return parts[0], parts[1]


def _start(text: str) -> _dt.datetime:
    try:
        when = _dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO 8601 date and time: {text!r}") from None
    return when


def _view(text: str) -> Any:
    from ..forecast.plot import parse_view

    try:
        return parse_view(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def _levels(text: str) -> tuple[float, ...]:
    try:
        values = tuple(float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected numbers L1,L2,... got {text!r}") from None
    if not all(v > 0 and v < float("inf") for v in values) or list(values) != sorted(set(values)):
        raise argparse.ArgumentTypeError(f"levels must be positive and rising, each once: {text!r}")
    return values


_PICTURES = ("--mp4", "--gif", "--png")
_EXPORTS = ("--geojson", "--kml", "--kmz", "--shapefile")


def _add_option(parser: Any, option: Option) -> None:
    """The command-line option of a forecast argument, as the declaration gives it."""
    if option.choices is not None:
        parser.add_argument(option.flag, choices=option.choices, default=option.default, help=option.help)
        return
    if option.or_file:  # a number, else the path of a forcing file
        parse = number(option.kind, option.accepts, option.need)

        def number_or_file(text: str) -> Any:
            try:
                float(text)
            except ValueError:
                return text
            return parse(text)

        parser.add_argument(option.flag, metavar=option.metavar, type=number_or_file, default=option.default,
                            help=option.help)
        return
    if option.kind is str:  # a name, checked where it is known
        parser.add_argument(option.flag, metavar=option.metavar, default=option.default, help=option.help)
        return
    parser.add_argument(option.flag, metavar=option.metavar, type=number(option.kind, option.accepts, option.need),
                        default=option.default, help=option.help)


def register(commands: Any, formatter_class: Any = argparse.HelpFormatter) -> None:
    """Add the ``forecast`` subcommand to the ``velmora`` parser's subcommands."""
    p = commands.add_parser(
        "forecast",
        help="forecast a spill at a latitude/longitude and write NetCDF, MP4 and PNG",
        description=(
            "Forecast a spill released at LAT/LON on MAP, driven by CF-NetCDF currents and wind, "
            "and write the result as CF-NetCDF (and an animation and a picture). MAP is a "
            "bundled map's name or a box bbox:WEST,SOUTH,EAST,NORTH in degrees (a new map from "
            "the global land mask, cells of --cell-km)."
        ),
        formatter_class=formatter_class,
    )
    p.add_argument("map", metavar="MAP", help="bundled map name, or bbox:WEST,SOUTH,EAST,NORTH")
    p.add_argument("--lat", type=number(float, lambda v: -90 <= v <= 90, "need -90..90"),
                   help="spill latitude, degrees north (or --seed-area, --track)")
    p.add_argument("--lon", type=number(float, lambda v: -180 <= v <= 360, "need -180..360"),
                   help="spill longitude, degrees east")
    p.add_argument("--seed-area", metavar="FILE",
                   help="start the oil uniformly over the water of an observed slick instead of at "
                        "--lat/--lon: a GeoJSON (.geojson, .json) or shapefile (.shp) polygon in lon/lat, "
                        "a GeoTIFF (.tif) of oiled pixels, or a 0/1 NumPy array (.npy) of the map's cells")
    p.add_argument("--track", metavar="FILE.csv",
                   help="a moving source instead of --lat/--lon: a CSV with the header time,lat,lon "
                        "(ISO 8601 times in UTC); particles are released while the source is on it")
    p.add_argument("--release-rate", metavar="FILE.csv",
                   help="the release rate over time: a CSV with the header time,rate (m3/h, linear "
                        "between rows, 0 outside them); its integral is the oil volume")
    p.add_argument("--spreading", action=argparse.BooleanOptionalAction, default=None,
                   help="the film spreads until it is --terminal-thickness thin, never across land "
                        "(particle transport, needs --oil-volume; default: on with --oil-volume, "
                        "off backward)")
    p.add_argument("--backward", action="store_true",
                   help="run back in time from --start (default: the last forcing time) by --hours")
    p.add_argument("--hours", type=number(float, lambda v: v >= 0, "must be >= 0"), required=True,
                   help="forecast length, hours")
    p.add_argument("--step-minutes", type=number(float, lambda v: v > 0, "must be positive"), required=True,
                   help="time step, minutes")
    p.add_argument("--start", type=_start, default=None,
                   help="start, ISO 8601 in UTC (default: the first forcing time, else this hour)")
    p.add_argument("--output-minutes", type=number(float, lambda v: v > 0, "must be positive"), default=None,
                   help="output interval, minutes (default: 60, rounded to whole steps)")
    p.add_argument("--currents", metavar="FILE", action="append",
                   help="CF-NetCDF surface currents (m/s); a glob, or repeated: files of one product "
                        "are joined along time, other products are fallbacks in the order given")
    p.add_argument("--current-names", metavar="EAST,NORTH", type=_pair,
                   help="current variable names (default: found by CF standard_name)")
    p.add_argument("--wind", metavar="FILE", action="append",
                   help="CF-NetCDF 10 m wind (m/s); a glob, or repeated, as --currents")
    p.add_argument("--wind-names", metavar="EAST,NORTH", type=_pair,
                   help="wind variable names (default: found by CF standard_name)")
    p.add_argument("--waves", metavar="FILE", action="append",
                   help="CF-NetCDF significant wave height (sea_surface_wave_significant_height, m) and, "
                        "where the file has one, the peak or mean period, for the weathering (needs --oil; "
                        "default: the fully developed sea of the wind); a glob, or repeated, as --currents")
    for option in OPTIONS:
        if option.flag is not None:
            _add_option(p, option)
    p.add_argument("--cell-km", type=number(float, lambda v: v > 0, "must be positive"), default=1.0,
                   help="cell size of a bbox: map, km")
    p.add_argument("--out", metavar="FILE.nc", required=True, help="write the forecast here (CF-NetCDF)")
    p.add_argument("--mp4", metavar="FILE.mp4", help="write an MP4 animation here")
    p.add_argument("--gif", metavar="FILE.gif", help="write a GIF animation here")
    p.add_argument("--png", metavar="FILE.png", help="write a picture of the last time here")
    p.add_argument("--html", metavar="FILE.html",
                   help="write an interactive page here: the map with a time slider and the oil budget, "
                        "one HTML file that works offline")
    p.add_argument("--budget-png", metavar="FILE.png",
                   help="write the oil budget over time here (needs --oil)")
    p.add_argument("--probability", action="store_true",
                   help="draw the probability of oiling instead of the density")
    from ..forecast.plot import FIELDS

    p.add_argument("--field", choices=tuple(FIELDS), default=None,
                   help="the field the pictures show (default: oil_thickness in µm with --oil-volume, "
                        "else density); stranded_mass where the forecast has it")
    p.add_argument("--view", type=_view, default=None, metavar="auto|map|W,S,E,N",
                   help="what the pictures show: auto frames the oil of every output time (the default), "
                        "map the whole map, or a box in degrees (--view=-89.2,28.6,-88.2,29.3: with '=' "
                        "when it starts with a minus)")
    p.add_argument("--draw-particles", action="store_true",
                   help="draw member 0's particles on the pictures, as small translucent dots")
    p.add_argument("--geojson", metavar="FILE.geojson",
                   help="write the slick outlines, the stranded coast and the spill point as GeoJSON")
    p.add_argument("--kml", metavar="FILE.kml", help="write them as KML, timed for a time slider")
    p.add_argument("--kmz", metavar="FILE.kmz", help="write them as zipped KML")
    p.add_argument("--shapefile", metavar="DIR",
                   help="write them as shapefiles into this directory (slick, stranded_coast, spill)")
    p.add_argument("--levels", type=_levels, metavar="L1,L2,...",
                   help="levels of the exported outlines: oil thickness in µm with --oil-volume "
                        "(default 0.04,0.3,5,50), else probability of oiling (default 0.1,0.5,0.9)")
    p.add_argument("--quiet", action="store_true", help="no progress bar and no closing summary line")


def _map(text: str, cell_km: float) -> Any:
    from .. import maps

    if text in maps.names():
        return maps.get(text)
    box = text[len("bbox:"):] if text.startswith("bbox:") else text
    parts = box.split(",")
    if len(parts) == 4:
        try:
            west, south, east, north = (float(part) for part in parts)
        except ValueError:
            raise UsageError(f"MAP {text!r}: expected four numbers bbox:WEST,SOUTH,EAST,NORTH") from None
        return maps.from_bbox(west, south, east, north, cell_km=cell_km)
    raise UsageError(f"MAP {text!r} is neither a bundled map ({', '.join(maps.names())}) "
                 "nor bbox:WEST,SOUTH,EAST,NORTH")


def _first_time(*readers: Any, last: bool = False) -> _dt.datetime | None:
    """The first time (``last``: the last) of the first forcing that has a time axis."""
    for reader in readers:
        if reader is None:
            continue
        times = reader.times
        if times is not None and times.size:
            first: _dt.datetime = times[-1 if last else 0].astype("datetime64[us]").item()
            return first
    return None


def _release_time(args: argparse.Namespace) -> _dt.datetime | None:
    """Without forcing, a run starts when the track or the release rate does (ends, backward)."""
    from ..forecast.release import table_times

    for path in (args.track, args.release_rate):
        if path:
            times = table_times(path, "track" if path is args.track else "release_rate")
            if times.size:
                when: _dt.datetime = (times.max() if args.backward else times.min()).item()
                return when
    return None


def _outputs(args: argparse.Namespace) -> dict[str, str]:
    return {option: path for option, path in (("--out", args.out), ("--mp4", args.mp4), ("--gif", args.gif),
                                              ("--png", args.png), ("--budget-png", args.budget_png), ("--html", args.html),
                                              ("--geojson", args.geojson),
                                              ("--kml", args.kml), ("--kmz", args.kmz),
                                              ("--shapefile", args.shapefile)) if path}


def _check_figure_options(args: argparse.Namespace) -> None:
    """Options that shape pictures or exports, refused where they cannot apply."""
    wanted = _outputs(args)
    pictures = any(option in wanted for option in _PICTURES)
    for option, given in (("--field", args.field is not None), ("--view", args.view is not None),
                          ("--draw-particles", args.draw_particles), ("--probability", args.probability)):
        if given and not pictures:
            raise UsageError(f"{option} shapes the pictures: give --png, --mp4 or --gif")
    if args.levels is not None and not any(option in wanted for option in _EXPORTS):
        raise UsageError("--levels shapes the exports: give --geojson, --kml, --kmz or --shapefile")
    if args.probability and args.field not in (None, "probability_of_oiling"):
        raise UsageError(f"--probability and --field {args.field} ask for two fields; give one")
    if args.field == "oil_thickness" and args.oil_volume is None:
        raise UsageError("--field oil_thickness needs --oil-volume")
    if args.shapefile:
        from ..forecast.export import check_shapefile_target

        try:
            check_shapefile_target(args.shapefile)
        except OSError as err:
            raise UsageError(f"--shapefile {err}") from None


def _check_outputs(args: argparse.Namespace) -> None:
    wanted = (("--out", args.out, (".nc",), "forecasts"), ("--mp4", args.mp4, (".mp4",), "MP4 animations"),
              ("--gif", args.gif, (".gif",), "GIF animations"), ("--png", args.png, (".png",), "pictures"),
              ("--budget-png", args.budget_png, (".png",), "pictures"),
              ("--html", args.html, (".html",), "pages"),
              ("--geojson", args.geojson, (".geojson", ".json"), "GeoJSON"), ("--kml", args.kml, (".kml",), "KML"),
              ("--kmz", args.kmz, (".kmz",), "zipped KML"))
    for option, path, suffixes, what in wanted:
        check_format(option, path, suffixes, what)
        check_writable(option, path)
    _check_figure_options(args)
    paths = list(_outputs(args).values())
    repeated = {os.path.realpath(p) for p in paths if sum(os.path.realpath(q) == os.path.realpath(p)
                                                           for q in paths) > 1}
    if repeated:
        raise UsageError(f"{', '.join(sorted(repeated))}: given for two outputs")
    # Missing packages are reported before the run, not after it.
    from .._optional import require

    require("xarray", "netcdf")
    if args.mp4 or args.gif or args.png or args.budget_png:
        require("matplotlib", "plot")
    if args.mp4:
        require("imageio_ffmpeg", "video")
    if args.html:
        require("bokeh", "page")
    if any(getattr(args, option[2:]) for option in _EXPORTS):
        require("shapely", "gis")
    if args.shapefile:
        require("shapefile", "gis")


def _check_view(view: Any, geomap: Any) -> None:
    """A --view box that does not overlap the map, refused before the run."""
    if view is None or isinstance(view, str):
        return
    west, south, east, north = view
    ref = geomap.georeference
    if not (west < east and south < north):
        raise UsageError(f"--view {west:g},{south:g},{east:g},{north:g}: need WEST < EAST and SOUTH < NORTH")
    if west >= ref.east or east <= ref.west or south >= ref.north or north <= ref.south:
        raise UsageError(f"--view {west:g},{south:g},{east:g},{north:g} lies outside the map "
                         f"({ref.west:g},{ref.south:g},{ref.east:g},{ref.north:g})")


def _check_oil(args: argparse.Namespace) -> None:
    """The oil and what needs one, as usage errors before anything is read or run."""
    if args.oil is not None:
        from ..forecast.oil import oil_by_name

        try:
            oil_by_name(args.oil)
        except ValueError as err:
            raise UsageError(f"--oil: {err}") from None
    else:
        for option, value in (("--temperature", args.temperature), ("--waves", args.waves),
                              ("--budget-png", args.budget_png)):
            if value is not None:
                raise UsageError(f"{option}: needs --oil (the oil that weathers)")


def run(args: argparse.Namespace) -> int:
    """Run ``velmora forecast``; returns the exit status."""
    try:
        return _run(args)
    except UsageError as err:
        raise UsageError(f"{err} (see 'velmora forecast --help')") from None


def _readers(args: argparse.Namespace) -> tuple[Any, Any]:
    from ..forecast import forcing

    readers: list[Any] = []
    for sources, names in ((args.currents, args.current_names), (args.wind, args.wind_names)):
        kind = forcing.Currents if sources is args.currents else forcing.Wind
        if not sources:
            readers.append(None)
            continue
        reader = kind(sources if len(sources) > 1 else sources[0], *(names or (None, None)))
        reader.times  # opened and laid out now: an unusable file is refused before the run
        readers.append(reader)
    return readers[0], readers[1]


def _progress(total: int, quiet: bool) -> Any:
    if quiet or not sys.stderr.isatty():
        return None
    from tqdm import tqdm  # type: ignore[import-untyped]

    return tqdm(total=total, unit="step", file=sys.stderr, leave=False, desc="forecast")


def _check_times(start: _dt.datetime, duration: _dt.timedelta, step: _dt.timedelta,
                 every: _dt.timedelta | None) -> None:
    """The clock's numbers as usage errors, before anything is read or run."""
    from ..forecast.limits import check_times, not_whole_steps

    if step <= _dt.timedelta(0):
        raise UsageError("--step-minutes: shorter than a microsecond, the finest step a forecast takes")
    if start.tzinfo is not None:
        start = start.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    try:
        check_times(np.datetime64(start, "us"), duration)
    except ValueError as err:
        raise UsageError(str(err)) from None
    for option, span in (("--hours", duration), ("--output-minutes", every)):
        if span is not None and span % step:
            raise UsageError(not_whole_steps(option, span, step))


def _run(args: argparse.Namespace) -> int:
    from .. import forecast
    from .._files import atomic_directory
    from ..forecast import export, output
    from ..forecast import plot as geoplot
    from ..forecast.limits import format_duration, format_time
    from ..geo import format_point
    from .shared import CoreMessages

    _check_oil(args)
    _check_outputs(args)
    step = duration_arg("--step-minutes", lambda: _dt.timedelta(minutes=args.step_minutes))
    duration = duration_arg("--hours", lambda: _dt.timedelta(hours=args.hours))
    every = (duration_arg("--output-minutes", lambda: _dt.timedelta(minutes=args.output_minutes))
             if args.output_minutes is not None else None)
    given = [flag for flag, value in (("--seed-area", args.seed_area), ("--track", args.track)) if value]
    if len(given) > 1:
        raise UsageError("give --seed-area or --track, not both")
    if given and (args.lat is not None or args.lon is not None):
        raise UsageError(f"give --lat/--lon or {given[0]}, not both")
    if not given and (args.lat is None or args.lon is None):
        raise UsageError("--lat and --lon are required (or --seed-area or --track)")
    currents, wind = _readers(args)
    start = args.start or _first_time(currents, wind, last=args.backward) or _release_time(args) or \
        _dt.datetime.now(_dt.timezone.utc).replace(minute=0, second=0, microsecond=0, tzinfo=None)
    try:
        earliest = start - duration if args.backward else start
    except OverflowError:
        raise UsageError(f"--hours: {args.hours:g} hours back from {start.isoformat()} is before year 1") from None
    _check_times(earliest, duration, step, every)
    geomap = _map(args.map, args.cell_km)
    _check_view(args.view, geomap)
    release = (duration_arg("--release-hours", lambda: _dt.timedelta(hours=args.release_hours))
               if args.release_hours is not None else None)
    # a raw simulator keyword left unset is not passed: its absence means something
    chosen = {option.name: getattr(args, option.dest) for option in OPTIONS if option.flag is not None}
    chosen = {name: value for name, value in chosen.items() if value is not None or not name.startswith("_")}
    chosen["release_duration"] = release
    chosen.update(seed_area=args.seed_area, track=args.track, release_rate=args.release_rate,
                  backward=args.backward, spreading=args.spreading,
                  waves=(args.waves if len(args.waves) > 1 else args.waves[0]) if args.waves else None)
    bar = _progress(args.members * (duration // step), args.quiet)
    # the simulator's own lines go to standard error once each, with a count
    messages = CoreMessages()
    try:
        with messages:
            ds = forecast.run(
                geomap, args.lat, args.lon, start, duration, step, currents=currents, wind=wind,
                output_every=every, progress=bar.update if bar is not None else None, **chosen,
            )
    except BaseException as err:
        messages.report(sys.stderr, skip=str(err))
        raise
    finally:
        if bar is not None:
            bar.close()
    messages.report(sys.stderr)
    field = "probability_of_oiling" if args.probability else args.field
    if field is not None and field not in ds:
        raise UsageError(f"--field {field}: the forecast has no {field}")
    drawing = dict(field=field, view=args.view or "auto", particles=args.draw_particles)
    # Every output goes to a temporary file first; all are renamed once all are complete.
    with contextlib.ExitStack() as stack:
        temporary = {option: stack.enter_context(atomic_directory(path) if option == "--shapefile"
                                                 else output.atomic_path(path))
                     for option, path in _outputs(args).items()}
        output.write_file(temporary["--out"], output.netcdf_bytes(ds))
        animations = [temporary[option] for option in ("--mp4", "--gif") if option in temporary]
        if animations:
            geoplot.save_animations(ds, animations, **drawing)
        if "--png" in temporary:
            geoplot.save_png(ds, temporary["--png"], **drawing)
        if "--geojson" in temporary:
            export.save_geojson(ds, temporary["--geojson"], levels=args.levels)
        for option in ("--kml", "--kmz"):
            if option in temporary:
                export.save_kml(ds, temporary[option], levels=args.levels)
        if "--shapefile" in temporary:
            export.write_shapefile_layers(ds, temporary["--shapefile"], levels=args.levels)
        if "--html" in temporary:
            from ..forecast import page

            output.write_file(temporary["--html"], page.html_page(ds).encode("utf-8"))
        if "--budget-png" in temporary:
            from ..forecast.budget import plot_budget

            plot_budget(ds, temporary["--budget-png"])
    if not args.quiet:
        sys.stdout.flush()
        counts = ds["particle_count"].values[:, -1]
        mean = f"{counts.mean():.1f}".removesuffix(".0")
        label = f"mean over {args.members} members" if args.members > 1 else "one member"
        where = format_point(args.lat, args.lon) if args.lat is not None else (
            f"the seed area {os.path.basename(args.seed_area)}" if args.seed_area else
            f"the track {os.path.basename(args.track)}")
        print(f"{format_duration(duration)} {'back ' if args.backward else ''}from "
              f"{format_time(ds['time'].values[0])} at {where} on {geomap.name}: {mean} particles on the map at the "
              f"end ({label}), "
              f"{int((ds['density'].values[-1] > 0).sum())} cells oiled"
              + "".join(f"; wrote {p}" for p in _outputs(args).values()))
        print(_budget_line(ds))
        if args.oil is not None:
            from ..forecast.budget import format_budget

            print(format_budget(ds))
    left = int(ds["particles_left_map"].values[:, -1].max())
    if left:
        warnings.warn(f"oil left the map: up to {left} of {int(ds['particles_released'].values[-1])} "
                      "particles (in a member) crossed its edge; a larger map keeps them", stacklevel=1)
    return 0


def _budget_line(ds: Any) -> str:
    """The oil budget at the end, mean over the members."""
    released = int(ds["particles_released"].values[-1])
    parts = [f"{name} " + f"{ds[f'particles_{key}'].values[:, -1].mean():.1f}".removesuffix(".0")
             for name, key in (("afloat", "afloat"), ("at the coast", "at_coast"), ("stranded", "stranded"),
                               ("left the map", "left_map")) if f"particles_{key}" in ds]
    volume = ds["particles_afloat"].attrs.get("volume_per_particle_m3")
    unit = f" particles of {volume:.4g} m3" if volume is not None else " particles"
    return f"oil budget at the end: {released}{unit} released; " + ", ".join(parts)
