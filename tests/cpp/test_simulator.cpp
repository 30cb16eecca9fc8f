/*
 * Checks the simulator and its random draws against values rebuilt here or written as literals,
 * many of them bit for bit. Several draw tests run two engines from one seed, one through the
 * library call and one raw, so the number of outputs consumed is compared along with the values.
 * The search tests build a small map with make, then overwrite density, the particle count per
 * cell indexed x first, so that the free cells are known in advance. Where printed text matters, a
 * check::Capture is created before the call that may print.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

// Parameters other than the seed and the cell capacity keep their defaults, so tests built on this
// also depend on those, such as the three sources seen in the seeding test.
SIMULATOR make(const Eigen::MatrixXi& base, int seed = 7, int mcv = 5) {
    return SIMULATOR(base, velmora::parameters().max_contamination_value(mcv).random_seed(seed));
}

// Stricter than ==: it tells 0.0 from -0.0 and accepts no rounding difference, not even in the
// last bit.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether two engines are at the same point of the same sequence.
template <class A, class B>
bool same_state(A a, B b) {
    // The engines are taken by value, so comparing does not advance the caller's. 700 outputs are
    // more than the 624 words of mt19937 state, so the comparison goes past one full regeneration
    // of the state.
    for (int i = 0; i < 700; ++i)
        if (static_cast<uint32_t>(a()) != static_cast<uint32_t>(b())) return false;
    return true;
}

}  // namespace

TEST_CASE("integer draw follows the masked rejection procedure") {
    std::mt19937 raw(12345), engine(12345);
    // 0..2 uses mask 3 and rejects 3.
    for (int n = 0; n < 1000; ++n) {
        uint32_t value;
        // The engines are never reseeded inside the loop, so one output too many or too few in any
        // draw would shift the later ones and show up as a mismatch.
        do value = raw() & 3u; while (value >= 3);
        CHECK_EQ(velmora::integer_draw(engine, 0, 2), static_cast<int32_t>(value));
    }
    // a == b uses no output.
    std::mt19937 untouched(99), reference(99);
    CHECK_EQ(velmora::integer_draw(untouched, 5, 5), 5);
    // Equal next outputs show that the draw above left the engine where it was.
    CHECK_EQ(untouched(), reference());
    // 0..7 never rejects; -1..1 is -1 plus a masked draw; the full range takes outputs whole.
    std::mt19937 a(1), b(1);
    CHECK_EQ(velmora::integer_draw(a, 0, 7), static_cast<int32_t>(b() & 7u));
    std::mt19937 c(2), d(2);
    uint32_t v;
    do v = d() & 3u; while (v >= 3);
    CHECK_EQ(velmora::integer_draw(c, -1, 1), static_cast<int32_t>(v) - 1);
    std::mt19937 e(3), f(3);
    // The sum needs 64 bits: output 0 maps to INT32_MIN and output 4294967295 to INT32_MAX.
    CHECK_EQ(velmora::integer_draw(e, INT32_MIN, INT32_MAX), static_cast<int32_t>(static_cast<int64_t>(f()) + INT32_MIN));
}

TEST_CASE("integer draw masks every range width with its smallest covering mask") {
    // Ranges around each power of two, and the widest: the mask is the bit width
    // of b - a written out bit by bit.
    std::vector<int64_t> spans;
    for (int w = 0; w <= 32; ++w) {
        const int64_t p = int64_t(1) << w;
        // The filter drops span 0 at w = 0 and keeps only 2^32 - 1 at w = 32. Small widths repeat
        // some spans, for example 2 from both w = 0 and w = 1, which does no harm.
        for (int64_t s : {p - 1, p, p + 1})
            if (s >= 1 && s <= int64_t(UINT32_MAX)) spans.push_back(s);
    }
    for (const int64_t span : spans) {
        uint32_t mask = 0;
        // One mask bit is added per significant bit of the span: 5 is 101 in binary, so three
        // passes give mask 7.
        for (uint64_t r = static_cast<uint64_t>(span); r != 0; r >>= 1) mask = (mask << 1) | 1u;
        // The range is roughly centred on 0, but the second term keeps its upper end within int32.
        // For span 4294967295 the first term is -2147483647, which would put b at 2147483648; the
        // minimum picks -2147483648 and b becomes INT32_MAX.
        const int64_t low = std::min<int64_t>(-span / 2, int64_t(INT32_MAX) - span);
        const int32_t a = static_cast<int32_t>(low);
        const int32_t b = static_cast<int32_t>(low + span);
        std::mt19937 engine(static_cast<uint32_t>(span)), raw(static_cast<uint32_t>(span));
        for (int n = 0; n < 20; ++n) {
            uint64_t value;
            do value = raw() & mask; while (value > static_cast<uint64_t>(span));
            CHECK_EQ(velmora::integer_draw(engine, a, b), static_cast<int32_t>(a + static_cast<int64_t>(value)));
        }
        // Checks that both sides rejected equally often, including in the last draw, which no
        // later value would reveal.
        CHECK_EQ(engine(), raw());
    }
}

TEST_CASE("integer draw against outputs worked out by hand") {
    // The first outputs of mt19937 seeded with 5489 are 3499211612, 581869302, 3890346734.
    std::mt19937 engine(5489);
    // 3499211612 & 15 = 12 >= 10, rejected; 581869302 & 15 = 6.
    CHECK_EQ(velmora::integer_draw(engine, 0, 9), 6);
    // 3890346734 & 1 = 0.
    CHECK_EQ(velmora::integer_draw(engine, 0, 1), 0);
}

TEST_CASE("real draw takes the low half first") {
    std::mt19937 engine(5489);
    const double c = (3499211612.0 + 581869302.0 * 4294967296.0) / 18446744073709551616.0;
    // The second output carries the high 32 bits, so it decides the size: 581869302 / 2^32 is
    // about 0.1355, and 4 * 0.1355 - 2 is about -1.458. With the halves swapped the result would
    // be near 1.26.
    CHECK(same_bits(velmora::real_draw(engine, -2.0, 2.0), 4.0 * c + -2.0));
    std::mt19937 high(0);
    // Outputs near 2^32 - 1 in both halves round c up to exactly 1.
    CHECK(same_bits(velmora::unit_from_outputs(0xFFFFFFFFu, 0xFFFFFFFFu), 1.0));
    CHECK(same_bits(velmora::unit_from_outputs(0u, 0u), 0.0));
}

TEST_CASE("both units of a spreading draw at once equal the single ones") {
#if VELMORA_UNIT_PAIR
    // Outputs at the ends of the range and where the low half stops or starts to
    // round away, in every combination, then random ones.
    const uint32_t edges[] = {0u, 1u, 2u, 0x7FFu, 0x800u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFF7FFu, 0xFFFFF800u,
                              0xFFFFFFFEu, 0xFFFFFFFFu};
    // Each entry holds two low/high pairs. The 11 edge values in four places give 14641 entries
    // before the random ones.
    std::vector<std::array<uint32_t, 4>> words;
    for (uint32_t a : edges)
        for (uint32_t b : edges)
            for (uint32_t c : edges)
                for (uint32_t d : edges) words.push_back({a, b, c, d});
    std::mt19937 engine(99);
    const auto next = [&engine] { return static_cast<uint32_t>(engine()); };
    // Braced initialisers are evaluated left to right, so the four calls fill each entry in engine
    // order.
    for (int i = 0; i < 200000; ++i) words.push_back({next(), next(), next(), next()});
    std::size_t differ = 0;
    for (const auto& w : words) {
        double lanes[2];
        _mm_storeu_pd(lanes, velmora::unit_pair_from_outputs(w.data()));
        // Mismatches are counted and checked once after the loop, rather than with one check per
        // entry. Lane 0 must come from words 0 and 1, lane 1 from words 2 and 3.
        differ += !same_bits(lanes[0], velmora::unit_from_outputs(w[0], w[1])) ||
                  !same_bits(lanes[1], velmora::unit_from_outputs(w[2], w[3]));
    }
    CHECK_EQ(differ, std::size_t(0));
#else
    check::skip("no two-lane path on this target");
#endif
}

TEST_CASE("gaussian kernel bit for bit") {
    Eigen::MatrixXi base = Eigen::MatrixXi::Ones(5, 5);
    SIMULATOR sim = make(base);
    // The centre is 1 / (2 pi), and the other entries are that times exp(-(i*i + j*j) / 2), with i
    // and j counted from index 2. The corner has i = j = -2, so it is 0.159155 * exp(-4), about
    // 0.002915.
    CHECK(same_bits(sim.kernel[2][2], 0.15915494309189535));
    CHECK(same_bits(sim.kernel[0][0], 0.0029150244650281913));
    CHECK(same_bits(sim.kernel[1][1], 0.05854983152431915));
    CHECK(same_bits(sim.kernel[0][1], 0.013064233284684914));
    CHECK(same_bits(sim.kernel[2][0], 0.02153927930184863));
    CHECK(same_bits(sim.kernel[1][2], 0.09653235263005391));
    // The sum stays below 1 because the 5x5 window cuts off the tails. Floating-point addition
    // depends on order, so adding the entries in another order could change the last bits.
    CHECK(same_bits(sim.kernel_sum, 0.981814761054374));
}

TEST_CASE("coordinate grids follow integer linear spacing") {
    struct Case { int rows, cols; std::vector<int> x_row, y_col; };
    // Base matrix shape (cols, rows): a map with 4 rows has 4 columns in the base matrix.
    const Case cases[] = {{4, 3, {0, 1, 2}, {0, 1, 2, 3}}, {2, 1, {1}, {0, 2}}, {1, 2, {0, 2}, {1}}};
    for (const Case& c : cases) {
        SIMULATOR sim = make(Eigen::MatrixXi::Ones(c.cols, c.rows));
        CHECK_EQ(sim.x.rows(), c.rows);
        CHECK_EQ(sim.x.cols(), c.cols);
        for (int r = 0; r < c.rows; ++r)
            for (int k = 0; k < c.cols; ++k) {
                CHECK_EQ(sim.x(r, k), c.x_row[static_cast<std::size_t>(k)]);
                CHECK_EQ(sim.y(r, k), c.y_col[static_cast<std::size_t>(r)]);
            }
    }
    // A map without cells must still construct, with empty grids.
    SIMULATOR empty = make(Eigen::MatrixXi(0, 0));
    CHECK_EQ(empty.x.size(), 0);
}

TEST_CASE("negative source count is an allocation failure, before any seed message") {
    check::Capture out;
    bool thrown = false;
    try {
        SIMULATOR sim(Eigen::MatrixXi::Ones(3, 3), velmora::parameters().number_of_sources(-1));
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    CHECK(thrown);
    CHECK_EQ(out.text(), std::string());
}

TEST_CASE("seeding: -1 reads the entropy source and says so, -2 seeds 4294967294") {
    {
        // The inner scope ends this capture before the next one starts.
        check::Capture out;
        SIMULATOR sim = make(Eigen::MatrixXi::Ones(3, 3), -1);
        CHECK_EQ(out.text(), std::string("no seed specified (-1), using random seed\n"));
        // The field keeps the -1 it was given, not the seed that was actually used.
        CHECK_EQ(sim.random_seed, -1);
    }
    check::Capture out;
    SIMULATOR sim = make(Eigen::MatrixXi::Ones(3, 3), -2);
    std::mt19937 reference(4294967294u);
    // Also shows that construction takes no output from the generator, since its first output is
    // still the next one.
    CHECK_EQ(sim.generator(), reference());
    CHECK_EQ(out.text(), std::string());
    CHECK_EQ(sim.source_points.rows(), 2);
    CHECK_EQ(sim.source_points.cols(), 3);
    CHECK(sim.source_points.isZero());
}

TEST_CASE("rings: sizes and enumeration order") {
    // A 3x3 map searches rings 1 and 2; a large open map lets every ring-1 cell through.
    Eigen::MatrixXi base = Eigen::MatrixXi::Ones(12, 12);
    SIMULATOR sim = make(base, 3, 1);
    sim.density.setZero(12, 12);
    // Fill everything but one cell of ring 2 around (5, 5).
    sim.density.setOnes();
    // Cell (7, 5) is two cells away in x, so ring 1 has to fail first. The result is the start
    // plus whole cells, (5.5 + 2, 5.25), with the fractions kept.
    sim.density(7, 5) = 0;
    check::Capture out;
    Eigen::Vector2d found = sim.get_closest_neighbourgh(Eigen::Vector2d(5.5, 5.25));
    CHECK(same_bits(found(0), 7.5));
    CHECK(same_bits(found(1), 5.25));
    CHECK_EQ(out.text(), std::string());
}

TEST_CASE("a lone candidate uses no generator output; several use the index draw") {
    Eigen::MatrixXi base = Eigen::MatrixXi::Ones(12, 12);
    SIMULATOR sim = make(base, 3, 1);
    sim.density = Eigen::MatrixXi::Ones(12, 12);
    sim.density(3, 6) = 0;
    // A copy taken before the search, to show afterwards that no output was used.
    SIMULATOR::Engine before = sim.generator;
    Eigen::Vector2d found = sim.get_closest_neighbourgh(Eigen::Vector2d(4.25, 7.5));
    CHECK(same_bits(found(0), 3.25));
    CHECK(same_bits(found(1), 6.5));
    CHECK(same_state(before, sim.generator));

    // Every ring-1 cell free: candidates in order (3.25,6.5) (3.25,7.5) (3.25,8.5) (4.25,6.5)
    // (4.25,8.5) (5.25,6.5) (5.25,7.5) (5.25,8.5), picked by a draw from 0 to 7.
    sim.density.setZero();
    sim.density(4, 7) = 1;
    SIMULATOR::Engine reference = sim.generator;
    const double expected[8][2] = {{3.25, 6.5}, {3.25, 7.5}, {3.25, 8.5}, {4.25, 6.5},
                                   {4.25, 8.5}, {5.25, 6.5}, {5.25, 7.5}, {5.25, 8.5}};
    // Mask 7 covers 0 to 7 exactly, so this takes one output without rejection. The x offset
    // varies slowest in the candidate list; another order would pick a different cell for the same
    // seed.
    const int32_t index = velmora::integer_draw(reference, 0, 7);
    found = sim.get_closest_neighbourgh(Eigen::Vector2d(4.25, 7.5));
    CHECK(same_bits(found(0), expected[index][0]));
    CHECK(same_bits(found(1), expected[index][1]));
    CHECK(same_state(reference, sim.generator));
}

TEST_CASE("acceptance: full, blocked and out-of-map cells are skipped; x in [0, 1) reaches cell 0 twice") {
    Eigen::MatrixXi base = Eigen::MatrixXi::Ones(6, 6);
    base(1, 0) = 2;
    SIMULATOR sim = make(base, 3, 2);
    // Capacity is 2, so every cell starts full and only the changes below can open one.
    sim.density = Eigen::MatrixXi::Constant(6, 6, 2);
    sim.density(0, 1) = 1;  // one below the maximum: acceptable
    sim.density(1, 0) = 0;  // blocked by its value
    // From (0.5, 0.5): offsets j = -1 and j = 0 both land in x cell 0, so (0, 1) is
    // reached as (-0.5, 1.5) and (0.5, 1.5).
    SIMULATOR::Engine reference = sim.generator;
    const int32_t index = velmora::integer_draw(reference, 0, 1);
    Eigen::Vector2d found = sim.get_closest_neighbourgh(Eigen::Vector2d(0.5, 0.5));
    // Casting to int truncates towards zero, so -0.5 is cell 0. The search may therefore return a
    // slightly negative coordinate, and a cell reached twice is twice as likely to be drawn.
    CHECK(same_bits(found(0), index == 0 ? -0.5 : 0.5));
    CHECK(same_bits(found(1), 1.5));
}

TEST_CASE("search limit: small maps give up at once") {
    for (auto shape : {std::pair<int, int>{2, 2}, {1, 2}}) {
        SIMULATOR sim = make(Eigen::MatrixXi::Ones(shape.first, shape.second), 3, 1);
        sim.density = Eigen::MatrixXi::Ones(shape.first, shape.second);
        SIMULATOR::Engine before = sim.generator;
        check::Capture out;
        Eigen::Vector2d found = sim.get_closest_neighbourgh(Eigen::Vector2d(0.25, 0.75));
        CHECK_EQ(out.text(), std::string("looked for too long\n"));
        // Giving up hands back the starting position unchanged and uses no generator output.
        CHECK(same_bits(found(0), 0.25));
        CHECK(same_bits(found(1), 0.75));
        CHECK(same_state(before, sim.generator));
    }
    // 3 x 1 gives L = 1: ring 2 is never reached.
    SIMULATOR narrow = make(Eigen::MatrixXi::Ones(3, 1), 3, 1);
    narrow.density = Eigen::MatrixXi::Ones(3, 1);
    check::Capture out;
    narrow.get_closest_neighbourgh(Eigen::Vector2d(1.5, 0.5));
    CHECK_EQ(out.text(), std::string("looked for too long\n"));
}

TEST_CASE("removeColumn keeps the order of the others") {
    SIMULATOR sim = make(Eigen::MatrixXi::Ones(3, 3));
    Eigen::MatrixXd m(2, 5);
    // The initialiser fills row by row, so column i holds (i, 10 + i) and a misplaced column is
    // easy to spot.
    m << 0, 1, 2, 3, 4, 10, 11, 12, 13, 14;
    Eigen::MatrixXd middle = m;
    sim.removeColumn(middle, 1);
    Eigen::MatrixXd expected(2, 4);
    expected << 0, 2, 3, 4, 10, 12, 13, 14;
    CHECK(middle == expected);
    Eigen::MatrixXd last = m;
    // The last column is the edge case where nothing follows that has to move up.
    sim.removeColumn(last, 4);
    CHECK(last == m.leftCols(4));
}

TEST_CASE("a count that would go negative stays at 0 and is reported") {
    // Calm: no current, no wind, no spreading, no fuel.
    SIMULATOR sim(Eigen::MatrixXi::Ones(6, 6), velmora::parameters().dt(1.0).kw(0.0).kc(0.0).gamma(0.0).flow(1.0)
            .number_of_sources(1).source_fuel(0).random_seed(1));
    Eigen::MatrixXd particles(2, 2);
    // Rows are x and y, so the particles are (1.5, 2.25) and (0.5, -0.75). The second truncates to
    // cell (0, 0).
    particles << 1.5, 0.5, 2.25, -0.75;
    Eigen::MatrixXi sources(2, 1);
    sources << 0, 0;
    Eigen::VectorXd wind(2);
    wind << 0.0, 0.0;
    sim.reset(-1, sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, particles);
    sim.step();
    // Makes the counts disagree with the positions: in the next step each particle leaves a cell
    // whose count is already 0.
    sim.density.setZero();
    check::Capture out;
    sim.step();
    // The 1 is the iteration number before the second step increments it. The spacing differs
    // because Eigen pads both coordinates to the wider one, four characters for 2.25 and five for
    // -0.75.
    CHECK_EQ(out.text(), std::string("something weird happened, erased particle where should be none, move in at 1   1.5 2.25\n"
                                     "something weird happened, erased particle where should be none, move in at 1    0.5 -0.75\n"));
    // The departure leaves the count at 0 and the arrival adds 1. Had it gone to -1, the cell
    // would end at 0 with a particle in it.
    CHECK_EQ(sim.density(1, 2), 1);
    CHECK_EQ(sim.density(0, 0), 1);
    CHECK_EQ(sim.iteration, 2);
}

int main() { return check::run(); }
