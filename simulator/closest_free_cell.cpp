/*
 * Rebuilds the whole free-cell index from the current density before each single-position lookup,
 * and separately removes a matrix column in place.
 */
#include "simulator/simulator.hpp"

// From the counts as they are, whoever wrote them.
void SIMULATOR::rebuild_free_cells() {
    free_cells.rebuild(map->rows, map->cols, visitable_bits, density, max_contamination_value);
}

Eigen::Vector2d SIMULATOR::get_closest_neighbourgh(Eigen::Vector2d position) {
    rebuild_free_cells();
    return closest_free(position(0), position(1));
}

void SIMULATOR::removeColumn(Eigen::MatrixXd& matrix, uint32_t column_to_remove) {
    const Eigen::Index rows = matrix.rows();
    const Eigen::Index remaining = matrix.cols() - 1;
    const Eigen::Index i = static_cast<Eigen::Index>(column_to_remove);
    // Later columns shift left over the removed one; with 5 columns and index 4, remaining is 4,
    // so the resize alone drops it.
    if (i < remaining) matrix.block(0, i, rows, remaining - i) = matrix.block(0, i + 1, rows, remaining - i);
    matrix.conservativeResize(rows, remaining);
}
