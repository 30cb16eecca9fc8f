#include "simulator/simulator.hpp"

#include <cmath>
#include <iostream>
#include <new>
#include <stdexcept>

#include "map/memory_limit.hpp"
#include "simulator/huge_pages.hpp"

namespace {

// Eigen's size checks report a negative size as std::bad_alloc in builds without
// assertions; make it the same in every build.
Eigen::MatrixXi sized_source_points(int number_of_sources) {
    if (number_of_sources < 0) throw std::bad_alloc();
    // The factor 2.0 makes the product a double, so a count above 2^30 does not overflow int
    // before the check.
    velmora::require_memory(2.0 * number_of_sources, sizeof(int32_t), "source_points for the number of sources");
    return Eigen::MatrixXi::Zero(2, number_of_sources);
}

}  // namespace

SIMULATOR::SIMULATOR(std::string _filepath, const velmora::SimulatorParameters& parameters)
    : SIMULATOR(std::move(_filepath), parameters, FromMapSource{}) {}

SIMULATOR::SIMULATOR(Eigen::MatrixXi base_matrix, const velmora::SimulatorParameters& parameters)
    : SIMULATOR(std::move(base_matrix), parameters, FromMapSource{}) {}

SIMULATOR::SIMULATOR(std::shared_ptr<const velmora::SharedMap> shared, const velmora::SimulatorParameters& parameters)
    : SIMULATOR(std::move(shared), parameters, FromMapSource{}) {}

namespace {
std::shared_ptr<const velmora::SharedMap> map_of(std::string path) { return velmora::share_map(std::move(path)); }
std::shared_ptr<const velmora::SharedMap> map_of(Eigen::MatrixXi base_matrix) {
    return velmora::share_map(std::move(base_matrix));
}
// Refuses null here, before `start` dereferences the pointer.
std::shared_ptr<const velmora::SharedMap> map_of(std::shared_ptr<const velmora::SharedMap> shared) {
    if (!shared) throw std::invalid_argument("no shared map given");
    return shared;
}
}  // namespace

template <class MapSource>
SIMULATOR::SIMULATOR(MapSource&& map_source, const velmora::SimulatorParameters& p, FromMapSource)
    : kernel(), map(), generator() {
    start(map_of(std::forward<MapSource>(map_source)), p);
}

SIMULATOR::~SIMULATOR() {
    velmora::Spares::give(u);
    velmora::Spares::give(v);
    velmora::Spares::give(current_pairs);
    velmora::Spares::give(density);
    velmora::Spares::give(x);
    velmora::Spares::give(y);
}

void SIMULATOR::restart(std::shared_ptr<const velmora::SharedMap> shared,
                        const velmora::SimulatorParameters& parameters) {
    std::shared_ptr<const velmora::SharedMap> next = map_of(std::move(shared));
    // After a complete reset, steps and removals keep one count per particle in its
    // cell, so clearing the particles' cells clears every count. A failed reset may
    // have left counts of other particles: those are cleared in full by the reset.
    counts_cleared = false;
    if (episode_complete && density.rows() == next->map->cols && density.cols() == next->map->rows) {
        const double* const p = contamination_position.data();
        for (Eigen::Index i = 0; i < contamination_position.cols(); ++i)
            density(static_cast<int32_t>(p[2 * i]), static_cast<int32_t>(p[2 * i + 1])) = 0;
        counts_cleared = true;
    }
    start(std::move(next), parameters);
}

void SIMULATOR::start(std::shared_ptr<const velmora::SharedMap> shared, const velmora::SimulatorParameters& p) {
    dt = p.dt;
    kw = p.kw;
    kc = p.kc;
    gamma = p.gamma;
    flow = p.flow;
    number_of_sources = p.number_of_sources;
    max_contamination_value = p.max_contamination_value;
    source_fuel = p.source_fuel;
    random_seed = p.random_seed;
    emission_accumulator = 0.0f;
    initiated = false;
    iteration = 0;
    kernel_sigma = 1.0;
    triangular = p.triangular;
    current_scale = 1.0;
    current_exponent = 1.2;
    episode_complete = false;
    shared_map = std::move(shared);
    map = shared_map->map;
    construct();
}

void SIMULATOR::construct() {
    source_points = sized_source_points(number_of_sources);

    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    // The coordinate grids depend on the extent alone and nothing writes them after
    // this: a restart on a map of the same extent keeps them.
    if (y.rows() != rows || y.cols() != cols || x.rows() != rows || x.cols() != cols) {
        // Both grids are counted together, 8 bytes a cell, before either is resized.
        velmora::require_memory(static_cast<double>(rows) * cols, 2 * sizeof(int32_t),
                                "the coordinate grids of the map");
        // Each spaced line evaluated once, then copied: replicating the expression
        // would evaluate it again for every cell.
        const Eigen::VectorXi row_of = Eigen::VectorXi::LinSpaced(rows, 0, rows);
        const Eigen::RowVectorXi column_of = Eigen::RowVectorXi::LinSpaced(cols, 0, cols);
        velmora::resize_fresh(y, rows, cols);
        velmora::resize_fresh(x, rows, cols);
        for (int32_t c = 0; c < cols; ++c) {
            y.col(c) = row_of;
            x.col(c).setConstant(column_of(c));
        }
    }

    map_cols = static_cast<std::size_t>(cols);
    // Raw pointers into vectors that `shared_map` owns: they are valid only while it holds that
    // map and must be set again whenever it is replaced.
    cell_values = shared_map->cell_values.data();
    visitable_bits = shared_map->visitable_bits.data();
    interrupt_budget.owner = this;
    // The budget knows its owner only as a void pointer, so the free-cell search can reach the
    // private `poll_interrupt` without knowing this class. The stored `this` stays right because a
    // simulator cannot be copied.
    interrupt_budget.poll = [](void* owner) { static_cast<SIMULATOR*>(owner)->poll_interrupt(); };

    seed_generator();
    build_kernel();
}

void SIMULATOR::seed_generator() {
    if (random_seed == -1) {
        // Opened for this read only: a simulator holds no file descriptor.
        std::random_device entropy("/dev/urandom");
        generator.seed(static_cast<uint32_t>(entropy()));
        std::cout << "no seed specified (-1), using random seed" << "\n" << std::flush;
    } else {
        generator.seed(static_cast<uint32_t>(random_seed));
    }
}

void SIMULATOR::build_kernel() {
    const double sigma = kernel_sigma;
    const double s = (sigma + sigma) * sigma;
    const double d = M_PI * s;
    // Cleared first because the loop adds to it, and a restart runs this again on the same object.
    kernel_sum = 0.0;
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
            const double dx = a - 2;
            const double dy = b - 2;
            const double r = std::sqrt(dx * dx + dy * dy);
            // With sigma 1, s is 2 and d is about 6.283, so the centre weighs about 0.159 and a
            // corner, at squared distance 8, about 0.0029. The weights are stored undivided by
            // their sum, about 0.982, which `kernel_sum` keeps separately. Squaring the root can
            // differ from dx * dx + dy * dy in the last bit, so shortening the expression could
            // change results.
            kernel[a][b] = std::exp(-(r * r) / s) / d;
            kernel_sum += kernel[a][b];
        }
    }
}
