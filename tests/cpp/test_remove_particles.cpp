// Removing particles leaves the state a reset handed the remaining particles would:
// the continuation is the same, bit for bit, on a crowded map where the search for
// free cells (and so the index of free cells) decides where particles land.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "simulator/simulator.hpp"

namespace {

Eigen::MatrixXi basin() {
    Eigen::MatrixXi grid = Eigen::MatrixXi::Ones(30, 40);
    grid.block(10, 15, 6, 8).setZero();  // an island the oil piles up against
    return grid;
}

SIMULATOR make(const Eigen::MatrixXi& grid) { return SIMULATOR(grid, velmora::parameters().dt(1.0).kc(0.5).gamma(0.4)
        .flow(6.0).number_of_sources(2).max_contamination_value(2).source_fuel(4000).random_seed(11)); }

bool same(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

}  // namespace

TEST_CASE("removal equals a reset with the remaining particles, step after step") {
    const Eigen::MatrixXi grid = basin();
    SIMULATOR removed = make(grid), reference = make(grid);
    Eigen::MatrixXi sources(2, 2);
    sources << 5, 25, 8, 30;
    for (SIMULATOR* sim : {&removed, &reference}) {
        sim->reset(11, sources, Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), Eigen::MatrixXd(0, 0));
        for (int k = 0; k < 15; ++k) sim->step();
    }
    for (int round = 0; round < 20; ++round) {
        // every third particle of the first half, plus the last one
        const Eigen::Index n = removed.contamination_position.cols();
        std::vector<Eigen::Index> columns;
        for (Eigen::Index i = round % 5; i < n / 2; i += 5) columns.push_back(i);
        if (n > 0 && (columns.empty() || columns.back() != n - 1)) columns.push_back(n - 1);
        Eigen::MatrixXd remaining(2, n - static_cast<Eigen::Index>(columns.size()));
        std::size_t next = 0;
        for (Eigen::Index i = 0, j = 0; i < n; ++i) {
            if (next < columns.size() && columns[next] == i) {
                ++next;
                continue;
            }
            remaining.col(j++) = reference.contamination_position.col(i);
        }
        CHECK(same(removed.contamination_position, reference.contamination_position));
        removed.remove_particles(columns);
        reference.reset(-1, reference.source_points, reference.v, reference.u, reference.wind_speed, remaining);
        CHECK(same(removed.contamination_position, reference.contamination_position));
        CHECK(removed.density == reference.density);
        for (int k = 0; k < 3; ++k) {
            removed.step();
            reference.step();
        }
        CHECK(same(removed.contamination_position, reference.contamination_position));
        CHECK(removed.density == reference.density);
        CHECK_EQ(removed.source_fuel, reference.source_fuel);
    }
    // a reset given no particles starts from the sources instead, so the comparison needs some left
    CHECK(removed.contamination_position.cols() > 0);
}

TEST_CASE("removal refuses columns out of order or out of range and changes nothing") {
    SIMULATOR sim = make(basin());
    sim.reset(3, Eigen::MatrixXi(0, 0), Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0), Eigen::VectorXd(0),
              Eigen::MatrixXd(0, 0));
    for (int k = 0; k < 5; ++k) sim.step();
    const Eigen::MatrixXd before = sim.contamination_position;
    const Eigen::Index n = before.cols();
    for (const std::vector<Eigen::Index>& bad : std::vector<std::vector<Eigen::Index>>{{1, 0}, {2, 2}, {-1}, {n}}) {
        bool refused = false;
        try {
            sim.remove_particles(bad);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        CHECK(refused);
        CHECK(same(sim.contamination_position, before));
    }
    sim.remove_particles({});
    CHECK(same(sim.contamination_position, before));
}
int main() { return check::run(); }
