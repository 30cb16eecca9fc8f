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
#include "simulator/simulator.hpp"

namespace velmora_batched {

// Every output of the task, one row per environment in the engine's arrays: name,
// element type, kind, shape (k vessels, w = 2 * view_radius + 1, g coarse blocks a side,
// s = 2 * wide_radius + 1), in the order of the observation and of the info. A single
// vessel sees no others.
#define VELMORA_RESPONSE_OUTPUTS(X)                                                  \
    X(density, float, Kind::observation, (k, w, w))                                   \
    X(water, float, Kind::observation, (k, w, w))                                     \
    X(others, float, k > 1 ? Kind::observation : Kind::absent, (k, k - 1, 2))         \
    X(coarse, float, Kind::observation, (g, g))                                       \
    X(position, float, Kind::observation, (k, 2))                                     \
    X(fuel, float, Kind::observation, (1))                                            \
    X(wide, float, Kind::observation, (k, s, s))                                      \
    X(rewards, double, Kind::step, ())                                                \
    X(terminated, bool, Kind::step, ())                                               \
    X(truncated, bool, Kind::step, ())                                                \
    X(step, int64_t, Kind::info, ())                                                  \
    X(sim_seed, int64_t, Kind::info, ())                                              \
    X(map_index, int64_t, Kind::info, ())                                             \
    X(particles, int64_t, Kind::info, ())                                             \
    X(skimmed, double, Kind::info, ())                                                \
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

    struct Config {
        std::vector<std::shared_ptr<const Layout>> layouts;
        double dt, kw, kc, gamma, flow;
        int max_contamination_value, source_fuel;
        bool triangular, gaussian;
        int vessels, view_radius, skim_radius, skim_rate, coarse, max_episode_steps, warmup_steps;
        int wide_radius;  // the wide view has 2 * wide_radius + 1 blocks a side
        double coast_weight, move_cost;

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
        std::vector<int64_t> x, y;
        int64_t t = 0, sim_seed = 0, map_index = 0;
        std::vector<Eigen::Index> columns;  // the particles skimmed in this step
        std::vector<int64_t> budget, counts, origin;
        std::vector<int32_t> block_of, wide_counts;  // 32-bit: no aliasing with the 64-bit origins
        std::vector<double> patch;
    };

    struct Out {
        VELMORA_OUT_MEMBERS(VELMORA_RESPONSE_OUTPUTS)
    };

    static std::vector<Output<Out>> outputs(const Config& c) {
        const int64_t k = c.vessels, w = 2 * static_cast<int64_t>(c.view_radius) + 1, g = c.coarse,
                      s = 2 * static_cast<int64_t>(c.wide_radius) + 1;
        return VELMORA_OUT_TABLE(VELMORA_RESPONSE_OUTPUTS);
    }

    // The episode's simulator on `layout`: the one `reuse` holds restarted in place when
    // there is one (on whichever map it ran before), else a new one.
    static std::unique_ptr<SIMULATOR> make_simulator(const Config& c, const Layout& layout, int seed, int32_t sx,
                                                     int32_t sy, std::unique_ptr<SIMULATOR> reuse) {
        reuse = episode_simulator(std::move(reuse), c, layout.world, 1, seed);
        Eigen::MatrixXi source(2, 1);
        source << sx, sy;
        reuse->reset(seed, source, Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0), Eigen::VectorXd(0),
                     Eigen::MatrixXd(0, 0));
        return reuse;
    }

    // Takes oil out around every vessel. Particles are visited oldest first (in the
    // simulator's order); each goes to the first vessel, by index, whose footprint (the
    // cells within skim_radius, as a square) holds it and which has taken fewer than
    // skim_rate particles in this step.
    static void skim(State& env, double* vessel_skimmed) {
        const Config& c = *env.config;
        const int64_t k_count = c.vessels;
        env.budget.assign(static_cast<std::size_t>(k_count), c.skim_rate);
        env.columns.clear();
        int64_t open = c.skim_rate > 0 ? k_count : 0;
        const Eigen::MatrixXd& p = env.sim->contamination_position;
        const int64_t r = c.skim_radius;
        // the box around every footprint: most particles fall outside it
        const int64_t bx0 = *std::min_element(env.x.begin(), env.x.end()) - r;
        const int64_t bx1 = *std::max_element(env.x.begin(), env.x.end()) + r;
        const int64_t by0 = *std::min_element(env.y.begin(), env.y.end()) - r;
        const int64_t by1 = *std::max_element(env.y.begin(), env.y.end()) + r;
        for (Eigen::Index i = 0; i < p.cols() && open > 0; ++i) {
            const int64_t cx = static_cast<int32_t>(p(0, i));
            const int64_t cy = static_cast<int32_t>(p(1, i));
            if (cx < bx0 || cx > bx1 || cy < by0 || cy > by1) continue;
            for (int64_t k = 0; k < k_count; ++k) {
                std::size_t kk = static_cast<std::size_t>(k);
                if (env.budget[kk] == 0 || std::llabs(cx - env.x[kk]) > r || std::llabs(cy - env.y[kk]) > r) continue;
                env.columns.push_back(i);
                vessel_skimmed[k] += 1.0;
                if (--env.budget[kk] == 0) --open;
                break;
            }
        }
        env.sim->remove_particles(env.columns);
    }

    static void step(State& env, const Out& out, std::size_t i, const int64_t* actions) {
        const Config& c = *env.config;
        const std::size_t kc = static_cast<std::size_t>(c.vessels);
        double* vessel_skimmed = out.vessel_skimmed + i * kc;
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
        }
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
        const bool ended = env.sim->contamination_position.cols() == 0 && env.sim->source_fuel <= 0;
        out.terminated[i] = ended;
        out.truncated[i] = !ended && env.t >= c.max_episode_steps;
    }

    // Starts the episode's counters and writes the first observation and infos.
    static void start(State& env, const Out& out, std::size_t i) {
        const std::size_t kc = static_cast<std::size_t>(env.config->vessels);
        env.t = 0;
        out.at_coast[i] = observe(env, out, i);
        out.rewards[i] = out.skimmed[i] = out.move_cost[i] = 0.0;
        for (std::size_t k = 0; k < kc; ++k)
            out.vessel_reward[i * kc + k] = out.vessel_skimmed[i * kc + k] = out.vessel_move_cost[i * kc + k] = 0.0;
        out.terminated[i] = out.truncated[i] = false;
    }

    // Writes environment i's observation and infos; returns the particles along the coast.
    static double observe(State& env, const Out& out, std::size_t i) {
        const Config& c = *env.config;
        const Layout& l = *env.layout;
        const int64_t kc = c.vessels, r = c.view_radius, w = 2 * r + 1, g = c.coarse;
        for (int64_t k = 0; k < kc; ++k) {
            const std::size_t kk = static_cast<std::size_t>(k);
            const int64_t vx = env.x[kk], vy = env.y[kk];
            const int64_t x0 = std::max<int64_t>(vx - r, 0), x1 = std::min<int64_t>(vx + r + 1, l.rows());
            const int64_t y0 = std::max<int64_t>(vy - r, 0), y1 = std::min<int64_t>(vy + r + 1, l.cols());
            env.patch.resize(static_cast<std::size_t>((x1 - x0) * (y1 - y0)));
            Eigen::Map<Eigen::MatrixXd> patch(env.patch.data(), x1 - x0, y1 - y0);
            env.sim->get_normalized_density_window(c.gaussian, static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                                                   patch);
            float* density = out.density + static_cast<std::size_t>((static_cast<int64_t>(i) * kc + k) * w * w);
            float* water = out.water + static_cast<std::size_t>((static_cast<int64_t>(i) * kc + k) * w * w);
            for (int64_t a = 0; a < w; ++a) {
                const int64_t x = vx - r + a;
                for (int64_t b = 0; b < w; ++b) {
                    const int64_t y = vy - r + b;
                    const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                    density[a * w + b] = inside ? clip_unit(static_cast<float>(patch(x - x0, y - y0))) : 0.0f;
                    water[a * w + b] = l.water(x, y) ? 1.0f : 0.0f;
                }
            }
            float* position = out.position + static_cast<std::size_t>((static_cast<int64_t>(i) * kc + k) * 2);
            position[0] = static_cast<float>(vx) / l.scale_x;
            position[1] = static_cast<float>(vy) / l.scale_y;
            int64_t* cell = out.positions + static_cast<std::size_t>((static_cast<int64_t>(i) * kc + k) * 2);
            cell[0] = vx;
            cell[1] = vy;
        }
        // the others as every vessel sees them: the next ones by index, wrapping around
        float* others = out.others + static_cast<std::size_t>(static_cast<int64_t>(i) * kc * (kc - 1) * 2);
        const float* positions = out.position + static_cast<std::size_t>(static_cast<int64_t>(i) * kc * 2);
        for (int64_t k = 0; k < kc; ++k)
            for (int64_t j = 1; j < kc; ++j) {
                const int64_t o = (k + j) % kc;
                others[(k * (kc - 1) + j - 1) * 2] = positions[o * 2];
                others[(k * (kc - 1) + j - 1) * 2 + 1] = positions[o * 2 + 1];
            }

        // one pass over the particles: the coast count, the coarse view's shares and every
        // vessel's wide view (blocks of the window's size centred on the vessel, so that the
        // way to oil out of sight can be read without working it out from absolute positions)
        const int64_t h = c.wide_radius, span = 2 * h + 1, reach = span * w;
        const std::size_t wide_cells = static_cast<std::size_t>(kc * span * span);
        env.counts.assign(static_cast<std::size_t>(g * g), 0);
        env.wide_counts.assign(wide_cells, 0);
        int32_t* wide_counts = env.wide_counts.data();
        // the block of each offset into the wide view, so the pass over the particles divides nothing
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
        int64_t at_coast = 0;
        for (Eigen::Index j = 0; j < p.cols(); ++j) {
            const int64_t cx = static_cast<int32_t>(p(0, j));
            const int64_t cy = static_cast<int32_t>(p(1, j));
            const int32_t info = l.cell_info[static_cast<std::size_t>(cx * l.cols() + cy)];
            at_coast += info & 1;
            ++env.counts[static_cast<std::size_t>(info >> 1)];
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
        return static_cast<double>(at_coast);
    }
};

}  // namespace velmora_batched
