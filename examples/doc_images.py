"""Every picture in docs/img, drawn by the example that makes it.

    python examples/doc_images.py                     # redraw them all into docs/img
    python examples/doc_images.py OUT_DIR [NAME ...]  # or some of them elsewhere

tests/tools/test_doc_images.py draws each one into a temporary directory and compares it
with the committed picture, so a change that alters what an example draws (a colour
scale, a view) fails until the picture is redrawn here. The pictures come from fixed
seeds, through matplotlib's Agg renderer at the dpi each example sets.
"""

from __future__ import annotations

import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

import matplotlib

matplotlib.rcdefaults()  # matplotlib's own style, whatever a matplotlibrc here says
matplotlib.use("Agg")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))  # the examples import one another by name
DOCS_IMG = HERE.parent / "docs" / "img"


def _gulf_spill(path: Path, scratch: Path) -> None:
    # docs/tools.md: velmora run gulf_of_mexico --steps 150 --seed 7 --fuel 10000 --png docs/img/gulf_spill.png
    from velmora_tools import cli

    status = cli.main(["run", "gulf_of_mexico", "--steps", "150", "--seed", "7", "--fuel", "10000",
                       "--quiet", "--png", str(path)])
    if status:
        raise RuntimeError(f"velmora run ended with status {status}")


def _gulf_spill_figure(path: Path, scratch: Path) -> None:
    import gulf_spill_figure

    gulf_spill_figure.main(path, 200)


def _forecast_gulf(path: Path, scratch: Path) -> None:
    import forecast_48h

    forecast_48h.save_figure(forecast_48h.run_forecast(scratch), path)


def _forecast_ensemble32(path: Path, scratch: Path) -> None:
    import forecast_ensemble32

    forecast_ensemble32.save_figure(forecast_ensemble32.run_forecast(scratch), path)


def _ensemble_probability(path: Path, scratch: Path) -> None:
    import ensemble_probability

    ensemble_probability.main(path)


def _rl_spill_patrol(path: Path, scratch: Path) -> None:
    import rl_frames

    rl_frames.patrol_frame(path)


def _rl_spill_response(path: Path, scratch: Path) -> None:
    import rl_frames

    rl_frames.response_frame(path)


def _rl_spill_response_v1(path: Path, scratch: Path) -> None:
    import rl_frames

    rl_frames.response_v1_frame(path)


#: docs/img name -> the drawing of it: (PNG path, a scratch directory for the example's files).
IMAGES: dict[str, Callable[[Path, Path], None]] = {
    "gulf_spill.png": _gulf_spill,
    "gulf_spill_figure.png": _gulf_spill_figure,
    "forecast_gulf.png": _forecast_gulf,
    "forecast_ensemble32.png": _forecast_ensemble32,
    "ensemble_probability.png": _ensemble_probability,
    "rl_spill_patrol.png": _rl_spill_patrol,
    "rl_spill_response.png": _rl_spill_response,
    "rl_spill_response_v1.png": _rl_spill_response_v1,
}
#: Pictures of measurements that take hours: they are redrawn when the measurement is repeated.
MEASURED = {
    "rl_response_learning_curve.png": "the curves of PPO training runs: examples/train_response_ppo.py "
                                      "--table draws them from the runs' curve files",
}
#: What each drawing needs beyond velmora_tools and matplotlib.
NEEDS = {
    "forecast_gulf.png": ("xarray", "global_land_mask"),
    "forecast_ensemble32.png": ("xarray", "global_land_mask"),
    "rl_spill_patrol.png": ("gymnasium",),
    "rl_spill_response.png": ("gymnasium",),
    "rl_spill_response_v1.png": ("gymnasium",),
}


def draw(name: str, path: Path) -> None:
    """Draw docs/img's ``name`` to ``path``."""
    with tempfile.TemporaryDirectory() as scratch:
        IMAGES[name](path, Path(scratch))


def main(argv: list[str]) -> None:
    out = Path(argv[0]) if argv else DOCS_IMG
    names = argv[1:] or list(IMAGES)
    unknown = [name for name in names if name not in IMAGES]
    if unknown:
        raise SystemExit(f"no drawing of {', '.join(unknown)}; known: {', '.join(IMAGES)}")
    out.mkdir(parents=True, exist_ok=True)
    for name in names:
        draw(name, out / name)
        print(f"drew {out / name}")


if __name__ == "__main__":
    main(sys.argv[1:])
