#!/usr/bin/env bash
# The main job: a whole spill from the Deepwater Horizon well on the bundled Gulf of
# Mexico map, written as an animation, a last frame and a matplotlib figure in out/.
# Sets up its own virtual environment on first use, and builds and installs the
# package only when the sources differ from what was last installed there (or the
# install was changed since); VELMORA_REINSTALL=1 forces a new install.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    "$python" -m venv .venv
    .venv/bin/python -m pip install -q --upgrade pip
fi

# What the install is made from, and pip's record of what it put in place: when
# both are as they were after the last install here, that install is current.
# The sources are every file of the checkout (tracked, or new and not ignored)
# outside the folders that never go into the wheel: the tests, the docs, the
# benchmarks, the examples, the fuzz target, the soak script, these scripts and CI
# (their CMake options are off in a pip build). A new source folder is therefore
# hashed without being named here. Outside a git checkout, the same files are
# found on disk, leaving out what .gitignore leaves out.
OUTSIDE_THE_BUILD=(tests docs benchmarks examples fuzz stress tools .ci)
source_files() {
    local dir
    if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
        local -a skip=()
        for dir in "${OUTSIDE_THE_BUILD[@]}"; do skip+=(":(exclude)$dir/"); done
        git ls-files -z --cached --others --exclude-standard -- . "${skip[@]}"
    else
        local -a prune=(-name '.venv*' -o -name 'build*' -o -name out -o -name runs
                        -o -name __pycache__ -o -name '*.egg-info' -o -name .pytest_cache)
        for dir in "${OUTSIDE_THE_BUILD[@]}"; do prune+=(-o -path "./$dir"); done
        find . -name .git -prune -o -type d \( "${prune[@]}" \) -prune -o -type f ! -name '*.so' -printf '%P\0'
    fi
}
source_hash() {
    local file
    source_files | LC_ALL=C sort -z | while IFS= read -r -d '' file; do
        if [ -f "$file" ]; then printf '%s\0' "$file"; fi  # a tracked file deleted here drops out
    done | xargs -0 -r sha256sum -- | sha256sum | cut -d' ' -f1
}
install_record() {
    .venv/bin/python - <<'PY' 2>/dev/null
import hashlib
from importlib.metadata import distribution
import matplotlib, velmora, velmora_tools  # noqa: F401  the install must also import
print(hashlib.sha256((distribution("velmora").read_text("RECORD") or "").encode()).hexdigest())
PY
}
stamp=.venv/velmora-demo.stamp
current="$(source_hash) $(install_record || echo none)"
if [ "${VELMORA_REINSTALL:-0}" = 1 ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$current" ]; then
    .venv/bin/python -m pip install -q ".[plot]"
    echo "$(source_hash) $(install_record)" >"$stamp"
else
    echo "velmora in .venv is up to date with the sources: not reinstalled"
fi

mkdir -p out
.venv/bin/velmora run gulf_of_mexico --steps 200 --seed 7 --fuel 10000 \
    --out out/gulf_spill.gif --png out/gulf_spill.png --json out/gulf_spill.json
.venv/bin/python examples/gulf_spill_figure.py out/gulf_spill_figure.png 200
echo "pictures in out/: gulf_spill.gif, gulf_spill.png, gulf_spill_figure.png"
