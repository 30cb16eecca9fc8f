"""Tools around the velmora simulator: maps, pictures, a command line, RL environments, ensembles."""

__all__ = ["__version__"]
__version__ = "0.0.3"
