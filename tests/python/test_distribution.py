"""What the installed distribution carries: one version everywhere, and the licences."""

from __future__ import annotations

import importlib.metadata
from pathlib import Path

import velmora

ROOT = Path(__file__).resolve().parents[2]


def test_one_version_from_the_project_metadata():
    import velmora_tools

    version = importlib.metadata.version("velmora")
    assert velmora.__version__ == velmora_tools.__version__ == version


def test_licences_are_declared_and_installed():
    meta = importlib.metadata.metadata("velmora")
    assert meta["License-Expression"] == "MIT AND LGPL-3.0-or-later"
    declared = set(meta.get_all("License-File") or [])
    assert {"LICENSE", "src/velmora_tools/data/LICENSE", "src/velmora_tools/data/COPYING.LESSER",
            "src/velmora_tools/data/COPYING"} <= declared
    installed = {str(f): f for f in importlib.metadata.files("velmora") or []}
    for name in declared:
        (path,) = [f for key, f in installed.items() if key.endswith(".dist-info/licenses/" + name)]
        assert Path(path.locate()).read_bytes() == (ROOT / name).read_bytes(), name
    # The maps' notice also sits beside the maps in the installed package.
    assert "velmora_tools/data/LICENSE" in installed
