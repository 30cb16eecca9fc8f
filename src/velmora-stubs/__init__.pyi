"""Oil-spill particle simulator on a grid map (type stubs for the compiled module)."""

import typing

import numpy
import numpy.typing

__version__: str

_Float: typing.TypeAlias = typing.SupportsFloat | typing.SupportsIndex
_Int: typing.TypeAlias = typing.SupportsInt | typing.SupportsIndex

class velmora:
    """One simulation: a map, its parameters and the running episode.

    Cells are addressed (x, y) = (row, column) of the map. ``density`` has
    the map's shape; ``x``, ``y``, ``u`` and ``v`` have the transposed shape
    and are indexed (y, x).
    """

    @typing.overload
    def __init__(
        self,
        _filepath: str | bytes,
        _dt: _Float = 10.0,
        _kw: _Float = 0.5,
        _kc: _Float = 1.0,
        _gamma: _Float = 1.0,
        _flow: _Float = 50.0,
        _number_of_sources: _Int = 3,
        _max_contamination_value: _Int = 5,
        _source_fuel: _Int = 1000,
        _random_seed: _Int = -1,
        _triangular: bool = False,
    ) -> None:
        """Build from a map file: one map row per line, integers separated by ',', ' ' or ';'."""

    @typing.overload
    def __init__(
        self,
        base_matrix: numpy.typing.ArrayLike,
        _dt: _Float = 10.0,
        _kw: _Float = 0.5,
        _kc: _Float = 1.0,
        _gamma: _Float = 1.0,
        _flow: _Float = 50.0,
        _number_of_sources: _Int = 3,
        _max_contamination_value: _Int = 5,
        _source_fuel: _Int = 1000,
        _random_seed: _Int = -1,
        _triangular: bool = False,
    ) -> None:
        """Build from a 2-D integer array (cast to int32); 1 marks water."""

    def step(self) -> None:
        """Advance the episode by one time step; RuntimeError before the first reset."""

    def reset(
        self,
        _seed: _Int = -1,
        _source_points_pos: numpy.typing.ArrayLike = ...,
        _v: numpy.typing.ArrayLike = ...,
        _u: numpy.typing.ArrayLike = ...,
        _wind_speed: numpy.typing.ArrayLike = ...,
        _contamination_position: numpy.typing.ArrayLike = ...,
    ) -> None:
        """Start an episode; every empty array argument (the default) is generated at random.

        ``_source_points_pos`` is 2 x number_of_sources (row 0 = x, row 1 = y),
        ``_u`` and ``_v`` have the shape of ``x``, ``_wind_speed`` has 2
        elements and ``_contamination_position`` is 2 x N. ``_seed`` -1 keeps
        the random engine running.
        """

    def get_normalized_density(self, gaussian: bool = True) -> numpy.typing.NDArray[numpy.float64]:
        """Particle count per cell over max_contamination_value, smoothed 5 x 5 when ``gaussian``."""

    @property
    def source_points(self) -> numpy.typing.NDArray[numpy.int32]:
        """Source cells, 2 x number_of_sources (row 0 = x, row 1 = y); read-only view.

        An array read earlier keeps its values once a reset replaces the member.
        """

    @property
    def contamination_position(self) -> numpy.typing.NDArray[numpy.float64]:
        """Particle positions, 2 x N in order of release (row 0 = x, row 1 = y); read-only view.

        Every step and reset replaces the member: an array read earlier keeps
        the positions of its read.
        """

    @property
    def density(self) -> numpy.typing.NDArray[numpy.int32]:
        """Particles per cell, the map's shape; empty before the first reset; read-only view.

        A step changes the counts in place, so an array read earlier shows the
        live counts (also while another thread steps); after a reset it keeps
        the counts of before.
        """

    @property
    def x(self) -> numpy.typing.NDArray[numpy.int32]:
        """x coordinate of each cell, transposed map shape; read-only view; never changes."""

    @property
    def y(self) -> numpy.typing.NDArray[numpy.int32]:
        """y coordinate of each cell, transposed map shape; read-only view; never changes."""

    @property
    def u(self) -> numpy.typing.NDArray[numpy.float64]:
        """Current along y, transposed map shape, indexed (y, x); read-only view.

        An array read earlier keeps its values once a reset replaces the member.
        """

    @property
    def v(self) -> numpy.typing.NDArray[numpy.float64]:
        """Current along x, transposed map shape, indexed (y, x); read-only view.

        An array read earlier keeps its values once a reset replaces the member.
        """

    @property
    def wind_speed(self) -> numpy.typing.NDArray[numpy.float64]:
        """Wind (x, y), 2 elements after a reset; read-only view.

        An array read earlier keeps its values once a reset replaces the member.
        """

def _drift_step(
    x: numpy.typing.NDArray[numpy.float64],
    y: numpy.typing.NDArray[numpy.float64],
    status: numpy.typing.NDArray[numpy.int8],
    edge: numpy.typing.NDArray[numpy.int64],
    ever: numpy.typing.NDArray[numpy.bool_],
    first_step: numpy.typing.NDArray[numpy.int32],
    afloat: numpy.typing.NDArray[numpy.int64],
    water: numpy.typing.NDArray[numpy.bool_],
    ew_edges: numpy.typing.NDArray[numpy.float64],
    fields: tuple[numpy.typing.NDArray[numpy.float64], ...],
    windows: tuple[tuple[int, int, int, int], ...],
    scheme: int,
    dt: float,
    drift_x: float,
    drift_east: float,
    noise: numpy.typing.NDArray[numpy.float64] | None,
    noise_x: float,
    sigma_m: float,
    stranding: bool,
    arrival: int,
    threads: int = 1,
    spread_x: numpy.typing.NDArray[numpy.float64] | None = None,
    spread_east: numpy.typing.NDArray[numpy.float64] | None = None,
    part: int = 0,
    moved: numpy.typing.NDArray[numpy.float64] | None = None,
) -> numpy.typing.NDArray[numpy.int64] | None:
    """One step of the forecast's particle path (internal: velmora_tools.forecast.drift)."""

def _drift_sample(
    x: numpy.typing.NDArray[numpy.float64],
    y: numpy.typing.NDArray[numpy.float64],
    index: numpy.typing.NDArray[numpy.int64],
    water: numpy.typing.NDArray[numpy.bool_],
    ew_edges: numpy.typing.NDArray[numpy.float64],
    field: numpy.typing.NDArray[numpy.float64],
    window: tuple[int, int, int, int],
) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]] | None:
    """One forcing field at the particles, as the particle step samples it (internal)."""
