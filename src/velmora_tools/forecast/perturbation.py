"""The forcing's uncertainty a member adds: a random current field and a wind offset.

Without a correlation length the current perturbation is the frozen field of earlier
versions (the simulator's own generator, in cells, scaled to ``current_sigma``) and
the wind offset one Gaussian draw, both kept bit for bit.

With ``current_length_m`` each component of the current perturbation is a Gaussian
random field of standard deviation ``current_sigma`` and covariance
``exp(-r² / (2 L²))`` over the distance r in metres on the map. It is built on a grid
of nodes L/8 apart in metres (no closer than half a cell) by filtering white
noise with a Gaussian kernel of standard deviation L/√2: along each row of nodes in
metres at that row's latitude, then along the columns, both by FFT (padded so the
wrap-around is negligible) and each normalised to unit variance exactly; the cells of
the window a step reads are interpolated bilinearly from the nodes. A frozen field is
made once over the map: its cost grows with the nodes, about (extent / (L/8))², not
with the cells.

With ``current_time_s`` (τ) the field evolves as an Ornstein-Uhlenbeck process,
``F(k+1) = a F(k) + sqrt(1 - a²) G(k)`` with ``a = exp(-dt / τ)`` and ``G(k)`` a fresh
field of the same covariance: the filter is linear, so the recursion runs on the nodes'
white noise, drawn and filtered only around the member's cloud (:class:`_EvolvingNoise`);
with ``wind_time_s`` the wind offset likewise, per component. A member's displacement by a spatially uniform OU velocity of standard
deviation σ then has the variance ``2 σ² τ² (t/τ - 1 + exp(-t/τ))`` per component:
``σ² t²`` at short times, ``2 σ² τ t`` at long ones.
"""

from __future__ import annotations

import importlib
import math
from typing import Any

import numpy as np

_fft: Any
try:  # SciPy's FFT is about three times NumPy's on these grids (it comes with the netcdf extra)
    _fft = importlib.import_module("scipy.fft")
except ImportError:  # pragma: no cover - without SciPy
    _fft = np.fft

from ..ensemble import perturbation_field
from .plan import ForecastPlan
from .schedule import Window

__all__ = ["CurrentPerturbation", "WindPerturbation", "member_perturbations", "node_grid"]

# Nodes per correlation length: the bilinear interpolation between nodes L/8 apart loses
# under 1 % of the variance midway.
_NODES_PER_LENGTH = 8.0
# Padding in kernel standard deviations: the wrap-around of the FFT is then below 1e-4.
_PAD_SIGMAS = 3.0


def _child(rng: np.random.Generator, key: int) -> np.random.Generator:
    """A generator of its own for a member's process, seeded from the member's generator."""
    return np.random.default_rng(np.random.SeedSequence(int(rng.integers(0, 2**31 - 1)), spawn_key=(key,)))


def _fast_length(n: int) -> int:
    """The least length >= n whose only prime factors are 2, 3 and 5 (an FFT of a prime
    length is several times slower)."""
    best = 1 << max(n - 1, 0).bit_length()
    p5 = 1
    while p5 < best:
        p35 = p5
        while p35 < best:
            size = p35
            while size < n:
                size *= 2
            best = min(best, size)
            p35 *= 3
        p5 *= 5
    return best


def _gaussian_transfer(n: int, sigma_nodes: np.ndarray | float) -> np.ndarray:
    """The rfft transfer of a Gaussian kernel of ``sigma_nodes`` (per row, shape (rows, n//2+1)),
    scaled so that it turns unit white noise into unit variance."""
    f = np.fft.rfftfreq(n)
    s = np.atleast_1d(np.asarray(sigma_nodes, dtype=np.float64))[:, None]
    h = np.exp(-0.5 * (2.0 * np.pi * f[None, :] * s) ** 2)
    # Parseval over the full spectrum: the rfft's inner frequencies stand for two
    weight = np.full(f.size, 2.0)
    weight[0] = 1.0
    if n % 2 == 0:
        weight[-1] = 1.0
    power = (weight[None, :] * h * h).sum(axis=1, keepdims=True) / n
    return h / np.sqrt(power)


class _NodeGrid:
    """Nodes of a random field in metres over the map: their spacing, padding and transfers."""

    def __init__(self, plan: ForecastPlan, length_m: float):
        georef = plan.georef
        rows, columns = plan.grid.shape
        ns, ew = georef.cell_ns_m, georef.cell_ew_m
        # Nodes are placed in metres, whatever the cells (so the field does not depend on
        # them), but no closer than half the smallest cell side.
        spacing = max(length_m / _NODES_PER_LENGTH, 0.5 * min(ns, float(ew.min())))
        self.row_step = spacing / ns  # rows between nodes
        self.column_step = spacing / float(ew.min())  # columns between nodes
        kernel = length_m / math.sqrt(2.0)  # the kernel's standard deviation, m
        sigma_rows = kernel / (self.row_step * ns)  # in nodes
        inner_rows = int(math.ceil(rows / self.row_step)) + 1
        inner_columns = int(math.ceil(columns / self.column_step)) + 1
        # each node row's latitude sets its east-west spacing in metres
        row_of_node = np.clip(np.round((np.arange(inner_rows) * self.row_step)).astype(int), 0, rows - 1)
        sigma_columns = kernel / (self.column_step * ew[row_of_node])
        self.pad_rows = int(math.ceil(_PAD_SIGMAS * sigma_rows)) + 1
        self.pad_columns = int(math.ceil(_PAD_SIGMAS * float(sigma_columns.max()))) + 1
        # the padding after the map is stretched to a length the FFT takes fast
        self.shape = (_fast_length(inner_rows + 2 * self.pad_rows), _fast_length(inner_columns + 2 * self.pad_columns))
        after = self.shape[0] - inner_rows - self.pad_rows
        padded = np.concatenate([np.full(self.pad_rows, sigma_columns[0]), sigma_columns,
                                 np.full(after, sigma_columns[-1])])
        self._sigma_columns, self._sigma_rows = padded, sigma_rows
        # single precision: a perturbation needs no more, and it halves the cost of a field
        self._along_rows = _gaussian_transfer(self.shape[1], padded).astype(np.float32)
        self._along_columns = _gaussian_transfer(self.shape[0], sigma_rows)[0].astype(np.float32)
        self._transfers: dict[tuple[int, int, int], tuple[np.ndarray, np.ndarray]] = {}

    def field(self, rng: np.random.Generator) -> np.ndarray:
        """A field of unit variance on the nodes (with their padding)."""
        noise = rng.standard_normal(self.shape, dtype=np.float32)
        smooth = _fft.irfft(_fft.rfft(noise, axis=1) * self._along_rows, n=self.shape[1], axis=1)
        return _fft.irfft(_fft.rfft(smooth, axis=0) * self._along_columns[:, None], n=self.shape[0], axis=0)

    def region(self, window: Window) -> Window:
        """The nodes (rows, columns of the node grid) whose white noise makes the field over the
        cells of ``window``: those it is interpolated from and three kernel widths around them,
        stretched to lengths the FFT takes fast."""
        r0, r1, c0, c1 = window
        margin_r = int(math.ceil(_PAD_SIGMAS * self._sigma_rows)) + 1
        margin_c = int(math.ceil(_PAD_SIGMAS * float(self._sigma_columns.max()))) + 1
        lo_r = max(int(math.floor((r0 + 0.5) / self.row_step)) + self.pad_rows - margin_r, 0)
        lo_c = max(int(math.floor((c0 + 0.5) / self.column_step)) + self.pad_columns - margin_c, 0)
        hi_r = int(math.floor((r1 - 0.5) / self.row_step)) + self.pad_rows + 2 + margin_r
        hi_c = int(math.floor((c1 - 0.5) / self.column_step)) + self.pad_columns + 2 + margin_c
        if _fast_length(hi_r - lo_r) >= self.shape[0] or _fast_length(hi_c - lo_c) >= self.shape[1]:
            return 0, self.shape[0], 0, self.shape[1]
        hi_r, hi_c = lo_r + _fast_length(hi_r - lo_r), lo_c + _fast_length(hi_c - lo_c)
        if hi_r > self.shape[0]:
            lo_r, hi_r = self.shape[0] - (hi_r - lo_r), self.shape[0]
        if hi_c > self.shape[1]:
            lo_c, hi_c = self.shape[1] - (hi_c - lo_c), self.shape[1]
        return lo_r, hi_r, lo_c, hi_c

    def smooth(self, noise: np.ndarray, region: Window) -> np.ndarray:
        """The field over ``region`` of the node grid from its white noise: the whole grid's
        filter, or the same kernels over the part (exact where the kernels stay inside)."""
        if noise.shape == self.shape:
            along_rows, along_columns = self._along_rows, self._along_columns
        else:
            key = (region[0], noise.shape[0], noise.shape[1])
            found = self._transfers.get(key)
            if found is None:
                if len(self._transfers) > 64:
                    self._transfers.clear()
                found = (_gaussian_transfer(noise.shape[1], self._sigma_columns[region[0]:region[1]]).astype(np.float32),
                         _gaussian_transfer(noise.shape[0], self._sigma_rows)[0].astype(np.float32))
                self._transfers[key] = found
            along_rows, along_columns = found
        smooth = _fft.irfft(_fft.rfft(noise, axis=1) * along_rows, n=noise.shape[1], axis=1)
        return _fft.irfft(_fft.rfft(smooth, axis=0) * along_columns[:, None], n=noise.shape[0], axis=0)

    def _weights(self, first: int, last: int, step: float, pad: int) -> tuple[np.ndarray, np.ndarray]:
        at = (np.arange(first, last) + 0.5) / step + pad
        low = np.floor(at).astype(np.intp)
        return low, at - low

    def sample(self, nodes: np.ndarray, window: Window, origin: tuple[int, int] = (0, 0)) -> np.ndarray:
        """The field at the centres of the cells of ``window``, shaped (rows, columns) of it;
        ``nodes`` hold the node grid from ``origin`` on."""
        r0, r1, c0, c1 = window
        i, wi = self._weights(r0, r1, self.row_step, self.pad_rows - origin[0])
        j, wj = self._weights(c0, c1, self.column_step, self.pad_columns - origin[1])
        along = nodes[i] * (1.0 - wi)[:, None] + nodes[i + 1] * wi[:, None]
        return along[:, j] * (1.0 - wj)[None, :] + along[:, j + 1] * wj[None, :]


# Nodes per side of a block of white noise that is drawn and advanced on its own.
_BLOCK = 32


class _EvolvingNoise:
    """White noise on the nodes, each node an OU process in time, drawn block by block where
    it is asked for: a block not asked for since step j is carried to step k at once by the
    OU transition, ``a^(k-j) n + sqrt(1 - a^(2(k-j))) z``, which has the same law as k - j
    single steps. Each block's draws at each step come from a counter-based generator keyed
    by the member, the block and the step, so the noise does not depend on which blocks were
    asked for when."""

    def __init__(self, nodes: _NodeGrid, key: int, a: float):
        self._shape = nodes.shape
        self._key = key
        self._a = a
        self._blocks: dict[tuple[int, int], tuple[int, np.ndarray]] = {}

    def _draw(self, block: tuple[int, int], k: int, fresh: int) -> np.ndarray:
        bits = np.random.Philox(key=np.array([self._key, block[0] << 32 | block[1]], dtype=np.uint64),
                                # the step in the counter's top word: the draws advance its lowest,
                                # so the streams of two steps never overlap
                                counter=np.array([0, 0, fresh, k], dtype=np.uint64))
        return np.random.Generator(bits).standard_normal((2, _BLOCK, _BLOCK), dtype=np.float32)

    def at(self, k: int, region: Window) -> np.ndarray:
        """The noise (2, rows, columns) of ``region`` at step ``k``."""
        r0, r1, c0, c1 = region
        out = np.empty((2, r1 - r0, c1 - c0), dtype=np.float32)
        for bi in range(r0 // _BLOCK, (r1 - 1) // _BLOCK + 1):
            for bj in range(c0 // _BLOCK, (c1 - 1) // _BLOCK + 1):
                found = self._blocks.get((bi, bj))
                if found is None:
                    state = self._draw((bi, bj), k, 1)
                elif found[0] < k:
                    decay = self._a ** (k - found[0])
                    state = decay * found[1] + math.sqrt(1.0 - decay * decay) * self._draw((bi, bj), k, 0)
                else:
                    state = found[1]
                self._blocks[(bi, bj)] = (k, state)
                a0, a1 = max(bi * _BLOCK, r0), min((bi + 1) * _BLOCK, r1)
                b0, b1 = max(bj * _BLOCK, c0), min((bj + 1) * _BLOCK, c1)
                out[:, a0 - r0:a1 - r0, b0 - c0:b1 - c0] = \
                    state[:, a0 - bi * _BLOCK:a1 - bi * _BLOCK, b0 - bj * _BLOCK:b1 - bj * _BLOCK]
        return out


def node_grid(plan: ForecastPlan) -> Any:
    """The node grid of the plan's current field (None without a correlation length)."""
    return None if plan.current_length_m is None else _NodeGrid(plan, plan.current_length_m)


class CurrentPerturbation:
    """A member's current perturbation, in cells per second as the fields: ``at(k, window)``
    gives (du, dv) for step ``k`` over ``window``, shaped (columns, rows) of it. Steps are
    asked in order; ``changes`` says whether they differ from step to step."""

    def __init__(self, plan: ForecastPlan, rng: np.random.Generator, nodes: Any = None):
        grid, georef = plan.grid, plan.georef
        self._sign = plan.direction
        self._sigma = plan.current_sigma
        self._water = grid.T == 1
        self._ew = georef.cell_ew_m
        self._ns = georef.cell_ns_m
        self.changes = False
        if plan.current_length_m is None:
            # the field of earlier versions, bit for bit
            pu, pv = perturbation_field(grid, int(rng.integers(0, 2**31 - 1)))
            self._du = np.where(self._water, plan.direction * plan.current_sigma * pu / georef.cell_ew_m[None, :], 0.0)
            self._dv = np.where(self._water, -plan.direction * plan.current_sigma * pv / georef.cell_ns_m, 0.0)
            return
        self._nodes = nodes if nodes is not None else _NodeGrid(plan, plan.current_length_m)
        self._k = 0
        if plan.current_time_s is None:
            # frozen: one field over the whole map
            child = _child(rng, 23)
            self._state = [self._nodes.field(child), self._nodes.field(child)]
            return
        # evolving: the filter is linear, so the field of OU white noise is the OU field; the
        # noise is made and filtered only around the cells asked for
        self.changes = True
        self._noise = _EvolvingNoise(self._nodes, int(rng.integers(0, 2**63 - 1)),
                                     math.exp(-plan.dt_s / plan.current_time_s))

    def at(self, k: int, window: Window) -> tuple[np.ndarray, np.ndarray]:
        r0, r1, c0, c1 = window
        if not hasattr(self, "_nodes"):
            return self._du[c0:c1, r0:r1], self._dv[c0:c1, r0:r1]
        water = self._water[c0:c1, r0:r1]
        if self.changes:
            if k < self._k:
                raise ValueError(f"the current perturbation is at step {self._k}, step {k} was asked")
            self._k = k
            region = self._nodes.region(window)
            noise = self._noise.at(k, region)
            fields = [self._nodes.smooth(noise[c], region) for c in (0, 1)]
            east = self._nodes.sample(fields[0], window, region[::2]).T
            north = self._nodes.sample(fields[1], window, region[::2]).T
        else:
            east = self._nodes.sample(self._state[0], window).T
            north = self._nodes.sample(self._state[1], window).T
        scale = self._sign * self._sigma
        du = np.where(water, scale * east / self._ew[None, r0:r1], 0.0)
        dv = np.where(water, -scale * north / self._ns, 0.0)
        return du, dv


class WindPerturbation:
    """A member's wind offset in cells per second (the simulator's ``_wind_speed``):
    ``at(k)`` for step ``k``, asked in order; ``changes`` as for the currents."""

    def __init__(self, plan: ForecastPlan, rng: np.random.Generator):
        georef = plan.georef
        self._scale = plan.direction * np.array([-1.0 / georef.cell_ns_m, 1.0 / georef.cell_ew_m_at(plan.lat)])
        self._sigma = plan.wind_sigma
        east, north = rng.normal(0.0, plan.wind_sigma, size=2) if plan.wind_sigma > 0 else (0.0, 0.0)
        # (north, east) in m/s, in the order of the simulator's axes
        self._state = np.array([north, east])
        self.changes = plan.wind_time_s is not None and plan.wind_sigma > 0
        self._k = 0
        if self.changes:
            assert plan.wind_time_s is not None
            self._a = math.exp(-plan.dt_s / plan.wind_time_s)
            self._rng = _child(rng, 29)
        # the frozen offset as earlier versions computed it, bit for bit
        self._frozen = plan.direction * np.array([-north / georef.cell_ns_m, east / georef.cell_ew_m_at(plan.lat)])

    def _advance(self, k: int) -> None:
        if k < self._k:
            raise ValueError(f"the wind offset is at step {self._k}, step {k} was asked")
        b = math.sqrt(1.0 - self._a * self._a)
        while self._k < k:
            self._state = self._a * self._state + b * self._rng.normal(0.0, self._sigma, size=2)
            self._k += 1

    def at(self, k: int) -> np.ndarray:
        if not self.changes:
            return self._frozen
        self._advance(k)
        return self._scale * self._state

    def metres_per_second(self, k: int) -> tuple[float, float]:
        """The offset (east, north) in m/s at step ``k`` as the wind blows (a backward run
        moves against it); the particle path scales it at each particle's latitude."""
        if self.changes:
            self._advance(k)
        north, east = self._state
        return float(east), float(north)


def member_perturbations(plan: ForecastPlan, rng: np.random.Generator, nodes: Any = None
                         ) -> tuple[WindPerturbation, CurrentPerturbation | None]:
    """A member's wind offset and current perturbation (None without ``current_sigma``), drawn
    from its generator in the order earlier versions drew them; ``nodes`` is the plan's
    :func:`node_grid`, shared by the members."""
    wind = WindPerturbation(plan, rng)
    current = CurrentPerturbation(plan, rng, nodes) if plan.current_sigma > 0 else None
    return wind, current
