#include <algorithm>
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

}  // namespace

void SIMULATOR::get_normalized_density_window(bool gaussian, int32_t x0, int32_t y0,
                                              Eigen::Ref<Eigen::MatrixXd> result) const {
    const int64_t nx = result.rows();
    const int64_t ny = result.cols();
    if (x0 < 0 || y0 < 0 || x0 + nx > map->cols || y0 + ny > map->rows)
        throw std::out_of_range("density window outside the map");
    const double divisor = static_cast<double>(max_contamination_value);
    const bool counted = density.size() != 0;
    for (int64_t j = 0; j < ny; ++j) {
        for (int64_t i = 0; i < nx; ++i) {
            const int32_t cx = x0 + static_cast<int32_t>(i);
            const int32_t cy = y0 + static_cast<int32_t>(j);
            double value = 0.0;
            if (cell_value(cx, cy) == 1) {
                if (!gaussian) {
                    value = static_cast<double>(counted ? density(cx, cy) : 0) / divisor;
                } else {
                    bool oil = false;
                    const double smoothed = counted ? smoothed_cell(*this, density, cx, cy, divisor, oil)
                                                    : smoothed_cell(*this, NoParticles{}, cx, cy, divisor, oil);
                    // The whole-map pass leaves a cell with no oil in reach at 0.0 unless the
                    // divisor is 0 (see there).
                    if (oil || max_contamination_value == 0) value = smoothed;
                }
            }
            result(i, j) = value;
        }
    }
}
