// The density of a window equals the same cells of the whole-map output, bit for bit.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "check.hpp"
#include "simulator/simulator.hpp"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares every window of the given size anchored anywhere inside the map, in both modes.
// Returns the number of windows compared.
int compare_windows(const SIMULATOR& sim, int64_t nx, int64_t ny) {
    const int32_t cols = sim.map->cols;
    const int32_t rows = sim.map->rows;
    int windows = 0;
    for (bool gaussian : {false, true}) {
        const Eigen::MatrixXd whole = sim.get_normalized_density(gaussian);
        Eigen::MatrixXd window(nx, ny);
        for (int32_t x0 = 0; x0 + nx <= cols; ++x0) {
            for (int32_t y0 = 0; y0 + ny <= rows; ++y0) {
                window.setConstant(-7.0);
                sim.get_normalized_density_window(gaussian, x0, y0, window);
                bool same = true;
                for (int64_t j = 0; j < ny; ++j)
                    for (int64_t i = 0; i < nx; ++i)
                        same = same && same_bits(window(i, j), whole(x0 + i, y0 + j));
                if (!same) {
                    std::cerr << "window at (" << x0 << ", " << y0 << ") of " << nx << " x " << ny
                              << (gaussian ? " smoothed" : " plain") << " differs\n";
                    ++check::failures();
                    return windows;
                }
                ++windows;
            }
        }
    }
    return windows;
}

// A random map with land (0), water (1) and blocked cells of another value (2, 7),
// after a reset, with random counts written over the whole density (land included).
// Counts are drawn from lowest..lowest+8.
std::unique_ptr<SIMULATOR> synthetic(int rows, int cols, int capacity, unsigned seed, double oil_share,
                                     int lowest = 0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Eigen::MatrixXi base(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double u = unit(rng);
            base(r, c) = u < 0.7 ? 1 : u < 0.85 ? 0 : u < 0.95 ? 2 : 7;
        }
    base(0, 0) = 1;  // at least one water cell for the source
    auto made = std::make_unique<SIMULATOR>(base, velmora::parameters().dt(1.0).kc(0.5).gamma(0.4).flow(4.0)
            .number_of_sources(1).max_contamination_value(capacity).source_fuel(100)
            .random_seed(static_cast<int>(seed)));
    SIMULATOR& sim = *made;
    sim.reset(static_cast<int>(seed), Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
              Eigen::MatrixXd());
    for (int i = 0; i < sim.density.rows(); ++i)
        for (int j = 0; j < sim.density.cols(); ++j)
            sim.density(i, j) = unit(rng) < oil_share ? lowest + static_cast<int>(unit(rng) * 9.0) : 0;
    return made;
}

}  // namespace

TEST_CASE("windows of synthetic maps match the whole map, edges and blocked values included") {
    // Maps below 5 x 4 have an empty smoothing band; capacity 0 gives NaN and infinity, a
    // negative one negative terms and -0.0 for zero counts, as do negative counts. Windows
    // wider or taller than 28 cells are read in parts.
    struct Case { int rows, cols, capacity; double oil; int lowest; };
    const Case cases[] = {{3, 3, 5, 0.5, 0},    {4, 7, 5, 0.5, 0},   {9, 14, 1, 0.3, 0},   {23, 31, 5, 0.05, 0},
                          {23, 31, 5, 0.6, 0},  {17, 12, 0, 0.3, 0}, {17, 12, -3, 0.3, 0}, {19, 13, 5, 0.4, -4},
                          {30, 40, 10, 0.0, 0}, {66, 131, 4, 0.02, 0}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        const auto made = synthetic(c.rows, c.cols, c.capacity, seed++, c.oil, c.lowest);
        const SIMULATOR& sim = *made;
        // density is (cols, rows) of the simulator = the base matrix's (rows, columns)
        for (const auto& size : {std::pair<int64_t, int64_t>{1, 1}, {3, 5}, {11, 11}, {c.rows, c.cols}}) {
            if (size.first > c.rows || size.second > c.cols) continue;
            CHECK(compare_windows(sim, size.first, size.second) > 0);
        }
    }
}

TEST_CASE("windows of a spill on a real map match the whole map") {
    for (const int capacity : {1, 5}) {
        SIMULATOR sim(std::string("../../src/velmora_tools/data/gulf_of_mexico.csv"), velmora::parameters().dt(1.0)
                .kc(0.5).gamma(0.4).number_of_sources(1).max_contamination_value(capacity).source_fuel(100000)
                .random_seed(11).triangular(capacity == 1));
        Eigen::MatrixXi well(2, 1);
        well << 135, 186;
        sim.reset(11, well, Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(), Eigen::MatrixXd());
        for (int s = 0; s < 40; ++s) sim.step();
        CHECK(sim.density.sum() > 1000);
        // An 11 x 11 window everywhere is 4 x 10^5 windows per mode; around the slick and
        // along the four map edges is enough.
        const Eigen::MatrixXd whole = sim.get_normalized_density(true);
        Eigen::MatrixXd window(11, 11);
        int compared = 0, with_oil = 0;
        for (int32_t x0 = 0; x0 + 11 <= sim.map->cols; ++x0) {
            for (int32_t y0 = 0; y0 + 11 <= sim.map->rows; ++y0) {
                const bool edge = x0 == 0 || y0 == 0 || x0 + 11 == sim.map->cols || y0 + 11 == sim.map->rows;
                const bool slick = x0 > 100 && x0 < 170 && y0 > 150 && y0 < 220;
                if (!edge && !slick) continue;
                sim.get_normalized_density_window(true, x0, y0, window);
                bool same = true;
                for (int j = 0; j < 11; ++j)
                    for (int i = 0; i < 11; ++i) same = same && same_bits(window(i, j), whole(x0 + i, y0 + j));
                CHECK(same);
                ++compared;
                with_oil += window.maxCoeff() > 0.0;
            }
        }
        CHECK(compared > 4000);
        CHECK(with_oil > 100);
        CHECK(compare_windows(sim, sim.map->cols, sim.map->rows) == 2);
    }
}

TEST_CASE("window before the first reset and outside the map") {
    Eigen::MatrixXi base = Eigen::MatrixXi::Ones(8, 9);
    base(3, 3) = 2;
    for (const int capacity : {5, 0}) {
        const SIMULATOR fresh(base, velmora::parameters().dt(1.0).kc(0.5).gamma(0.4).flow(4.0).number_of_sources(1)
                .max_contamination_value(capacity).source_fuel(100).random_seed(3));
        CHECK(compare_windows(fresh, 4, 4) > 0);
    }
    const SIMULATOR sim(base, velmora::parameters().dt(1.0).kc(0.5).gamma(0.4).flow(4.0).number_of_sources(1)
            .source_fuel(100).random_seed(3));
    Eigen::MatrixXd window(3, 3);
    CHECK_THROWS(sim.get_normalized_density_window(true, -1, 0, window), std::out_of_range,
                 "density window outside the map");
    CHECK_THROWS(sim.get_normalized_density_window(false, 6, 0, window), std::out_of_range,
                 "density window outside the map");
    CHECK_THROWS(sim.get_normalized_density_window(true, 0, 7, window), std::out_of_range,
                 "density window outside the map");
}

TEST_CASE("a single count anywhere, on water, land or the map edge, reaches the same cells") {
    // A window reads the cells within two of it; a count just outside must show, one
    // further out must not.
    Eigen::MatrixXi base = Eigen::MatrixXi::Ones(13, 16);
    base.col(7).setZero();
    base(4, 3) = 2;
    base(9, 12) = 0;
    for (const int capacity : {4, -2}) {
        SIMULATOR sim(base, velmora::parameters().dt(1.0).kc(0.5).gamma(0.4).flow(4.0).number_of_sources(1)
                .max_contamination_value(capacity).source_fuel(100).random_seed(5));
        sim.reset(5, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(), Eigen::MatrixXd());
        for (int px = 0; px < sim.density.rows(); ++px) {
            for (int py = 0; py < sim.density.cols(); ++py) {
                sim.density.setZero();
                sim.density(px, py) = 3;
                CHECK(compare_windows(sim, 3, 4) > 0);
                CHECK(compare_windows(sim, 11, 11) > 0);
            }
        }
    }
}

TEST_CASE("a changed kernel: a negative remainder, an infinite or a NaN weight") {
    // A cell with no oil in reach reads 0.0, which the whole-map pass leaves without computing
    // it (0 / remainder would give -0.0 here). A weight that is not finite makes a zero count's
    // term NaN. On a map of 4 rows the smoothing band is empty: no cell has a counted neighbour.
    // A weight of window cell (a, b) replaced (none when a is -1), and the sum changed.
    struct Change { int a, b; double weight, sum_change; };
    const Change changes[] = {{-1, 0, 0.0, -1e-12},
                              {1, 3, std::numeric_limits<double>::infinity(), 0.0},
                              {4, 0, std::numeric_limits<double>::quiet_NaN(), 0.0}};
    for (const Change& change : changes) {
        for (const auto& size : {std::pair<int, int>{4, 9}, {12, 15}}) {
            auto made = synthetic(size.first, size.second, 5, 99, 0.02);
            if (change.a >= 0) made->kernel[change.a][change.b] = change.weight;
            made->kernel_sum += change.sum_change;
            CHECK(compare_windows(*made, 3, 3) > 0);
            if (size.first >= 11) CHECK(compare_windows(*made, 11, 11) > 0);
        }
    }
}

int main() { return check::run(); }
