"""Tools around the velmora simulator: maps, pictures, a command line, RL environments, ensembles."""

from importlib.metadata import version as _version
from pkgutil import extend_path

__all__ = ["__version__"]
# The distribution's metadata is the one place the version is written.
__version__ = _version("velmora")

# A source tree used in place (tests, examples) takes the compiled companion module from
# the installed copy of the package.
__path__ = extend_path(__path__, __name__)
