// Steps one simulator from C++ so a profiler sees only the simulator:
// the advect workload (given particles on random water cells, cellular current,
// no emission, cells never full) on a map file.
//   usage: profile_step MAP.csv PARTICLES STEPS [gamma] [max_per_cell]
//          profile_step --release gulf_of_mexico.csv STEPS
// Build against the core library, e.g.
//   cmake -S . -B build-prof -DVELMORA_MODULE=OFF -DCMAKE_CXX_FLAGS=-g && cmake --build build-prof
//   g++ -O3 -g -std=c++17 -I. -I$EIGEN benchmarks/profile_step.cpp build-prof/libvelmora_core.a
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "simulator/simulator.hpp"

// The release workload: three sources on the Gulf of Mexico map, default flow
// and dt, fuel 1e6, at most 5 particles per cell.
int release(const char* path, int steps) {
    SIMULATOR sim(path, 10.0, 0.5, 1.0, 1.0, 50.0, 3, 5, 1000000, 7, false);
    Eigen::MatrixXi sources(2, 3);
    sources << 135, 120, 180, 186, 300, 100;
    Eigen::VectorXd wind(2);
    wind << 0.1, 0.1;
    sim.reset(7, sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, Eigen::MatrixXd());
    long long particle_steps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) {
        particle_steps += sim.contamination_position.cols();
        sim.step();
    }
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("release: %lld particle-steps in %.3f s: %.1f ns per particle-step, %ld particles left\n",
                particle_steps, sec, 1e9 * sec / double(particle_steps),
                static_cast<long>(sim.contamination_position.cols()));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--release") return release(argv[2], std::atoi(argv[3]));
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MAP.csv PARTICLES STEPS [gamma] [max_per_cell]\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[2]);
    const int steps = std::atoi(argv[3]);
    const double gamma = argc > 4 ? std::atof(argv[4]) : 0.5;
    const int max_per_cell = argc > 5 ? std::atoi(argv[5]) : 2147483647;

    SIMULATOR sim(argv[1], 1.0, 0.5, 1.0, gamma, 0.0, 1, max_per_cell, 0, 20240601, false);
    const MAP& map = *sim.map;
    std::vector<std::pair<int, int>> water;
    for (int x = 0; x < map.cols; ++x)
        for (int y = 0; y < map.rows; ++y)
            if (sim.cell_value(x, y) == 1) water.emplace_back(x, y);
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
    Eigen::VectorXd wind(2);
    wind << 0.2, -0.1;
    sim.reset(20240601, source, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, particles);

    long long particle_steps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) {
        particle_steps += sim.contamination_position.cols();
        sim.step();
    }
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Fingerprint of the final state, to check that a faster step is the same step.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, std::size_t bytes) {
        const unsigned char* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(sim.contamination_position.data(), sizeof(double) * std::size_t(sim.contamination_position.size()));
    mix(sim.density.data(), sizeof(int) * std::size_t(sim.density.size()));
    std::printf("%lld particle-steps in %.3f s: %.1f ns per particle-step, %ld particles left, state %016llx\n",
                particle_steps, sec, 1e9 * sec / double(particle_steps),
                static_cast<long>(sim.contamination_position.cols()), static_cast<unsigned long long>(h));
    return 0;
}
