// Episodes that start cheaply must start the same: the cellular field taken per
// row and column against the per-cell formula, and simulators of one shared map
// against simulators that load their own.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "check.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

// Compares bytes, not values: 0.0 and -0.0 differ, while NaNs of equal bits match. The shapes come
// first, so that the size of a bounds both buffers and a 1x4 never matches a 2x2.
bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// The cellular field cell by cell from the simulator's own grids, with the draws
// replayed from the seed (explicit sources and wind draw nothing before it).
std::pair<Eigen::MatrixXd, Eigen::MatrixXd> plain_cellular(const SIMULATOR& sim, uint32_t seed) {
    const int32_t rows = sim.map->rows;
    const int32_t cols = sim.map->cols;
    // The order of the draws is part of the contract: centre row, centre column, then the four
    // reals. Swapping any two hands every later use a different number of the sequence.
    std::mt19937 g(seed);
    const int32_t cx = velmora::integer_draw(g, 0, rows - 1);
    const int32_t cy = velmora::integer_draw(g, 0, cols - 1);
    double U[4];
    for (double& w : U) w = velmora::real_draw(g, 3.0, 100.0);
    // k1 and k3 divide in long double and round once to double, k2 and k4 divide in double
    // throughout. The two ways can differ in the last bit, which the bitwise comparison would
    // report, so the mix has to stay.
    const long double pi = 3.141592653589793238462643383279502884L;
    const double k1 = static_cast<double>(pi / static_cast<long double>(U[0]));
    const double k2 = M_PI / U[1];
    const double k3 = static_cast<double>(pi / static_cast<long double>(U[2]));
    const double k4 = M_PI / U[3];
    Eigen::MatrixXd u(rows, cols), v(rows, cols);
    for (Eigen::Index c = 0; c < cols; ++c) {
        for (Eigen::Index r = 0; r < rows; ++r) {
            // The distances come from the simulator's grids and not from r and c, because on maps
            // with 1 or 2 rows or columns the grid values are not the indices.
            const double dx = static_cast<double>(sim.x(r, c) - cx);
            const double dy = static_cast<double>(sim.y(r, c) - cy);
            u(r, c) = std::sin(k1 * dx) * std::cos(k2 * dy);
            v(r, c) = -std::cos(k3 * dx) * std::sin(k4 * dy);
        }
    }
    return {u, v};
}

// One column per source, x above y, the same layout the particle matrices use.
Eigen::MatrixXi source_at(int x, int y) {
    Eigen::MatrixXi s(2, 1);
    s << x, y;
    return s;
}

// Handing reset a wind keeps it from drawing one, which plain_cellular relies on when it replays
// the seed from its first draw.
Eigen::VectorXd wind() {
    Eigen::VectorXd w(2);
    w << 0.2, -0.1;
    return w;
}

}  // namespace

TEST_CASE("the cellular field per row and column gives the per-cell doubles") {
    // Shapes as (base rows, base cols): the linear spacing of 1 and 2 values is not
    // 0, 1, ..., and long thin maps put the centre far from most cells.
    const std::pair<int, int> shapes[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 3}, {1, 40}, {40, 1}, {2, 17},
                                          {17, 2}, {7, 5}, {64, 33}, {33, 64}, {300, 200}, {4, 1000}};
    int compared = 0;
    for (const auto& [base_rows, base_cols] : shapes) {
        // A base matrix is indexed (x, y) while the simulator's grids are (row, column), so base
        // rows become map columns: a 4 by 1000 base gives fields of 1000 rows and 4 columns.
        SIMULATOR sim(Eigen::MatrixXi::Ones(base_rows, base_cols), velmora::parameters().dt(1.0).flow(0.0)
                .number_of_sources(1).source_fuel(0).random_seed(1));
        // One simulator serves all 40 seeds of a shape, so each reset after the first must also
        // fully replace the field of the seed before.
        for (uint32_t seed = 0; seed < 40; ++seed) {
            // The two empty matrices make reset generate the field. The largest seed is 39 * 7919
            // + 3 = 308844, which fits an int, so reset and the replay get the same number.
            sim.reset(static_cast<int>(seed * 7919u + 3u), source_at(0, 0), Eigen::MatrixXd(), Eigen::MatrixXd(),
                      wind(), Eigen::MatrixXd());
            const auto [u, v] = plain_cellular(sim, seed * 7919u + 3u);
            CHECK(same_bits(sim.u, u));
            CHECK(same_bits(sim.v, v));
            ++compared;
        }
    }
    // Guards against loops that quietly compare nothing: 14 shapes with 40 seeds each make 560
    // comparisons.
    CHECK_EQ(compared, 14 * 40);
}

TEST_CASE("the current a step applies is the field reset generated") {
    // One particle, no spreading and no wind: it moves by kc * dt * (v, u) of its cell.
    SIMULATOR sim(Eigen::MatrixXi::Ones(30, 20), velmora::parameters().dt(1.0).kw(0.0).gamma(0.0).flow(0.0)
            .number_of_sources(1).source_fuel(0).random_seed(1));
    Eigen::MatrixXd particle(2, 1);
    // x = 13.5 and y = 7.25 lie in column 13 and row 7, hence the (7, 13) lookup below. The
    // fractions are exact in binary, so they add no rounding of their own.
    particle << 13.5, 7.25;
    Eigen::VectorXd calm = Eigen::VectorXd::Zero(2);
    sim.reset(4, source_at(0, 0), Eigen::MatrixXd(), Eigen::MatrixXd(), calm, particle);
    // Read before the step. The x displacement comes from v and the y displacement from u, not the
    // other way round.
    const double dx = sim.v(7, 13), dy = sim.u(7, 13);
    sim.step();
    // The zeros stand for the absent wind and spreading, the 1.0 for dt. The old position is added
    // last, and that order matters because the check is for exact equality. There is no kc factor,
    // so the check holds only while the default kc is 1.
    CHECK_EQ(sim.contamination_position(0, 0), ((dx + 0.0) * 1.0 + 0.0) + 13.5);
    CHECK_EQ(sim.contamination_position(1, 0), ((dy + 0.0) * 1.0 + 0.0) + 7.25);
}

namespace {

// A map with land, a coast and a narrow inlet, where searches go far.
Eigen::MatrixXi coast(int cols, int rows) {
    // For coast(50, 40) the shore at x = 3 is 20 + 3, so cells with y > 23 change; the inlet
    // covers x = 17 to 19 from y = 6 on. Changed cells become 2 where x is a multiple of 5 and 0
    // elsewhere; the rest stay 1.
    Eigen::MatrixXi base = Eigen::MatrixXi::Ones(cols, rows);
    for (int x = 0; x < cols; ++x)
        for (int y = 0; y < rows; ++y)
            if (y > rows / 2 + (x % 7) || (x > cols / 3 && x < cols / 3 + 4 && y > 5)) base(x, y) = x % 5 == 0 ? 2 : 0;
    return base;
}

// Both simulators need maps of the same extents, since Eigen's == expects operands of equal size.
// The accumulator is compared by its bytes, like the matrices, so that not even the sign of a zero
// may differ.
bool same_episode(const SIMULATOR& a, const SIMULATOR& b) {
    return same_bits(a.contamination_position, b.contamination_position) && a.density == b.density &&
           same_bits(a.u, b.u) && same_bits(a.v, b.v) && a.source_fuel == b.source_fuel &&
           std::memcmp(&a.emission_accumulator, &b.emission_accumulator, sizeof(float)) == 0 &&
           a.x == b.x && a.y == b.y && a.iteration == b.iteration;
}

// Whether a and b hold the same episode now and after each of `steps` steps of both.
bool steps_alike(SIMULATOR& a, SIMULATOR& b, int steps) {
    // The starting state counts too, so 25 steps mean up to 26 comparisons. Both simulators are
    // advanced, and the loop ends at the first difference.
    bool same = same_episode(a, b);
    for (int s = 0; s < steps && same; ++s) {
        a.step();
        b.step();
        same = same_episode(a, b);
    }
    return same;
}

}  // namespace

TEST_CASE("simulators of one shared map run the episodes of simulators that own their map") {
    const Eigen::MatrixXi base = coast(50, 40);
    std::shared_ptr<const velmora::SharedMap> world = velmora::share_map(base);
    // Kept as a bare address to tell sharing from copying: equal contents would not show whether a
    // simulator built a grid of its own.
    const MAP* const shared_grid = world->map.get();
    check::Capture quiet;  // searches that give up say so
    for (int capacity : {1, 3, 0, -2}) {
        for (int episode = 0; episode < 3; ++episode) {
            // Every capacity gets its own seeds: 100 to 102 for 1, 300 to 302 for 3, 0 to 2 for 0,
            // and the negative -200 to -198 for -2.
            const int seed = 100 * capacity + episode;
            SIMULATOR own(base, velmora::parameters().dt(2.0).gamma(1.5).flow(40.0).number_of_sources(2)
                    .max_contamination_value(capacity).source_fuel(3000).random_seed(seed));
            SIMULATOR shared(world, velmora::parameters().dt(2.0).gamma(1.5).flow(40.0).number_of_sources(2)
                    .max_contamination_value(capacity).source_fuel(3000).random_seed(seed));
            CHECK(shared.map.get() == shared_grid);
            CHECK(own.map.get() != shared_grid);
            // With every argument empty, reset has to produce sources, field and wind itself, so
            // both simulators must also agree in how they use the generator.
            own.reset(seed, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                      Eigen::MatrixXd());
            shared.reset(seed, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                         Eigen::MatrixXd());
            CHECK(steps_alike(own, shared, 25));
            // Two episodes without particles would match trivially; this makes sure that something
            // was emitted.
            CHECK(own.contamination_position.cols() > 2);
        }
    }
    // The simulators keep the map alive without the pool's pointer.
    auto sim = std::make_unique<SIMULATOR>(world, velmora::parameters().dt(1.0).flow(5.0).number_of_sources(1)
            .max_contamination_value(2).source_fuel(100).random_seed(9));
    // Dropped before the first reset, so that both the reset and the steps run after the test has
    // given up its own reference.
    world.reset();
    sim->reset(9, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(), Eigen::MatrixXd());
    for (int s = 0; s < 5; ++s) sim->step();
    CHECK_EQ(sim->map->cols, 50);
    CHECK(sim->contamination_position.cols() > 1);
}

TEST_CASE("simulators on several threads share one map") {
    const Eigen::MatrixXi base = coast(60, 45);
    const auto world = velmora::share_map(base);
    constexpr int kThreads = 4;
    // Sized before any thread starts. Each run assigns only its own element and the vectors never
    // grow, so the threads need no lock.
    std::vector<Eigen::MatrixXd> alone(kThreads), together(kThreads);
    // Each call builds its own simulator, leaving the map as the state the runs have in common.
    // The seed depends on t, so a result stored under the wrong index would be noticed.
    auto run = [&](int t, std::vector<Eigen::MatrixXd>& out) {
        SIMULATOR sim(world, velmora::parameters().dt(1.0).flow(30.0).number_of_sources(1).max_contamination_value(2)
                .source_fuel(2000).random_seed(50 + t));
        sim.reset(50 + t, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                  Eigen::MatrixXd());
        for (int s = 0; s < 30; ++s) sim.step();
        out[static_cast<std::size_t>(t)] = sim.contamination_position;
    };
    check::Capture quiet;
    // The runs one after another give the reference the threaded ones must reproduce bit for bit.
    for (int t = 0; t < kThreads; ++t) run(t, alone);
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so std::ref is needed for the results to land in this
    // vector.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t, std::ref(together));
    // The joins must come before the comparison reads the results, and before the locals that run
    // captures by reference go out of scope.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) CHECK(same_bits(alone[static_cast<std::size_t>(t)], together[static_cast<std::size_t>(t)]));
}

TEST_CASE("a simulator needs a shared map to be built on one") {
    bool refused = false;
    try {
        // Only std::invalid_argument counts as the refusal; another exception type would pass this
        // handler by, and no exception leaves refused false.
        SIMULATOR sim(std::shared_ptr<const velmora::SharedMap>(), velmora::parameters().dt(1.0).flow(5.0)
                .number_of_sources(1).max_contamination_value(2).source_fuel(100).random_seed(9));
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}
namespace {

// An aggregate filled by position in the table below, so reordering the members changes what each
// row means. capacity is passed on as max_contamination_value.
struct Episode {
    int map;  // index into the maps below
    double dt, flow;
    int sources, capacity, fuel, seed;
    bool triangular;
};

// For simulators just built or restarted, before a reset. The maps are compared as pointers, so
// both must stand on the very same shared map. Fields, density and particles are left out;
// same_episode covers them after the reset.
bool same_start(const SIMULATOR& a, const SIMULATOR& b) {
    return a.dt == b.dt && a.kw == b.kw && a.kc == b.kc && a.gamma == b.gamma && a.flow == b.flow &&
           a.number_of_sources == b.number_of_sources && a.max_contamination_value == b.max_contamination_value &&
           a.source_fuel == b.source_fuel && a.random_seed == b.random_seed &&
           a.emission_accumulator == b.emission_accumulator && a.initiated == b.initiated &&
           a.iteration == b.iteration && a.triangular == b.triangular && a.source_points == b.source_points &&
           std::memcmp(a.kernel, b.kernel, sizeof a.kernel) == 0 && a.kernel_sum == b.kernel_sum &&
           a.map == b.map && a.x == b.x && a.y == b.y && a.episode_complete == b.episode_complete;
}

}  // namespace

TEST_CASE("a restarted simulator runs the episodes of a new one") {
    // Maps of other extents in between, so that a restart also finds arrays of the
    // wrong size; other source counts, capacities (0 searches nothing), fuel spent
    // before the restart and triangular fields.
    const std::shared_ptr<const velmora::SharedMap> maps[] = {velmora::share_map(coast(50, 40)),
                                                              velmora::share_map(coast(23, 31)),
                                                              velmora::share_map(coast(50, 40))};
    // The maps run 0, 0, 1, 1, 2, 0: restarts on the same map, onto other extents in both
    // directions, and between maps of equal extents. Rows one and five differ only in the map.
    const Episode episodes[] = {
        {0, 2.0, 40.0, 2, 3, 3000, 5, false}, {0, 1.0, 200.0, 1, 1, 60, 6, false},
        {1, 2.0, 40.0, 3, 2, 3000, 7, true},  {1, 0.5, 10.0, 1, 0, 500, 8, false},
        {2, 2.0, 40.0, 2, 3, 3000, 5, false}, {0, 3.0, 90.0, 2, 4, 2000, 9, true},
    };
    check::Capture quiet;
    // Empty until the first episode, which therefore compares two new simulators; the five
    // episodes after it go through restart.
    std::unique_ptr<SIMULATOR> reused;
    for (const Episode& e : episodes) {
        const auto& world = maps[e.map];
        SIMULATOR fresh(world, velmora::parameters().dt(e.dt).gamma(1.5).flow(e.flow).number_of_sources(e.sources)
                .max_contamination_value(e.capacity).source_fuel(e.fuel).random_seed(e.seed)
                .triangular(e.triangular));
        if (reused)
            reused->restart(world, velmora::parameters().dt(e.dt).gamma(1.5).flow(e.flow).number_of_sources(e.sources)
                    .max_contamination_value(e.capacity).source_fuel(e.fuel).random_seed(e.seed)
                    .triangular(e.triangular));
        else
            reused = std::make_unique<SIMULATOR>(world, velmora::parameters().dt(e.dt).gamma(1.5).flow(e.flow)
                    .number_of_sources(e.sources).max_contamination_value(e.capacity).source_fuel(e.fuel)
                    .random_seed(e.seed).triangular(e.triangular));
        CHECK(same_start(fresh, *reused));
        CHECK_EQ(fresh.generator(), reused->generator());  // the engines stand at the same place
        for (SIMULATOR* sim : {&fresh, reused.get()})
            sim->reset(e.seed, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                       Eigen::MatrixXd());
        bool same = same_episode(fresh, *reused) && fresh.source_points == reused->source_points &&
                    same_bits(fresh.wind_speed, reused->wind_speed);
        for (int s = 0; s < 30 && same; ++s) {
            fresh.step();
            reused->step();
            // The normalized density is compared after every step as well, and only when the
            // episodes still match.
            same = same_episode(fresh, *reused) &&
                   same_bits(fresh.get_normalized_density(true), reused->get_normalized_density(true));
        }
        CHECK(same);
        CHECK(fresh.contamination_position.cols() > 2);
    }
}

TEST_CASE("a restart after a failed reset starts as a new simulator") {
    // The failed reset takes the given particles and then refuses the field: the
    // counts are still those of the episode before, which the particles no longer tell.
    const auto world = velmora::share_map(coast(50, 40));
    check::Capture quiet;
    SIMULATOR reused(world, velmora::parameters().dt(2.0).gamma(1.5).flow(40.0).number_of_sources(2)
            .max_contamination_value(3).source_fuel(3000).random_seed(5));
    reused.reset(5, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(), Eigen::MatrixXd());
    for (int s = 0; s < 20; ++s) reused.step();
    // The failed reset must leave counts that clearly disagree with its single particle, so the
    // episode before needs many.
    CHECK(reused.contamination_position.cols() > 20);
    Eigen::MatrixXd one(2, 1);
    one << 3.5, 3.5;
    bool refused = false;
    try {
        // A 3 by 3 field cannot fit this map of 40 rows and 50 columns, so reset must throw. It is
        // a std::runtime_error here, unlike the std::invalid_argument for a missing map.
        reused.reset(5, Eigen::MatrixXi(), Eigen::MatrixXd::Zero(3, 3), Eigen::MatrixXd::Zero(3, 3),
                     Eigen::VectorXd(), one);
    } catch (const std::runtime_error&) {
        refused = true;
    }
    CHECK(refused);
    // Parameters other than those of the failed episode, so that anything left over from it would
    // show against the fresh simulator.
    reused.restart(world, velmora::parameters().dt(1.0).gamma(1.5).flow(30.0).number_of_sources(1)
            .max_contamination_value(2).source_fuel(500).random_seed(8));
    SIMULATOR fresh(world, velmora::parameters().dt(1.0).gamma(1.5).flow(30.0).number_of_sources(1)
            .max_contamination_value(2).source_fuel(500).random_seed(8));
    for (SIMULATOR* sim : {&fresh, &reused})
        sim->reset(8, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(), Eigen::MatrixXd());
    CHECK(steps_alike(fresh, reused, 20));
}

TEST_CASE("a simulator without the field matrices runs the same episodes") {
    // Capacities that crowd the cells and one that never fills them; restarts between.
    const auto world = velmora::share_map(coast(50, 40));
    check::Capture quiet;
    SIMULATOR lean(world, velmora::parameters().dt(2.0).gamma(1.5).flow(40.0).number_of_sources(2)
            .max_contamination_value(1).source_fuel(3000).random_seed(1));
    // Set once, before the first restart, and never again: the size checks in the loop also show
    // that the setting survives each restart.
    lean.field_matrices = false;
    for (int capacity : {1, 3, 1 << 30}) {
        // The remainder keeps the seed small for the huge capacity: 1 gives 41, 3 gives 43, and 1
        // << 30 leaves remainder 1, so 41 again.
        const int seed = 40 + capacity % 7;
        SIMULATOR full(world, velmora::parameters().dt(2.0).gamma(1.5).flow(40.0).number_of_sources(2)
                .max_contamination_value(capacity).source_fuel(3000).random_seed(seed));
        lean.restart(world, velmora::parameters().dt(2.0).gamma(1.5).flow(40.0).number_of_sources(2)
                .max_contamination_value(capacity).source_fuel(3000).random_seed(seed));
        for (SIMULATOR* sim : {&full, &lean})
            sim->reset(seed, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                       Eigen::MatrixXd());
        CHECK_EQ(lean.u.size(), 0);
        CHECK_EQ(lean.v.size(), 0);
        CHECK_EQ(full.u.size(), 50 * 40);
        bool same = true;
        for (int s = 0; s < 30 && same; ++s) {
            full.step();
            lean.step();
            // same_episode is no use here because it compares u and v, which are empty in lean.
            // Positions and counts show whether the current was still applied alike.
            same = same_bits(full.contamination_position, lean.contamination_position) && full.density == lean.density;
        }
        CHECK(same);
        CHECK(lean.contamination_position.cols() > 2);
    }
}

TEST_CASE("a restart needs a shared map") {
    // Built on a valid map first, so the exception can only be credited to the restart inside the
    // try block.
    SIMULATOR sim(velmora::share_map(coast(20, 20)), velmora::parameters().dt(1.0).flow(5.0).number_of_sources(1)
            .max_contamination_value(2).source_fuel(100).random_seed(9));
    bool refused = false;
    try {
        sim.restart(std::shared_ptr<const velmora::SharedMap>(), velmora::parameters().dt(1.0).flow(5.0)
                .number_of_sources(1).max_contamination_value(2).source_fuel(100).random_seed(9));
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}

TEST_CASE("a simulator on the storage a dropped one held starts as on new storage") {
    // Large enough for every per-cell array to be kept when a simulator is dropped.
    const auto world = velmora::share_map(coast(700, 500));
    constexpr int seed = 21;
    check::Capture quiet;
    // Reset before the dirty simulator exists and alive to the end, so its arrays cannot be the
    // recycled ones and it can serve as the reference.
    SIMULATOR before(world, velmora::parameters().dt(1.0).flow(30.0).number_of_sources(1).max_contamination_value(2)
            .source_fuel(2000).random_seed(seed));
    before.reset(seed, source_at(350, 100), Eigen::MatrixXd(), Eigen::MatrixXd(), wind(), Eigen::MatrixXd());
    std::vector<const void*> dropped;
    {
        // Leaves NaN in the fields, the pairs and the counts' neighbours.
        SIMULATOR dirty(world, velmora::parameters().dt(1.0).flow(30.0).number_of_sources(1)
                .max_contamination_value(2).source_fuel(2000).random_seed(3));
        const double nan = std::nan("");
        // The 700 by 500 base makes fields of 500 rows and 700 columns, so these matrices fit and
        // are accepted.
        dirty.reset(3, Eigen::MatrixXi(), Eigen::MatrixXd::Constant(500, 700, nan),
                    Eigen::MatrixXd::Constant(500, 700, nan), Eigen::VectorXd(), Eigen::MatrixXd());
        // A count no episode should start from, so a density that is not cleared on reused storage
        // would show up.
        dirty.density.setConstant(-7);
        // Only the addresses are kept. The arrays are gone once the block ends, so these pointers
        // may be compared but not read through.
        dropped = {dirty.u.data(), dirty.v.data(), dirty.density.data(), dirty.x.data(), dirty.y.data()};
    }
    SIMULATOR after(world, velmora::parameters().dt(1.0).flow(30.0).number_of_sources(1).max_contamination_value(2)
            .source_fuel(2000).random_seed(seed));
    after.reset(seed, source_at(350, 100), Eigen::MatrixXd(), Eigen::MatrixXd(), wind(), Eigen::MatrixXd());
    // Counts how many of the five arrays lie at an address the dropped simulator used, whichever
    // of its arrays was there. Each contributes 0 or 1.
    int reused = 0;
    for (const void* p : {static_cast<const void*>(after.u.data()), static_cast<const void*>(after.v.data()),
                          static_cast<const void*>(after.density.data()), static_cast<const void*>(after.x.data()),
                          static_cast<const void*>(after.y.data())})
        reused += std::count(dropped.begin(), dropped.end(), p) > 0;
    // Without all five reused, the comparisons below could pass on new memory and say nothing
    // about leftovers.
    CHECK_EQ(reused, 5);
    // The replay is valid because this reset was given its source and wind.
    const auto [u, v] = plain_cellular(after, seed);
    CHECK(same_bits(after.u, u) && same_bits(after.v, v));
    // before has not been stepped since its reset, so both simulators stand at the start of the
    // same episode.
    CHECK(steps_alike(before, after, 20));
    CHECK(after.contamination_position.cols() > 2);
}

int main() { return check::run(); }
