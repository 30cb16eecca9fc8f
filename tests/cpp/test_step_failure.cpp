// A step that runs out of memory in the closest-free-cell search keeps every
// particle and counts that agree with the positions.
#include <cstdlib>
#include <new>

#include "check.hpp"
#include "simulator/simulator.hpp"

namespace {
long allocations_until_failure = -1;  // negative: never fail
}

void* operator new(std::size_t size) {
    if (allocations_until_failure == 0) {
        allocations_until_failure = -1;
        throw std::bad_alloc();
    }
    if (allocations_until_failure > 0) --allocations_until_failure;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST_CASE("out of memory in the search leaves a consistent state") {
    // Capacity 1 on an open 20 x 20 sea, ten particles in one row of cells, a calm sea:
    // every particle after the first targets a full cell and searches.
    SIMULATOR sim(Eigen::MatrixXi::Ones(20, 20), 1.0, 0.0, 0.0, 0.3, 0.0, 1, 1, 0, 3, false);
    Eigen::MatrixXd particles(2, 10);
    for (int i = 0; i < 10; ++i) {
        particles(0, i) = 10.5;
        particles(1, i) = 5.5 + i * 0.01;
    }
    Eigen::MatrixXi sources(2, 1);
    sources << 0, 0;
    Eigen::VectorXd wind = Eigen::VectorXd::Zero(2);
    sim.reset(-1, sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, particles);
    check::Capture quiet;
    allocations_until_failure = 0;
    bool thrown = false;
    try {
        sim.step();
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    allocations_until_failure = -1;
    CHECK(thrown);
    CHECK_EQ(sim.contamination_position.cols(), 10);
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(20, 20);
    for (Eigen::Index i = 0; i < sim.contamination_position.cols(); ++i)
        counts(static_cast<int>(sim.contamination_position(0, i)), static_cast<int>(sim.contamination_position(1, i))) += 1;
    CHECK(counts == sim.density);
    CHECK_EQ(sim.iteration, 0);
    sim.step();  // and the simulator goes on
    CHECK_EQ(sim.iteration, 1);
}

int main() { return check::run(); }
