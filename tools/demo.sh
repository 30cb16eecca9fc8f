#!/usr/bin/env bash
# The main job: a whole spill from the Deepwater Horizon well on the bundled Gulf of
# Mexico map, written as an animation, a last frame and a matplotlib figure in out/.
# Sets up its own virtual environment on first use.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ".[plot]"
mkdir -p out
.venv/bin/velmora run gulf_of_mexico --steps 200 --seed 7 --fuel 10000 \
    --out out/gulf_spill.gif --png out/gulf_spill.png --json out/gulf_spill.json
.venv/bin/python examples/gulf_spill_figure.py out/gulf_spill_figure.png 200
echo "pictures in out/: gulf_spill.gif, gulf_spill.png, gulf_spill_figure.png"
