#include <cmath>
#include <iostream>

#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

// Ring r holds the offsets whose truncated distance is r, in the order j (x offset)
// outer, k inner, each from -r to r. They are computed once per ring and reused.
void SIMULATOR::ensure_rings(int32_t up_to) {
    if (ring_start.empty()) ring_start.push_back(0);
    for (int32_t r = static_cast<int32_t>(ring_start.size()); r <= up_to; ++r) {
        for (int32_t j = -r; j <= r; ++j) {
            for (int32_t k = -r; k <= r; ++k) {
                const int64_t squared = static_cast<int64_t>(j) * j + static_cast<int64_t>(k) * k;
                if (static_cast<int64_t>(std::sqrt(static_cast<double>(squared))) == r)
                    ring_offsets.emplace_back(j, k);
            }
        }
        ring_start.push_back(ring_offsets.size());
    }
}

Eigen::Vector2d SIMULATOR::get_closest_neighbourgh(Eigen::Vector2d position) {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    const int32_t limit = rows / 3 + cols / 3;
    const double px = position(0);
    const double py = position(1);
    for (int32_t r = 1; r <= limit; ++r) {
        ensure_rings(r);
        candidates.clear();
        for (std::size_t o = ring_start[static_cast<std::size_t>(r - 1)]; o < ring_start[static_cast<std::size_t>(r)];
             ++o) {
            const double cx = px + ring_offsets[o].first;
            const double cy = py + ring_offsets[o].second;
            if (!position_inside(cx, cy)) continue;
            const int32_t ix = static_cast<int32_t>(cx);
            const int32_t iy = static_cast<int32_t>(cy);
            if (cell_visitable(ix, iy) && density(ix, iy) < max_contamination_value)
                candidates.emplace_back(cx, cy);
        }
        if (!candidates.empty()) {
            const int32_t n = static_cast<int32_t>(candidates.size());
            return candidates[static_cast<std::size_t>(velmora::integer_draw(generator, 0, n - 1))];
        }
    }
    std::cout << "looked for too long" << "\n" << std::flush;
    return position;
}

void SIMULATOR::removeColumn(Eigen::MatrixXd& matrix, uint32_t column_to_remove) {
    const Eigen::Index rows = matrix.rows();
    const Eigen::Index remaining = matrix.cols() - 1;
    const Eigen::Index i = static_cast<Eigen::Index>(column_to_remove);
    if (i < remaining) matrix.block(0, i, rows, remaining - i) = matrix.block(0, i + 1, rows, remaining - i);
    matrix.conservativeResize(rows, remaining);
}
