"""An independent, slow, plain-Python model of the simulator, used to check the
extension bit for bit on small maps. Raw MT19937 outputs come from NumPy's
MT19937 with the classic 32-bit seeding."""

from __future__ import annotations

import math

import numpy as np

PI_EXTENDED = np.longdouble("3.141592653589793238462643383279502884")


class Engine:
    def __init__(self, seed: int) -> None:
        self.seed(seed)

    def seed(self, seed: int) -> None:
        self._bits = np.random.MT19937(0)
        self._bits._legacy_seeding(seed & 0xFFFFFFFF)

    def __call__(self) -> int:
        return int(self._bits.random_raw())

    def integer(self, a: int, b: int) -> int:
        if a == b:
            return a
        span = b - a
        mask = (1 << span.bit_length()) - 1
        while True:
            value = self() & mask
            if value <= span:
                return a + value

    def real(self, a: float, b: float) -> float:
        o1 = self()
        o2 = self()
        c = (float(o1) + float(o2) * 4294967296.0) * 2.0**-64
        return (b - a) * c + a


def linspaced(n: int) -> list[int]:
    if n == 0:
        return []
    if n == 1:
        return [n]
    if n == 2:
        return [0, 2]
    return list(range(n))


def trunc(c: float) -> int:
    return int(c)  # toward zero


class Reference:
    def __init__(self, base, dt=10.0, kw=0.5, kc=1.0, gamma=1.0, flow=50.0, sources=3, mcv=5, fuel=1000,
                 seed=1, triangular=False):
        self.base = np.asarray(base, dtype=np.int32)
        if self.base.ndim == 1:
            self.base = self.base.reshape(-1, 1)
        self.cols, self.rows = self.base.shape
        self.dt, self.kw, self.kc, self.gamma, self.flow = dt, kw, kc, gamma, flow
        self.nsrc, self.mcv, self.fuel = sources, mcv, fuel
        self.triangular = triangular
        self.acc = np.float32(0.0)
        self.iteration = 0
        self.visitable = [(x, y) for y in range(self.rows) for x in range(self.cols) if self.base[x, y] == 1]
        ly, lx = linspaced(self.rows), linspaced(self.cols)
        self.ygrid = np.array([[ly[r]] * self.cols for r in range(self.rows)], dtype=np.int64).reshape(self.rows, self.cols)
        self.xgrid = np.array([lx] * self.rows, dtype=np.int64).reshape(self.rows, self.cols)
        self.engine = Engine(seed)
        self.source_points = np.zeros((2, sources), dtype=np.int32)
        sigma = 1.0
        s = (sigma + sigma) * sigma
        d = math.pi * s
        self.kernel = [[0.0] * 5 for _ in range(5)]
        self.kernel_sum = 0.0
        for a in range(5):
            for b in range(5):
                dx, dy = float(a - 2), float(b - 2)
                r = math.sqrt(dx * dx + dy * dy)
                self.kernel[a][b] = math.exp(-(r * r) / s) / d
                self.kernel_sum += self.kernel[a][b]

    # -- cells
    def inside(self, px: float, py: float) -> bool:
        return -1.0 < px < self.cols and -1.0 < py < self.rows

    def value(self, cx: int, cy: int) -> int:
        return int(self.base[cx, cy])

    # -- episode
    def reset(self, seed=-1, sources=None, v=None, u=None, wind=None, particles=None):
        e = self.engine
        if seed != -1:
            e.seed(seed)
        self.iteration = 0
        if sources is not None:
            self.source_points = np.array(sources, dtype=np.int32)
        else:
            for s in range(self.nsrc):
                k = e.integer(0, len(self.visitable) - 1)
                self.source_points[:, s] = self.visitable[k]
        if wind is not None:
            self.wind = [float(w) for w in wind]
        else:
            self.wind = [e.real(-1.0, 1.0), e.real(-1.0, 1.0)]
        if particles is not None:
            self.particles = [(float(px), float(py)) for px, py in np.asarray(particles, dtype=np.float64).T]
        else:
            self.particles = [(float(sx), float(sy)) for sx, sy in self.source_points.T]
        if u is not None:
            self.u = np.array(u, dtype=np.float64)
            self.v = np.array(v, dtype=np.float64)
        elif self.triangular:
            self._triangular()
        else:
            self._cellular()
        self.density = np.zeros((self.cols, self.rows), dtype=np.int64)
        for px, py in self.particles:
            self.density[trunc(px), trunc(py)] += 1

    def _triangular(self):
        e = self.engine
        self.u = np.zeros((self.rows, self.cols))
        self.v = np.zeros((self.rows, self.cols))
        sx, sy = float(self.source_points[0, 0]), float(self.source_points[1, 0])
        for y in range(1, self.rows - 1):
            for x in range(1, self.cols - 1):
                dx, dy = x - sx, y - sy
                if dx == 0 and dy == 0:
                    first, second = e.integer(-1, 1), e.integer(-1, 1)
                    self.u[y, x] = first * 1.0
                    self.v[y, x] = second * 1.0
                elif abs(dx) > abs(dy):
                    self.v[y, x] = (1.0 * dx) / abs(dx) ** 1.2
                else:
                    self.u[y, x] = (1.0 * dy) / abs(dy) ** 1.2

    def _cellular(self):
        e = self.engine
        cx = e.integer(0, self.rows - 1)
        cy = e.integer(0, self.cols - 1)
        DX = (self.xgrid - cx).astype(np.float64)
        DY = (self.ygrid - cy).astype(np.float64)
        U = [e.real(3.0, 100.0) for _ in range(4)]
        k1 = float(PI_EXTENDED / np.longdouble(U[0]))
        k2 = math.pi / U[1]
        k3 = float(PI_EXTENDED / np.longdouble(U[2]))
        k4 = math.pi / U[3]
        self.u = np.zeros((self.rows, self.cols))
        self.v = np.zeros((self.rows, self.cols))
        for r in range(self.rows):
            for c in range(self.cols):
                self.u[r, c] = math.sin(k1 * DX[r, c]) * math.cos(k2 * DY[r, c])
                self.v[r, c] = -math.cos(k3 * DX[r, c]) * math.sin(k4 * DY[r, c])

    def spreading(self):
        ux = self.engine.real(-2.0, 2.0)
        uy = self.engine.real(-2.0, 2.0)
        return self.gamma * ux, self.gamma * uy

    def closest(self, px: float, py: float):
        limit = self.rows // 3 + self.cols // 3
        for r in range(1, limit + 1):
            found = []
            for j in range(-r, r + 1):
                for k in range(-r, r + 1):
                    if int(math.sqrt(float(j * j + k * k))) != r:
                        continue
                    cx, cy = px + j, py + k
                    if not self.inside(cx, cy):
                        continue
                    ix, iy = trunc(cx), trunc(cy)
                    if self.value(ix, iy) == 1 and self.density[ix, iy] < self.mcv:
                        found.append((cx, cy))
            if found:
                return found[self.engine.integer(0, len(found) - 1)]
        return px, py

    def step(self):
        wx, wy = self.kw * self.wind[0], self.kw * self.wind[1]
        kept = []
        for px, py in self.particles:
            ox, oy = trunc(px), trunc(py)
            rx, ry = self.spreading()
            kx = self.kc * self.v[oy, ox]
            ky = self.kc * self.u[oy, ox]
            nx = ((kx + wx) * self.dt + rx) + px
            ny = ((ky + wy) * self.dt + ry) + py
            if not self.inside(nx, ny):
                self.density[ox, oy] -= 1
                continue
            if self.value(trunc(nx), trunc(ny)) != 1:
                kept.append((px, py))
                continue
            self.density[ox, oy] -= 1
            if self.density[trunc(nx), trunc(ny)] >= self.mcv:
                nx, ny = self.closest(nx, ny)
            kept.append((nx, ny))
            self.density[trunc(nx), trunc(ny)] += 1
        self.particles = kept
        if self.source_points.shape[1] >= 1 and self.fuel > 0:
            for sx, sy in self.source_points.T:
                if self.fuel <= 0:
                    break
                self.acc = np.float32(float(self.acc) + self.flow)
                while float(self.acc) * self.dt > 1.0 and self.fuel > 0:
                    rx, ry = self.spreading()
                    qx, qy = rx + float(sx), ry + float(sy)
                    if self.inside(qx, qy):
                        if self.value(trunc(qx), trunc(qy)) == 0:
                            qx, qy = float(sx), float(sy)
                        if self.density[trunc(qx), trunc(qy)] >= self.mcv:
                            qx, qy = self.closest(qx, qy)
                        self.particles.append((qx, qy))
                        self.density[trunc(qx), trunc(qy)] += 1
                        self.fuel -= 1
                    self.acc = np.float32(self.acc - np.float32(1.0))
        self.iteration += 1

    def positions(self) -> np.ndarray:
        return np.array(self.particles, dtype=np.float64).reshape(-1, 2).T

    def normalized(self, gaussian: bool) -> np.ndarray:
        out = np.zeros((self.cols, self.rows))
        m = float(self.mcv)
        for x, y in self.visitable:
            if not gaussian:
                out[x, y] = float(self.density[x, y]) / m
                continue
            total, weights = 0.0, self.kernel_sum
            for a in range(5):
                for b in range(5):
                    i, j = x - 2 + a, y - 2 + b
                    w = self.kernel[a][b]
                    if 2 <= i <= self.cols - 3 and 2 <= j <= self.rows - 2 and self.base[i, j] != 0:
                        total += float(self.density[i, j]) * w / m
                    else:
                        weights -= w
            out[x, y] = total / weights
        return out
