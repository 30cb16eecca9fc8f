// SpillResponse-v1's engine and its Python classes, ResponseV1Map, ResponseV1Config and
// ResponseV1Engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "batched/engine.hpp"
#include "batched/response_engine.hpp"
#include "batched/response_v1.hpp"

namespace velmora_batched {

// Connects the batched engine to the version 1 task and exposes map, configuration and engine to
// Python. Maps are built first, then configurations from lists of maps, then an engine from
// configurations and a thread count. Each run goes through the vessel engine's shared driver, and
// the code here adds only the port: its array is unpacked, checked against the map and stored in
// the environment's state, where the task's step and observation read it.
class ResponseV1Engine : public VesselEngine<ResponseV1Task> {
public:
    ResponseV1Engine(std::vector<std::shared_ptr<const ResponseV1Task::Config>> configs, int threads)
        : VesselEngine(std::move(configs), threads) {}

    // For each environment: reset it (map `maps[i]`, a simulator seeded `seeds[i]` with
    // its source at `sources[i]`, the port at `ports[i]`, the vessels at `starts[i]`),
    // step it with `actions[i]` (one per vessel), or leave it alone.
    void run(const py::array_t<int8_t, py::array::c_style | py::array::forcecast>& what_arr, const IntArray& actions_arr,
             const IntArray& seeds_arr, const IntArray& maps_arr, const IntArray& sources_arr, const IntArray& ports_arr,
             const IntArray& starts_arr) {
        std::vector<int64_t> ports;
        // The three callbacks share `ports` by reference, so the first has to fill it before
        // either of the others indexes it.
        run_vessels(
            what_arr, actions_arr, seeds_arr, maps_arr, sources_arr, starts_arr,
            [&](std::size_t n) { ports = vector_of(ports_arr, n, "ports", 2); },
            [&](const ResponseV1Task::Layout& l, std::size_t i) {
                // Environment i owns entries 2 * i (row) and 2 * i + 1 (column), so environment 3
                // reads entries 6 and 7.
                if (!l.water(ports[2 * i], ports[2 * i + 1])) throw std::invalid_argument("the port cell is not water");
            },
            [&](State& env, std::size_t i) {
                // The task's `start` resets the load and the totals but not the port, and its
                // first observation already reads the port's offset, so both coordinates must be
                // set before it runs.
                env.port_x = ports[2 * i];
                env.port_y = ports[2 * i + 1];
            });
    }
};

inline void register_response_v1(py::module_& m) {
    py::class_<ResponseV1Task::Layout, std::shared_ptr<ResponseV1Task::Layout>>(m, "ResponseV1Map")
        .def(py::init([](Eigen::MatrixXi grid, int coarse, const Eigen::MatrixXi& shore) {
                 // The grid is checked while it is still intact, since the next line moves it
                 // away; the layout's constructor then checks the shape and values of `shore`
                 // itself.
                 check_map(grid, coarse);
                 return std::make_shared<ResponseV1Task::Layout>(std::move(grid), coarse, shore);
             }),
             py::arg("grid"), py::arg("coarse"), py::arg("shore"));

    py::class_<ResponseV1Task::Config, std::shared_ptr<ResponseV1Task::Config>>(m, "ResponseV1Config")
        .def(py::init([](const std::vector<std::shared_ptr<ResponseV1Task::Layout>>& layouts, int vessels,
                         int view_radius, int skim_radius, int skim_rate, int coarse, int wide_radius,
                         int max_episode_steps, int warmup_steps, bool gaussian, int capacity, int offload_rate,
                         int port_radius, const std::vector<double>& shore_cost, double lost_cost, double move_cost,
                         double dt, double kw, double kc, double gamma, double flow, int max_contamination_value,
                         int source_fuel, bool triangular) {
                 if (layouts.empty()) throw std::invalid_argument("need at least one map");
                 check_at_least("vessels", vessels, 1);
                 check_at_least("view_radius", view_radius, 0);
                 check_at_least("skim_radius", skim_radius, 0);
                 // A rate of 0 is accepted: every budget is then 0, so no vessel takes oil.
                 check_at_least("skim_rate", skim_rate, 0);
                 check_at_least("coarse", coarse, 1);
                 check_at_least("wide_radius", wide_radius, 0);
                 // The observation divides the load by the capacity, so 0 would turn the empty
                 // hold's 0 / 0 into NaN.
                 check_at_least("capacity", capacity, 1);
                 // With a rate of 0 a full hold could never empty, and its vessel would have no
                 // budget left for the rest of the episode.
                 check_at_least("offload_rate", offload_rate, 1);
                 // The port's reach is a square: 0 means the port cell alone, 1 the 3 x 3 cells
                 // around it.
                 check_at_least("port_radius", port_radius, 0);
                 check_config(dt, kw, kc, gamma, flow, max_contamination_value, source_fuel, max_episode_steps,
                              warmup_steps);
                 // This must come before the copy below, which writes into an array of exactly
                 // kClasses entries.
                 if (shore_cost.size() != ResponseV1Task::kClasses)
                     throw std::invalid_argument("shore_cost needs one cost per shore class (3)");
                 // Costs are subtracted from the reward, so a negative one would pay for stranded
                 // oil; 0 is allowed and makes a class free.
                 for (double v : shore_cost) check_finite("shore_cost", v, 0.0, false);
                 check_finite("lost_cost", lost_cost, 0.0, false);
                 check_finite("move_cost", move_cost, 0.0, false);
                 auto c = std::make_shared<ResponseV1Task::Config>();
                 // The arguments go by position and many share a type, so two swapped ones would
                 // still compile; keep the order in step with the callee.
                 set_vessel_keywords(*c, layouts, vessels, view_radius, skim_radius, skim_rate, coarse, wide_radius,
                                     max_episode_steps, warmup_steps, gaussian, move_cost, dt, kw, kc, gamma, flow,
                                     max_contamination_value, source_fuel, triangular);
                 c->capacity = capacity;
                 c->offload_rate = offload_rate;
                 c->port_radius = port_radius;
                 // Index 0 is class 1, as `strand` looks up `cls - 1`: with costs 1, 2, 5 a
                 // particle on a class 3 cell costs 5.
                 std::copy(shore_cost.begin(), shore_cost.end(), c->shore_cost.begin());
                 c->lost_cost = lost_cost;
                 return c;
             }),
             py::arg("maps"), py::arg("vessels"), py::arg("view_radius"), py::arg("skim_radius"), py::arg("skim_rate"),
             py::arg("coarse"), py::arg("wide_radius"), py::arg("max_episode_steps"), py::arg("warmup_steps"),
             py::arg("gaussian"), py::arg("capacity"), py::arg("offload_rate"), py::arg("port_radius"),
             py::arg("shore_cost"), py::arg("lost_cost"), py::arg("move_cost"), py::arg("_dt"), py::arg("_kw"),
             py::arg("_kc"), py::arg("_gamma"), py::arg("_flow"), py::arg("_max_contamination_value"),
             py::arg("_source_fuel"), py::arg("_triangular") = false)
        .def("outputs", [](const ResponseV1Task::Config& c) { return describe(ResponseV1Task::outputs(c)); })
        .def("bytes", &ResponseV1Task::Config::bytes);

    // The names bind to `run`'s parameters by position, and six of the seven arrays have the same
    // type, so a changed order here would mislabel them without an error.
    engine_class<ResponseV1Engine>(m, "ResponseV1Engine")
        .def("run", &ResponseV1Engine::run, py::arg("what"), py::arg("actions"), py::arg("seeds"), py::arg("maps"),
             py::arg("sources"), py::arg("ports"), py::arg("starts"));
}

}  // namespace velmora_batched
