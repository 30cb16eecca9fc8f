// SpillPatrol's dynamics: a vessel that moves over the water and is rewarded for the
// oil in its window. One task, stepped by the engine of batched.cpp for one
// environment or many.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "simulator/shared_map.hpp"
#include "simulator/simulator.hpp"

namespace velmora_batched {

// (dx, dy) per action: stay, then N, NE, E, SE, S, SW, W, NW (x is the map row).
constexpr int64_t kMoves[9][2] = {{0, 0}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}};

// NumPy's pairwise summation of float32 values into a double, in its block order, so
// that rewards equal `window.mean(dtype=np.float64)` to the last bit.
inline double pairwise_sum(const float* a, std::size_t n) {
    if (n < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]);
        return sum;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = static_cast<double>(a[k]);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t k = 0; k < 8; ++k) r[k] += static_cast<double>(a[i + k]);
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += static_cast<double>(a[i]);
        return sum;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// NumPy casts float32 to float64 in buffers of 8192 elements (its default buffer size)
// and adds the pairwise sum of each buffer to the running total.
inline double numpy_sum(const float* a, std::size_t n) {
    constexpr std::size_t buffer = 8192;
    double total = 0.0;
    for (std::size_t first = 0; first < n; first += buffer) total += pairwise_sum(a + first, std::min(buffer, n - first));
    return total;
}

// np.clip to [0, 1] as NumPy does it for floats: NaN passes through.
inline float clip_unit(float v) {
    if (v != v) return v;
    v = v > 0.0f ? v : 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// What the simulator of one episode holds after its reset, as the engine's estimate
// before it builds any: its per-cell arrays (the counts, the two coordinate grids and
// the free-cell bits; a triangular field adds u, v and their pairs), the map and what
// derives from it alone being shared. Particles released later are the core's own
// allocations, checked there.
inline double simulator_bytes(int64_t cells, bool triangular) {
    const double per_cell = 3 * sizeof(int32_t) + 1.0 + (triangular ? 4 * sizeof(double) : 0.0);
    return static_cast<double>(cells) * per_cell + 4096.0;
}

// The simulator of an episode on `world`: the one `reuse` holds restarted in place when
// there is one, else a new one, with the simulator keywords of `c` (either task's
// configuration). The engines read its field only through its step.
template <class Config>
std::unique_ptr<SIMULATOR> episode_simulator(std::unique_ptr<SIMULATOR> reuse, const Config& c,
                                             std::shared_ptr<const velmora::SharedMap> world, int number_of_sources,
                                             int seed) {
    const velmora::SimulatorParameters parameters = velmora::parameters()
                                                        .dt(c.dt)
                                                        .kw(c.kw)
                                                        .kc(c.kc)
                                                        .gamma(c.gamma)
                                                        .flow(c.flow)
                                                        .number_of_sources(number_of_sources)
                                                        .max_contamination_value(c.max_contamination_value)
                                                        .source_fuel(c.source_fuel)
                                                        .random_seed(seed)
                                                        .triangular(c.triangular);
    if (reuse)
        reuse->restart(std::move(world), parameters);
    else
        reuse = std::make_unique<SIMULATOR>(std::move(world), parameters);
    reuse->field_matrices = false;
    return reuse;
}

struct PatrolTask {
    // What one environment keeps from episode to episode.
    struct Config {
        Eigen::MatrixXi grid;  // as given to the simulator: rows x columns of the map
        std::shared_ptr<const velmora::SharedMap> world;  // the map, built once for every episode's simulator
        double dt, kw, kc, gamma, flow;
        int number_of_sources, max_contamination_value, source_fuel;
        bool triangular;
        Eigen::MatrixXi sources;  // (2, n), or empty: drawn by the simulator
        int view_radius, max_episode_steps, warmup_steps;
        bool gaussian;
        float scale_x, scale_y;

        int64_t rows() const { return grid.rows(); }
        int64_t cols() const { return grid.cols(); }
        bool water(int64_t x, int64_t y) const {
            return x >= 0 && x < rows() && y >= 0 && y < cols() && grid(x, y) == 1;
        }
        double bytes() const {
            return simulator_bytes(rows() * cols(), triangular);
        }
    };

    struct State {
        std::shared_ptr<const Config> config;
        std::unique_ptr<SIMULATOR> sim;
        int64_t x = 0, y = 0, t = 0, sim_seed = 0;
        std::vector<double> patch;  // the density of the window's cells inside the map
    };

    // Where the results of every environment land, one row each.
    struct Out {
        float *density, *water, *position;
        double *rewards, *oil;
        bool *terminated, *truncated;
        int64_t *step, *seed, *particles, *x, *y;
    };

    // The episode's simulator from `seed` (the configured or the given sources): the one
    // `reuse` holds restarted in place when there is one, else a new one.
    static std::unique_ptr<SIMULATOR> make_simulator(const Config& c, int seed, const Eigen::MatrixXi& sources,
                                                     std::unique_ptr<SIMULATOR> reuse) {
        const Eigen::MatrixXi& cells = sources.size() != 0 ? sources : c.sources;
        const int number_of_sources = cells.size() != 0 ? static_cast<int>(cells.cols()) : c.number_of_sources;
        reuse = episode_simulator(std::move(reuse), c, c.world, number_of_sources, seed);
        reuse->reset(seed, cells.size() != 0 ? cells : Eigen::MatrixXi(0, 0), Eigen::MatrixXd(0, 0),
                     Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), Eigen::MatrixXd(0, 0));
        return reuse;
    }

    static void step(State& env, const Out& out, std::size_t i, int64_t width, int64_t action) {
        const int64_t tx = env.x + kMoves[action][0];
        const int64_t ty = env.y + kMoves[action][1];
        if (env.config->water(tx, ty)) {
            env.x = tx;
            env.y = ty;
        }
        ++env.t;
        env.sim->step();
        observe(env, out, i, width, true);
        out.truncated[i] = env.t >= env.config->max_episode_steps;
        out.terminated[i] = false;
    }

    // Writes the observation of environment i, its info entries and, after a step, its reward.
    static void observe(State& env, const Out& out, std::size_t i, int64_t w, bool reward) {
        const Config& c = *env.config;
        const int64_t r = c.view_radius;
        const int64_t x0 = std::max<int64_t>(env.x - r, 0), x1 = std::min<int64_t>(env.x + r + 1, c.rows());
        const int64_t y0 = std::max<int64_t>(env.y - r, 0), y1 = std::min<int64_t>(env.y + r + 1, c.cols());
        env.patch.resize(static_cast<std::size_t>((x1 - x0) * (y1 - y0)));
        Eigen::Map<Eigen::MatrixXd> patch(env.patch.data(), x1 - x0, y1 - y0);
        env.sim->get_normalized_density_window(c.gaussian, static_cast<int32_t>(x0), static_cast<int32_t>(y0), patch);

        float* density = out.density + static_cast<std::size_t>(i * w * w);
        float* water = out.water + static_cast<std::size_t>(i * w * w);
        for (int64_t a = 0; a < w; ++a) {
            const int64_t x = env.x - r + a;
            for (int64_t b = 0; b < w; ++b) {
                const int64_t y = env.y - r + b;
                const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                density[a * w + b] = inside ? clip_unit(static_cast<float>(patch(x - x0, y - y0))) : 0.0f;
                water[a * w + b] = c.water(x, y) ? 1.0f : 0.0f;
            }
        }
        float* position = out.position + 2 * i;
        position[0] = static_cast<float>(env.x) / c.scale_x;
        position[1] = static_cast<float>(env.y) / c.scale_y;

        const double oil = numpy_sum(density, static_cast<std::size_t>(w * w));
        if (reward) out.rewards[i] = oil / static_cast<double>(w * w);
        out.oil[i] = oil;
        out.step[i] = env.t;
        out.seed[i] = env.sim_seed;
        out.particles[i] = env.sim->contamination_position.cols();
        out.x[i] = env.x;
        out.y[i] = env.y;
    }
};

}  // namespace velmora_batched
