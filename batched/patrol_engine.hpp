// SpillPatrol's engine and its Python classes, PatrolConfig and PatrolEngine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "batched/engine.hpp"
#include "batched/patrol.hpp"

namespace velmora_batched {

// Turns Python's per-environment lists into jobs on the base engine's pool and binds the result
// for Python. An episode starts in two calls: run() with a reset rebuilds the simulator but writes
// no output and leaves the vessel's cell as it was, then place() sets the cell and writes the
// first observation. source_cell() can be asked in between for a cell to start near. Later run()
// calls step the vessel and write observation, reward and info through out_, into the arrays that
// Python got from arrays().
class PatrolEngine : public EngineBase<PatrolTask> {
public:
    PatrolEngine(std::vector<std::shared_ptr<const PatrolTask::Config>> configs, int threads)
        : EngineBase(std::move(configs), threads) {
        // Read from envs_, since configs has been moved into the base by now.
        width_ = 2 * envs_[0].config->view_radius + 1;
        for (auto& env : envs_)
            if (2 * env.config->view_radius + 1 != width_) throw std::invalid_argument("environments differ in view_radius");
        // Only after the width check: the arrays are shaped from the first configuration, and row
        // i of a window output starts at i * width_ * width_ whatever the environment.
        allocate();
    }

    // For each environment: reset it (its simulator restarted from `seeds[i]`, then the warm-up
    // steps), step it with `actions[i]` and observe, or leave it alone. `sources`, when
    // not empty, replaces the configured source cells of the environments reset here.
    void run(const py::array_t<int8_t, py::array::c_style | py::array::forcecast>& what_arr, const IntArray& actions_arr,
             const IntArray& seeds_arr, const Eigen::MatrixXi& sources) {
        const std::size_t n = envs_.size();
        // The arguments are copied into vectors while the interpreter lock is held, because the
        // jobs read them after it is released.
        const std::vector<int8_t> what = vector_of(what_arr, n, "the task list");
        const std::vector<int64_t> actions = vector_of(actions_arr, n, "actions");
        const std::vector<int64_t> seeds = vector_of(seeds_arr, n, "seeds");
        std::vector<bool> touched(n);
        // Checks the actions of all stepped environments before any job starts, so one bad action
        // leaves the whole batch unrun; PatrolTask::step indexes kMoves with no check of its own.
        for (std::size_t i = 0; i < n; ++i) touched[i] = touches(what[i], &actions[i], 1);
        run_tasks(what, touched, [&](std::size_t i) {
            State& env = envs_[i];
            if (what[i] == kReset) {
                // Moving env.sim out leaves the environment without a simulator until install()
                // ends, so if the restart or a warm-up step throws, the next step is refused until
                // a reset succeeds.
                install(env, PatrolTask::make_simulator(*env.config, static_cast<int>(seeds[i]), sources, std::move(env.sim)),
                        env.config->warmup_steps);
                env.sim_seed = seeds[i];
                // Set after the warm-up, whose steps therefore do not count towards
                // max_episode_steps.
                env.t = 0;
            } else if (what[i] == kStep) {
                PatrolTask::step(env, out_, i, width_, actions[i]);
            }
        });
    }

    // The first source cell of environment i's simulator, (x, y).
    std::pair<int64_t, int64_t> source_cell(std::size_t i) {
        // Held until the pair is built, so no batch can restart the simulator during the read.
        const std::unique_lock<std::mutex> busy = claim();
        const State& env = at(i);
        if (!env.sim) throw std::runtime_error("call reset() first");
        // an IndexError, as reading the first column of an empty source array gives
        if (env.sim->source_points.cols() == 0) throw py::index_error("the simulator has no source to start the vessel near");
        return {env.sim->source_points(0, 0), env.sim->source_points(1, 0)};
    }

    // Puts the vessels of the flagged environments at their cells, starts their episode
    // count at 0 and writes their observations and infos.
    void place(const py::array_t<bool, py::array::c_style | py::array::forcecast>& mask_arr, const IntArray& xs_arr,
               const IntArray& ys_arr) {
        const std::size_t n = envs_.size();
        const std::vector<bool> mask = vector_of(mask_arr, n, "mask");
        const std::vector<int64_t> xs = vector_of(xs_arr, n, "rows");
        const std::vector<int64_t> ys = vector_of(ys_arr, n, "columns");
        // The check covers every flagged environment before a vessel moves, so one bad cell leaves
        // them all in place. The mask is also the list of touched environments: an interrupted
        // call drops the simulators of the flagged ones.
        batch(
            [&] {
                for (std::size_t i = 0; i < n; ++i) {
                    if (!mask[i]) continue;
                    if (!envs_[i].sim) throw std::runtime_error("call reset() first");
                    // water() is false outside the map too, so this also rejects negative or too
                    // large indices.
                    if (!envs_[i].config->water(xs[i], ys[i])) throw std::invalid_argument("the cell is not water");
                }
            },
            mask,
            [&](std::size_t i) {
                if (!mask[i]) return;
                State& env = envs_[i];
                env.x = xs[i];
                env.y = ys[i];
                env.t = 0;
                // With reward false, the environment's rewards, terminated and truncated entries
                // keep their earlier values.
                PatrolTask::observe(env, out_, i, width_, false);
            });
    }

private:
    // Cells along one side of the square window: a view_radius of 2 gives 5, so 25 values per
    // environment.
    int64_t width_ = 1;
};

// Configurations are held by shared_ptr because engines keep them alive beyond the Python object.
// No setter is bound, so the values checked here stay as they are while an engine's threads read
// them.
inline void register_patrol(py::module_& m) {
    py::class_<PatrolTask::Config, std::shared_ptr<PatrolTask::Config>>(m, "PatrolConfig")
        .def(py::init([](Eigen::MatrixXi grid, Eigen::MatrixXi sources, int view_radius, int max_episode_steps,
                         int warmup_steps, bool gaussian, double dt, double kw, double kc, double gamma, double flow,
                         int number_of_sources, int max_contamination_value, int source_fuel, bool triangular) {
                 if (grid.size() == 0) throw std::invalid_argument("the map is empty");
                 if (view_radius < 0) throw std::invalid_argument("view_radius must be >= 0");
                 // An empty matrix of any shape passes and leaves the simulator to draw
                 // number_of_sources sources; otherwise each column is one (x, y) cell.
                 if (sources.size() != 0 && sources.rows() != 2) throw std::invalid_argument("sources must be (2, n)");
                 check_config(dt, kw, kc, gamma, flow, max_contamination_value, source_fuel, max_episode_steps,
                              warmup_steps);
                 check_at_least("_number_of_sources", number_of_sources, 0);
                 auto c = std::make_shared<PatrolTask::Config>();
                 c->grid = std::move(grid);
                 // Built from c->grid, since the parameter was moved from on the line before.
                 c->world = velmora::share_map(c->grid);
                 c->dt = dt;
                 c->kw = kw;
                 c->kc = kc;
                 c->gamma = gamma;
                 c->flow = flow;
                 c->number_of_sources = number_of_sources;
                 c->max_contamination_value = max_contamination_value;
                 c->source_fuel = source_fuel;
                 c->triangular = triangular;
                 c->sources = std::move(sources);
                 c->view_radius = view_radius;
                 c->max_episode_steps = max_episode_steps;
                 c->warmup_steps = warmup_steps;
                 c->gaussian = gaussian;
                 // Divides the vessel's row in the observation: with 101 rows the scale is 100, so
                 // row 50 gives 0.5 and the last row 1. The minimum of 1 avoids dividing by zero
                 // on a map of one row.
                 c->scale_x = static_cast<float>(std::max<int64_t>(c->rows() - 1, 1));
                 c->scale_y = static_cast<float>(std::max<int64_t>(c->cols() - 1, 1));
                 return c;
             }),
             py::arg("grid"), py::arg("sources"), py::arg("view_radius"), py::arg("max_episode_steps"),
             py::arg("warmup_steps"), py::arg("gaussian"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5,
             py::arg("_kc") = 1.0, py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
             py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000, py::arg("_triangular") = false)
        .def("outputs", [](const PatrolTask::Config& c) { return describe(PatrolTask::outputs(c)); })
        .def("bytes", &PatrolTask::Config::bytes);

    engine_class<PatrolEngine>(m, "PatrolEngine")
        .def("run", &PatrolEngine::run, py::arg("what"), py::arg("actions"), py::arg("seeds"), py::arg("sources"))
        .def("place", &PatrolEngine::place, py::arg("mask"), py::arg("xs"), py::arg("ys"))
        .def("source_cell", &PatrolEngine::source_cell, py::arg("i"));
}

}  // namespace velmora_batched
