// SpillPatrol's dynamics and its outputs: a vessel that moves over the water and is
// rewarded for the oil in its window. One task, stepped by the engine of
// patrol_engine.hpp for one environment or many.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "batched/task.hpp"
#include "simulator/shared_map.hpp"
#include "simulator/simulator.hpp"

namespace velmora_batched {

// Every output of the task, one row per environment in the engine's arrays: name,
// element type, kind, shape (w = 2 * view_radius + 1), in the order of the observation
// and of the info.
#define VELMORA_PATROL_OUTPUTS(X)                 \
    X(density, float, Kind::observation, (w, w))   \
    X(water, float, Kind::observation, (w, w))     \
    X(position, float, Kind::observation, (2))     \
    X(rewards, double, Kind::step, ())             \
    X(terminated, bool, Kind::step, ())            \
    X(truncated, bool, Kind::step, ())             \
    X(step, int64_t, Kind::info, ())               \
    X(sim_seed, int64_t, Kind::info, ())           \
    X(particles, int64_t, Kind::info, ())          \
    X(oil_in_view, double, Kind::info, ())         \
    X(x, int64_t, Kind::info, ())                  \
    X(y, int64_t, Kind::info, ())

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
        // A simulator's estimate with its sources: each one's point, and the particle it
        // releases at the reset.
        double bytes() const {
            const double count = static_cast<double>(sources.size() != 0 ? sources.cols() : number_of_sources);
            return simulator_bytes(rows() * cols(), triangular) + count * (2 * sizeof(int32_t) + 2 * sizeof(double));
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
        VELMORA_OUT_MEMBERS(VELMORA_PATROL_OUTPUTS)
    };

    static std::vector<Output<Out>> outputs(const Config& c) {
        const int64_t w = 2 * static_cast<int64_t>(c.view_radius) + 1;
        return VELMORA_OUT_TABLE(VELMORA_PATROL_OUTPUTS);
    }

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
        out.oil_in_view[i] = oil;
        out.step[i] = env.t;
        out.sim_seed[i] = env.sim_seed;
        out.particles[i] = env.sim->contamination_position.cols();
        out.x[i] = env.x;
        out.y[i] = env.y;
    }
};

}  // namespace velmora_batched
