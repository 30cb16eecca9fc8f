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
#include "simulator/simulator.hpp"

namespace velmora_batched {

// Every output, one row per environment: k vessels, w = 2 * view_radius + 1, g coarse
// blocks a side, s = 2 * wide_radius + 1. The keys v0 has keep their meaning.
#define VELMORA_RESPONSE_V1_OUTPUTS(X)                                               \
    X(density, float, Kind::observation, (k, w, w))                                   \
    X(water, float, Kind::observation, (k, w, w))                                     \
    X(shore, float, Kind::observation, (k, w, w))                                     \
    X(others, float, k > 1 ? Kind::observation : Kind::absent, (k, k - 1, 2))         \
    X(coarse, float, Kind::observation, (g, g))                                       \
    X(position, float, Kind::observation, (k, 2))                                     \
    X(fuel, float, Kind::observation, (1))                                            \
    X(wide, float, Kind::observation, (k, s, s))                                      \
    X(wide_shore, float, Kind::observation, (k, s, s))                                \
    X(wind, float, Kind::observation, (k, 2))                                         \
    X(current, float, Kind::observation, (k, 2))                                      \
    X(hold, float, Kind::observation, (k, 1))                                         \
    X(port, float, Kind::observation, (k, 2))                                         \
    X(rewards, double, Kind::step, ())                                                \
    X(terminated, bool, Kind::step, ())                                               \
    X(truncated, bool, Kind::step, ())                                                \
    X(step, int64_t, Kind::info, ())                                                  \
    X(sim_seed, int64_t, Kind::info, ())                                              \
    X(map_index, int64_t, Kind::info, ())                                             \
    X(particles, int64_t, Kind::info, ())                                             \
    X(skimmed, double, Kind::info, ())                                                \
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

    struct Config {
        std::vector<std::shared_ptr<const Layout>> layouts;
        double dt, kw, kc, gamma, flow;
        int max_contamination_value, source_fuel;
        bool triangular, gaussian;
        int vessels, view_radius, skim_radius, skim_rate, coarse, wide_radius, max_episode_steps, warmup_steps;
        int capacity, offload_rate, port_radius;
        std::array<double, kClasses> shore_cost;  // per particle stranded on a cell of each class
        double lost_cost, move_cost;

        double bytes() const {
            double most = 0.0;
            for (const auto& l : layouts)
                most = std::max(most, simulator_bytes(l->rows() * l->cols(), triangular));
            return most;
        }
    };

    struct State {
        std::shared_ptr<const Config> config;
        std::shared_ptr<const Layout> layout;
        std::unique_ptr<SIMULATOR> sim;
        std::vector<int64_t> x, y, load;
        int64_t t = 0, sim_seed = 0, map_index = 0, port_x = 0, port_y = 0;
        double released = 0.0, episode_return = 0.0;
        std::vector<Eigen::Index> columns;
        std::vector<int64_t> budget, counts, origin;
        std::vector<int32_t> block_of, wide_counts;
        std::vector<double> patch;
    };

    struct Out {
        VELMORA_OUT_MEMBERS(VELMORA_RESPONSE_V1_OUTPUTS)
    };

    static std::vector<Output<Out>> outputs(const Config& c) {
        const int64_t k = c.vessels, w = 2 * static_cast<int64_t>(c.view_radius) + 1, g = c.coarse,
                      s = 2 * static_cast<int64_t>(c.wide_radius) + 1;
        return VELMORA_OUT_TABLE(VELMORA_RESPONSE_V1_OUTPUTS);
    }

    // The episode's simulator, as v0 makes it: one source, the field and wind from the seed.
    static std::unique_ptr<SIMULATOR> make_simulator(const Config& c, const Layout& layout, int seed, int32_t sx,
                                                     int32_t sy, std::unique_ptr<SIMULATOR> reuse) {
        reuse = episode_simulator(std::move(reuse), c, layout.world, 1, seed);
        Eigen::MatrixXi source(2, 1);
        source << sx, sy;
        reuse->reset(seed, source, Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0), Eigen::VectorXd(0),
                     Eigen::MatrixXd(0, 0));
        return reuse;
    }

    // A drift in cells per step shown in [0, 1]: 0.5 is still, 0 and 1 a cell a step or more.
    static float drift(double cells) { return clip_unit(static_cast<float>(0.5 + 0.5 * cells)); }

    // Skims as v0 does (oldest first, the first vessel by index that covers a particle),
    // each vessel taking at most what its step's rate and its hold's room allow.
    static void skim(State& env, double* vessel_skimmed) {
        const Config& c = *env.config;
        const int64_t k_count = c.vessels;
        env.budget.resize(static_cast<std::size_t>(k_count));
        int64_t open = 0;
        for (std::size_t k = 0; k < env.budget.size(); ++k) {
            env.budget[k] = std::max<int64_t>(std::min<int64_t>(c.skim_rate, c.capacity - env.load[k]), 0);
            if (env.budget[k] > 0) ++open;
        }
        env.columns.clear();
        const Eigen::MatrixXd& p = env.sim->contamination_position;
        const int64_t r = c.skim_radius;
        for (Eigen::Index i = 0; i < p.cols() && open > 0; ++i) {
            const int64_t cx = static_cast<int32_t>(p(0, i));
            const int64_t cy = static_cast<int32_t>(p(1, i));
            for (int64_t k = 0; k < k_count; ++k) {
                const std::size_t kk = static_cast<std::size_t>(k);
                if (env.budget[kk] == 0 || std::llabs(cx - env.x[kk]) > r || std::llabs(cy - env.y[kk]) > r) continue;
                env.columns.push_back(i);
                vessel_skimmed[k] += 1.0;
                ++env.load[kk];
                if (--env.budget[kk] == 0) --open;
                break;
            }
        }
        env.sim->remove_particles(env.columns);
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
        double moved_cost = 0.0;
        for (std::size_t k = 0; k < kc; ++k) {
            const int64_t tx = env.x[k] + kMoves[actions[k]][0];
            const int64_t ty = env.y[k] + kMoves[actions[k]][1];
            const bool moves = actions[k] != 0 && env.layout->water(tx, ty);
            if (moves) {
                env.x[k] = tx;
                env.y[k] = ty;
            }
            vessel_move[k] = moves ? c.move_cost : 0.0;
            moved_cost += vessel_move[k];
            vessel_skimmed[k] = 0.0;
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
        const bool ended = env.sim->contamination_position.cols() == 0 && env.sim->source_fuel <= 0;
        out.terminated[i] = ended;
        out.truncated[i] = !ended && env.t >= c.max_episode_steps;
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
        out.rewards[i] = out.skimmed[i] = out.stranded[i] = out.coast_cost[i] = out.lost[i] = out.lost_cost[i] =
            out.move_cost[i] = 0.0;
        write_totals(env, out, i);
        for (std::size_t k = 0; k < kc; ++k)
            out.vessel_reward[i * kc + k] = out.vessel_skimmed[i * kc + k] = out.vessel_move_cost[i * kc + k] =
                out.vessel_offloaded[i * kc + k] = 0.0;
        out.terminated[i] = out.truncated[i] = false;
    }

    // Writes environment i's observation and the infos that describe its state.
    static void observe(State& env, const Out& out, std::size_t i) {
        const Config& c = *env.config;
        const Layout& l = *env.layout;
        const int64_t kc = c.vessels, r = c.view_radius, w = 2 * r + 1, g = c.coarse;
        const int64_t h = c.wide_radius, span = 2 * h + 1, reach = span * w;
        const std::size_t wide_cells = static_cast<std::size_t>(kc * span * span);
        const double wind_x = c.kw * env.sim->wind_speed(0) * c.dt, wind_y = c.kw * env.sim->wind_speed(1) * c.dt;
        for (int64_t k = 0; k < kc; ++k) {
            const std::size_t kk = static_cast<std::size_t>(k);
            const std::size_t at = static_cast<std::size_t>(static_cast<int64_t>(i) * kc + k);
            const int64_t vx = env.x[kk], vy = env.y[kk];
            const int64_t x0 = std::max<int64_t>(vx - r, 0), x1 = std::min<int64_t>(vx + r + 1, l.rows());
            const int64_t y0 = std::max<int64_t>(vy - r, 0), y1 = std::min<int64_t>(vy + r + 1, l.cols());
            env.patch.resize(static_cast<std::size_t>((x1 - x0) * (y1 - y0)));
            Eigen::Map<Eigen::MatrixXd> patch(env.patch.data(), x1 - x0, y1 - y0);
            env.sim->get_normalized_density_window(c.gaussian, static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                                                   patch);
            float* density = out.density + at * static_cast<std::size_t>(w * w);
            float* water = out.water + at * static_cast<std::size_t>(w * w);
            float* shore = out.shore + at * static_cast<std::size_t>(w * w);
            for (int64_t a = 0; a < w; ++a) {
                const int64_t x = vx - r + a;
                for (int64_t b = 0; b < w; ++b) {
                    const int64_t y = vy - r + b;
                    const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                    density[a * w + b] = inside ? clip_unit(static_cast<float>(patch(x - x0, y - y0))) : 0.0f;
                    water[a * w + b] = l.water(x, y) ? 1.0f : 0.0f;
                    shore[a * w + b] =
                        inside ? static_cast<float>(l.shore[static_cast<std::size_t>(x * l.cols() + y)]) / kClasses : 0.0f;
                }
            }
            float* position = out.position + at * 2;
            position[0] = static_cast<float>(vx) / l.scale_x;
            position[1] = static_cast<float>(vy) / l.scale_y;
            int64_t* cell = out.positions + at * 2;
            cell[0] = vx;
            cell[1] = vy;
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
        float* others = out.others + static_cast<std::size_t>(static_cast<int64_t>(i) * kc * (kc - 1) * 2);
        const float* positions = out.position + static_cast<std::size_t>(static_cast<int64_t>(i) * kc * 2);
        for (int64_t k = 0; k < kc; ++k)
            for (int64_t j = 1; j < kc; ++j) {
                const int64_t o = (k + j) % kc;
                others[(k * (kc - 1) + j - 1) * 2] = positions[o * 2];
                others[(k * (kc - 1) + j - 1) * 2 + 1] = positions[o * 2 + 1];
            }

        // one pass over the particles for the coarse view and the wide views
        env.counts.assign(static_cast<std::size_t>(g * g), 0);
        env.wide_counts.assign(wide_cells, 0);
        int32_t* wide_counts = env.wide_counts.data();
        env.block_of.resize(static_cast<std::size_t>(reach));
        for (int64_t o = 0; o < reach; ++o) env.block_of[static_cast<std::size_t>(o)] = static_cast<int32_t>(o / w);
        env.origin.resize(static_cast<std::size_t>(2 * kc));
        for (int64_t k = 0; k < kc; ++k) {
            env.origin[static_cast<std::size_t>(2 * k)] = env.x[static_cast<std::size_t>(k)] - r - h * w;
            env.origin[static_cast<std::size_t>(2 * k + 1)] = env.y[static_cast<std::size_t>(k)] - r - h * w;
        }
        const int64_t* origin = env.origin.data();
        const int32_t* block_of = env.block_of.data();
        const Eigen::MatrixXd& p = env.sim->contamination_position;
        for (Eigen::Index j = 0; j < p.cols(); ++j) {
            const int64_t cx = static_cast<int32_t>(p(0, j));
            const int64_t cy = static_cast<int32_t>(p(1, j));
            ++env.counts[static_cast<std::size_t>(l.cell_info[static_cast<std::size_t>(cx * l.cols() + cy)] >> 1)];
            for (int64_t k = 0; k < kc; ++k) {
                const int64_t ox = cx - origin[2 * k], oy = cy - origin[2 * k + 1];
                if (ox >= 0 && ox < reach && oy >= 0 && oy < reach)
                    ++wide_counts[(k * span + block_of[ox]) * span + block_of[oy]];
            }
        }
        float* coarse = out.coarse + static_cast<std::size_t>(static_cast<int64_t>(i) * g * g);
        const double total = static_cast<double>(p.cols());
        for (int64_t b = 0; b < g * g; ++b)
            coarse[b] = total > 0.0 ? static_cast<float>(static_cast<double>(env.counts[static_cast<std::size_t>(b)]) / total)
                                    : 0.0f;
        float* wide = out.wide + static_cast<std::size_t>(i) * wide_cells;
        for (std::size_t b = 0; b < wide_cells; ++b)
            wide[b] = total > 0.0 ? static_cast<float>(static_cast<double>(wide_counts[b]) / total) : 0.0f;
        out.fuel[i] = c.source_fuel > 0 ? static_cast<float>(std::max(env.sim->source_fuel, 0)) / static_cast<float>(c.source_fuel)
                                        : 0.0f;
        out.step[i] = env.t;
        out.sim_seed[i] = env.sim_seed;
        out.particles[i] = p.cols();
        out.map_index[i] = env.map_index;
    }
};

}  // namespace velmora_batched
