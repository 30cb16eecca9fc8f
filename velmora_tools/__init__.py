"""Tools around the velmora simulator: maps, pictures, a command line, RL environments, ensembles."""

from pkgutil import extend_path

__all__ = ["__version__"]
__version__ = "0.0.3"

# A source tree used in place (tests, examples) takes the compiled companion module from
# the installed copy of the package.
__path__ = extend_path(__path__, __name__)
