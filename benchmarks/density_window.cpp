// Times SIMULATOR::get_normalized_density_window as the patrol engine calls it: once
// per vessel and step, for the 11 x 11 view around the vessel, clipped to the map.
//
//   density_window MAP.csv STEPS [REPEATS] [plain]
//
// One spill (the patrol defaults: dt 1, flow 4, at most 4 per cell, one random
// source) is stepped STEPS times. After every step, 64 vessels on a random walk
// that starts within 12 cells of the source ("near") and 64 random water cells of
// the whole map ("far") each read their window; only those calls are timed. The
// episode is run REPEATS times; min and median ns per window are printed with the
// share of near windows that hold oil and a fingerprint of every value read, so
// that a faster window can be checked to read the same bits.
//
// Map files: as for profile_step, e.g.
//   python -c "import numpy as n; n.savetxt('ns.csv', n.load('src/velmora_tools/data/north_sea.npz')['grid'], fmt='%d', delimiter=',')"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "simulator/simulator.hpp"

namespace {

struct Vessel {
    int32_t x, y;
};

struct Run {
    double near_seconds = 0.0, far_seconds = 0.0;
    long long windows = 0, with_oil = 0;
    uint64_t fingerprint = 1469598103934665603ull;
};

void mix(uint64_t& h, const Eigen::MatrixXd& m) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(m.data());
    for (std::size_t i = 0; i < sizeof(double) * static_cast<std::size_t>(m.size()); ++i)
        h = (h ^ b[i]) * 1099511628211ull;
}

// Reads the windows of all vessels, returns the seconds the calls took.
double read_windows(const SIMULATOR& sim, const std::vector<Vessel>& vessels, bool gaussian,
                    std::vector<Eigen::MatrixXd>& out) {
    const int32_t r = 5;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t v = 0; v < vessels.size(); ++v) {
        const int32_t x0 = std::max(vessels[v].x - r, 0), x1 = std::min(vessels[v].x + r + 1, sim.map->cols);
        const int32_t y0 = std::max(vessels[v].y - r, 0), y1 = std::min(vessels[v].y + r + 1, sim.map->rows);
        Eigen::MatrixXd& window = out[v];
        if (window.rows() != x1 - x0 || window.cols() != y1 - y0) window.resize(x1 - x0, y1 - y0);
        sim.get_normalized_density_window(gaussian, x0, y0, window);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Run episode(const std::string& path, int steps, bool gaussian) {
    SIMULATOR sim(path, velmora::parameters().dt(1.0).kc(0.5).gamma(0.4).flow(4.0).number_of_sources(1)
            .max_contamination_value(4).source_fuel(100000).random_seed(7));
    sim.reset(7, Eigen::MatrixXi(0, 0), Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0), Eigen::VectorXd(0),
              Eigen::MatrixXd(0, 0));
    std::mt19937 rng(7);
    const int32_t sx = sim.source_points(0, 0), sy = sim.source_points(1, 0);
    std::vector<Vessel> water;
    for (int32_t x = 0; x < sim.map->cols; ++x)
        for (int32_t y = 0; y < sim.map->rows; ++y)
            if (sim.cell_value(x, y) == 1) water.push_back({x, y});
    auto inside_water = [&](int32_t x, int32_t y) {
        return x >= 0 && y >= 0 && x < sim.map->cols && y < sim.map->rows && sim.cell_value(x, y) == 1;
    };
    std::vector<Vessel> near(64), far(64);
    std::uniform_int_distribution<int32_t> offset(-12, 12), move(-1, 1);
    for (Vessel& v : near) {
        do {
            v = {sx + offset(rng), sy + offset(rng)};
        } while (!inside_water(v.x, v.y));
    }
    std::uniform_int_distribution<std::size_t> any(0, water.size() - 1);
    std::vector<Eigen::MatrixXd> out(64);
    Run run;
    for (int s = 0; s < steps; ++s) {
        sim.step();
        for (Vessel& v : near) {
            const Vessel to{v.x + move(rng), v.y + move(rng)};
            if (inside_water(to.x, to.y)) v = to;
        }
        for (Vessel& v : far) v = water[any(rng)];
        run.near_seconds += read_windows(sim, near, gaussian, out);
        for (const Eigen::MatrixXd& w : out) {
            mix(run.fingerprint, w);
            run.with_oil += w.maxCoeff() > 0.0;
        }
        run.far_seconds += read_windows(sim, far, gaussian, out);
        for (const Eigen::MatrixXd& w : out) mix(run.fingerprint, w);
        run.windows += 64;
    }
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MAP.csv STEPS [REPEATS] [plain]\n", argv[0]);
        return 2;
    }
    const int steps = std::atoi(argv[2]);
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
    const bool gaussian = !(argc > 4 && std::strcmp(argv[4], "plain") == 0);
    if (steps < 1 || repeats < 1) {
        std::fprintf(stderr, "STEPS and REPEATS must be at least 1\n");
        return 2;
    }
    std::vector<double> near, far;
    Run run;
    for (int k = 0; k < repeats; ++k) {
        run = episode(argv[1], steps, gaussian);
        near.push_back(1e9 * run.near_seconds / double(run.windows));
        far.push_back(1e9 * run.far_seconds / double(run.windows));
    }
    std::printf("%s windows, %lld per kind and repeat, %.1f %% of near windows with oil\n",
                gaussian ? "smoothed" : "plain", run.windows, 100.0 * double(run.with_oil) / double(run.windows));
    std::printf("near: min %.1f ns, median %.1f ns per window\n", *std::min_element(near.begin(), near.end()),
                median(near));
    std::printf("far:  min %.1f ns, median %.1f ns per window\n", *std::min_element(far.begin(), far.end()),
                median(far));
    std::printf("values %016llx\n", static_cast<unsigned long long>(run.fingerprint));
    return 0;
}
