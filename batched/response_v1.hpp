// SpillResponse-v1's dynamics and outputs: skimmer vessels with a limited skimming rate
// and a hold that a port empties, a shoreline of three classes of value where oil
// strands, oil that leaves the map counted as lost, and the wind and current near
// each vessel in its observation. Stepped by the engine of response_v1_engine.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "batched/response.hpp"
#include "batched/task.hpp"
#include "batched/vessels.hpp"
#include "simulator/simulator.hpp"

namespace velmora_batched {

// Every output, one row per environment: k vessels, w = 2 * view_radius + 1, g coarse
// blocks a side, s = 2 * wide_radius + 1. The keys v0 has keep their meaning.
#define VELMORA_RESPONSE_V1_OUTPUTS(X)                                               \
    X(density, float, Kind::observation, (k, w, w))                                   \
    X(water, float, Kind::observation, (k, w, w))                                     \
    X(shore, float, Kind::observation, (k, w, w))                                     \
    VELMORA_VESSEL_VIEWS(X)                                                           \
    X(wide_shore, float, Kind::observation, (k, s, s))                                \
    X(wind, float, Kind::observation, (k, 2))                                         \
    X(current, float, Kind::observation, (k, 2))                                      \
    X(hold, float, Kind::observation, (k, 1))                                         \
    X(port, float, Kind::observation, (k, 2))                                         \
    VELMORA_VESSEL_RESULTS(X)                                                         \
    X(stranded, double, Kind::info, ())                                               \
    X(coast_cost, double, Kind::info, ())                                             \
    X(lost, double, Kind::info, ())                                                   \
    X(lost_cost, double, Kind::info, ())                                              \
    X(move_cost, double, Kind::info, ())                                              \
    X(episode_return, double, Kind::info, ())                                         \
    X(ceiling, double, Kind::info, ())                                                \
    X(share, double, Kind::info, ())                                                  \
    X(vessel_skimmed, double, Kind::info, (k))                                        \
    X(vessel_offloaded, double, Kind::info, (k))                                      \
    X(vessel_load, int64_t, Kind::info, (k))                                          \
    X(vessel_move_cost, double, Kind::info, (k))                                      \
    X(vessel_reward, double, Kind::info, (k))                                         \
    X(positions, int64_t, Kind::info, (k, 2))                                         \
    X(port_cell, int64_t, Kind::info, (2))

struct ResponseV1Task {
    static constexpr int kClasses = 3;

    // v0's map (grid, coast, coarse blocks) with each coast cell's class, 1 to 3, and
    // the classes' running sums for the wide view of the shore.
    struct Layout : ResponseTask::Layout {
        std::vector<uint8_t> shore;   // row-major: 0 off the coast, else the class
        std::vector<int64_t> summed;  // (rows + 1) x (cols + 1) sums of the classes

        Layout(Eigen::MatrixXi g, int coarse, const Eigen::MatrixXi& classes) : ResponseTask::Layout(std::move(g), coarse) {
            const int64_t r = rows(), c = cols();
            if (classes.rows() != r || classes.cols() != c)
                throw std::invalid_argument("the shore classes must have the map's shape");
            shore.assign(static_cast<std::size_t>(r * c), 0);
            summed.assign(static_cast<std::size_t>((r + 1) * (c + 1)), 0);
            for (int64_t x = 0; x < r; ++x)
                for (int64_t y = 0; y < c; ++y) {
                    const std::size_t k = static_cast<std::size_t>(x * c + y);
                    const int v = classes(x, y);
                    if (coast[k] ? (v < 1 || v > kClasses) : v != 0)
                        throw std::invalid_argument("every coast cell needs a class 1 to 3, every other cell 0");
                    shore[k] = static_cast<uint8_t>(v);
                    summed[static_cast<std::size_t>((x + 1) * (c + 1) + y + 1)] =
                        v + summed[static_cast<std::size_t>(x * (c + 1) + y + 1)] +
                        summed[static_cast<std::size_t>((x + 1) * (c + 1) + y)] -
                        summed[static_cast<std::size_t>(x * (c + 1) + y)];
                }
        }
        // The classes' sum over rows x0..x1-1, columns y0..y1-1, clipped to the map.
        int64_t shore_sum(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
            x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
            x1 = std::min<int64_t>(x1, rows()), y1 = std::min<int64_t>(y1, cols());
            if (x0 >= x1 || y0 >= y1) return 0;
            const int64_t c = cols() + 1;
            return summed[static_cast<std::size_t>(x1 * c + y1)] - summed[static_cast<std::size_t>(x0 * c + y1)] -
                   summed[static_cast<std::size_t>(x1 * c + y0)] + summed[static_cast<std::size_t>(x0 * c + y0)];
        }
    };

    struct Config : VesselConfig<Layout> {
        int capacity, offload_rate, port_radius;
        std::array<double, kClasses> shore_cost;  // per particle stranded on a cell of each class
        double lost_cost;
    };

    struct State : VesselState<Config, Layout> {
        std::vector<int64_t> load;
        int64_t port_x = 0, port_y = 0;
        double released = 0.0, episode_return = 0.0;
    };

    struct Out {
        VELMORA_OUT_MEMBERS(VELMORA_RESPONSE_V1_OUTPUTS)
    };

    static std::vector<Output<Out>> outputs(const Config& c) {
        const int64_t k = c.vessels, w = 2 * static_cast<int64_t>(c.view_radius) + 1, g = c.coarse,
                      s = 2 * static_cast<int64_t>(c.wide_radius) + 1;
        return VELMORA_OUT_TABLE(VELMORA_RESPONSE_V1_OUTPUTS);
    }

    // A drift in cells per step shown in [0, 1]: 0.5 is still, 0 and 1 a cell a step or more.
    static float drift(double cells) { return clip_unit(static_cast<float>(0.5 + 0.5 * cells)); }

    // Skims as v0 does, each vessel taking at most what its step's rate and its hold's room allow.
    static void skim(State& env, double* vessel_skimmed) {
        const Config& c = *env.config;
        env.budget.resize(static_cast<std::size_t>(c.vessels));
        int64_t open = 0;
        for (std::size_t k = 0; k < env.budget.size(); ++k) {
            env.budget[k] = std::max<int64_t>(std::min<int64_t>(c.skim_rate, c.capacity - env.load[k]), 0);
            if (env.budget[k] > 0) ++open;
        }
        skim_footprints(env, open, vessel_skimmed, [&env](std::size_t k) { ++env.load[k]; });
    }

    // Takes out the particles that lie on the coast after the step; returns their cost.
    static double strand(State& env, double& stranded) {
        const Config& c = *env.config;
        const Layout& l = *env.layout;
        env.columns.clear();
        double cost = 0.0;
        const Eigen::MatrixXd& p = env.sim->contamination_position;
        for (Eigen::Index i = 0; i < p.cols(); ++i) {
            const int64_t cx = static_cast<int32_t>(p(0, i));
            const int64_t cy = static_cast<int32_t>(p(1, i));
            const uint8_t cls = l.shore[static_cast<std::size_t>(cx * l.cols() + cy)];
            if (cls == 0) continue;
            env.columns.push_back(i);
            cost += c.shore_cost[cls - 1];
        }
        stranded = static_cast<double>(env.columns.size());
        if (!env.columns.empty()) env.sim->remove_particles(env.columns);
        return cost;
    }

    static void step(State& env, const Out& out, std::size_t i, const int64_t* actions) {
        const Config& c = *env.config;
        const std::size_t kc = static_cast<std::size_t>(c.vessels);
        double* vessel_skimmed = out.vessel_skimmed + i * kc;
        double* vessel_offloaded = out.vessel_offloaded + i * kc;
        double* vessel_move = out.vessel_move_cost + i * kc;
        const double moved_cost = move_vessels(env, actions, c.move_cost, vessel_move, vessel_skimmed);
        for (std::size_t k = 0; k < kc; ++k) {
            // at the port the hold empties before the vessel skims again
            const bool at_port = std::llabs(env.x[k] - env.port_x) <= c.port_radius &&
                                 std::llabs(env.y[k] - env.port_y) <= c.port_radius;
            const int64_t off = at_port ? std::min<int64_t>(env.load[k], c.offload_rate) : 0;
            env.load[k] -= off;
            vessel_offloaded[k] = static_cast<double>(off);
        }
        skim(env, vessel_skimmed);
        const double skimmed = static_cast<double>(env.columns.size());
        const int64_t before = env.sim->contamination_position.cols();
        const int fuel_before = std::max(env.sim->source_fuel, 0);
        ++env.t;
        env.sim->step();
        const int64_t released = fuel_before - std::max(env.sim->source_fuel, 0);
        // the step appends its releases after the survivors of the particles it moved
        const double lost = static_cast<double>(before + released - env.sim->contamination_position.cols());
        double stranded = 0.0;
        const double coast_cost = strand(env, stranded);
        observe(env, out, i);
        const double lost_cost = c.lost_cost * lost;
        const double shared = coast_cost + lost_cost;
        const double reward = skimmed - shared - moved_cost;
        env.released += static_cast<double>(released);
        env.episode_return += reward;
        out.rewards[i] = reward;
        out.skimmed[i] = skimmed;
        out.stranded[i] = stranded;
        out.coast_cost[i] = coast_cost;
        out.lost[i] = lost;
        out.lost_cost[i] = lost_cost;
        out.move_cost[i] = moved_cost;
        write_totals(env, out, i);
        // the oil's costs are the team's, borne in equal shares
        for (std::size_t k = 0; k < kc; ++k)
            out.vessel_reward[i * kc + k] = vessel_skimmed[k] - shared / static_cast<double>(kc) - vessel_move[k];
        write_ends(env, out, i);
    }

    static void write_totals(const State& env, const Out& out, std::size_t i) {
        out.episode_return[i] = env.episode_return;
        out.ceiling[i] = env.released;
        out.share[i] = env.released > 0.0 ? env.episode_return / env.released : 0.0;
    }

    // Starts the episode's counters and writes the first observation and infos.
    static void start(State& env, const Out& out, std::size_t i) {
        const std::size_t kc = static_cast<std::size_t>(env.config->vessels);
        env.t = 0;
        env.load.assign(kc, 0);
        // the warm-up's releases are part of the oil the episode answers for
        env.released = static_cast<double>(env.sim->contamination_position.cols());
        env.episode_return = 0.0;
        observe(env, out, i);
        clear_step_outputs(out, i, kc);
        out.stranded[i] = out.coast_cost[i] = out.lost[i] = out.lost_cost[i] = 0.0;
        write_totals(env, out, i);
        for (std::size_t k = 0; k < kc; ++k) out.vessel_offloaded[i * kc + k] = 0.0;
    }

    // Writes environment i's observation and the infos that describe its state.
    static void observe(State& env, const Out& out, std::size_t i) {
        const Config& c = *env.config;
        const Layout& l = *env.layout;
        const int64_t kc = c.vessels, r = c.view_radius, w = 2 * r + 1;
        const int64_t h = c.wide_radius, span = 2 * h + 1, reach = span * w;
        const double wind_x = c.kw * env.sim->wind_speed(0) * c.dt, wind_y = c.kw * env.sim->wind_speed(1) * c.dt;
        for (int64_t k = 0; k < kc; ++k) {
            const std::size_t kk = static_cast<std::size_t>(k);
            const std::size_t at = static_cast<std::size_t>(static_cast<int64_t>(i) * kc + k);
            const int64_t vx = env.x[kk], vy = env.y[kk];
            float* shore = out.shore + at * static_cast<std::size_t>(w * w);
            observe_window(env, out, i, k, [&](int64_t o, int64_t x, int64_t y, bool inside) {
                shore[o] = inside ? static_cast<float>(l.shore[static_cast<std::size_t>(x * l.cols() + y)]) / kClasses : 0.0f;
            });
            const Eigen::Vector2d current = env.sim->current_at(static_cast<int32_t>(vx), static_cast<int32_t>(vy));
            out.wind[at * 2] = drift(wind_x);
            out.wind[at * 2 + 1] = drift(wind_y);
            out.current[at * 2] = drift(c.kc * current(0) * c.dt);
            out.current[at * 2 + 1] = drift(c.kc * current(1) * c.dt);
            out.hold[at] = static_cast<float>(env.load[kk]) / static_cast<float>(c.capacity);
            out.vessel_load[at] = env.load[kk];
            // the port's offset over half the wide view's span: 0.5 is here
            const float half = static_cast<float>(reach) / 2.0f;
            out.port[at * 2] = clip_unit(0.5f + 0.5f * static_cast<float>(env.port_x - vx) / half);
            out.port[at * 2 + 1] = clip_unit(0.5f + 0.5f * static_cast<float>(env.port_y - vy) / half);
            // the shore's value in each block of the wide view: 1 for a block crossed by w cells of the top class
            float* wide_shore = out.wide_shore + at * static_cast<std::size_t>(span * span);
            for (int64_t a = 0; a < span; ++a)
                for (int64_t b = 0; b < span; ++b) {
                    const int64_t bx = vx - r + (a - h) * w, by = vy - r + (b - h) * w;
                    const double sum = static_cast<double>(l.shore_sum(bx, by, bx + w, by + w));
                    wide_shore[a * span + b] = clip_unit(static_cast<float>(sum / static_cast<double>(kClasses * w)));
                }
        }
        out.port_cell[i * 2] = env.port_x;
        out.port_cell[i * 2 + 1] = env.port_y;
        observe_others(out, i, kc);
        observe_particles(env, out, i);
    }
};

}  // namespace velmora_batched
