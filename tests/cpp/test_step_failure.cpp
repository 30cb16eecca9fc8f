// A step that stops part-way, out of memory or asked to by its interrupt hook,
// keeps a consistent state: counts agree with positions, the releases made stay,
// `iteration` is not incremented, and the simulator steps on afterwards.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

namespace {

Eigen::MatrixXi recount(const SIMULATOR& sim) {
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(sim.map->cols, sim.map->rows);
    for (Eigen::Index i = 0; i < sim.contamination_position.cols(); ++i)
        counts(static_cast<int>(sim.contamination_position(0, i)), static_cast<int>(sim.contamination_position(1, i))) += 1;
    return counts;
}

Eigen::VectorXd calm() { return Eigen::VectorXd::Zero(2); }

Eigen::MatrixXi source_at(int x, int y) {
    Eigen::MatrixXi s(2, 1);
    s << x, y;
    return s;
}

// n particles spread over the cells of a side x side map, several to a cell.
Eigen::MatrixXd spread(int side, Eigen::Index n) {
    Eigen::MatrixXd p(2, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        p(0, i) = static_cast<double>(i % side) + 0.5;
        p(1, i) = static_cast<double>((i / side) % side) + 0.25;
    }
    return p;
}

bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

}  // namespace

TEST_CASE("out of memory in the search leaves a consistent state") {
    // Capacity 1, ten particles in one sea cell, a calm sea: a particle that stays in
    // its cell targets a full cell and searches. The only other sea cell lies 40
    // cells away, beyond the rings the search keeps ready, so the search allocates.
    Eigen::MatrixXi grid = Eigen::MatrixXi::Zero(60, 60);
    grid(10, 5) = 1;
    grid(50, 5) = 1;
    SIMULATOR sim(grid, velmora::parameters().dt(1.0).kw(0.0).kc(0.0).gamma(0.3).flow(0.0).number_of_sources(1)
            .max_contamination_value(1).source_fuel(0).random_seed(3));
    Eigen::MatrixXd particles(2, 10);
    for (int i = 0; i < 10; ++i) {
        particles(0, i) = 10.5;
        particles(1, i) = 5.5 + i * 0.01;
    }
    sim.reset(-1, source_at(10, 5), Eigen::MatrixXd(), Eigen::MatrixXd(), calm(), particles);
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
    CHECK(recount(sim) == sim.density);
    CHECK_EQ(sim.iteration, 0);
    sim.step();  // and the simulator goes on
    CHECK_EQ(sim.iteration, 1);
    CHECK(recount(sim) == sim.density);
}

TEST_CASE("out of memory in a search of a crowded pass keeps the moves made and the rest of the particles") {
    // Capacity 1 on a 60 x 100 sea whose cells y < 50 each hold a particle: the pass
    // is a crowded one. Five particles with free cells around them go first, then a
    // second particle in the full cell (30, 0), whose nearest free cell lies 50
    // cells away, beyond the rings the search keeps ready: that search allocates.
    SIMULATOR sim(Eigen::MatrixXi::Ones(60, 100), velmora::parameters().dt(1.0).kw(0.0).kc(0.0).gamma(0.3).flow(0.0)
            .number_of_sources(1).max_contamination_value(1).source_fuel(0).random_seed(3));
    constexpr int kFilled = 60 * 50;
    Eigen::MatrixXd particles(2, 6 + kFilled);
    for (int i = 0; i < 5; ++i) {
        particles(0, i) = 30.5;
        particles(1, i) = 80.5 + 2 * i;
    }
    particles(0, 5) = 30.5;
    particles(1, 5) = 0.5;
    for (int i = 0; i < kFilled; ++i) {
        particles(0, 6 + i) = i % 60 + 0.5;
        particles(1, 6 + i) = i / 60 + 0.5;
    }
    sim.reset(-1, source_at(30, 60), Eigen::MatrixXd(), Eigen::MatrixXd(), calm(), particles);
    const Eigen::MatrixXd before = sim.contamination_position;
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
    CHECK_EQ(sim.contamination_position.cols(), 6 + kFilled);
    CHECK(same_bits(sim.contamination_position.rightCols(1 + kFilled), before.rightCols(1 + kFilled)));
    CHECK(recount(sim) == sim.density);
    CHECK_EQ(sim.iteration, 0);
    sim.step();
    CHECK_EQ(sim.iteration, 1);
    CHECK(recount(sim) == sim.density);
}

TEST_CASE("out of memory in a release search keeps the releases made before it") {
    // No spreading: every release lands on the source cell, which holds one particle
    // and takes three. The third release searches, and the only other sea cell lies
    // 40 cells away, beyond the rings the search keeps ready, so it allocates.
    Eigen::MatrixXi grid = Eigen::MatrixXi::Zero(60, 60);
    grid(6, 6) = 1;
    grid(46, 6) = 1;
    SIMULATOR sim(grid, velmora::parameters().dt(1.0).kw(0.0).kc(0.0).gamma(0.0).flow(10.0).number_of_sources(1)
            .max_contamination_value(3).source_fuel(100).random_seed(5));
    sim.reset(5, source_at(6, 6), Eigen::MatrixXd(), Eigen::MatrixXd(), calm(), Eigen::MatrixXd());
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
    CHECK_EQ(sim.contamination_position.cols(), 3);
    CHECK_EQ(sim.source_fuel, 98);
    CHECK_EQ(sim.density(6, 6), 3);
    CHECK(recount(sim) == sim.density);
    CHECK_EQ(sim.iteration, 0);
    sim.step();
    CHECK_EQ(sim.iteration, 1);
    CHECK(recount(sim) == sim.density);
    CHECK_EQ(sim.contamination_position.cols(), 3 + (98 - sim.source_fuel));
}

TEST_CASE("an interrupted particle pass keeps the moves made and the rest of the particles") {
    // Never full and never leaving the map: every visited particle moves, every other
    // keeps its position.
    const int side = 200;
    const Eigen::Index n = 50000;
    SIMULATOR sim(Eigen::MatrixXi::Ones(side, side), velmora::parameters().dt(1.0).kw(0.0).kc(0.0).gamma(0.05)
            .flow(0.0).number_of_sources(1).max_contamination_value(1000000).source_fuel(0).random_seed(9));
    sim.reset(9, source_at(0, 0), Eigen::MatrixXd(), Eigen::MatrixXd(), calm(), spread(side, n));
    const Eigen::MatrixXd before = sim.contamination_position;
    int calls = 0;
    sim.interrupt_check = [&calls] { return ++calls == 3; };
    bool thrown = false;
    try {
        sim.step();
    } catch (const velmora::step_interrupted&) {
        thrown = true;
    }
    CHECK(thrown);
    CHECK_EQ(calls, 3);
    CHECK_EQ(sim.iteration, 0);
    CHECK(recount(sim) == sim.density);
    CHECK_EQ(sim.contamination_position.cols(), n);
    Eigen::Index moved = 0;
    while (moved < n && (sim.contamination_position.col(moved).array() != before.col(moved).array()).all()) ++moved;
    CHECK(moved > 0);
    CHECK(moved < n);
    CHECK(same_bits(sim.contamination_position.rightCols(n - moved), before.rightCols(n - moved)));

    // A hook that answers no changes nothing: the same episode stepped without one
    // ends in the same state.
    SIMULATOR with_hook(Eigen::MatrixXi::Ones(side, side), velmora::parameters().dt(1.0).kw(0.0).kc(0.0).gamma(0.05)
            .flow(0.0).number_of_sources(1).max_contamination_value(1000000).source_fuel(0).random_seed(9));
    SIMULATOR without(Eigen::MatrixXi::Ones(side, side), velmora::parameters().dt(1.0).kw(0.0).kc(0.0).gamma(0.05)
            .flow(0.0).number_of_sources(1).max_contamination_value(1000000).source_fuel(0).random_seed(9));
    with_hook.reset(9, source_at(0, 0), Eigen::MatrixXd(), Eigen::MatrixXd(), calm(), spread(side, n));
    without.reset(9, source_at(0, 0), Eigen::MatrixXd(), Eigen::MatrixXd(), calm(), spread(side, n));
    int asked = 0;
    with_hook.interrupt_check = [&asked] { ++asked; return false; };
    for (int s = 0; s < 3; ++s) {
        with_hook.step();
        without.step();
    }
    CHECK(asked >= 3 * (n / 4096));
    CHECK(same_bits(with_hook.contamination_position, without.contamination_position));

    // The interrupted simulator steps on.
    sim.interrupt_check = nullptr;
    sim.step();
    CHECK_EQ(sim.iteration, 1);
    CHECK(recount(sim) == sim.density);
}

TEST_CASE("an interrupt among searches and releases keeps counts, fuel and releases consistent") {
    // Capacity 1 and a crowded sea: the particle pass searches; then a large flow
    // makes thousands of release attempts, each a search once the source area is full.
    for (int stop_at : {1, 2, 3, 4}) {
        const int side = 60;
        SIMULATOR sim(Eigen::MatrixXi::Ones(side, side), velmora::parameters().dt(1.0).flow(20000.0)
                .number_of_sources(1).max_contamination_value(1).source_fuel(50000).random_seed(17));
        sim.reset(17, source_at(30, 30), Eigen::MatrixXd(), Eigen::MatrixXd(), calm(), spread(side, 3000));
        check::Capture quiet;
        int calls = 0;
        sim.interrupt_check = [&calls, stop_at] { return ++calls == stop_at; };
        const Eigen::Index particles_before = sim.contamination_position.cols();
        bool thrown = false;
        try {
            sim.step();
        } catch (const velmora::step_interrupted&) {
            thrown = true;
        }
        CHECK(thrown);
        CHECK_EQ(sim.iteration, 0);
        CHECK(recount(sim) == sim.density);
        // Particles leave only across the edge; every release costs one unit of fuel.
        CHECK(sim.contamination_position.cols() <= particles_before + (50000 - sim.source_fuel));
        sim.interrupt_check = nullptr;
        sim.step();
        CHECK_EQ(sim.iteration, 1);
        CHECK(recount(sim) == sim.density);
    }
}

TEST_CASE("the hook is asked only while a step runs") {
    SIMULATOR sim(Eigen::MatrixXi::Ones(30, 30), velmora::parameters().dt(1.0).flow(0.0).number_of_sources(1)
            .max_contamination_value(1).source_fuel(0).random_seed(3));
    sim.density = Eigen::MatrixXi::Ones(30, 30);
    sim.density(12, 12) = 0;
    int calls = 0;
    sim.interrupt_check = [&calls] { ++calls; return true; };
    // Far more searches than a step would need to ask it.
    for (int i = 0; i < 20000; ++i) sim.get_closest_neighbourgh(Eigen::Vector2d(5.5, 5.5));
    CHECK_EQ(calls, 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // shadow memory needs the address space
TEST_CASE("a step with millions of releases needs little more memory than their positions") {
    // 16 million releases, 256 MB of positions, under an address-space limit of
    // 450 MB: a release buffer that doubles, beside the particle matrix, does not fit.
    const pid_t child = fork();
    if (child == 0) {
        const rlim_t limit = rlim_t(450) << 20;
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_AS, &rl);
        try {
            SIMULATOR sim(Eigen::MatrixXi::Ones(10, 10), velmora::parameters().dt(1.0).kw(0.0).kc(0.0).gamma(0.0)
                    .flow(16e6).number_of_sources(1).max_contamination_value(2147483647).source_fuel(2147483647)
                    .random_seed(1));
            sim.reset(1, source_at(5, 5), Eigen::MatrixXd(), Eigen::MatrixXd(), calm(), Eigen::MatrixXd());
            sim.step();
            const bool ok = sim.contamination_position.cols() == 16000000 && sim.density(5, 5) == 16000000;
            std::_Exit(ok ? 0 : 2);
        } catch (const std::bad_alloc&) {
            std::_Exit(3);
        }
    }
    int status = 0;
    CHECK(child > 0);
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
}
#endif

int main() { return check::run(); }
