#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "map/map.hpp"
#include "simulator/free_cells.hpp"

namespace velmora {

// What a simulator derives from its map alone, built once and never changed
// afterwards: the map, its grid flattened in the layout of `density`
// (x + y * cols), its value-1 cells as bits, and the free-cell index of an
// episode without particles.
//
// A pool of simulators on one map builds it once and hands the same pointer to
// every simulator it creates (SIMULATOR's constructor taking a SharedMap), which
// then skips loading the map and deriving these arrays:
//
//     auto world = velmora::share_map(grid);                  // once per pool
//     auto sim = std::make_unique<SIMULATOR>(world, parameters);  // every episode
//
// Simulators only read it, so simulators on other threads may share it.
struct SharedMap {
    std::shared_ptr<const MAP> map;
    std::vector<int32_t> cell_values;
    std::vector<uint64_t> visitable_bits;
    FreeCells empty_index;

    explicit SharedMap(std::shared_ptr<const MAP> loaded);
};

std::shared_ptr<const SharedMap> share_map(Eigen::MatrixXi base_matrix);
std::shared_ptr<const SharedMap> share_map(std::string path);

}  // namespace velmora
