"""A 32-member forecast that carries the forcing's uncertainty: the probability of oiling.

The forcing of examples/forecast_48h.py; each member adds a smooth random
current field of 0.05 m/s RMS and a wind offset of 1.5 m/s (standard
deviation per component), both drawn from its seed, and releases 1,000 m3 as
500 particles over a 300 m disc during the first 6 hours:

    pip install ".[forecast]"    # in a clone of velmora
    python examples/forecast_ensemble32.py [OUT_DIR]
"""

from __future__ import annotations

import datetime as dt
import sys
from pathlib import Path

from forecast_48h import HOURS, START, WELL, write_forcing

from velmora_tools import forecast, maps
from velmora_tools.forecast import plot as geoplot


def main(out_dir: Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    forcing_file = out_dir / "forcing.nc"
    write_forcing(forcing_file)
    region = maps.from_bbox(-89.8, 27.9, -87.0, 29.8, cell_km=1.0)
    ds = forecast.run(
        region, *WELL, start=START, duration=dt.timedelta(hours=HOURS),
        time_step=dt.timedelta(minutes=10), currents=forcing_file, wind=forcing_file,
        windage=0.03, diffusivity=10.0, members=32, seed=1, particles=500,
        current_sigma=0.05, wind_sigma=1.5, oil_volume=1000.0, max_thickness=1e-4,
        radius=300.0, release_duration=dt.timedelta(hours=6),
        transport="cells",  # the thickness limit is the cell simulator's crowding rule
    )
    geoplot.save_png(ds, out_dir / "probability32.png", variable="probability_of_oiling")
    p = ds["probability_of_oiling"].values[-1]
    print(f"{HOURS} h, 32 members: {int((p > 0).sum())} cells oiled in some member, "
          f"{int((p >= 0.5).sum())} in at least half, {int((p == 1).sum())} in all; "
          f"left the map: {ds['particles_left_map'].values[:, -1].mean():.0f} of 500 particles (mean)")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path("forecast_out"))
