// SpillResponse's dynamics: K skimmer vessels move over the water and take oil out of
// the simulation, rewarded for the oil they take and penalised for the oil that lies
// along the coast, and its outputs. One task, stepped by the engine of
// response_engine.hpp for one environment or many.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "batched/task.hpp"
#include "batched/vessels.hpp"
#include "simulator/simulator.hpp"

namespace velmora_batched {

// Every output of the task, one row per environment in the engine's arrays: name,
// element type, kind, shape (k vessels, w = 2 * view_radius + 1, g coarse blocks a side,
// s = 2 * wide_radius + 1), in the order of the observation and of the info. A single
// vessel sees no others.
#define VELMORA_RESPONSE_OUTPUTS(X)                                                  \
    X(density, float, Kind::observation, (k, w, w))                                   \
    X(water, float, Kind::observation, (k, w, w))                                     \
    VELMORA_VESSEL_VIEWS(X)                                                           \
    VELMORA_VESSEL_RESULTS(X)                                                         \
    X(at_coast, double, Kind::info, ())                                               \
    X(move_cost, double, Kind::info, ())                                              \
    X(vessel_skimmed, double, Kind::info, (k))                                        \
    X(vessel_move_cost, double, Kind::info, (k))                                      \
    X(vessel_reward, double, Kind::info, (k))                                         \
    X(positions, int64_t, Kind::info, (k, 2))

struct ResponseTask {
    // One map, shared by every environment that may draw it and by all their
    // simulators: the grid, the coast and the cells' blocks of the coarse view.
    struct Layout {
        Eigen::MatrixXi grid;  // rows x columns, 1 = water
        std::shared_ptr<const velmora::SharedMap> world;
        std::vector<uint8_t> coast;  // row-major: water with land among its eight neighbours
        // row-major: twice the coarse block the cell falls in, plus 1 on the coast, so
        // that the pass over the particles reads one entry per particle
        std::vector<int32_t> cell_info;
        float scale_x = 1.0f, scale_y = 1.0f;

        Layout(Eigen::MatrixXi g, int coarse) : grid(std::move(g)), world(velmora::share_map(grid)) {
            const int64_t rows = grid.rows(), cols = grid.cols();
            coast.assign(static_cast<std::size_t>(rows * cols), 0);
            cell_info.assign(static_cast<std::size_t>(rows * cols), 0);
            for (int64_t x = 0; x < rows; ++x) {
                for (int64_t y = 0; y < cols; ++y) {
                    const std::size_t k = static_cast<std::size_t>(x * cols + y);
                    cell_info[k] = static_cast<int32_t>(2 * ((x * coarse / rows) * coarse + y * coarse / cols));
                    if (grid(x, y) != 1) continue;
                    bool land = false;
                    for (int64_t dx = -1; dx <= 1; ++dx)
                        for (int64_t dy = -1; dy <= 1; ++dy) {
                            const int64_t nx = x + dx, ny = y + dy;
                            if (nx >= 0 && nx < rows && ny >= 0 && ny < cols && grid(nx, ny) != 1) land = true;
                        }
                    coast[k] = land ? 1 : 0;
                    cell_info[k] += coast[k];
                }
            }
            scale_x = static_cast<float>(std::max<int64_t>(rows - 1, 1));
            scale_y = static_cast<float>(std::max<int64_t>(cols - 1, 1));
        }
        int64_t rows() const { return grid.rows(); }
        int64_t cols() const { return grid.cols(); }
        bool water(int64_t x, int64_t y) const {
            return x >= 0 && x < rows() && y >= 0 && y < cols() && grid(x, y) == 1;
        }
    };

    struct Config : VesselConfig<Layout> {
        double coast_weight;
    };

    struct State : VesselState<Config, Layout> {};

    struct Out {
        VELMORA_OUT_MEMBERS(VELMORA_RESPONSE_OUTPUTS)
    };

    static std::vector<Output<Out>> outputs(const Config& c) {
        const int64_t k = c.vessels, w = 2 * static_cast<int64_t>(c.view_radius) + 1, g = c.coarse,
                      s = 2 * static_cast<int64_t>(c.wide_radius) + 1;
        return VELMORA_OUT_TABLE(VELMORA_RESPONSE_OUTPUTS);
    }

    // Takes oil out around every vessel, each up to skim_rate particles a step.
    static void skim(State& env, double* vessel_skimmed) {
        const Config& c = *env.config;
        env.budget.assign(static_cast<std::size_t>(c.vessels), c.skim_rate);
        skim_footprints(env, c.skim_rate > 0 ? c.vessels : 0, vessel_skimmed, [](std::size_t) {});
    }

    static void step(State& env, const Out& out, std::size_t i, const int64_t* actions) {
        const Config& c = *env.config;
        const std::size_t kc = static_cast<std::size_t>(c.vessels);
        double* vessel_skimmed = out.vessel_skimmed + i * kc;
        double* vessel_move = out.vessel_move_cost + i * kc;
        const double moved_cost = move_vessels(env, actions, c.move_cost, vessel_move, vessel_skimmed);
        skim(env, vessel_skimmed);
        ++env.t;
        env.sim->step();
        const double skimmed = static_cast<double>(env.columns.size());
        const double at_coast = observe(env, out, i);
        const double coast_penalty = c.coast_weight * at_coast;
        out.rewards[i] = skimmed - coast_penalty - moved_cost;
        out.skimmed[i] = skimmed;
        out.at_coast[i] = at_coast;
        out.move_cost[i] = moved_cost;
        // each vessel bears an equal share of the coast penalty, so the shares add up to the team's reward
        for (std::size_t k = 0; k < kc; ++k)
            out.vessel_reward[i * kc + k] =
                vessel_skimmed[k] - coast_penalty / static_cast<double>(kc) - vessel_move[k];
        write_ends(env, out, i);
    }

    // Starts the episode's counters and writes the first observation and infos.
    static void start(State& env, const Out& out, std::size_t i) {
        const std::size_t kc = static_cast<std::size_t>(env.config->vessels);
        env.t = 0;
        out.at_coast[i] = observe(env, out, i);
        clear_step_outputs(out, i, kc);
    }

    // Writes environment i's observation and infos; returns the particles along the coast.
    static double observe(State& env, const Out& out, std::size_t i) {
        const int64_t kc = env.config->vessels;
        for (int64_t k = 0; k < kc; ++k) observe_window(env, out, i, k, [](int64_t, int64_t, int64_t, bool) {});
        observe_others(out, i, kc);
        return static_cast<double>(observe_particles(env, out, i));
    }
};

}  // namespace velmora_batched
