// SpillResponse's engine and its Python classes, ResponseMap, ResponseConfig and
// ResponseEngine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "batched/engine.hpp"
#include "batched/response.hpp"

namespace velmora_batched {

// What both SpillResponse engines do alike: environments of one shape, and resets that
// check their map, source and starts and place the vessels. A version adds its own
// arrays, checks and state through run_vessels' `read`, `check` and `place`.
template <class Task>
class VesselEngine : public EngineBase<Task> {
public:
    using Base = EngineBase<Task>;
    using typename Base::Config;
    using typename Base::State;

protected:

    // Every environment is compared with the first, which is enough for all of them to agree with
    // each other. These four numbers fix the row shapes of the output arrays. Maps, skim settings,
    // costs and physical constants may differ between environments.
    VesselEngine(std::vector<std::shared_ptr<const Config>> configs, int threads) : Base(std::move(configs), threads) {
        const Config& c = *this->envs_[0].config;
        for (auto& env : this->envs_) {
            const Config& o = *env.config;
            if (o.vessels != c.vessels || o.view_radius != c.view_radius || o.coarse != c.coarse ||
                o.wide_radius != c.wide_radius)
                throw std::invalid_argument("environments differ in vessels, view_radius, coarse or wide_radius");
        }
        // Runs after the shape check, because the arrays hold one row per environment and all rows
        // must have the same size.
        this->allocate();
    }

    // `read(n)` takes the version's own arrays after the sources, `check(layout, i)` refuses
    // a reset before any runs, `place(env, i)` sets what else the reset starts from.
    template <class Read, class Check, class Place>
    void run_vessels(const py::array_t<int8_t, py::array::c_style | py::array::forcecast>& what_arr,
                     const IntArray& actions_arr, const IntArray& seeds_arr, const IntArray& maps_arr,
                     const IntArray& sources_arr, const IntArray& starts_arr, Read read, Check check, Place place) {
        // Works in two passes. The first, serial, reads the arrays and checks each requested
        // reset; the second steps or resets the environments. A bad start cell in the last
        // environment therefore throws before the first one has moved.
        auto& envs = this->envs_;
        const std::size_t n = envs.size();
        const std::size_t k = static_cast<std::size_t>(envs[0].config->vessels);
        const std::vector<int8_t> what = vector_of(what_arr, n, "the task list");
        const std::vector<int64_t> actions = vector_of(actions_arr, n, "actions", k);
        const std::vector<int64_t> seeds = vector_of(seeds_arr, n, "seeds");
        const std::vector<int64_t> maps = vector_of(maps_arr, n, "map indices");
        const std::vector<int64_t> sources = vector_of(sources_arr, n, "sources", 2);
        // Sits between sources and starts, so a complaint about the version's own arrays comes
        // after one about the sources and before one about the starts.
        read(n);
        // Flat, with a row and a column per vessel: vessel v of environment i begins at (i * k +
        // v) * 2. With k = 3, vessel 2 of environment 1 has its row at 10 and its column at 11.
        const std::vector<int64_t> starts = vector_of(starts_arr, n, "starts", 2 * k);
        // vector<bool> packs several flags into one word, so neighbouring entries must not be
        // written from different threads. This one is filled in the serial loop below.
        std::vector<bool> touched(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Comes before the `continue`, so that steps and idle environments get their flag as
            // well as resets.
            touched[i] = Base::touches(what[i], actions.data() + i * k, k);
            // Maps, sources and starts matter only for a reset; for other environments these
            // entries go unchecked and unused.
            if (what[i] != kReset) continue;
            const Config& c = *envs[i].config;
            // The limit is taken from this environment's own config, since configs may list
            // different numbers of maps.
            if (maps[i] < 0 || static_cast<std::size_t>(maps[i]) >= c.layouts.size())
                throw std::invalid_argument("map index out of range");
            const auto& l = *c.layouts[static_cast<std::size_t>(maps[i])];
            // `water` is false outside the grid, so this refuses coordinates out of range as well
            // as land. The same holds for the starts below. Starts are not compared with each
            // other, so two vessels may share a cell.
            if (!l.water(sources[2 * i], sources[2 * i + 1])) throw std::invalid_argument("the source cell is not water");
            check(l, i);
            for (std::size_t v = 0; v < k; ++v)
                if (!l.water(starts[(i * k + v) * 2], starts[(i * k + v) * 2 + 1]))
                    throw std::invalid_argument("a vessel's start cell is not water");
        }
        // From here on the inputs of every reset have passed the checks above, so the body indexes
        // layouts and places vessels without testing again.
        this->run_tasks(what, touched, [&](std::size_t i) {
            State& env = envs[i];
            if (what[i] == kStep) {
                Task::step(env, this->out_, i, actions.data() + i * k);
                return;
            }
            // Anything that is neither a step nor a reset leaves the state and the output row
            // untouched here.
            if (what[i] != kReset) return;
            const Config& c = *env.config;
            auto layout = c.layouts[static_cast<std::size_t>(maps[i])];
            // The previous simulator is moved into the call that supplies the new one, so env.sim
            // must not be used in between. `layout` is still dereferenced here, which is why it is
            // moved into the state only afterwards.
            this->install(env,
                          one_source_simulator(c, *layout, static_cast<int>(seeds[i]), static_cast<int32_t>(sources[2 * i]),
                                               static_cast<int32_t>(sources[2 * i + 1]), std::move(env.sim)),
                          c.warmup_steps);
            env.layout = std::move(layout);
            env.sim_seed = seeds[i];
            env.map_index = maps[i];
            // The hook sees the new simulator, layout, seed and map index, but x and y still hold
            // what they had before this reset.
            place(env, i);
            // Sizes the vectors for the first reset; later resets keep the same k, and every entry
            // is overwritten below.
            env.x.resize(k);
            env.y.resize(k);
            for (std::size_t v = 0; v < k; ++v) {
                env.x[v] = starts[(i * k + v) * 2];
                env.y[v] = starts[(i * k + v) * 2 + 1];
            }
            // Must come last: it writes the first observation, which depends on the simulator,
            // layout and positions set above.
            Task::start(env, this->out_, i);
        });
    }
};

// Joins the shared engine to ResponseTask, whose resets need nothing beyond map, seed, source and
// starts.
class ResponseEngine : public VesselEngine<ResponseTask> {
public:
    ResponseEngine(std::vector<std::shared_ptr<const ResponseTask::Config>> configs, int threads)
        : VesselEngine(std::move(configs), threads) {}

    // For each environment: reset it (map `maps[i]`, a simulator seeded `seeds[i]` with
    // its source at `sources[i]`, the vessels at `starts[i]`), step it with `actions[i]`
    // (one per vessel), or leave it alone.
    void run(const py::array_t<int8_t, py::array::c_style | py::array::forcecast>& what_arr, const IntArray& actions_arr,
             const IntArray& seeds_arr, const IntArray& maps_arr, const IntArray& sources_arr, const IntArray& starts_arr) {
        // The three hooks are empty because this version has no further arrays to read, checks to
        // make or state to place.
        run_vessels(
            what_arr, actions_arr, seeds_arr, maps_arr, sources_arr, starts_arr, [](std::size_t) {},
            [](const ResponseTask::Layout&, std::size_t) {}, [](State&, std::size_t) {});
    }
};

// A map's checks, the same for both versions' maps.
inline void check_map(const Eigen::MatrixXi& grid, int coarse) {
    // Cell values are not checked: Layout counts 1 as water and anything else as land. With coarse
    // >= 1 its block indices stay within 0 to coarse - 1; for 10 rows and coarse 4, row 9 falls in
    // block 9 * 4 / 10 = 3.
    if (grid.size() == 0) throw std::invalid_argument("the map is empty");
    if (coarse < 1) throw std::invalid_argument("coarse must be >= 1");
}

// The keywords both versions' configurations take, set on `c` once they are checked.
template <class Config, class Layouts>
void set_vessel_keywords(Config& c, const Layouts& layouts, int vessels, int view_radius, int skim_radius,
                         int skim_rate, int coarse, int wide_radius, int max_episode_steps, int warmup_steps,
                         bool gaussian, double move_cost, double dt, double kw, double kc, double gamma, double flow,
                         int max_contamination_value, int source_fuel, bool triangular) {
    // Checks nothing itself, so callers must do so first. The long runs of int and double
    // parameters are matched by position, and two swapped arguments would still compile.
    c.layouts.assign(layouts.begin(), layouts.end());
    c.vessels = vessels;
    c.view_radius = view_radius;
    c.skim_radius = skim_radius;
    c.skim_rate = skim_rate;
    c.coarse = coarse;
    c.wide_radius = wide_radius;
    c.max_episode_steps = max_episode_steps;
    c.warmup_steps = warmup_steps;
    c.gaussian = gaussian;
    c.move_cost = move_cost;
    c.dt = dt;
    c.kw = kw;
    c.kc = kc;
    c.gamma = gamma;
    c.flow = flow;
    c.max_contamination_value = max_contamination_value;
    c.source_fuel = source_fuel;
    c.triangular = triangular;
}

// Map, config and engine are registered in the order they depend on each other, so pybind11 can
// show their Python names in the later signatures.
inline void register_response(py::module_& m) {
    py::class_<ResponseTask::Layout, std::shared_ptr<ResponseTask::Layout>>(m, "ResponseMap")
        .def(py::init([](Eigen::MatrixXi grid, int coarse) {
                 // Runs before the Layout is built from the grid. The matrix arrives by value, so
                 // later changes to the Python array do not reach the map.
                 check_map(grid, coarse);
                 return std::make_shared<ResponseTask::Layout>(std::move(grid), coarse);
             }),
             py::arg("grid"), py::arg("coarse"))
        .def_property_readonly("coast", [](const ResponseTask::Layout& l) {
            // Returns a fresh copy on each access, so writing to it in Python does not alter the
            // map. The flat copy works because both sides are row-major: in a 3 x 4 grid, cell (1,
            // 2) is entry 6 in each.
            py::array_t<bool> a({static_cast<py::ssize_t>(l.rows()), static_cast<py::ssize_t>(l.cols())});
            std::copy(l.coast.begin(), l.coast.end(), a.mutable_data());
            return a;
        });

    // pybind11 pairs the argument names with the lambda's parameters by position, so both lists
    // must change together. wide_radius has no default and comes after kw_only, so Python callers
    // must name it.
    py::class_<ResponseTask::Config, std::shared_ptr<ResponseTask::Config>>(m, "ResponseConfig")
        .def(py::init([](const std::vector<std::shared_ptr<ResponseTask::Layout>>& layouts, int vessels,
                         int view_radius, int skim_radius, int skim_rate, int coarse, int max_episode_steps,
                         int warmup_steps, bool gaussian, double coast_weight, double move_cost, double dt, double kw,
                         double kc, double gamma, double flow, int max_contamination_value, int source_fuel,
                         bool triangular, int wide_radius) {
                 if (layouts.empty()) throw std::invalid_argument("need at least one map");
                 if (vessels < 1) throw std::invalid_argument("vessels must be >= 1");
                 // Zero is allowed: a view_radius of 0 gives a window of one cell, 2 * 0 + 1, and
                 // a skim_rate of 0 makes `skim` pass no vessels on, so no oil is taken.
                 if (view_radius < 0 || skim_radius < 0 || skim_rate < 0)
                     throw std::invalid_argument("view_radius, skim_radius and skim_rate must be >= 0");
                 if (wide_radius < 0) throw std::invalid_argument("wide_radius must be >= 0");
                 check_at_least("coarse", coarse, 1);
                 check_config(dt, kw, kc, gamma, flow, max_contamination_value, source_fuel, max_episode_steps,
                              warmup_steps);
                 check_finite("coast_weight", coast_weight, 0.0, false);
                 check_finite("move_cost", move_cost, 0.0, false);
                 // Created only after the checks, so a refused value never ends up in a config.
                 auto c = std::make_shared<ResponseTask::Config>();
                 set_vessel_keywords(*c, layouts, vessels, view_radius, skim_radius, skim_rate, coarse, wide_radius,
                                     max_episode_steps, warmup_steps, gaussian, move_cost, dt, kw, kc, gamma, flow,
                                     max_contamination_value, source_fuel, triangular);
                 // Set apart from the shared keywords because coast_weight belongs to this task's
                 // Config, not to VesselConfig.
                 c->coast_weight = coast_weight;
                 return c;
             }),
             py::arg("maps"), py::arg("vessels"), py::arg("view_radius"), py::arg("skim_radius"), py::arg("skim_rate"),
             py::arg("coarse"), py::arg("max_episode_steps"), py::arg("warmup_steps"), py::arg("gaussian"),
             py::arg("coast_weight"), py::arg("move_cost"), py::arg("_dt"), py::arg("_kw"), py::arg("_kc"),
             py::arg("_gamma"), py::arg("_flow"), py::arg("_max_contamination_value"), py::arg("_source_fuel"),
             py::arg("_triangular") = false, py::kw_only(), py::arg("wide_radius"))
        .def("outputs", [](const ResponseTask::Config& c) { return describe(ResponseTask::outputs(c)); })
        .def("bytes", &ResponseTask::Config::bytes);

    // The names follow the order of the parameters of `run` and must be kept in step with it.
    engine_class<ResponseEngine>(m, "ResponseEngine")
        .def("run", &ResponseEngine::run, py::arg("what"), py::arg("actions"), py::arg("seeds"), py::arg("maps"),
             py::arg("sources"), py::arg("starts"));
}

}  // namespace velmora_batched
