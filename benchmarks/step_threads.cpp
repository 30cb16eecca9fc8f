// The free-drift episode stepped from C++, with no interpreter in the way: one
// simulator per position file, either one after another (seq) or each on its
// own native thread, started together (par). Each simulator's steps are timed
// on its own. The first simulator's final positions can be written out, so the
// caller can check that this is the same work as the Python run.
//   usage: step_threads MAP.csv STEPS seq|par SOURCE_X SOURCE_Y [--dump OUT] SEED:POSITIONS.f64 ...
// A positions file holds 2 x n doubles, column-major (x0, y0, x1, y1, ...).
// Prints one JSON object.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simulator/simulator.hpp"

namespace {

Eigen::MatrixXd read_positions(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(2);
    }
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    Eigen::MatrixXd m(2, bytes / long(2 * sizeof(double)));
    const std::size_t want = std::size_t(m.size());
    if (std::fread(m.data(), sizeof(double), want, f) != want) {
        std::fprintf(stderr, "short read from %s\n", path.c_str());
        std::exit(2);
    }
    std::fclose(f);
    return m;
}

struct Run {
    std::unique_ptr<SIMULATOR> sim;
    long long particle_steps = 0;
    double seconds = 0.0;
};

void step_all(Run& run, int steps) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) {
        run.particle_steps += run.sim->contamination_position.cols();
        run.sim->step();
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s MAP.csv STEPS seq|par SOURCE_X SOURCE_Y [--dump OUT] SEED:POSITIONS ...\n",
                     argv[0]);
        return 2;
    }
    const std::string map_path = argv[1];
    const int steps = std::atoi(argv[2]);
    const bool parallel = std::strcmp(argv[3], "par") == 0;
    Eigen::MatrixXi source(2, 1);
    source << std::atoi(argv[4]), std::atoi(argv[5]);
    int a = 6;
    std::string dump;
    if (std::strcmp(argv[a], "--dump") == 0 && a + 1 < argc) {
        dump = argv[a + 1];
        a += 2;
    }
    Eigen::VectorXd wind(2);
    wind << 0.2, -0.1;

    std::vector<Run> runs;
    for (; a < argc; ++a) {
        const std::string arg = argv[a];
        const std::size_t colon = arg.find(':');
        const int seed = std::atoi(arg.substr(0, colon).c_str());
        Run run;
        // The Python free-drift episode: dt 1, kw 0.5, kc 1, gamma 0.5, no flow,
        // cells never full, no fuel, cellular current.
        run.sim = std::make_unique<SIMULATOR>(map_path, velmora::parameters().dt(1.0).gamma(0.5).flow(0.0)
                .number_of_sources(1).max_contamination_value(2147483647).source_fuel(0).random_seed(seed));
        run.sim->reset(seed, source, Eigen::MatrixXd(), Eigen::MatrixXd(), wind,
                       read_positions(arg.substr(colon + 1)));
        runs.push_back(std::move(run));
    }

    double wall = 0.0;
    if (parallel) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        for (auto& run : runs) {
            pool.emplace_back([&run, &ready, &go, steps] {
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                step_all(run, steps);
            });
        }
        while (ready.load() < int(runs.size())) std::this_thread::yield();
        const auto t0 = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        for (auto& t : pool) t.join();
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } else {
        for (auto& run : runs) {
            step_all(run, steps);
            wall += run.seconds;
        }
    }

    if (!dump.empty() && !runs.empty()) {
        std::FILE* f = std::fopen(dump.c_str(), "wb");
        const auto& p = runs[0].sim->contamination_position;
        if (!f || std::fwrite(p.data(), sizeof(double), std::size_t(p.size()), f) != std::size_t(p.size())) {
            std::fprintf(stderr, "cannot write %s\n", dump.c_str());
            return 2;
        }
        std::fclose(f);
    }

    std::printf("{\"mode\": \"%s\", \"steps\": %d, \"wall_seconds\": %.6f, \"seconds\": [", parallel ? "par" : "seq",
                steps, wall);
    for (std::size_t i = 0; i < runs.size(); ++i) std::printf("%s%.6f", i ? ", " : "", runs[i].seconds);
    std::printf("], \"particle_steps\": [");
    for (std::size_t i = 0; i < runs.size(); ++i) std::printf("%s%lld", i ? ", " : "", runs[i].particle_steps);
    std::printf("]}\n");
    return 0;
}
