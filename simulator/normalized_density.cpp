#include <algorithm>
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
