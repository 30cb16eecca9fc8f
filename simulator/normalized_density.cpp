#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "simulator/simulator.hpp"

Eigen::MatrixXd SIMULATOR::get_normalized_density(bool gaussian) const {
    Eigen::MatrixXd result(map->cols, map->rows);
    get_normalized_density(gaussian, result);
    return result;
}

void SIMULATOR::get_normalized_density(bool gaussian, Eigen::Ref<Eigen::MatrixXd> result) const {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    result.setZero();
    // Before the first complete reset there are no particles: every count is 0.
    const Eigen::MatrixXi no_particles = density.size() == 0 ? Eigen::MatrixXi::Zero(cols, rows) : Eigen::MatrixXi();
    const Eigen::MatrixXi& counts = density.size() == 0 ? no_particles : density;
    const double divisor = static_cast<double>(max_contamination_value);

    if (!gaussian) {
        for (const auto& cell : map->visitable)
            result(cell.first, cell.second) = static_cast<double>(counts(cell.first, cell.second)) / divisor;
        return;
    }
    // A cell far from any oil sums only exact zeros and reads 0.0, so only cells within
    // two of a counted, non-zero count are computed. With a divisor of 0 a zero count
    // gives NaN, and every cell must be computed.
    std::vector<uint8_t> near_oil;
    if (max_contamination_value != 0) {
        near_oil.assign(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 0);
        for (int32_t j = 2; j <= rows - 2; ++j) {
            for (int32_t i = 2; i <= cols - 3; ++i) {
                if (counts(i, j) == 0 || cell_value(i, j) == 0) continue;
                for (int32_t near_y = std::max(j - 2, 0); near_y <= std::min(j + 2, rows - 1); ++near_y)
                    for (int32_t near_x = std::max(i - 2, 0); near_x <= std::min(i + 2, cols - 1); ++near_x)
                        near_oil[static_cast<std::size_t>(near_x) + static_cast<std::size_t>(near_y) * static_cast<std::size_t>(cols)] = 1;
            }
        }
    }
    for (const auto& cell : map->visitable) {
        const int32_t cx = cell.first;
        const int32_t cy = cell.second;
        if (!near_oil.empty() &&
            !near_oil[static_cast<std::size_t>(cx) + static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols)])
            continue;
        double sum = result(cx, cy);
        double weights = kernel_sum;
        for (int a = 0; a < 5; ++a) {
            const int32_t i = cx - 2 + a;
            // The band of cells that count is 2..cols-3 along x but 2..rows-2 along y.
            if (i < 2 || i > cols - 3) {
                for (int b = 0; b < 5; ++b) weights -= kernel[a][b];
                continue;
            }
            for (int b = 0; b < 5; ++b) {
                const int32_t j = cy - 2 + b;
                const double w = kernel[a][b];
                if (j >= 2 && j <= rows - 2 && cell_value(i, j) != 0)
                    sum += static_cast<double>(counts(i, j)) * w / divisor;
                else
                    weights -= w;
            }
        }
        result(cx, cy) = sum / weights;
    }
}

namespace {

// One visitable cell of the smoothed output, with the arithmetic of the whole-map pass
// above in the same order (the running sum from 0.0, the divisor kept by subtracting the
// weights of the cells that do not count, in window order), so that a window reads the
// same bits as the whole map. `oil` tells whether a counted cell held a non-zero count.
template <class Counts>
double smoothed_cell(const SIMULATOR& sim, const Counts& counts, int32_t cx, int32_t cy, double divisor, bool& oil) {
    const int32_t rows = sim.map->rows;
    const int32_t cols = sim.map->cols;
    double sum = 0.0;
    double weights = sim.kernel_sum;
    for (int a = 0; a < 5; ++a) {
        const int32_t i = cx - 2 + a;
        if (i < 2 || i > cols - 3) {
            for (int b = 0; b < 5; ++b) weights -= sim.kernel[a][b];
            continue;
        }
        for (int b = 0; b < 5; ++b) {
            const int32_t j = cy - 2 + b;
            const double w = sim.kernel[a][b];
            if (j >= 2 && j <= rows - 2 && sim.cell_value(i, j) != 0) {
                const int count = counts(i, j);
                oil |= count != 0;
                sum += static_cast<double>(count) * w / divisor;
            } else {
                weights -= w;
            }
        }
    }
    return sum / weights;
}

// Counts before the first complete reset, when `density` holds no cells: all zero.
struct NoParticles {
    int operator()(int32_t, int32_t) const { return 0; }
};

// The window at (x0, y0) the size of `result`, every cell through smoothed_cell.
template <class Counts>
void smoothed_cells(const SIMULATOR& sim, const Counts& counts, int32_t x0, int32_t y0,
                    Eigen::Ref<Eigen::MatrixXd> result) {
    const double divisor = static_cast<double>(sim.max_contamination_value);
    for (int64_t j = 0; j < result.cols(); ++j) {
        for (int64_t i = 0; i < result.rows(); ++i) {
            const int32_t cx = x0 + static_cast<int32_t>(i);
            const int32_t cy = y0 + static_cast<int32_t>(j);
            double value = 0.0;
            if (sim.cell_value(cx, cy) == 1) {
                bool oil = false;
                const double smoothed = smoothed_cell(sim, counts, cx, cy, divisor, oil);
                // The whole-map pass leaves a cell with no oil in reach at 0.0 unless the
                // divisor is 0 (see there).
                if (oil || sim.max_contamination_value == 0) value = smoothed;
            }
            result(i, j) = value;
        }
    }
}

bool finite_kernel(const SIMULATOR& sim) {
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b)
            if (!std::isfinite(sim.kernel[a][b])) return false;
    return true;
}

// A tile with its margin of 2 on each side fits one 64-bit mask per line, and its
// running sums (below) stay small on the stack.
constexpr int64_t kTile = 28;

// Bit e of lines[f] is set where cell (x0 - 2 + e, y0 - 2 + f) is in the band of cells
// that count (2..cols-3 along x, 2..rows-2 along y) and passes `test(i, j)`. The window
// of cell (x0 + i, y0 + j) is bits i..i+4 of lines j..j+4, window row a at bit i + a.
// `skip(j, i_lo, i_hi)` may say that no cell of a line passes. Returns the union.
template <class Test, class Skip>
uint64_t band_masks(const SIMULATOR& sim, int32_t x0, int32_t y0, int64_t nx, int64_t ny, uint64_t* lines,
                    const Test& test, const Skip& skip) {
    const int32_t i_lo = std::max(x0 - 2, 2);
    const int32_t i_hi = std::min(x0 + static_cast<int32_t>(nx) + 1, sim.map->cols - 3);
    const int32_t j_lo = std::max(y0 - 2, 2);
    const int32_t j_hi = std::min(y0 + static_cast<int32_t>(ny) + 1, sim.map->rows - 2);
    std::fill(lines, lines + ny + 4, uint64_t(0));
    uint64_t any = 0;
    for (int32_t j = j_lo; j <= j_hi; ++j) {
        if (skip(j, i_lo, i_hi)) continue;
        uint64_t bits = 0;
        for (int32_t i = i_lo; i <= i_hi; ++i) bits |= static_cast<uint64_t>(test(i, j)) << (i - x0 + 2);
        lines[j - y0 + 2] = bits;
        any |= bits;
    }
    return any;
}

// Bits 0, 5, 10, 15 and 20: window row 0 of a 5 x 5 pattern whose bit 5b + a stands
// for window cell (a, b).
constexpr uint32_t kRow = 0x108421u;

// The 5 x 5 pattern of the window at bit i of lines j..j+4.
uint32_t pattern(const uint64_t* lines, int64_t i, int64_t j) {
    uint32_t p = 0;
    for (int b = 0; b < 5; ++b) p |= static_cast<uint32_t>((lines[j + b] >> i) & 31u) << (5 * b);
    return p;
}

// The window at (x0, y0), at most kTile square, for a non-zero divisor. There a counted
// cell with count 0 adds a zero (+0.0, or -0.0 for a negative divisor) to the running
// sum, which is never -0.0 (it starts at +0.0, and a sum that cancels gives +0.0), so
// the sum is unchanged: only the counted non-zero counts are added, in window order.
// A cell with none of them in reach reads 0.0, as in the whole-map pass. The divisor
// of the weights is kept as there, by subtraction in window order.
void smoothed_tile(const SIMULATOR& sim, int32_t x0, int32_t y0, Eigen::Ref<Eigen::MatrixXd> result) {
    const int64_t nx = result.rows();
    const int64_t ny = result.cols();
    const Eigen::MatrixXi& density = sim.density;
    uint64_t oil[kTile + 4];
    const auto no_counts = [&](int32_t j, int32_t i_lo, int32_t i_hi) {
        const int* line = &density(0, j);
        int any = 0;
        for (int32_t i = i_lo; i <= i_hi; ++i) any |= line[i];
        return any == 0;
    };
    const auto holds_oil = [&](int32_t i, int32_t j) { return (density(i, j) != 0) & (sim.cell_value(i, j) != 0); };
    if (band_masks(sim, x0, y0, nx, ny, oil, holds_oil, no_counts) == 0) {
        result.setZero();
        return;
    }
    // A zero count times a weight that is not finite would be NaN, not zero.
    if (!finite_kernel(sim)) {
        smoothed_cells(sim, density, x0, y0, result);
        return;
    }
    uint64_t counted[kTile + 4];
    band_masks(
        sim, x0, y0, nx, ny, counted, [&](int32_t i, int32_t j) { return sim.cell_value(i, j) != 0; },
        [](int32_t, int32_t, int32_t) { return false; });
    // The running sums of the tile's cells, y fastest, with room for the terms of cells
    // up to 4 outside the tile so that every term lands: cell (x0 + i, y0 + j) is at
    // (i + 4) * stride + j + 4.
    const int64_t stride = ny + 8;
    double sums[(kTile + 8) * (kTile + 8)];
    std::fill(sums, sums + (nx + 8) * stride, 0.0);
    // Each count is added to the sums of the cells in its reach. Taken in order of x,
    // then y, the counts reach every cell in its window order (a, then b).
    uint64_t columns[kTile + 4] = {};
    for (int64_t f = 0; f < ny + 4; ++f)
        for (uint64_t m = oil[f]; m != 0; m &= m - 1) columns[__builtin_ctzll(m)] |= uint64_t(1) << f;
    const double divisor = static_cast<double>(sim.max_contamination_value);
    for (int64_t e = 0; e < nx + 4; ++e) {
        const int32_t i = x0 - 2 + static_cast<int32_t>(e);
        for (uint64_t m = columns[e]; m != 0; m &= m - 1) {
            const int64_t f = __builtin_ctzll(m);
            const double count = static_cast<double>(density(i, y0 - 2 + static_cast<int32_t>(f)));
            // This count is window cell (a, b) of the cell at tile offset (e - a, f - b).
            for (int a = 0; a < 5; ++a) {
                double* line = sums + (e - a + 4) * stride + f;
                for (int b = 0; b < 5; ++b) line[4 - b] += count * sim.kernel[a][b] / divisor;
            }
        }
    }
    for (int64_t j = 0; j < ny; ++j) {
        const uint64_t reach = oil[j] | oil[j + 1] | oil[j + 2] | oil[j + 3] | oil[j + 4];
        for (int64_t i = 0; i < nx; ++i) {
            const int32_t cx = x0 + static_cast<int32_t>(i);
            const int32_t cy = y0 + static_cast<int32_t>(j);
            double value = 0.0;
            if (((reach >> i) & 31u) != 0 && sim.cell_value(cx, cy) == 1) {
                const uint32_t not_counted = ~pattern(counted, i, j) & 0x1ffffffu;
                double weights = sim.kernel_sum;
                for (int a = 0; a < 5; ++a) {
                    for (uint32_t m = (not_counted >> a) & kRow; m != 0; m &= m - 1)
                        weights -= sim.kernel[a][__builtin_ctz(m) / 5];
                }
                value = sums[(i + 4) * stride + j + 4] / weights;
            }
            result(i, j) = value;
        }
    }
}

}  // namespace

void SIMULATOR::get_normalized_density_window(bool gaussian, int32_t x0, int32_t y0,
                                              Eigen::Ref<Eigen::MatrixXd> result) const {
    const int64_t nx = result.rows();
    const int64_t ny = result.cols();
    if (x0 < 0 || y0 < 0 || x0 + nx > map->cols || y0 + ny > map->rows)
        throw std::out_of_range("density window outside the map");
    const bool counted = density.size() != 0;
    if (!gaussian) {
        const double divisor = static_cast<double>(max_contamination_value);
        for (int64_t j = 0; j < ny; ++j) {
            for (int64_t i = 0; i < nx; ++i) {
                const int32_t cx = x0 + static_cast<int32_t>(i);
                const int32_t cy = y0 + static_cast<int32_t>(j);
                double value = 0.0;
                if (cell_value(cx, cy) == 1) value = static_cast<double>(counted ? density(cx, cy) : 0) / divisor;
                result(i, j) = value;
            }
        }
        return;
    }
    // With a divisor of 0 every term is NaN or infinite and every cell is computed.
    if (max_contamination_value == 0) {
        if (counted)
            smoothed_cells(*this, density, x0, y0, result);
        else
            smoothed_cells(*this, NoParticles{}, x0, y0, result);
        return;
    }
    if (!counted) {
        result.setZero();
        return;
    }
    for (int64_t j = 0; j < ny; j += kTile)
        for (int64_t i = 0; i < nx; i += kTile)
            smoothed_tile(*this, x0 + static_cast<int32_t>(i), y0 + static_cast<int32_t>(j),
                          result.block(i, j, std::min(kTile, nx - i), std::min(kTile, ny - j)));
}
