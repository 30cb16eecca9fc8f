"""Native stepping of SpillPatrol and SpillResponse environments (see velmora_tools.rl.batched)."""

from typing import Any

import numpy as np
import numpy.typing as npt

SKIP: int
STEP: int
RESET: int

def numpy_sum(values: npt.ArrayLike) -> float: ...

# A task's outputs for one configuration: (name, dtype, one environment's shape, kind),
# kind being "observation", "info" or "step".
_Outputs = list[tuple[str, str, tuple[int, ...], str]]

class _Engine:
    # stub only: what PatrolEngine and ResponseEngine both have (no common base at run time)
    def __len__(self) -> int: ...
    @property
    def threads(self) -> int: ...
    def pool_counts(self) -> dict[str, int]: ...  # the pool's tuned threads and how its waits ended
    def snapshot(self, i: int) -> dict[str, Any]: ...
    def arrays(self) -> dict[str, np.ndarray[Any, Any]]: ...
    def interrupt(self, on: bool = True) -> None: ...

class PatrolConfig:
    def __init__(
        self,
        grid: npt.ArrayLike,
        sources: npt.ArrayLike,
        view_radius: int,
        max_episode_steps: int,
        warmup_steps: int,
        gaussian: bool,
        _dt: float = 10.0,
        _kw: float = 0.5,
        _kc: float = 1.0,
        _gamma: float = 1.0,
        _flow: float = 50.0,
        _number_of_sources: int = 3,
        _max_contamination_value: int = 5,
        _source_fuel: int = 1000,
        _triangular: bool = False,
    ) -> None: ...
    def outputs(self) -> _Outputs: ...
    def bytes(self) -> float: ...  # what one environment's simulator holds

class PatrolEngine(_Engine):
    def __init__(self, configs: list[PatrolConfig], threads: int) -> None: ...
    def run(
        self, what: npt.NDArray[np.int8], actions: npt.NDArray[np.int64], seeds: npt.NDArray[np.int64],
        sources: npt.NDArray[np.int32],
    ) -> None: ...
    def place(self, mask: npt.NDArray[np.bool_], xs: npt.NDArray[np.int64], ys: npt.NDArray[np.int64]) -> None: ...
    def source_cell(self, i: int) -> tuple[int, int]: ...

class ResponseMap:
    def __init__(self, grid: npt.ArrayLike, coarse: int) -> None: ...
    @property
    def coast(self) -> npt.NDArray[np.bool_]: ...

class ResponseConfig:
    def __init__(
        self,
        maps: list[ResponseMap],
        vessels: int,
        view_radius: int,
        skim_radius: int,
        skim_rate: int,
        coarse: int,
        max_episode_steps: int,
        warmup_steps: int,
        gaussian: bool,
        coast_weight: float,
        move_cost: float,
        _dt: float,
        _kw: float,
        _kc: float,
        _gamma: float,
        _flow: float,
        _max_contamination_value: int,
        _source_fuel: int,
        _triangular: bool = False,
        *,
        wide_radius: int,
    ) -> None: ...
    def outputs(self) -> _Outputs: ...
    def bytes(self) -> float: ...  # what one environment's simulator holds

class ResponseEngine(_Engine):
    def __init__(self, configs: list[ResponseConfig], threads: int) -> None: ...
    def run(
        self, what: npt.NDArray[np.int8], actions: npt.NDArray[np.int64], seeds: npt.NDArray[np.int64],
        maps: npt.NDArray[np.int64], sources: npt.NDArray[np.int64], starts: npt.NDArray[np.int64],
    ) -> None: ...

class ResponseV1Map:
    def __init__(self, grid: npt.ArrayLike, coarse: int, shore: npt.ArrayLike) -> None: ...

class ResponseV1Config:
    def __init__(
        self,
        maps: list[ResponseV1Map],
        vessels: int,
        view_radius: int,
        skim_radius: int,
        skim_rate: int,
        coarse: int,
        wide_radius: int,
        max_episode_steps: int,
        warmup_steps: int,
        gaussian: bool,
        capacity: int,
        offload_rate: int,
        port_radius: int,
        shore_cost: list[float],
        lost_cost: float,
        move_cost: float,
        _dt: float,
        _kw: float,
        _kc: float,
        _gamma: float,
        _flow: float,
        _max_contamination_value: int,
        _source_fuel: int,
        _triangular: bool = False,
    ) -> None: ...
    def outputs(self) -> _Outputs: ...
    def bytes(self) -> float: ...  # what one environment's simulator holds

class ResponseV1Engine(_Engine):
    def __init__(self, configs: list[ResponseV1Config], threads: int) -> None: ...
    def run(
        self, what: npt.NDArray[np.int8], actions: npt.NDArray[np.int64], seeds: npt.NDArray[np.int64],
        maps: npt.NDArray[np.int64], sources: npt.NDArray[np.int64], ports: npt.NDArray[np.int64],
        starts: npt.NDArray[np.int64],
    ) -> None: ...
