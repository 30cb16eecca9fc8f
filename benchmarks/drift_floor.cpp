// The floor of free drift on one free-drift episode: a particle pass that does
// only what a free-drift particle-step cannot avoid. The episode is built by the
// simulator itself (the same map, start positions, seed, parameters, generated
// current and generator state as the workload the floor is compared with); only
// the pass below is timed. Per particle-step: the four outputs of the spreading
// draw read from the generator's block, the current at the particle's cell (the
// product of its column's and its row's factors, as the step takes it),
// the map bit of the cell it moves to and, when that is water, the old cell's
// count decremented, the new one's incremented and the new position written. The
// field and count a few particles ahead are fetched only on a map as large as
// the step fetches them on; the parameters are read at run time.
//
// None of the step's bounds or capacity checks: the map is framed with land wide
// enough that no move can leave the arrays, so a move off the map meets land.
// Only such a blocked move asks whether the land is the frame, and then takes the
// particle out of the pass, as the step removes it (the last particle takes its
// place). On a map whose arrays fit in cache this is the compute floor, on a
// large one the memory floor.
//
// Prints one JSON object: ns per particle-step (the particles at the start of
// each pass, summed over the passes), the best of the repeats and each one.
//   usage: drift_floor MAP.csv POSITIONS.f64 STEPS REPEATS SEED DT KW KC GAMMA WIND_X WIND_Y SOURCE_X SOURCE_Y
// A positions file holds 2 x n doubles, column-major (x0, y0, x1, y1, ...).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "simulator/block_mt19937.hpp"
#include "simulator/huge_pages.hpp"
#include "simulator/prefetch.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

using velmora::kFetchAhead;

// The episode on the framed map: cell (x, y) of the map is (x + frame, y + frame)
// here, in the simulator's layouts.
struct Episode {
    long cols = 0, rows = 0;    // framed extents
    // (v, u) of cell (x, y) is column_factors[2x..2x+1] times row_factors[2y..2y+1], lane by lane
    std::vector<double> column_factors, row_factors;
    std::vector<uint64_t> bits; // water: bit x + y * cols
    std::vector<uint64_t> off;  // the frame: bit x + y * cols
    double gamma = 0, kc = 0, dt = 0, wx = 0, wy = 0;
};

struct Options {
    std::string map, positions;
    long steps = 0;
    int repeats = 0;
    int seed = 0;
    double dt = 0, kw = 0, kc = 0, gamma = 0, wind_x = 0, wind_y = 0;
    int source_x = 0, source_y = 0;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "drift_floor: %s\n", what.c_str());
    std::exit(2);
}

double number(const char* text, const char* name) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value)) fail(std::string("bad ") + name + ": " + text);
    return value;
}

long whole(const char* text, const char* name, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) fail(std::string("bad ") + name + ": " + text);
    return value;
}

Eigen::MatrixXd read_positions(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) fail("cannot open " + path);
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (bytes <= 0 || bytes % long(2 * sizeof(double)) != 0) fail(path + " does not hold 2 x n doubles");
    Eigen::MatrixXd m(2, bytes / long(2 * sizeof(double)));
    const std::size_t want = std::size_t(m.size());
    const bool read = std::fread(m.data(), sizeof(double), want, f) == want;
    std::fclose(f);
    if (!read) fail("short read from " + path);
    return m;
}

// `steps` passes over the particles; returns the particle-steps. The outputs are
// read in place from the generator's block; the particle that finds it used up
// takes its four through draw(), which refills it.
template <bool fetch>
__attribute__((noinline)) long drift(const Episode& e, double* const positions, int32_t* const counts, long n,
                                     const long steps, velmora::BlockMT19937& engine) {
    const double* const column_factor = e.column_factors.data();
    const double* const row_factor = e.row_factors.data();
    const uint64_t* const bits = e.bits.data();
    const uint64_t* const off = e.off.data();
    const long cols = e.cols;
#if VELMORA_UNIT_PAIR
    // Both coordinates per instruction, as the step's common visits take them.
    const __m128d amplitude = _mm_set1_pd(e.gamma);
    const __m128d current_factor = _mm_set1_pd(e.kc);
    const __m128d wind = _mm_setr_pd(e.wx, e.wy);
    const __m128d time_step = _mm_set1_pd(e.dt);
#else
    const double gamma = e.gamma, kc = e.kc, dt = e.dt, wx = e.wx, wy = e.wy;
#endif
    // Whether particle i stays in the pass.
    const auto visit = [&](long i, const uint32_t* w) __attribute__((always_inline)) -> bool {
        if (fetch && i + kFetchAhead < n) {
            const long fx = static_cast<int32_t>(positions[2 * (i + kFetchAhead)]);
            const long fy = static_cast<int32_t>(positions[2 * (i + kFetchAhead) + 1]);
            __builtin_prefetch(counts + fx + fy * cols);
        }
#if VELMORA_UNIT_PAIR
        const __m128d p = _mm_loadu_pd(positions + 2 * i);
        const int64_t o = _mm_cvtsi128_si64(_mm_cvttpd_epi32(p));
        const long ox = static_cast<int32_t>(o);
        const long oy = static_cast<int32_t>(o >> 32);
        const __m128d r = _mm_mul_pd(amplitude, _mm_add_pd(_mm_mul_pd(_mm_set1_pd(2.0 - -2.0),
                                                                      velmora::unit_pair_from_outputs(w)),
                                                           _mm_set1_pd(-2.0)));
        const __m128d current = _mm_mul_pd(_mm_loadu_pd(column_factor + 2 * ox), _mm_loadu_pd(row_factor + 2 * oy));
        const __m128d moved =
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(current_factor, current), wind), time_step), r), p);
        const int64_t c = _mm_cvtsi128_si64(_mm_cvttpd_epi32(moved));
        const long to = static_cast<long>(static_cast<int32_t>(c)) + static_cast<long>(static_cast<int32_t>(c >> 32)) * cols;
#else
        const double rx = gamma * ((2.0 - -2.0) * velmora::unit_from_outputs(w[0], w[1]) + -2.0);
        const double ry = gamma * ((2.0 - -2.0) * velmora::unit_from_outputs(w[2], w[3]) + -2.0);
        const double px = positions[2 * i], py = positions[2 * i + 1];
        const long ox = static_cast<int32_t>(px), oy = static_cast<int32_t>(py);
        const double nx = ((kc * (column_factor[2 * ox] * row_factor[2 * oy]) + wx) * dt + rx) + px;
        const double ny = ((kc * (column_factor[2 * ox + 1] * row_factor[2 * oy + 1]) + wy) * dt + ry) + py;
        const long to = static_cast<long>(static_cast<int32_t>(nx)) + static_cast<long>(static_cast<int32_t>(ny)) * cols;
#endif
        if (!((bits[static_cast<std::size_t>(to) >> 6] >> (to & 63)) & 1u)) {
            if (__builtin_expect(!((off[static_cast<std::size_t>(to) >> 6] >> (to & 63)) & 1u), 1)) return true;
            --counts[ox + oy * cols];
            --n;
            positions[2 * i] = positions[2 * n];
            positions[2 * i + 1] = positions[2 * n + 1];
            return false;
        }
        --counts[ox + oy * cols];
        ++counts[to];
#if VELMORA_UNIT_PAIR
        _mm_storeu_pd(positions + 2 * i, moved);
#else
        positions[2 * i] = nx;
        positions[2 * i + 1] = ny;
#endif
        return true;
    };
    long visited = 0;
    for (long s = 0; s < steps; ++s) {
        visited += n;
        for (long i = 0; i < n;) {
            if (engine.available() < 4) {
                uint32_t o[4];
                engine.draw(o, 4);
                i += visit(i, o);
                continue;
            }
            long last = std::min<long>(n, i + static_cast<long>(engine.available() / 4));
            const uint32_t* const first = engine.words();
            const uint32_t* w = first;
            // A particle taken out uses its outputs without advancing i.
            for (; i < last; w += 4) {
                if (visit(i, w)) ++i;
                else last = std::min(last - 1, n);
            }
            engine.consume(static_cast<std::size_t>(w - first));
        }
    }
    return visited;
}

Options parse(int argc, char** argv) {
    if (argc != 14) {
        fail("usage: drift_floor MAP.csv POSITIONS.f64 STEPS REPEATS SEED DT KW KC GAMMA WIND_X WIND_Y SOURCE_X SOURCE_Y");
    }
    Options o;
    o.map = argv[1];
    o.positions = argv[2];
    o.steps = whole(argv[3], "STEPS", 1, 1L << 40);
    o.repeats = static_cast<int>(whole(argv[4], "REPEATS", 1, 1 << 20));
    o.seed = static_cast<int>(whole(argv[5], "SEED", -1, INT32_MAX));
    o.dt = number(argv[6], "DT");
    o.kw = number(argv[7], "KW");
    o.kc = number(argv[8], "KC");
    o.gamma = number(argv[9], "GAMMA");
    o.wind_x = number(argv[10], "WIND_X");
    o.wind_y = number(argv[11], "WIND_Y");
    o.source_x = static_cast<int>(whole(argv[12], "SOURCE_X", 0, INT32_MAX));
    o.source_y = static_cast<int>(whole(argv[13], "SOURCE_Y", 0, INT32_MAX));
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    Eigen::MatrixXd start = read_positions(opt.positions);
    const long n = static_cast<long>(start.cols());

    // The workload's episode, as the simulator sets it up: no flow or fuel, cells never full.
    Eigen::MatrixXi source(2, 1);
    source << opt.source_x, opt.source_y;
    Eigen::VectorXd wind(2);
    wind << opt.wind_x, opt.wind_y;
    std::unique_ptr<SIMULATOR> sim;
    try {
        sim = std::make_unique<SIMULATOR>(opt.map, velmora::parameters().dt(opt.dt).kw(opt.kw).kc(opt.kc)
                .gamma(opt.gamma).flow(0.0).number_of_sources(1).max_contamination_value(INT32_MAX).source_fuel(0)
                .random_seed(opt.seed));
        sim->reset(opt.seed, source, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, std::move(start));
    } catch (const std::exception& error) {
        fail(error.what());
    }
    const long map_cols = sim->map->cols, map_rows = sim->map->rows;
    if (!sim->separable_current) fail("the episode's current is not the separable cellular field");

    Episode e;
    e.gamma = sim->gamma;
    e.kc = sim->kc;
    e.dt = sim->dt;
    e.wx = sim->kw * sim->wind_speed(0);
    e.wy = sim->kw * sim->wind_speed(1);
    // The longest move of one step along either axis, over every cell's current;
    // the frame is wider, so every target cell is in the arrays.
    double reach = 0.0;
    for (long x = 0; x < map_cols; ++x) {
        for (long y = 0; y < map_rows; ++y) {
            reach = std::max({reach, std::abs(e.kc * sim->v(y, x) + e.wx), std::abs(e.kc * sim->u(y, x) + e.wy)});
        }
    }
    reach = reach * std::abs(e.dt) + 2.0 * std::abs(e.gamma);
    if (!(reach < 1e4)) fail("a step can move a particle too far for a framed map");
    const long frame = static_cast<long>(std::ceil(reach)) + 1;
    e.cols = map_cols + 2 * frame;
    e.rows = map_rows + 2 * frame;
    const std::size_t cells = static_cast<std::size_t>(e.cols) * static_cast<std::size_t>(e.rows);
    // Backed like the simulator's own arrays (huge pages where the kernel gives them).
    // The frame's factors are never read: a particle entering the frame leaves the pass.
    e.column_factors.assign(2 * static_cast<std::size_t>(e.cols), 0.0);
    e.row_factors.assign(2 * static_cast<std::size_t>(e.rows), 0.0);
    for (long x = 0; x < map_cols; ++x)
        for (int lane = 0; lane < 2; ++lane)
            e.column_factors[static_cast<std::size_t>(2 * (x + frame) + lane)] =
                sim->column_factors[static_cast<std::size_t>(2 * x + lane)];
    for (long y = 0; y < map_rows; ++y)
        for (int lane = 0; lane < 2; ++lane)
            e.row_factors[static_cast<std::size_t>(2 * (y + frame) + lane)] =
                sim->row_factors[static_cast<std::size_t>(2 * y + lane)];
    e.bits.assign((cells + 63) / 64, 0);
    e.off.assign((cells + 63) / 64, 0);
    for (std::size_t cell = 0; cell < cells; ++cell) {
        const long x = static_cast<long>(cell % static_cast<std::size_t>(e.cols)) - frame;
        const long y = static_cast<long>(cell / static_cast<std::size_t>(e.cols)) - frame;
        if (x < 0 || x >= map_cols || y < 0 || y >= map_rows) e.off[cell >> 6] |= uint64_t(1) << (cell & 63);
    }
    for (long x = 0; x < map_cols; ++x) {
        for (long y = 0; y < map_rows; ++y) {
            const std::size_t cell = static_cast<std::size_t>((x + frame) + (y + frame) * e.cols);
            if (sim->cell_visitable(static_cast<int32_t>(x), static_cast<int32_t>(y)))
                e.bits[cell >> 6] |= uint64_t(1) << (cell & 63);
        }
    }
    std::vector<double> framed(2 * static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        framed[2 * i] = sim->contamination_position(0, i) + static_cast<double>(frame);
        framed[2 * i + 1] = sim->contamination_position(1, i) + static_cast<double>(frame);
    }
    // The step's policy, decided on the map's own size.
    const bool fetch = velmora::fetches_ahead(static_cast<double>(map_rows), static_cast<double>(map_cols));

    std::vector<int32_t> counts;
    velmora::resize_fresh(counts, cells);
    std::vector<double> positions;
    std::vector<double> ns;
    long particle_steps = 0;
    for (int r = 0; r < opt.repeats; ++r) {
        positions = framed;
        std::fill(counts.begin(), counts.end(), 0);
        for (long i = 0; i < n; ++i)
            ++counts[static_cast<std::size_t>(static_cast<long>(positions[2 * i]) +
                                              static_cast<long>(positions[2 * i + 1]) * e.cols)];
        // The generator as the reset left it: the step's own draws.
        velmora::BlockMT19937 engine = sim->generator;
        const auto t0 = std::chrono::steady_clock::now();
        particle_steps = fetch ? drift<true>(e, positions.data(), counts.data(), n, opt.steps, engine)
                               : drift<false>(e, positions.data(), counts.data(), n, opt.steps, engine);
        const auto t1 = std::chrono::steady_clock::now();
        ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(particle_steps));
    }

    const double best = *std::min_element(ns.begin(), ns.end());
    std::printf("{\"cols\": %ld, \"rows\": %ld, \"particles\": %ld, \"steps\": %ld, \"frame\": %ld, "
                "\"prefetch\": %s, \"ns_min\": %.4f, \"ns\": [",
                map_cols, map_rows, n, opt.steps, frame, fetch ? "true" : "false", best);
    for (std::size_t i = 0; i < ns.size(); ++i) std::printf("%s%.4f", i ? ", " : "", ns[i]);
    std::printf("], \"particle_steps\": %ld}\n", particle_steps);
    return 0;
}
