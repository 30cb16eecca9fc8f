"""The package's version, read from the distribution's metadata (the one place it is written)."""

from importlib.metadata import version as _version

__version__ = _version("velmora")
