// What the skimmer-vessel tasks (SpillResponse v0 and v1) share: the episode's simulator,
// the moves, skimming, the vessels' windows and the one pass over the particles. Each
// works on a task's State and Out, which name these members alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "batched/task.hpp"
#include "simulator/simulator.hpp"

// Rows of both tasks' tables of outputs (task.hpp's X form), each run in the place both
// tables give it: the views after the windows, then the step's results and the infos
// every episode reports.
#define VELMORA_VESSEL_VIEWS(X)                                                      \
    X(others, float, k > 1 ? Kind::observation : Kind::absent, (k, k - 1, 2))         \
    X(coarse, float, Kind::observation, (g, g))                                       \
    X(position, float, Kind::observation, (k, 2))                                     \
    X(fuel, float, Kind::observation, (1))                                            \
    X(wide, float, Kind::observation, (k, s, s))
#define VELMORA_VESSEL_RESULTS(X)                                                    \
    X(rewards, double, Kind::step, ())                                                \
    X(terminated, bool, Kind::step, ())                                               \
    X(truncated, bool, Kind::step, ())                                                \
    X(step, int64_t, Kind::info, ())                                                  \
    X(sim_seed, int64_t, Kind::info, ())                                              \
    X(map_index, int64_t, Kind::info, ())                                             \
    X(particles, int64_t, Kind::info, ())                                             \
    X(skimmed, double, Kind::info, ())

namespace velmora_batched {

// The keywords both tasks' configurations have.
template <class Layout>
struct VesselConfig {
    std::vector<std::shared_ptr<const Layout>> layouts;
    double dt, kw, kc, gamma, flow;
    int max_contamination_value, source_fuel;
    bool triangular, gaussian;
    int vessels, view_radius, skim_radius, skim_rate, coarse, max_episode_steps, warmup_steps;
    int wide_radius;  // the wide view has 2 * wide_radius + 1 blocks a side
    double move_cost;

    double bytes() const;
};

// What every environment of both tasks holds between its steps.
template <class Config, class Layout>
struct VesselState {
    std::shared_ptr<const Config> config;
    std::shared_ptr<const Layout> layout;
    std::unique_ptr<SIMULATOR> sim;
    std::vector<int64_t> x, y;
    int64_t t = 0, sim_seed = 0, map_index = 0;
    std::vector<Eigen::Index> columns;  // the particles taken out in this step
    std::vector<int64_t> budget, counts, origin;
    std::vector<int32_t> block_of, wide_counts;  // 32-bit: no aliasing with the 64-bit origins
    std::vector<double> patch;
};

// The largest simulator any of `layouts` needs, as the engine's estimate for one environment.
template <class Layouts>
double most_simulator_bytes(const Layouts& layouts, bool triangular) {
    double most = 0.0;
    for (const auto& l : layouts) most = std::max(most, simulator_bytes(l->rows() * l->cols(), triangular));
    return most;
}

template <class Layout>
double VesselConfig<Layout>::bytes() const {
    return most_simulator_bytes(layouts, triangular);
}

// The episode's simulator on `layout` with one source at (sx, sy): the one `reuse` holds
// restarted in place when there is one (on whichever map it ran before), else a new one.
template <class Config, class Layout>
std::unique_ptr<SIMULATOR> one_source_simulator(const Config& c, const Layout& layout, int seed, int32_t sx, int32_t sy,
                                                std::unique_ptr<SIMULATOR> reuse) {
    reuse = episode_simulator(std::move(reuse), c, layout.world, 1, seed);
    Eigen::MatrixXi source(2, 1);
    source << sx, sy;
    reuse->reset(seed, source, Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), Eigen::MatrixXd(0, 0));
    return reuse;
}

// Moves every vessel that is told to and can (land and the map's edge stop it), writes
// each one's move cost and clears its skim; returns the move costs' sum.
template <class State>
double move_vessels(State& env, const int64_t* actions, double move_cost, double* vessel_move, double* vessel_skimmed) {
    const std::size_t kc = static_cast<std::size_t>(env.config->vessels);
    double moved_cost = 0.0;
    for (std::size_t k = 0; k < kc; ++k) {
        const int64_t tx = env.x[k] + kMoves[actions[k]][0];
        const int64_t ty = env.y[k] + kMoves[actions[k]][1];
        const bool moves = actions[k] != 0 && env.layout->water(tx, ty);
        if (moves) {
            env.x[k] = tx;
            env.y[k] = ty;
        }
        vessel_move[k] = moves ? move_cost : 0.0;
        moved_cost += vessel_move[k];
        vessel_skimmed[k] = 0.0;
    }
    return moved_cost;
}

// Takes oil out around every vessel, each taking at most what `env.budget` gives it (`open`
// of them have room). Particles are visited oldest first (in the simulator's order); each
// goes to the first vessel, by index, whose footprint (the cells within skim_radius, as a
// square) holds it and which still has room; `take(k)` hears of each one vessel k takes.
template <class State, class Take>
void skim_footprints(State& env, int64_t open, double* vessel_skimmed, Take take) {
    const int64_t k_count = env.config->vessels;
    env.columns.clear();
    const Eigen::MatrixXd& p = env.sim->contamination_position;
    const int64_t r = env.config->skim_radius;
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
            const std::size_t kk = static_cast<std::size_t>(k);
            if (env.budget[kk] == 0 || std::llabs(cx - env.x[kk]) > r || std::llabs(cy - env.y[kk]) > r) continue;
            env.columns.push_back(i);
            vessel_skimmed[k] += 1.0;
            take(kk);
            if (--env.budget[kk] == 0) --open;
            break;
        }
    }
    env.sim->remove_particles(env.columns);
}

// Vessel k's density and water windows, its position and its cell, in environment i's rows;
// `cell(offset, x, y, inside)` sees each window cell (its offset into the window, its row
// and column, whether it lies on the map) for a task's own windows.
template <class State, class Out, class Cell>
void observe_window(State& env, const Out& out, std::size_t i, int64_t k, Cell cell) {
    const auto& c = *env.config;
    const auto& l = *env.layout;
    const int64_t kc = c.vessels, r = c.view_radius, w = 2 * r + 1;
    const std::size_t kk = static_cast<std::size_t>(k);
    const std::size_t at = static_cast<std::size_t>(static_cast<int64_t>(i) * kc + k);
    const int64_t vx = env.x[kk], vy = env.y[kk];
    const int64_t x0 = std::max<int64_t>(vx - r, 0), x1 = std::min<int64_t>(vx + r + 1, l.rows());
    const int64_t y0 = std::max<int64_t>(vy - r, 0), y1 = std::min<int64_t>(vy + r + 1, l.cols());
    env.patch.resize(static_cast<std::size_t>((x1 - x0) * (y1 - y0)));
    Eigen::Map<Eigen::MatrixXd> patch(env.patch.data(), x1 - x0, y1 - y0);
    env.sim->get_normalized_density_window(c.gaussian, static_cast<int32_t>(x0), static_cast<int32_t>(y0), patch);
    float* density = out.density + at * static_cast<std::size_t>(w * w);
    float* water = out.water + at * static_cast<std::size_t>(w * w);
    for (int64_t a = 0; a < w; ++a) {
        const int64_t x = vx - r + a;
        for (int64_t b = 0; b < w; ++b) {
            const int64_t y = vy - r + b;
            const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
            density[a * w + b] = inside ? clip_unit(static_cast<float>(patch(x - x0, y - y0))) : 0.0f;
            water[a * w + b] = l.water(x, y) ? 1.0f : 0.0f;
            cell(a * w + b, x, y, inside);
        }
    }
    float* position = out.position + at * 2;
    position[0] = static_cast<float>(vx) / l.scale_x;
    position[1] = static_cast<float>(vy) / l.scale_y;
    int64_t* positions = out.positions + at * 2;
    positions[0] = vx;
    positions[1] = vy;
}

// The others as every vessel sees them: the next ones by index, wrapping around.
template <class Out>
void observe_others(const Out& out, std::size_t i, int64_t kc) {
    float* others = out.others + static_cast<std::size_t>(static_cast<int64_t>(i) * kc * (kc - 1) * 2);
    const float* positions = out.position + static_cast<std::size_t>(static_cast<int64_t>(i) * kc * 2);
    for (int64_t k = 0; k < kc; ++k)
        for (int64_t j = 1; j < kc; ++j) {
            const int64_t o = (k + j) % kc;
            others[(k * (kc - 1) + j - 1) * 2] = positions[o * 2];
            others[(k * (kc - 1) + j - 1) * 2 + 1] = positions[o * 2 + 1];
        }
}

// One pass over the particles: the coarse view's shares and every vessel's wide view
// (blocks of the window's size centred on the vessel, so that the way to oil out of
// sight can be read without working it out from absolute positions), then the fuel and
// the episode's infos. Returns the particles along the coast.
template <class State, class Out>
int64_t observe_particles(State& env, const Out& out, std::size_t i) {
    const auto& c = *env.config;
    const auto& l = *env.layout;
    const int64_t kc = c.vessels, r = c.view_radius, w = 2 * r + 1, g = c.coarse;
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
    return at_coast;
}

// The step's outputs both tasks have, cleared for the start of an episode.
template <class Out>
void clear_step_outputs(const Out& out, std::size_t i, std::size_t kc) {
    out.rewards[i] = out.skimmed[i] = out.move_cost[i] = 0.0;
    for (std::size_t k = 0; k < kc; ++k)
        out.vessel_reward[i * kc + k] = out.vessel_skimmed[i * kc + k] = out.vessel_move_cost[i * kc + k] = 0.0;
    out.terminated[i] = out.truncated[i] = false;
}

// The episode ends when no oil is afloat and the source is spent, or is cut at its step limit.
template <class State, class Out>
void write_ends(const State& env, const Out& out, std::size_t i) {
    const bool ended = env.sim->contamination_position.cols() == 0 && env.sim->source_fuel <= 0;
    out.terminated[i] = ended;
    out.truncated[i] = !ended && env.t >= env.config->max_episode_steps;
}

}  // namespace velmora_batched
