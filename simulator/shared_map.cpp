/*
 * Builds the read-only data that simulators on one map share. Both `share_map` overloads make a
 * MAP and pass it to `derive`, which checks the memory needed before constructing the SharedMap.
 * The constructor depends on its order: the values are flattened first, the bits are taken from
 * them, and the free-cell index is built from the bits.
 */
#include "simulator/shared_map.hpp"

#include <algorithm>
#include <utility>

#include "map/memory_limit.hpp"

namespace velmora {

SharedMap::SharedMap(std::shared_ptr<const MAP> loaded) : map(std::move(loaded)) {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    const std::size_t map_cols = static_cast<std::size_t>(cols);
    cell_values.resize(static_cast<std::size_t>(rows) * map_cols);
    for (int32_t cy = 0; cy < rows; ++cy) {
        const std::vector<int32_t>& values = map->grid[static_cast<std::size_t>(cy)].second;
        std::copy(values.begin(), values.end(), cell_values.begin() + static_cast<std::ptrdiff_t>(cy * map_cols));
    }
    // Rounded up to whole 64-bit words: 100 cells take 2 words, and cell 70 is bit 6 of word 1.
    visitable_bits.assign((cell_values.size() + 63) / 64, 0);
    for (std::size_t i = 0; i < cell_values.size(); ++i)
        if (cell_values[i] == 1) visitable_bits[i >> 6] |= uint64_t(1) << (i & 63);
    empty_index.rebuild_empty(rows, cols, visitable_bits.data());
}

namespace {
std::shared_ptr<const SharedMap> derive(std::shared_ptr<const MAP> map) {
    // The flattened grid and its bits, before either is built.
    require_memory(static_cast<double>(map->rows) * map->cols, sizeof(int32_t) + 2.0 / 8,
                   "the flattened grid of the map");
    return std::make_shared<const SharedMap>(std::move(map));
}
}  // namespace

std::shared_ptr<const SharedMap> share_map(Eigen::MatrixXi base_matrix) {
    return derive(std::make_shared<const MAP>(std::move(base_matrix)));
}

std::shared_ptr<const SharedMap> share_map(std::string path) {
    return derive(std::make_shared<const MAP>(std::move(path)));
}

}  // namespace velmora
