// The step's closest-free-cell search reads an index of free cells instead of the
// counts. These tests replay the same episodes with a plain step and a plain
// search written from the rules alone (every ring offset tested against the counts,
// the candidate list built in order) and require the same state bit for bit: the
// positions, the counts, both normalised densities, the fuel, the accumulator, the
// generator and every console line.
#include <climits>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

// ---- the plain reference, reading and writing only public fields ----

bool inside(double c, int32_t extent) { return c > -1.0 && c < static_cast<double>(extent); }

// Tries the rings around p from the nearest outwards and picks one free cell of the first ring
// that has any. The candidates are listed by j, then k, and the draw is an index into that list,
// so the order of the loops is part of the result. Ring 0, the start cell itself, is not tried.
// When no ring has a free cell, p comes back unchanged, a line is printed and nothing is drawn.
Eigen::Vector2d plain_search(SIMULATOR& sim, Eigen::Vector2d p, std::ostream& out) {
    const int32_t rows = sim.map->rows;
    const int32_t cols = sim.map->cols;
    // Each division truncates on its own: 8 rows and 15 columns give 2 + 5 = 7. A 2 x 2 map gives
    // 0, so the loop does not run and the search gives up at once.
    const int32_t limit = rows / 3 + cols / 3;
    for (int32_t r = 1; r <= limit; ++r) {
        std::vector<Eigen::Vector2d> candidates;
        for (int32_t j = -r; j <= r; ++j) {
            for (int32_t k = -r; k <= r; ++k) {
                const int64_t squared = static_cast<int64_t>(j) * j + static_cast<int64_t>(k) * k;
                // A ring holds the offsets whose distance truncates to r. (1, 1) is 1.41 away and
                // belongs to ring 1, (2, 2) is 2.83 away and belongs to ring 2.
                if (static_cast<int64_t>(std::sqrt(static_cast<double>(squared))) != r) continue;
                const double cx = p(0) + j;
                const double cy = p(1) + k;
                // Coordinates in (-1, 0) count as inside and the casts below truncate them to cell
                // 0. From 0.5, offsets 0 and -1 therefore both reach cell 0, and one cell can be
                // listed twice with different positions. A NaN fails both comparisons and yields
                // no candidate.
                if (!inside(cx, cols) || !inside(cy, rows)) continue;
                const int32_t ix = static_cast<int32_t>(cx);
                const int32_t iy = static_cast<int32_t>(cy);
                // Only cells of value 1 qualify, and the count must be strictly below the
                // capacity. With a capacity of 0 or less, counts that are not negative leave no
                // cell free.
                if (sim.cell_value(ix, iy) == 1 && sim.density(ix, iy) < sim.max_contamination_value)
                    candidates.emplace_back(cx, cy);
            }
        }
        if (!candidates.empty()) {
            const int32_t n = static_cast<int32_t>(candidates.size());
            // The draw is requested even for a single candidate, with 0 as both bounds, so the
            // call does not depend on how many were found.
            return candidates[static_cast<std::size_t>(velmora::integer_draw(sim.generator, 0, n - 1))];
        }
    }
    out << "looked for too long\n";
    // The caller uses this position although its cell is full, so a search that gives up lets a
    // count rise above the capacity.
    return p;
}

// The two draws are separate statements because C++ leaves the evaluation order of function
// arguments open; x must take the first draw. A gamma of 0.7 gives shifts of up to 1.4 cells along
// each axis.
Eigen::Vector2d plain_spreading(SIMULATOR& sim) {
    const double ux = velmora::real_draw(sim.generator, -2.0, 2.0);
    const double uy = velmora::real_draw(sim.generator, -2.0, 2.0);
    return Eigen::Vector2d(sim.gamma * ux, sim.gamma * uy);
}

// Takes a particle off the count of the cell it leaves. A count that is already 0 or below is set
// to 0 and reported on the console stream instead, and the text of that report is part of what
// replay() compares.
void plain_decrement(SIMULATOR& sim, int32_t ox, int32_t oy, double px, double py, const char* what,
                     std::ostream& out) {
    int& count = sim.density(ox, oy);
    if (count > 0) {
        --count;
        return;
    }
    count = 0;
    std::ostringstream a, b;
    // Both coordinates are formatted first, since the shorter one is padded to the width of the
    // longer, as Eigen aligns the entries of a printed row: 3.5 beside 12.25 becomes "  3.5
    // 12.25".
    a << px;
    b << py;
    const int width = static_cast<int>(std::max(a.str().size(), b.str().size()));
    out << "something weird happened, erased particle where should be none, " << what << " at " << sim.iteration
        << "  " << std::setw(width) << a.str() << " " << std::setw(width) << b.str() << "\n";
}

// Moves the particles one by one in column order, then emits new ones source by source, then
// counts the iteration. Each particle meets the counts and the generator as its predecessors left
// them, so changing the order of particles, sources or draws changes the result.
void plain_step(SIMULATOR& sim, std::ostream& out) {
    const int32_t rows = sim.map->rows;
    const int32_t cols = sim.map->cols;
    const double wx = sim.kw * sim.wind_speed(0);
    const double wy = sim.kw * sim.wind_speed(1);
    // The header has no increment: after a removal i stays where it is, so the column that now
    // holds that place is handled next.
    for (Eigen::Index i = 0; i < sim.contamination_position.cols();) {
        const double px = sim.contamination_position(0, i);
        const double py = sim.contamination_position(1, i);
        const int32_t ox = static_cast<int32_t>(px);
        const int32_t oy = static_cast<int32_t>(py);
        const Eigen::Vector2d r = plain_spreading(sim);
        // The two fields are indexed (y, x), the other way round from density and cell_value,
        // which take (x, y). v acts on x and u on y.
        const double kx = sim.kc * sim.v(oy, ox);
        const double ky = sim.kc * sim.u(oy, ox);
        // The grouping is deliberate: the sum of the two speeds times dt, then the random shift,
        // then the old position. Floating-point addition is not associative, and another order
        // could change the last bit, which the comparison would catch.
        double nx = ((kx + wx) * sim.dt + r(0)) + px;
        double ny = ((ky + wy) * sim.dt + r(1)) + py;
        if (!inside(nx, cols) || !inside(ny, rows)) {
            plain_decrement(sim, ox, oy, px, py, "move out", out);
            sim.removeColumn(sim.contamination_position, static_cast<uint32_t>(i));
            continue;
        }
        // A particle heading for a cell of another value stays where it was and its count is
        // untouched. Its two draws have been used all the same.
        if (sim.cell_value(static_cast<int32_t>(nx), static_cast<int32_t>(ny)) != 1) {
            ++i;
            continue;
        }
        // The old cell is released before the target is tested, because both may be the same cell.
        // With capacity 1 and one particle, the count drops to 0 and the particle can shift within
        // its cell without a search.
        plain_decrement(sim, ox, oy, px, py, "move in", out);
        if (sim.density(static_cast<int32_t>(nx), static_cast<int32_t>(ny)) >= sim.max_contamination_value) {
            const Eigen::Vector2d moved = plain_search(sim, Eigen::Vector2d(nx, ny), out);
            nx = moved(0);
            ny = moved(1);
        }
        sim.contamination_position(0, i) = nx;
        sim.contamination_position(1, i) = ny;
        sim.density(static_cast<int32_t>(nx), static_cast<int32_t>(ny)) += 1;
        ++i;
    }
    if (sim.source_points.cols() >= 1 && sim.source_fuel > 0) {
        for (Eigen::Index s = 0; s < sim.source_points.cols(); ++s) {
            if (sim.source_fuel <= 0) break;
            const int32_t sx = sim.source_points(0, s);
            const int32_t sy = sim.source_points(1, s);
            // The sum is formed in double and then rounded to float. replay() compares the
            // accumulator byte by byte, so both the wider sum and the rounding matter. All sources
            // add to the same accumulator.
            sim.emission_accumulator = static_cast<float>(static_cast<double>(sim.emission_accumulator) + sim.flow);
            // The test is strict and scaled by dt. Starting from 3 with dt 1, particles are
            // emitted at 3 and at 2, and the remaining 1 is carried on; with dt 10 a value of 1
            // still passes, since 10 > 1.
            while (static_cast<double>(sim.emission_accumulator) * sim.dt > 1.0 && sim.source_fuel > 0) {
                const Eigen::Vector2d r = plain_spreading(sim);
                double qx = r(0) + sx;
                double qy = r(1) + sy;
                bool spent = false;
                if (!inside(qx, cols) || !inside(qy, rows)) {
                    out << "something really bad happened with simulator, particle spawned outside map\n";
                } else {
                    // Only value 0 sends a new particle back to its source cell. On a cell of
                    // another blocked value, such as 2 or -1, it stays where it was drawn, unlike
                    // a moving particle, which needs value 1.
                    if (sim.cell_value(static_cast<int32_t>(qx), static_cast<int32_t>(qy)) == 0) {
                        qx = sx;
                        qy = sy;
                    }
                    const Eigen::Index last = sim.contamination_position.cols();
                    // conservativeResize keeps the existing columns but leaves the new one unset;
                    // it is filled below, once the search has settled the position.
                    sim.contamination_position.conservativeResize(2, last + 1);
                    if (sim.density(static_cast<int32_t>(qx), static_cast<int32_t>(qy)) >= sim.max_contamination_value) {
                        const Eigen::Vector2d moved = plain_search(sim, Eigen::Vector2d(qx, qy), out);
                        qx = moved(0);
                        qy = moved(1);
                    }
                    sim.contamination_position(0, last) = qx;
                    sim.contamination_position(1, last) = qy;
                    sim.density(static_cast<int32_t>(qx), static_cast<int32_t>(qy)) += 1;
                    // Fuel is spent only on a particle that was placed. One drawn outside the map
                    // uses up its share of the accumulator below but no fuel.
                    --sim.source_fuel;
                    spent = true;
                }
                const float before = sim.emission_accumulator;
                sim.emission_accumulator = sim.emission_accumulator - 1.0f;
                // A large float does not change when 1 is taken off: 33554432.0f - 1.0f is
                // 33554432.0f again. If nothing was placed either, the loop's condition would stay
                // as it was, so the loop is left here.
                if (sim.emission_accumulator == before && !spent) break;
            }
        }
    }
    ++sim.iteration;
}

// ---- comparison ----

bool same_doubles(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    // The shapes are compared first because memcmp needs buffers of equal size. Comparing bytes
    // tells 0.0 from -0.0 and accepts a NaN with the same bits, which == would not do.
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// Works on copies, so the comparison does not advance the generators under test. One draw too many
// or too few on either side shows as a shifted sequence.
bool same_generators(const SIMULATOR::Engine& first, const SIMULATOR::Engine& second) {
    SIMULATOR::Engine a = first, b = second;
    for (int i = 0; i < 1000; ++i)
        if (a() != b()) return false;
    return true;
}

// One setup for replay(), which builds two simulators from it. The base is indexed (x, y), as
// density is, and the number of source columns becomes the number_of_sources parameter.
struct Episode {
    const char* name;
    Eigen::MatrixXi base;                // the map, or empty for the Gulf of Mexico file
    int max_per_cell;
    bool triangular;
    double dt, gamma, flow;
    int fuel, seed, steps;
    Eigen::MatrixXi sources;             // 2 x n
    Eigen::MatrixXd particles;           // 2 x m, or empty for one per source
};

SIMULATOR build(const Episode& e) {
    const int n = static_cast<int>(e.sources.cols());
    // The map file's path is relative, so the episodes without a base of their own depend on the
    // directory the test is run from.
    if (e.base.size() == 0)
        return SIMULATOR(std::string("../../src/velmora_tools/data/gulf_of_mexico.csv"), velmora::parameters()
                .dt(e.dt).gamma(e.gamma).flow(e.flow).number_of_sources(n).max_contamination_value(e.max_per_cell)
                .source_fuel(e.fuel).random_seed(e.seed).triangular(e.triangular));
    return SIMULATOR(e.base, velmora::parameters().dt(e.dt).gamma(e.gamma).flow(e.flow).number_of_sources(n)
            .max_contamination_value(e.max_per_cell).source_fuel(e.fuel).random_seed(e.seed)
            .triangular(e.triangular));
}

// Steps `fast` with its own step and `plain` with the reference; true when they
// agree after every step. Also reports how many searches the episode gave up.
bool replay(const Episode& e, int* gave_up = nullptr) {
    // Both simulators get the same parameters and the same reset, so a later difference can only
    // come from the steps.
    SIMULATOR fast = build(e);
    SIMULATOR plain = build(e);
    Eigen::VectorXd wind(2);
    wind << 0.15, -0.1;
    fast.reset(e.seed, e.sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, e.particles);
    plain.reset(e.seed, e.sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, e.particles);
    std::string fast_out;
    std::ostringstream plain_out;
    for (int s = 0; s < e.steps; ++s) {
        {
            // The inner scope ends the capture before the reference step runs and before a
            // difference is reported.
            check::Capture capture;
            fast.step();
            fast_out += capture.text();
        }
        plain_step(plain, plain_out);
        // Comparing after each step lets the report name the first step that differs. The console
        // text is compared as a whole from the first step on, so a missing or extra line is
        // noticed as well.
        const bool same = same_doubles(fast.contamination_position, plain.contamination_position) &&
                          fast.density == plain.density && fast.source_fuel == plain.source_fuel &&
                          std::memcmp(&fast.emission_accumulator, &plain.emission_accumulator, sizeof(float)) == 0 &&
                          fast.iteration == plain.iteration && fast_out == plain_out.str() &&
                          same_generators(fast.generator, plain.generator);
        if (!same) {
            std::cerr << e.name << ": differs after step " << s + 1 << "\n";
            return false;
        }
    }
    // The reference wrote its counts straight into the public density, so equal results here also
    // need the densities to be computed from the counts as they now stand.
    if (!same_doubles(fast.get_normalized_density(false), plain.get_normalized_density(false)) ||
        !same_doubles(fast.get_normalized_density(true), plain.get_normalized_density(true))) {
        std::cerr << e.name << ": normalised densities differ\n";
        return false;
    }
    if (gave_up) {
        *gave_up = 0;
        // The search resumes one character past the start of the last match, so each message is
        // counted once.
        for (std::size_t at = 0; (at = fast_out.find("looked for too long", at)) != std::string::npos; ++at) ++*gave_up;
    }
    return true;
}

// Turns (x, y) pairs into the 2 x n layout that reset() takes, with x in row 0 and y in row 1.
Eigen::MatrixXi sources_at(std::initializer_list<std::pair<int, int>> cells) {
    Eigen::MatrixXi s(2, static_cast<Eigen::Index>(cells.size()));
    Eigen::Index i = 0;
    for (auto [x, y] : cells) {
        s(0, i) = x;
        s(1, i) = y;
        ++i;
    }
    return s;
}

// Water with scattered cells of other values (0, 2, -1), the sources kept water.
Eigen::MatrixXi speckled(int cols, int rows, unsigned seed, int blocked_percent) {
    std::mt19937 rng(seed);
    Eigen::MatrixXi base = Eigen::MatrixXi::Ones(cols, rows);
    // The value 2 is listed twice, so about half of the blocked cells get it. A second number is
    // drawn only for a blocked cell.
    const int values[] = {0, 2, -1, 2};
    for (int x = 0; x < cols; ++x)
        for (int y = 0; y < rows; ++y)
            if (static_cast<int>(rng() % 100) < blocked_percent) base(x, y) = values[rng() % 4];
    return base;
}

// Particles in the cells of a map, `per_cell` to a water cell, fractional parts
// drawn from `fractions` in turn (they decide where offsets land near the edges).
Eigen::MatrixXd fill(const Eigen::MatrixXi& base, int per_cell, const std::vector<double>& fractions,
                     int skip_from_x = INT_MAX) {
    std::vector<double> xs, ys;
    std::size_t f = 0;
    for (int x = 0; x < base.rows() && x < skip_from_x; ++x)
        for (int y = 0; y < base.cols(); ++y)
            if (base(x, y) == 1)
                for (int n = 0; n < per_cell; ++n) {
                    // The index runs on from x to y and from particle to particle, and wraps
                    // around. A list of 7 fractions changes partners on each pass, while the 12
                    // edge fractions repeat the same six pairs.
                    const double fx = fractions[f++ % fractions.size()];
                    const double fy = fractions[f++ % fractions.size()];
                    // A negative fraction puts the particle in (-1, 0), still cell 0.
                    xs.push_back(x == 0 && fx < 0 ? fx : x + std::abs(fx));
                    // A negative fraction is used as it stands only in cell 0; in other cells its
                    // absolute value is added, so the particle stays in the cell it was meant for.
                    // In cell 3, -0.25 gives 3.25.
                    ys.push_back(y == 0 && fy < 0 ? fy : y + std::abs(fy));
                }
    Eigen::MatrixXd p(2, static_cast<Eigen::Index>(xs.size()));
    for (std::size_t i = 0; i < xs.size(); ++i) {
        p(0, static_cast<Eigen::Index>(i)) = xs[i];
        p(1, static_cast<Eigen::Index>(i)) = ys[i];
    }
    return p;
}

// The tiny values put particles just beside a cell border, where adding a whole offset can round
// onto the border or across it. The negative ones take effect only in column or row 0.
const std::vector<double> kEdgeFractions = {0.5, -0.25, 0.0, 0.999, -0.75, 0.125, 1.0 - 0x1p-30, 0x1p-40, -0x1p-30,
                                            0.75, -0.5, 0.3};

}  // namespace

// The maps start crowded so that the search has work to do. In the first open episode all 24 x 18
// cells hold one particle at capacity 1, and a moving particle finds room only where another has
// left.
TEST_CASE("episodes on real and synthetic maps replay the plain step bit for bit") {
    const std::vector<double> uniform = {0.5, 0.25, 0.75, 0.125, 0.875, 0.375, 0.625};
    const Eigen::MatrixXi open = Eigen::MatrixXi::Ones(24, 18);
    const Eigen::MatrixXi spotted = speckled(30, 26, 5, 25);
    const Eigen::MatrixXi narrow = speckled(6, 90, 9, 10);
    Eigen::MatrixXi none(0, 0);
    const Episode episodes[] = {
        // One well on the Gulf of Mexico: the core of the slick fills.
        {"gulf well, max 5", none, 5, false, 10.0, 1.0, 200.0, 6000, 5, 60, sources_at({{135, 186}}), {}},
        {"gulf well, max 1, triangular", none, 1, true, 10.0, 1.0, 60.0, 3000, 8, 50, sources_at({{135, 186}}), {}},
        {"gulf three sources, max 2", none, 2, false, 10.0, 1.0, 50.0, 4000, 7, 40,
         sources_at({{135, 186}, {120, 300}, {180, 100}}), {}},
        // Small open maps crowded to the edges, particles in [0, 1) and (-1, 0).
        {"open, max 1, edges", open, 1, false, 1.0, 0.8, 3.0, 200, 11, 40, sources_at({{0, 0}}),
         fill(open, 1, kEdgeFractions)},
        {"open, max 5, edges, triangular", open, 5, true, 1.0, 1.5, 20.0, 800, 12, 40, sources_at({{1, 0}}),
         fill(open, 4, kEdgeFractions)},
        {"open, max 1, calm", open, 1, false, 1.0, 0.3, 0.0, 0, 13, 30, sources_at({{3, 3}}), fill(open, 1, uniform)},
        // Blocked cells of values 0, 2 and -1 among the water.
        {"speckled, max 1", spotted, 1, false, 1.0, 1.0, 10.0, 300, 21, 40, sources_at({{0, 0}}),
         fill(spotted, 1, kEdgeFractions)},
        {"speckled, max 5, triangular", spotted, 5, true, 2.0, 2.0, 30.0, 2000, 22, 40, sources_at({{2, 3}, {0, 0}}),
         fill(spotted, 3, kEdgeFractions)},
        {"narrow, max 2", narrow, 2, false, 1.0, 1.0, 8.0, 400, 31, 40, sources_at({{3, 45}}),
         fill(narrow, 2, kEdgeFractions)},
    };
    for (const Episode& e : episodes) {
        // The array is const, so the source cells are changed in a copy. The particles were laid
        // out from the map before this change, so a source cell that had been blocked starts
        // without any. The Gulf map has an empty base and is left alone.
        Episode copy = e;
        // Sources must be water.
        if (copy.base.size() != 0)
            for (Eigen::Index s = 0; s < copy.sources.cols(); ++s) copy.base(copy.sources(0, s), copy.sources(1, s)) = 1;
        CHECK(replay(copy));
    }
}

TEST_CASE("far free cells: rings beyond the word masks and columns scanned past their window") {
    // Two particles to each cell of a long map but a strip of 36 cells at one end, at
    // most one per cell: a cell stays full when one leaves it, and the nearest free
    // cell is 30 and more rings away (the limit is 35), along x or along y, above or
    // below.
    for (int variant = 0; variant < 4; ++variant) {
        // The variants cover the four directions: 0 and 1 lie along x, 2 and 3 along y, and the
        // odd ones have the free strip at the low end.
        const bool along_x = variant < 2;
        const bool free_low = variant % 2 == 1;
        const int cols = along_x ? 100 : 8;
        const int rows = along_x ? 8 : 100;
        Eigen::MatrixXi base = Eigen::MatrixXi::Ones(cols, rows);
        std::vector<double> xs, ys;
        for (int x = 0; x < cols; ++x)
            for (int y = 0; y < rows; ++y) {
                const int along = along_x ? x : y;
                // Either way 64 of the 100 positions along the map are filled and 36 stay empty: 0
                // to 35 when the low end is free, 64 to 99 otherwise.
                if (free_low ? along < 36 : along >= 64) continue;
                for (double f : {0.5, 0.25}) {
                    xs.push_back(x + f);
                    ys.push_back(y + 0.75 - f);
                }
            }
        Eigen::MatrixXd particles(2, static_cast<Eigen::Index>(xs.size()));
        for (std::size_t i = 0; i < xs.size(); ++i) {
            particles(0, static_cast<Eigen::Index>(i)) = xs[i];
            particles(1, static_cast<Eigen::Index>(i)) = ys[i];
        }
        // With no fuel there is no emission, so the searches come from moving particles alone.
        // Capacity 1 with two particles in a cell leaves one behind after a departure, and the
        // cell is still full.
        Episode e{"far strip", base, 1, false, 1.0, 0.7, 0.0, 0, 41 + variant, 3, sources_at({{0, 0}}), particles};
        CHECK(replay(e));
    }
}

TEST_CASE("capacities with nothing free or everything free, and hopeless searches") {
    const Eigen::MatrixXi open = Eigen::MatrixXi::Ones(20, 16);
    const std::vector<double> uniform = {0.5, 0.25, 0.75};
    struct Case {
        int max_per_cell, per_cell;
        bool expect_gave_up;
    };
    // 0 and negative: no cell is ever free; INT_MAX: every water cell always is;
    // twice the capacity everywhere: every search gives up.
    const Case cases[] = {{0, 1, true}, {-3, 1, true}, {INT_MIN, 1, true}, {INT_MAX, 2, false}, {2, 4, true}};
    for (const Case& c : cases) {
        Episode e{"capacity", open, c.max_per_cell, false, 1.0, 1.0, 5.0, 60, 51, 12, sources_at({{4, 4}}),
                  fill(open, c.per_cell, uniform)};
        int gave_up = 0;
        CHECK(replay(e, &gave_up));
        // Equal results would prove little if an episode never reached the hopeless search, so the
        // test also checks whether one gave up.
        CHECK_EQ(gave_up > 0, c.expect_gave_up);
    }
    // Maps too small to search (limit 0) and with a limit of 1.
    for (auto shape : {std::pair<int, int>{2, 2}, {3, 1}, {1, 3}}) {
        const Eigen::MatrixXi tiny = Eigen::MatrixXi::Ones(shape.first, shape.second);
        // Two particles per cell at capacity 1 make these maps overfull from the start, so
        // searches are asked for even where the limit leaves no ring to try.
        Episode e{"tiny", tiny, 1, false, 1.0, 0.6, 3.0, 20, 52, 8, sources_at({{0, 0}}), fill(tiny, 2, uniform)};
        CHECK(replay(e));
    }
}

TEST_CASE("single searches agree with the plain search for random counts and positions") {
    // Counts drawn at random over maps with blocked cells; positions all over the
    // map, at its low edges, in (-1, 0) and with fractional parts near 0 and 1.
    std::mt19937 rng(77);
    const double fractions[] = {0.0, 0.5, 0.999999, 1.0 - 0x1p-23, 1.0 - 0x1p-52, 0x1p-23, 0x1p-60, 0.25, 0.75};
    int searches = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const int cols = 3 + static_cast<int>(rng() % 70);
        const int rows = 3 + static_cast<int>(rng() % 70);
        const int max_per_cell = 1 + static_cast<int>(rng() % 3);
        Eigen::MatrixXi base = speckled(cols, rows, static_cast<unsigned>(rng()), static_cast<int>(rng() % 40));
        SIMULATOR fast(base, velmora::parameters().dt(1.0).flow(1.0).number_of_sources(1)
                .max_contamination_value(max_per_cell).source_fuel(0).random_seed(static_cast<int>(rng() % 1000)));
        SIMULATOR plain(base, velmora::parameters().dt(1.0).flow(1.0).number_of_sources(1)
                .max_contamination_value(max_per_cell).source_fuel(0).random_seed(1));
        // From 0 to 100, so some maps are nearly empty and others have no free cell. Full cells
        // hold the capacity or one more, the others anything from 0 to one below it.
        const int fullness = static_cast<int>(rng() % 101);  // percent of cells at capacity or above
        Eigen::MatrixXi counts(cols, rows);
        for (int x = 0; x < cols; ++x)
            for (int y = 0; y < rows; ++y)
                counts(x, y) = static_cast<int>(rng() % 100) < fullness ? max_per_cell + static_cast<int>(rng() % 2)
                                                                        : static_cast<int>(rng() % max_per_cell);
        for (int q = 0; q < 40; ++q) {
            // Of the 12 kinds, 0 to 5 each force a special position and the other half keep the
            // random one.
            const int kind = static_cast<int>(rng() % 12);
            const int cx = kind == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(cols));
            const int cy = kind == 1 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(rows));
            double px = cx + fractions[rng() % 9];
            double py = cy + fractions[rng() % 9];
            // Entry 0 is skipped because its negative is -0.0, which is not below zero. The others
            // give positions strictly between -1 and 0.
            if (kind == 2) px = -fractions[1 + rng() % 8];
            if (kind == 3) py = -fractions[1 + rng() % 8];
            // Such starts can still find a cell: from -4.5 an offset of 4 gives -0.5, which counts
            // as cell 0, and from cols + 2.5 an offset of -3 lands in the last column.
            if (kind == 4) px = rng() % 2 ? cols + 2.5 : -4.5;  // off the map, as only a direct call can ask
            // With a NaN coordinate no candidate is inside the map, so both searches give up and
            // return the start. The byte comparison below can still call the two results equal.
            if (kind == 5) py = std::nan("");
            // The counts are written straight to the public field before each search, without a
            // step or a reset in between, so the fast search has to answer for these counts and
            // not for older ones.
            fast.density = counts;
            plain.density = counts;
            // The two simulators were built with different seeds. Copying the generator gives both
            // searches the same state, and so the same pick from equal candidate lists.
            plain.generator = fast.generator;
            std::ostringstream plain_out;
            const Eigen::Vector2d expected = plain_search(plain, Eigen::Vector2d(px, py), plain_out);
            check::Capture capture;
            const Eigen::Vector2d found = fast.get_closest_neighbourgh(Eigen::Vector2d(px, py));
            const bool same = std::memcmp(found.data(), expected.data(), sizeof(double) * 2) == 0 &&
                              capture.text() == plain_out.str() && same_generators(fast.generator, plain.generator);
            if (!same) {
                std::cerr << "search from (" << std::setprecision(17) << px << ", " << py << ") on " << cols << " x "
                          << rows << ": " << found.transpose() << " vs " << expected.transpose() << "\n";
                // CHECK is reached only on a difference, and the test then stops at the first one.
                // On a full pass the total at the end shows that no search was left out.
                CHECK(same);
                return;
            }
            ++searches;
        }
    }
    CHECK_EQ(searches, 60 * 40);
}

TEST_CASE("searches from every cell agree with the plain search, near rings and edges included") {
    // Every start cell of a map, so each distance to the four edges is met; cores
    // full enough that the nearest free cell lies from ring 1 to beyond ring 7.
    const double fractions[] = {0.0, 0.5, 0.999999, 1e-6};
    int searches = 0;
    // The capacity is 2 and the counts below are 2 or 1, so the fullness is the percentage of full
    // cells. The higher it is, the further out the nearest free cell tends to lie.
    for (const int fullness : {60, 90, 98}) {
        const int cols = 41, rows = 37;
        Eigen::MatrixXi base = speckled(cols, rows, static_cast<unsigned>(fullness), 10);
        SIMULATOR fast(base, velmora::parameters().dt(1.0).flow(1.0).number_of_sources(1).max_contamination_value(2)
                .source_fuel(0).random_seed(fullness));
        SIMULATOR plain(base, velmora::parameters().dt(1.0).flow(1.0).number_of_sources(1).max_contamination_value(2)
                .source_fuel(0).random_seed(1));
        std::mt19937 rng(static_cast<unsigned>(fullness));
        Eigen::MatrixXi counts(cols, rows);
        for (int x = 0; x < cols; ++x)
            for (int y = 0; y < rows; ++y) counts(x, y) = static_cast<int>(rng() % 100) < fullness ? 2 : 1;
        fast.density = counts;
        plain.density = counts;
        for (int x = 0; x < cols; ++x) {
            for (int y = 0; y < rows; ++y) {
                // The two indices mix x and y differently so that neighbouring cells start from
                // different pairs of fractions. Cell (1, 0) takes entries 1 and 2 and starts at
                // (1.5, 0.999999).
                const double px = x + fractions[(x + 3 * y) % 4];
                const double py = y + fractions[(2 * x + y) % 4];
                plain.generator = fast.generator;
                std::ostringstream plain_out;
                const Eigen::Vector2d expected = plain_search(plain, Eigen::Vector2d(px, py), plain_out);
                check::Capture capture;
                const Eigen::Vector2d found = fast.get_closest_neighbourgh(Eigen::Vector2d(px, py));
                const bool same = std::memcmp(found.data(), expected.data(), sizeof(double) * 2) == 0 &&
                                  capture.text() == plain_out.str() &&
                                  same_generators(fast.generator, plain.generator);
                if (!same) {
                    std::cerr << "search from (" << std::setprecision(17) << px << ", " << py << ") at fullness "
                              << fullness << ": " << found.transpose() << " vs " << expected.transpose() << "\n";
                    CHECK(same);
                    return;
                }
                ++searches;
            }
        }
    }
    // Three levels of fullness times 41 x 37 start cells, 4551 searches.
    CHECK_EQ(searches, 3 * 41 * 37);
}

TEST_CASE("a ring's free cells, any subset of them, give the plain search's pick in that ring") {
    // Everything full but some offsets of one ring around a position well inside
    // the map: the near rings are read as words of bits, in three groups of
    // columns and past them, so every offset of each ring must map back to its
    // own cell and every candidate index be drawn. From (20.5, 8.5) the rings
    // beyond 8 reach cell 0 of y twice (offsets -8 and -9).
    const int side = 41;
    const Eigen::MatrixXi water = Eigen::MatrixXi::Ones(side, side);
    SIMULATOR fast(water, velmora::parameters().dt(1.0).flow(1.0).number_of_sources(1).max_contamination_value(1)
            .source_fuel(0).random_seed(5));
    SIMULATOR plain(water, velmora::parameters().dt(1.0).flow(1.0).number_of_sources(1).max_contamination_value(1)
            .source_fuel(0).random_seed(1));
    std::mt19937 rng(11);
    // With rings up to 12, these starts stay clear of the edges of the 41 x 41 map, except that
    // the last one runs past the low end of y from ring 9 on.
    const double starts[][2] = {{20.0, 20.0}, {20.5, 20.25}, {20.999, 20.001}, {12.75, 27.5}, {20.5, 8.5}};
    const int last_ring = 12;
    int searches = 0;
    for (int ring = 1; ring <= last_ring; ++ring) {
        for (const int keep : {100, 50, 10, 0}) {  // percent of the ring left free; 0: a single cell
            for (const auto& start : starts) {
                const int ox = static_cast<int>(start[0]);
                const int oy = static_cast<int>(start[1]);
                Eigen::MatrixXi counts = Eigen::MatrixXi::Ones(side, side);
                int left = 0;
                for (int j = -ring; j <= ring; ++j)
                    for (int k = -ring; k <= ring; ++k)
                        if (static_cast<int>(std::sqrt(static_cast<double>(j * j + k * k))) == ring &&
                            static_cast<int>(rng() % 100) < keep && start[1] + k > -1.0) {
                            // The y offset is added to the real start before truncation, to free
                            // the cell the search would reach: from 8.5, offset -9 gives -0.5 and
                            // so cell 0. The test against -1 keeps out offsets that leave the map,
                            // such as -10.
                            counts(ox + j, static_cast<int>(start[1] + k)) = 0;
                            ++left;
                        }
                // When no offset was kept, the one straight along x is freed. Its distance is
                // exactly the ring's number, so the ring has one candidate.
                if (left == 0) counts(ox + ring, oy) = 0;
                // The counts stay the same while the generator moves on from one search to the
                // next, so the repeats can pick different candidates.
                for (int q = 0; q < 25; ++q) {
                    fast.density = counts;
                    plain.density = counts;
                    plain.generator = fast.generator;
                    std::ostringstream plain_out;
                    const Eigen::Vector2d p(start[0], start[1]);
                    const Eigen::Vector2d expected = plain_search(plain, p, plain_out);
                    const Eigen::Vector2d found = fast.get_closest_neighbourgh(p);
                    // In the found ring, unless a nearer offset reaches the same cell 0.
                    const double dj = std::floor(found(0)) - ox, dk = std::floor(found(1)) - oy;
                    // From 8.5, a cell freed through offset -9 is also reached through -8,
                    // possibly in a nearer ring. The ring is therefore not required once start -
                    // ring falls below zero.
                    const bool in_ring = static_cast<int>(std::sqrt(dj * dj + dk * dk)) == ring || start[1] - ring < 0.0;
                    const bool same = std::memcmp(found.data(), expected.data(), sizeof(double) * 2) == 0 &&
                                      plain_out.str().empty() && same_generators(fast.generator, plain.generator) &&
                                      in_ring;
                    if (!same) {
                        std::cerr << "ring " << ring << " from (" << std::setprecision(17) << p.transpose()
                                  << "): " << found.transpose() << " vs " << expected.transpose() << "\n";
                        CHECK(same);
                        return;
                    }
                    ++searches;
                }
            }
        }
    }
    // 12 rings, 4 shares, 5 starts and 25 repeats make 6000 searches.
    CHECK_EQ(searches, last_ring * 4 * static_cast<int>(std::size(starts)) * 25);
}

TEST_CASE("the last ring searched is the map's limit, wherever it falls among the near rings") {
    // One free cell, in ring L (found) or ring L + 1 (the search gives up), on
    // maps whose limit L = rows / 3 + cols / 3 ends the search inside or just past
    // a group of near rings; the position high on y, so that the near columns
    // read the map for every limit.
    struct Shape {
        // Written out by hand and checked against the formula below, so that a wrong entry fails
        // instead of moving the test to another ring.
        int cols, rows, limit;
    };
    const Shape shapes[] = {{15, 8, 7}, {15, 12, 9}, {23, 12, 11}, {23, 15, 12}, {25, 12, 12}, {24, 24, 16}};
    int searches = 0;
    for (const Shape& shape : shapes) {
        CHECK_EQ(shape.rows / 3 + shape.cols / 3, shape.limit);
        const Eigen::MatrixXi water = Eigen::MatrixXi::Ones(shape.cols, shape.rows);
        SIMULATOR fast(water, velmora::parameters().dt(1.0).flow(1.0).number_of_sources(1).max_contamination_value(1)
                .source_fuel(0).random_seed(9));
        SIMULATOR plain(water, velmora::parameters().dt(1.0).flow(1.0).number_of_sources(1).max_contamination_value(1)
                .source_fuel(0).random_seed(1));
        // The start lies in the last row, a quarter into the cell, so a positive y offset leaves
        // the map and the rings reach towards lower y only.
        const Eigen::Vector2d p(shape.cols / 2 + 0.5, shape.rows - 0.75);
        for (const int ring : {shape.limit, shape.limit + 1}) {
            for (int j = -ring; j <= ring; ++j) {
                for (int k = -ring; k <= ring; ++k) {
                    const double cx = p(0) + j, cy = p(1) + k;
                    // Positions in (-1, 0) are skipped although the search accepts them. Cell 0
                    // can then be reached through a shorter offset too, perhaps within the limit,
                    // and a cell meant for ring L + 1 would be found after all.
                    if (static_cast<int>(std::sqrt(static_cast<double>(j * j + k * k))) != ring || cx < 0.0 ||
                        cy < 0.0 || cx >= shape.cols || cy >= shape.rows)
                        continue;
                    Eigen::MatrixXi counts = Eigen::MatrixXi::Ones(shape.cols, shape.rows);
                    counts(static_cast<int>(cx), static_cast<int>(cy)) = 0;
                    fast.density = counts;
                    plain.density = counts;
                    plain.generator = fast.generator;
                    std::ostringstream plain_out;
                    const Eigen::Vector2d expected = plain_search(plain, p, plain_out);
                    check::Capture capture;
                    const Eigen::Vector2d found = fast.get_closest_neighbourgh(p);
                    // At ring L the single free cell must be found without a message; at L + 1 the
                    // search must give up with exactly one line. Agreement with the plain search
                    // alone would not pin down which of the two happened.
                    const bool gave_up = capture.text() == "looked for too long\n";
                    const bool same = std::memcmp(found.data(), expected.data(), sizeof(double) * 2) == 0 &&
                                      capture.text() == plain_out.str() && gave_up == (ring > shape.limit);
                    if (!same) {
                        std::cerr << "limit " << shape.limit << ", free offset (" << j << ", " << k
                                  << "): " << found.transpose() << " vs " << expected.transpose() << "\n";
                        CHECK(same);
                        return;
                    }
                    ++searches;
                }
            }
        }
    }
    // The number of searches depends on how many offsets of each ring fall on the map, so the test
    // asks only that there were some.
    CHECK(searches > 0);
}

int main() { return check::run(); }
