// The module that steps SpillPatrol and SpillResponse environments in C++: one engine
// per task (patrol.hpp, response.hpp), for one environment (the Gymnasium env) or many
// (the vector envs), on the pool of pool.hpp with the interpreter lock released. The
// results land in NumPy arrays that the engine allocates once; the Python wrappers
// keep what has to stay in Python: the environments' random generators and the infos.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "batched/patrol.hpp"
#include "batched/pool.hpp"
#include "batched/response.hpp"
#include "map/memory_limit.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;
using namespace velmora_batched;

namespace {

unsigned long main_thread_ident = 0;

template <class T>
py::array_t<T> zeros(std::vector<py::ssize_t> shape) {
    py::array_t<T> a(shape);
    std::memset(a.mutable_data(), 0, static_cast<std::size_t>(a.nbytes()));
    return a;
}

using IntArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

template <class T>
std::vector<T> vector_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& a, std::size_t n,
                         const char* what, std::size_t per = 0) {
    // per == 0: one value per environment, a 1-D array; else `per` values each
    const std::size_t each = per == 0 ? 1 : per;
    if (a.ndim() < 1 || (per == 0 && a.ndim() != 1) || a.shape(0) != static_cast<py::ssize_t>(n) ||
        static_cast<std::size_t>(a.size()) != n * each)
        throw std::invalid_argument(std::string(what) + " must have one entry per environment");
    return std::vector<T>(a.data(), a.data() + n * each);
}

constexpr int8_t kSkip = 0, kStep = 1, kReset = 2;

// What the engines of both tasks share: the environments, the pool, the lock that
// refuses overlapping calls, and the handling of Ctrl-C.
template <class Task>
class EngineBase {
public:
    using Config = typename Task::Config;
    using State = typename Task::State;

    // In a child forked while a batch ran, the environments may hold half-done updates
    // (a pointer not yet set to its new block): leaked, never freed.
    ~EngineBase() {
        if (pool_->lost_in_fork()) static_cast<void>(new (std::nothrow) std::vector<State>(std::move(envs_)));
    }

    std::size_t size() const { return envs_.size(); }
    int threads() const { return pool_->threads(); }
    py::dict arrays() const { return arrays_; }

protected:
    EngineBase(std::vector<std::shared_ptr<const Config>>&& configs, int threads, double out_bytes_per_env) {
        if (configs.empty()) throw std::invalid_argument("need at least one environment");
        // Everything the environments will hold, checked before any of it is allocated.
        double bytes = 0.0;
        for (const auto& c : configs) bytes += c->bytes() + out_bytes_per_env + sizeof(State);
        velmora::require_memory(bytes, 1, ("building " + std::to_string(configs.size()) + " environments").c_str());
        envs_.resize(configs.size());
        for (std::size_t i = 0; i < configs.size(); ++i) envs_[i].config = std::move(configs[i]);
        pool_ = std::make_unique<Pool>(std::max(1, std::min<int>(threads, static_cast<int>(envs_.size()))));
    }

    // Runs `check` and then `job` on the pool, under the lock that refuses an
    // overlapping call: the state `check` reads cannot change under it. Ctrl-C stops
    // the batch; the environments it touched then need a reset.
    template <class Check>
    void batch(Check check, const std::vector<bool>& touched, const std::function<void(std::size_t)>& job) {
        const std::unique_lock<std::mutex> busy = claim();
        check();
        Pool::Poll poll;
        if (PyThread_get_thread_ident() == main_thread_ident)
            poll = [] {
                py::gil_scoped_acquire locked;
                return PyErr_CheckSignals() != 0;  // the error stays set for the caller
            };
        bool finished = true;
        {
            py::gil_scoped_release unlocked;
            try {
                finished = pool_->run(envs_.size(), job, std::move(poll));
            } catch (const velmora::step_interrupted&) {
                finished = false;
            }
        }
        if (!finished) {
            for (std::size_t i = 0; i < envs_.size(); ++i)
                if (touched[i]) envs_[i].sim.reset();
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
    }

    // The engine for this call, or a refusal when another thread's call holds it.
    std::unique_lock<std::mutex> claim() {
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy)
            throw std::runtime_error(pool_->forked() ? Pool::kLostInFork : "the batched environments are in use by another thread");
        return busy;
    }

    // A new episode's simulator, polling the pool for Ctrl-C, after its warm-up steps.
    // The caller hands over the episode before's simulator to be restarted, so until
    // this returns the environment has none: a reset that fails leaves it to be reset.
    void install(State& env, std::unique_ptr<SIMULATOR> sim, int warmup_steps) {
        Pool* pool = pool_.get();
        sim->interrupt_check = [pool] { return pool->cancelled(); };
        for (int k = 0; k < warmup_steps; ++k) {
            if (pool->cancelled()) throw velmora::step_interrupted();
            sim->step();
        }
        env.sim = std::move(sim);
    }

    const State& at(std::size_t i) const {
        if (i >= envs_.size()) throw std::out_of_range("environment index out of range");
        return envs_[i];
    }

    // What the renderer and a single environment's user read of environment i: counts,
    // particles, sources and the normalised density the environment observes.
    py::dict snapshot_of(std::size_t i) {
        const std::unique_lock<std::mutex> busy = claim();
        const State& env = at(i);
        if (!env.sim) throw std::runtime_error("call reset() first");
        py::dict d;
        d["density"] = Eigen::MatrixXi(env.sim->density);
        d["contamination_position"] = Eigen::MatrixXd(env.sim->contamination_position);
        d["source_points"] = Eigen::MatrixXi(env.sim->source_points);
        d["normalized_density"] = env.sim->get_normalized_density(env.config->gaussian);
        d["source_fuel"] = env.sim->source_fuel;
        return d;
    }

    std::vector<State> envs_;
    std::unique_ptr<Pool> pool_;
    std::mutex busy_;
    py::dict arrays_;
};

class PatrolEngine : public EngineBase<PatrolTask> {
public:
    PatrolEngine(std::vector<std::shared_ptr<const PatrolTask::Config>> configs, int threads)
        : EngineBase(std::move(configs), threads, out_bytes(*configs_first(configs))) {
        width_ = 2 * envs_[0].config->view_radius + 1;
        for (auto& env : envs_)
            if (2 * env.config->view_radius + 1 != width_) throw std::invalid_argument("environments differ in view_radius");
        const auto n = static_cast<py::ssize_t>(envs_.size());
        const auto w = static_cast<py::ssize_t>(width_);
        auto density = zeros<float>({n, w, w}), water = zeros<float>({n, w, w}), position = zeros<float>({n, 2});
        auto rewards = zeros<double>({n}), oil = zeros<double>({n});
        auto terminated = zeros<bool>({n}), truncated = zeros<bool>({n});
        auto step = zeros<int64_t>({n}), seed = zeros<int64_t>({n}), particles = zeros<int64_t>({n});
        auto x = zeros<int64_t>({n}), y = zeros<int64_t>({n});
        // Raw pointers, taken here with the interpreter lock held, for the threads to write through.
        out_ = {density.mutable_data(), water.mutable_data(), position.mutable_data(), rewards.mutable_data(),
                oil.mutable_data(), terminated.mutable_data(), truncated.mutable_data(), step.mutable_data(),
                seed.mutable_data(), particles.mutable_data(), x.mutable_data(), y.mutable_data()};
        arrays_["density"] = density;
        arrays_["water"] = water;
        arrays_["position"] = position;
        arrays_["rewards"] = rewards;
        arrays_["terminated"] = terminated;
        arrays_["truncated"] = truncated;
        arrays_["step"] = step;
        arrays_["sim_seed"] = seed;
        arrays_["particles"] = particles;
        arrays_["oil_in_view"] = oil;
        arrays_["x"] = x;
        arrays_["y"] = y;
    }

    // For each environment: reset it (its simulator restarted from `seeds[i]`, then the warm-up
    // steps), step it with `actions[i]` and observe, or leave it alone. `sources`, when
    // not empty, replaces the configured source cells of the environments reset here.
    void run(const py::array_t<int8_t, py::array::c_style | py::array::forcecast>& what_arr, const IntArray& actions_arr,
             const IntArray& seeds_arr, const Eigen::MatrixXi& sources) {
        const std::size_t n = envs_.size();
        const std::vector<int8_t> what = vector_of(what_arr, n, "the task list");
        const std::vector<int64_t> actions = vector_of(actions_arr, n, "actions");
        const std::vector<int64_t> seeds = vector_of(seeds_arr, n, "seeds");
        std::vector<bool> touched(n);
        for (std::size_t i = 0; i < n; ++i) {
            touched[i] = what[i] != kSkip;
            if (what[i] == kStep && (actions[i] < 0 || actions[i] > 8)) throw std::invalid_argument("action out of range");
        }
        batch(
            [&] {
                for (std::size_t i = 0; i < n; ++i)
                    if (what[i] == kStep && !envs_[i].sim) throw std::runtime_error("call reset() before step()");
            },
            touched,
            [&](std::size_t i) {
                State& env = envs_[i];
                if (what[i] == kReset) {
                    install(env, PatrolTask::make_simulator(*env.config, static_cast<int>(seeds[i]), sources,
                                                            std::move(env.sim)),
                            env.config->warmup_steps);
                    env.sim_seed = seeds[i];
                    env.t = 0;
                } else if (what[i] == kStep) {
                    PatrolTask::step(env, out_, i, width_, actions[i]);
                }
            });
    }

    // The first source cell of environment i's simulator, (x, y).
    std::pair<int64_t, int64_t> source_cell(std::size_t i) {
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
        batch(
            [&] {
                for (std::size_t i = 0; i < n; ++i) {
                    if (!mask[i]) continue;
                    if (!envs_[i].sim) throw std::runtime_error("call reset() first");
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
                PatrolTask::observe(env, out_, i, width_, false);
            });
    }

    py::dict snapshot(std::size_t i) { return snapshot_of(i); }

private:
    static const std::shared_ptr<const PatrolTask::Config>& configs_first(
        const std::vector<std::shared_ptr<const PatrolTask::Config>>& configs) {
        if (configs.empty()) throw std::invalid_argument("need at least one environment");
        return configs[0];
    }
    static double out_bytes(const PatrolTask::Config& c) {
        const double w = 2.0 * c.view_radius + 1.0;
        return 2.0 * w * w * sizeof(float) + 128.0;
    }

    int64_t width_ = 1;
    PatrolTask::Out out_{};
};

class ResponseEngine : public EngineBase<ResponseTask> {
public:
    ResponseEngine(std::vector<std::shared_ptr<const ResponseTask::Config>> configs, int threads)
        : EngineBase(std::move(configs), threads, out_bytes(*first(configs))) {
        const Config& c = *envs_[0].config;
        for (auto& env : envs_) {
            const Config& o = *env.config;
            if (o.vessels != c.vessels || o.view_radius != c.view_radius || o.coarse != c.coarse ||
                o.wide_radius != c.wide_radius)
                throw std::invalid_argument("environments differ in vessels, view_radius, coarse or wide_radius");
        }
        const auto n = static_cast<py::ssize_t>(envs_.size());
        const auto k = static_cast<py::ssize_t>(c.vessels);
        const auto w = static_cast<py::ssize_t>(2 * c.view_radius + 1);
        const auto g = static_cast<py::ssize_t>(c.coarse);
        auto density = zeros<float>({n, k, w, w}), water = zeros<float>({n, k, w, w});
        auto others = zeros<float>({n, k, k - 1, 2}), coarse = zeros<float>({n, g, g});
        auto position = zeros<float>({n, k, 2}), fuel = zeros<float>({n, 1});
        const auto span = static_cast<py::ssize_t>(2 * c.wide_radius + 1);
        auto wide = zeros<float>({n, k, span, span});
        auto rewards = zeros<double>({n}), skimmed = zeros<double>({n}), at_coast = zeros<double>({n});
        auto move_cost = zeros<double>({n}), vessel_reward = zeros<double>({n, k});
        auto vessel_skimmed = zeros<double>({n, k}), vessel_move_cost = zeros<double>({n, k});
        auto terminated = zeros<bool>({n}), truncated = zeros<bool>({n});
        auto step = zeros<int64_t>({n}), seed = zeros<int64_t>({n}), particles = zeros<int64_t>({n});
        auto map_index = zeros<int64_t>({n}), x = zeros<int64_t>({n, k}), y = zeros<int64_t>({n, k});
        out_ = {density.mutable_data(), water.mutable_data(), others.mutable_data(), coarse.mutable_data(),
                position.mutable_data(), fuel.mutable_data(), wide.mutable_data(), rewards.mutable_data(), skimmed.mutable_data(),
                at_coast.mutable_data(), move_cost.mutable_data(), vessel_reward.mutable_data(),
                vessel_skimmed.mutable_data(), vessel_move_cost.mutable_data(), terminated.mutable_data(),
                truncated.mutable_data(), step.mutable_data(), seed.mutable_data(), particles.mutable_data(),
                map_index.mutable_data(), x.mutable_data(), y.mutable_data()};
        arrays_["density"] = density;
        arrays_["water"] = water;
        arrays_["others"] = others;
        arrays_["coarse"] = coarse;
        arrays_["position"] = position;
        arrays_["fuel"] = fuel;
        arrays_["wide"] = wide;
        arrays_["rewards"] = rewards;
        arrays_["skimmed"] = skimmed;
        arrays_["at_coast"] = at_coast;
        arrays_["move_cost"] = move_cost;
        arrays_["vessel_reward"] = vessel_reward;
        arrays_["vessel_skimmed"] = vessel_skimmed;
        arrays_["vessel_move_cost"] = vessel_move_cost;
        arrays_["terminated"] = terminated;
        arrays_["truncated"] = truncated;
        arrays_["step"] = step;
        arrays_["sim_seed"] = seed;
        arrays_["particles"] = particles;
        arrays_["map_index"] = map_index;
        arrays_["x"] = x;
        arrays_["y"] = y;
    }

    // For each environment: reset it (map `maps[i]`, a simulator seeded `seeds[i]` with
    // its source at `sources[i]`, the vessels at `starts[i]`), step it with `actions[i]`
    // (one per vessel), or leave it alone.
    void run(const py::array_t<int8_t, py::array::c_style | py::array::forcecast>& what_arr, const IntArray& actions_arr,
             const IntArray& seeds_arr, const IntArray& maps_arr, const IntArray& sources_arr, const IntArray& starts_arr) {
        const std::size_t n = envs_.size();
        const std::size_t k = static_cast<std::size_t>(envs_[0].config->vessels);
        const std::vector<int8_t> what = vector_of(what_arr, n, "the task list");
        const std::vector<int64_t> actions = vector_of(actions_arr, n, "actions", k);
        const std::vector<int64_t> seeds = vector_of(seeds_arr, n, "seeds");
        const std::vector<int64_t> maps = vector_of(maps_arr, n, "map indices");
        const std::vector<int64_t> sources = vector_of(sources_arr, n, "sources", 2);
        const std::vector<int64_t> starts = vector_of(starts_arr, n, "starts", 2 * k);
        std::vector<bool> touched(n);
        for (std::size_t i = 0; i < n; ++i) {
            touched[i] = what[i] != kSkip;
            if (what[i] == kStep)
                for (std::size_t v = 0; v < k; ++v)
                    if (actions[i * k + v] < 0 || actions[i * k + v] > 8) throw std::invalid_argument("action out of range");
            if (what[i] != kReset) continue;
            const Config& c = *envs_[i].config;
            if (maps[i] < 0 || static_cast<std::size_t>(maps[i]) >= c.layouts.size())
                throw std::invalid_argument("map index out of range");
            const ResponseTask::Layout& l = *c.layouts[static_cast<std::size_t>(maps[i])];
            if (!l.water(sources[2 * i], sources[2 * i + 1])) throw std::invalid_argument("the source cell is not water");
            for (std::size_t v = 0; v < k; ++v)
                if (!l.water(starts[(i * k + v) * 2], starts[(i * k + v) * 2 + 1]))
                    throw std::invalid_argument("a vessel's start cell is not water");
        }
        batch(
            [&] {
                for (std::size_t i = 0; i < n; ++i)
                    if (what[i] == kStep && !envs_[i].sim) throw std::runtime_error("call reset() before step()");
            },
            touched,
            [&](std::size_t i) {
                State& env = envs_[i];
                if (what[i] == kStep) {
                    ResponseTask::step(env, out_, i, actions.data() + i * k);
                    return;
                }
                if (what[i] != kReset) return;
                const Config& c = *env.config;
                auto layout = c.layouts[static_cast<std::size_t>(maps[i])];
                install(env,
                        ResponseTask::make_simulator(c, *layout, static_cast<int>(seeds[i]),
                                                     static_cast<int32_t>(sources[2 * i]),
                                                     static_cast<int32_t>(sources[2 * i + 1]), std::move(env.sim)),
                        c.warmup_steps);
                env.layout = std::move(layout);
                env.sim_seed = seeds[i];
                env.map_index = maps[i];
                env.x.resize(k);
                env.y.resize(k);
                for (std::size_t v = 0; v < k; ++v) {
                    env.x[v] = starts[(i * k + v) * 2];
                    env.y[v] = starts[(i * k + v) * 2 + 1];
                }
                ResponseTask::start(env, out_, i);
            });
    }

    py::dict snapshot(std::size_t i) { return snapshot_of(i); }

private:
    static const std::shared_ptr<const ResponseTask::Config>& first(
        const std::vector<std::shared_ptr<const ResponseTask::Config>>& configs) {
        if (configs.empty()) throw std::invalid_argument("need at least one environment");
        return configs[0];
    }
    static double out_bytes(const ResponseTask::Config& c) {
        const double w = 2.0 * c.view_radius + 1.0, k = c.vessels, span = 2.0 * c.wide_radius + 1.0;
        return (2.0 * k * w * w + 2.0 * k * k + double(c.coarse) * c.coarse + 1.0 + k * span * span) * sizeof(float) +
               64.0 * k + 256.0;
    }

    ResponseTask::Out out_{};
};

}  // namespace

PYBIND11_MODULE(_batched, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native stepping of SpillPatrol and SpillResponse environments (see velmora_tools.rl.batched)";
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    py::class_<PatrolTask::Config, std::shared_ptr<PatrolTask::Config>>(m, "Config")
        .def(py::init([](Eigen::MatrixXi grid, Eigen::MatrixXi sources, int view_radius, int max_episode_steps,
                         int warmup_steps, bool gaussian, double dt, double kw, double kc, double gamma, double flow,
                         int number_of_sources, int max_contamination_value, int source_fuel, bool triangular) {
                 if (grid.size() == 0) throw std::invalid_argument("the map is empty");
                 if (view_radius < 0) throw std::invalid_argument("view_radius must be >= 0");
                 if (sources.size() != 0 && sources.rows() != 2) throw std::invalid_argument("sources must be (2, n)");
                 auto c = std::make_shared<PatrolTask::Config>();
                 c->grid = std::move(grid);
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
                 c->scale_x = static_cast<float>(std::max<int64_t>(c->rows() - 1, 1));
                 c->scale_y = static_cast<float>(std::max<int64_t>(c->cols() - 1, 1));
                 return c;
             }),
             py::arg("grid"), py::arg("sources"), py::arg("view_radius"), py::arg("max_episode_steps"),
             py::arg("warmup_steps"), py::arg("gaussian"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5,
             py::arg("_kc") = 1.0, py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
             py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000, py::arg("_triangular") = false);

    py::class_<PatrolEngine>(m, "Engine")
        .def(py::init([](const std::vector<std::shared_ptr<PatrolTask::Config>>& configs, int threads) {
                 return std::make_unique<PatrolEngine>(
                     std::vector<std::shared_ptr<const PatrolTask::Config>>(configs.begin(), configs.end()), threads);
             }),
             py::arg("configs"), py::arg("threads"))
        .def("__len__", &PatrolEngine::size)
        .def_property_readonly("threads", &PatrolEngine::threads)
        .def("run", &PatrolEngine::run, py::arg("what"), py::arg("actions"), py::arg("seeds"), py::arg("sources"))
        .def("place", &PatrolEngine::place, py::arg("mask"), py::arg("xs"), py::arg("ys"))
        .def("source_cell", &PatrolEngine::source_cell, py::arg("i"))
        .def("snapshot", &PatrolEngine::snapshot, py::arg("i"))
        .def("arrays", &PatrolEngine::arrays);

    py::class_<ResponseTask::Layout, std::shared_ptr<ResponseTask::Layout>>(m, "ResponseMap")
        .def(py::init([](Eigen::MatrixXi grid, int coarse) {
                 if (grid.size() == 0) throw std::invalid_argument("the map is empty");
                 if (coarse < 1) throw std::invalid_argument("coarse must be >= 1");
                 return std::make_shared<ResponseTask::Layout>(std::move(grid), coarse);
             }),
             py::arg("grid"), py::arg("coarse"))
        .def_property_readonly("coast", [](const ResponseTask::Layout& l) {
            py::array_t<bool> a({static_cast<py::ssize_t>(l.rows()), static_cast<py::ssize_t>(l.cols())});
            std::copy(l.coast.begin(), l.coast.end(), a.mutable_data());
            return a;
        });

    py::class_<ResponseTask::Config, std::shared_ptr<ResponseTask::Config>>(m, "ResponseConfig")
        .def(py::init([](const std::vector<std::shared_ptr<ResponseTask::Layout>>& layouts, int vessels,
                         int view_radius, int skim_radius, int skim_rate, int coarse, int max_episode_steps,
                         int warmup_steps, bool gaussian, double coast_weight, double move_cost, double dt, double kw,
                         double kc, double gamma, double flow, int max_contamination_value, int source_fuel,
                         bool triangular, int wide_radius) {
                 if (layouts.empty()) throw std::invalid_argument("need at least one map");
                 if (vessels < 1) throw std::invalid_argument("vessels must be >= 1");
                 if (view_radius < 0 || skim_radius < 0 || skim_rate < 0)
                     throw std::invalid_argument("view_radius, skim_radius and skim_rate must be >= 0");
                 if (wide_radius < 0) throw std::invalid_argument("wide_radius must be >= 0");
                 auto c = std::make_shared<ResponseTask::Config>();
                 c->layouts.assign(layouts.begin(), layouts.end());
                 c->vessels = vessels;
                 c->view_radius = view_radius;
                 c->skim_radius = skim_radius;
                 c->skim_rate = skim_rate;
                 c->coarse = coarse;
                 c->wide_radius = wide_radius;
                 c->max_episode_steps = max_episode_steps;
                 c->warmup_steps = warmup_steps;
                 c->gaussian = gaussian;
                 c->coast_weight = coast_weight;
                 c->move_cost = move_cost;
                 c->dt = dt;
                 c->kw = kw;
                 c->kc = kc;
                 c->gamma = gamma;
                 c->flow = flow;
                 c->max_contamination_value = max_contamination_value;
                 c->source_fuel = source_fuel;
                 c->triangular = triangular;
                 return c;
             }),
             py::arg("maps"), py::arg("vessels"), py::arg("view_radius"), py::arg("skim_radius"), py::arg("skim_rate"),
             py::arg("coarse"), py::arg("max_episode_steps"), py::arg("warmup_steps"), py::arg("gaussian"),
             py::arg("coast_weight"), py::arg("move_cost"), py::arg("_dt"), py::arg("_kw"), py::arg("_kc"),
             py::arg("_gamma"), py::arg("_flow"), py::arg("_max_contamination_value"), py::arg("_source_fuel"),
             py::arg("_triangular") = false, py::kw_only(), py::arg("wide_radius"));

    py::class_<ResponseEngine>(m, "ResponseEngine")
        .def(py::init([](const std::vector<std::shared_ptr<ResponseTask::Config>>& configs, int threads) {
                 return std::make_unique<ResponseEngine>(
                     std::vector<std::shared_ptr<const ResponseTask::Config>>(configs.begin(), configs.end()), threads);
             }),
             py::arg("configs"), py::arg("threads"))
        .def("__len__", &ResponseEngine::size)
        .def_property_readonly("threads", &ResponseEngine::threads)
        .def("run", &ResponseEngine::run, py::arg("what"), py::arg("actions"), py::arg("seeds"), py::arg("maps"),
             py::arg("sources"), py::arg("starts"))
        .def("snapshot", &ResponseEngine::snapshot, py::arg("i"))
        .def("arrays", &ResponseEngine::arrays);

    // The reward's summation on its own, so that tests can hold it against NumPy's.
    m.def(
        "numpy_sum",
        [](const py::array_t<float, py::array::c_style | py::array::forcecast>& values) {
            return numpy_sum(values.data(), static_cast<std::size_t>(values.size()));
        },
        py::arg("values"));
    m.attr("SKIP") = kSkip;
    m.attr("STEP") = kStep;
    m.attr("RESET") = kReset;
}
