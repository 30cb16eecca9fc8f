"""Tools around the velmora simulator: maps, pictures, a command line, RL environments, ensembles."""

from importlib.metadata import version as _version

__all__ = ["__version__"]
# The distribution's metadata is the one place the version is written.
__version__ = _version("velmora")
