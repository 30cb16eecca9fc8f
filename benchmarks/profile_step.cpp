// Steps one simulator from C++ so a profiler sees only the simulator. Every mode
// times the step calls only and prints ns per particle-step (a particle-step is
// one particle visited by one step's particle pass) and a fingerprint of the final
// state, so that a faster step can be checked to be the same step.
//
//   profile_step MAP.csv PARTICLES STEPS [gamma] [max_per_cell]
//       free drift: given particles on random water cells, cellular current,
//       no emission, cells never full unless max_per_cell says so
//   profile_step --release gulf_of_mexico.csv STEPS
//       three sources, flow 50, dt 10, fuel 1e6, at most 5 per cell
//   profile_step --crowd strait_of_gibraltar.csv STEPS
//       one particle on 90 % of the water cells, at most 1 per cell
//   profile_step --spill gulf_of_mexico.csv STEPS
//       one well at (135, 186), fuel 100000, flow 200, dt 10, at most 5 per cell,
//       run past the end of the fuel; also prints the figure per 100 steps, and
//       the free drift of the cloud at the end of the release with the ratio
//   profile_step --saturated SIDE STEPS
//       an all-water SIDE x SIDE map holding two particles per cell, at most 1
//
// Map files: gulf_of_mexico.csv is in src/velmora_tools/data; the other bundled maps
// are .npz files, written out as CSV with e.g.
//   python -c "import numpy as n; n.savetxt('gib.csv', n.load('src/velmora_tools/data/strait_of_gibraltar.npz')['grid'], fmt='%d', delimiter=',')"
// Built by the bench preset:
//   cmake --preset bench && cmake --build --preset bench --target profile_step
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "simulator/simulator.hpp"

namespace {

std::uint64_t fingerprint(const SIMULATOR& sim) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, std::size_t bytes) {
        const unsigned char* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(sim.contamination_position.data(), sizeof(double) * std::size_t(sim.contamination_position.size()));
    mix(sim.density.data(), sizeof(int) * std::size_t(sim.density.size()));
    return h;
}

struct Timing {
    long long particle_steps = 0;
    double seconds = 0.0;
};

Timing timed_steps(SIMULATOR& sim, int steps) {
    Timing t;
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) {
        t.particle_steps += sim.contamination_position.cols();
        sim.step();
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return t;
}

void report(const char* name, const SIMULATOR& sim, const Timing& t) {
    std::printf("%s: %lld particle-steps in %.3f s: %.1f ns per particle-step, %ld particles left, state %016llx\n",
                name, t.particle_steps, t.seconds, 1e9 * t.seconds / double(t.particle_steps),
                static_cast<long>(sim.contamination_position.cols()),
                static_cast<unsigned long long>(fingerprint(sim)));
}

std::vector<std::pair<int, int>> water_cells(const SIMULATOR& sim) {
    std::vector<std::pair<int, int>> water;
    for (int x = 0; x < sim.map->cols; ++x)
        for (int y = 0; y < sim.map->rows; ++y)
            if (sim.cell_value(x, y) == 1) water.emplace_back(x, y);
    return water;
}

Eigen::VectorXd wind_of(double wx, double wy) {
    Eigen::VectorXd wind(2);
    wind << wx, wy;
    return wind;
}

// The release workload: three sources on the Gulf of Mexico map, default flow
// and dt, fuel 1e6, at most 5 particles per cell.
int release(const char* path, int steps) {
    SIMULATOR sim(path, velmora::parameters().source_fuel(1000000).random_seed(7));
    Eigen::MatrixXi sources(2, 3);
    sources << 135, 120, 180, 186, 300, 100;
    sim.reset(7, sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind_of(0.1, 0.1), Eigen::MatrixXd());
    report("release", sim, timed_steps(sim, steps));
    return 0;
}

// Most moves land on an occupied cell and search outwards for a free one.
int crowd(const char* path, int steps) {
    SIMULATOR sim(path, velmora::parameters().dt(1.0).number_of_sources(1).max_contamination_value(1).source_fuel(0)
            .random_seed(11));
    std::vector<std::pair<int, int>> water = water_cells(sim);
    std::mt19937_64 rng(11);
    std::shuffle(water.begin(), water.end(), rng);
    const std::size_t n = water.size() * 9 / 10;
    std::uniform_real_distribution<double> frac(0.0, 1.0);
    Eigen::MatrixXd particles(2, static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        particles(0, static_cast<Eigen::Index>(i)) = water[i].first + frac(rng);
        particles(1, static_cast<Eigen::Index>(i)) = water[i].second + frac(rng);
    }
    Eigen::MatrixXi source(2, 1);
    source << 40, 78;
    sim.reset(11, source, Eigen::MatrixXd(), Eigen::MatrixXd(), wind_of(0.0, 0.3), particles);
    report("crowd", sim, timed_steps(sim, steps));
    return 0;
}

// One well, the core of the slick full: the case the capacity rule is for. Then,
// as the benchmark runner's probe does, the cloud at the end of the release (step
// 500) drifts 100 steps on the same map, current and wind with cells never full:
// the spill / drift ratio is what the capacity rule costs.
int spill(const char* path, int steps) {
    SIMULATOR sim(path, velmora::parameters().flow(200.0).number_of_sources(1).source_fuel(100000).random_seed(5));
    Eigen::MatrixXi source(2, 1);
    source << 135, 186;
    const Eigen::VectorXd wind = wind_of(0.1, 0.1);
    sim.reset(5, source, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, Eigen::MatrixXd());
    constexpr int kReleaseSteps = 500;  // fuel / flow
    Eigen::MatrixXd cloud;
    Timing total;
    for (int done = 0; done < steps; done += 100) {
        const Timing t = timed_steps(sim, std::min(100, steps - done));
        total.particle_steps += t.particle_steps;
        total.seconds += t.seconds;
        if (done + 100 == kReleaseSteps) cloud = sim.contamination_position;
        std::printf("  steps %4d-%4d: %8ld particles, %.1f ns per particle-step\n", done, done + 99,
                    static_cast<long>(sim.contamination_position.cols()),
                    1e9 * t.seconds / double(t.particle_steps));
    }
    report("spill", sim, total);
    if (cloud.cols() == 0) return 0;
    SIMULATOR drift(path, velmora::parameters().flow(0.0).number_of_sources(1).max_contamination_value(2147483647)
            .source_fuel(0).random_seed(5));
    drift.reset(5, source, sim.v, sim.u, wind, cloud);
    const Timing d = timed_steps(drift, 100);
    report("free drift of the cloud at step 500", drift, d);
    std::printf("spill / free drift: %.2f\n", (total.seconds / double(total.particle_steps)) /
                                                 (d.seconds / double(d.particle_steps)));
    return 0;
}

// Every cell over capacity: every move searches and no search can succeed.
int saturated(int side, int steps) {
    SIMULATOR sim(Eigen::MatrixXi::Ones(side, side), velmora::parameters().dt(1.0).flow(0.0).number_of_sources(1)
            .max_contamination_value(1).source_fuel(0).random_seed(3));
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> frac(0.0, 1.0);
    Eigen::MatrixXd particles(2, 2 * Eigen::Index(side) * side);
    Eigen::Index i = 0;
    for (int copy = 0; copy < 2; ++copy)
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y, ++i) {
                particles(0, i) = x + frac(rng);
                particles(1, i) = y + frac(rng);
            }
    Eigen::MatrixXi source(2, 1);
    source << 0, 0;
    sim.reset(3, source, Eigen::MatrixXd(), Eigen::MatrixXd(), wind_of(0.1, -0.1), particles);
    const std::string name = "saturated " + std::to_string(side) + "^2";
    report(name.c_str(), sim, timed_steps(sim, steps));
    return 0;
}

int drift(int argc, char** argv) {
    const long n = std::atol(argv[2]);
    const int steps = std::atoi(argv[3]);
    const double gamma = argc > 4 ? std::atof(argv[4]) : 0.5;
    const int max_per_cell = argc > 5 ? std::atoi(argv[5]) : 2147483647;

    SIMULATOR sim(argv[1], velmora::parameters().dt(1.0).gamma(gamma).flow(0.0).number_of_sources(1)
            .max_contamination_value(max_per_cell).source_fuel(0).random_seed(20240601));
    const std::vector<std::pair<int, int>> water = water_cells(sim);
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<std::size_t> pick(0, water.size() - 1);
    std::uniform_real_distribution<double> frac(0.0, 1.0);
    Eigen::MatrixXd particles(2, n);
    for (long i = 0; i < n; ++i) {
        const auto& c = water[pick(rng)];
        particles(0, i) = c.first + frac(rng);
        particles(1, i) = c.second + frac(rng);
    }
    Eigen::MatrixXi source(2, 1);
    source << water[0].first, water[0].second;
    sim.reset(20240601, source, Eigen::MatrixXd(), Eigen::MatrixXd(), wind_of(0.2, -0.1), particles);
    report("drift", sim, timed_steps(sim, steps));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode == "--release") return release(argv[2], std::atoi(argv[3]));
    if (argc == 4 && mode == "--crowd") return crowd(argv[2], std::atoi(argv[3]));
    if (argc == 4 && mode == "--spill") return spill(argv[2], std::atoi(argv[3]));
    if (argc == 4 && mode == "--saturated") return saturated(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc >= 4 && mode.rfind("--", 0) != 0) return drift(argc, argv);
    std::fprintf(stderr,
                 "usage: %s MAP.csv PARTICLES STEPS [gamma] [max_per_cell]\n"
                 "       %s --release|--crowd|--spill MAP.csv STEPS\n"
                 "       %s --saturated SIDE STEPS\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
