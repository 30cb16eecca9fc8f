// The floors of free drift on a map of COLS x ROWS cells: per particle-step the
// four MT19937 outputs of the spreading draw, the reads of the current pair at the
// particle's cell and of the map bit and the count of the cell it moves to, and its
// new position written, with the step's prefetch distance but none of its bounds
// or cell checks (a move is clamped to the map) and no count written. On a map
// whose arrays fit in cache it is the compute floor; on a large one the memory
// floor.
// Prints one JSON object: ns per particle-step, the best of the repeats and each one.
//   usage: drift_floor COLS ROWS PARTICLES STEPS [repeats]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "simulator/block_mt19937.hpp"
#include "simulator/huge_pages.hpp"
#include "simulator/random_draws.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: drift_floor COLS ROWS PARTICLES STEPS [repeats]\n");
        return 2;
    }
    const long cols = std::atol(argv[1]);
    const long rows = std::atol(argv[2]);
    const long n = std::atol(argv[3]);
    const long steps = std::atol(argv[4]);
    const int repeats = argc > 5 ? std::atoi(argv[5]) : 3;
    if (cols < 1 || rows < 1 || n < 1 || steps < 1 || repeats < 1) {
        std::fprintf(stderr, "drift_floor: every size must be positive\n");
        return 2;
    }
    const std::size_t cells = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    std::mt19937 setup(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Backed like the simulator's own arrays (huge pages where the kernel gives them).
    std::vector<double> pairs;
    velmora::resize_fresh(pairs, 2 * cells);
    for (double& c : pairs) c = unit(setup) - 0.5;
    // Every cell water and none full: read, but never a branch mispredicted.
    std::vector<uint64_t> bits((cells + 63) / 64, ~uint64_t(0));
    std::vector<int32_t> counts;
    velmora::resize_fresh(counts, cells);
    std::vector<double> start(2 * static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        start[2 * i] = unit(setup) * static_cast<double>(cols);
        start[2 * i + 1] = unit(setup) * static_cast<double>(rows);
    }
    const double gamma = 0.5, kc = 1.0, dt = 1.0, wx = 0.1, wy = -0.05;
    const double width = static_cast<double>(cols), height = static_cast<double>(rows);
    constexpr long ahead = 16;
    const int32_t full = 1 << 30;
    std::vector<double> ns;
    long moved = 0;
    for (int r = 0; r < repeats; ++r) {
        std::vector<double> p = start;
        std::fill(counts.begin(), counts.end(), 0);
        for (long i = 0; i < n; ++i)
            ++counts[static_cast<std::size_t>(static_cast<long>(p[2 * i]) + static_cast<long>(p[2 * i + 1]) * cols)];
        velmora::BlockMT19937 engine(5489u);
        const auto t0 = std::chrono::steady_clock::now();
        for (long s = 0; s < steps; ++s) {
            for (long i = 0; i < n; ++i) {
                if (i + ahead < n) {
                    const long fx = static_cast<long>(p[2 * (i + ahead)]);
                    const long fy = static_cast<long>(p[2 * (i + ahead) + 1]);
                    __builtin_prefetch(pairs.data() + 2 * (fy + fx * rows));
                    __builtin_prefetch(counts.data() + fx + fy * cols);
                }
                uint32_t o[4];
                engine.draw(o, 4);
                const double rx = gamma * ((2.0 - -2.0) * velmora::unit_from_outputs(o[0], o[1]) + -2.0);
                const double ry = gamma * ((2.0 - -2.0) * velmora::unit_from_outputs(o[2], o[3]) + -2.0);
                const double px = p[2 * i], py = p[2 * i + 1];
                const long ox = static_cast<long>(px), oy = static_cast<long>(py);
                const double* current = pairs.data() + 2 * (oy + ox * rows);
                double nx = ((kc * current[0] + wx) * dt + rx) + px;
                double ny = ((kc * current[1] + wy) * dt + ry) + py;
                nx = std::min(std::max(nx, 0.0), width - 0.5);
                ny = std::min(std::max(ny, 0.0), height - 0.5);
                const std::size_t cell = static_cast<std::size_t>(static_cast<long>(nx) + static_cast<long>(ny) * cols);
                const bool water = ((bits[cell >> 6] >> (cell & 63)) & 1u) & (counts[cell] < full);
                p[2 * i] = water ? nx : px;
                p[2 * i + 1] = water ? ny : py;
                moved += water;
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / (static_cast<double>(n) * static_cast<double>(steps)));
    }
    double best = ns[0];
    for (double v : ns) best = v < best ? v : best;
    std::printf("{\"cols\": %ld, \"rows\": %ld, \"particles\": %ld, \"steps\": %ld, \"ns_min\": %.4f, \"ns\": [",
                cols, rows, n, steps, best);
    for (std::size_t i = 0; i < ns.size(); ++i) std::printf("%s%.4f", i ? ", " : "", ns[i]);
    std::printf("], \"moved\": %ld}\n", moved);
    return 0;
}
