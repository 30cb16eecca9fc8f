// The engine both tasks' engines build on: the environments of one task, the arrays
// of its outputs (allocated once from the task's table), the pool of pool.hpp that
// steps them with the interpreter lock released, and Ctrl-C.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "batched/pool.hpp"
#include "batched/task.hpp"
#include "map/memory_limit.hpp"
#include "simulator/simulator.hpp"

namespace velmora_batched {

namespace py = pybind11;

// The interpreter's main thread, the only one that sees Ctrl-C: set when the module loads.
inline unsigned long main_thread_ident = 0;

// An output's array for n environments, zeroed.
template <class Out>
py::array zeros(const Output<Out>& o, std::size_t n) {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
    for (int64_t s : o.shape) shape.push_back(static_cast<py::ssize_t>(s));
    py::array a(py::dtype(dtype_name(o.dtype)), shape);
    std::memset(a.mutable_data(), 0, static_cast<std::size_t>(a.nbytes()));
    return a;
}

// A task's table as Python reads it: (name, dtype, shape, kind) per output produced.
template <class Out>
py::list describe(const std::vector<Output<Out>>& table) {
    py::list l;
    for (const auto& o : table) {
        py::tuple shape(o.shape.size());
        for (std::size_t d = 0; d < o.shape.size(); ++d) shape[d] = py::int_(o.shape[d]);
        l.append(py::make_tuple(o.name, dtype_name(o.dtype), shape, kind_name(o.kind)));
    }
    return l;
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

inline constexpr int8_t kSkip = 0, kStep = 1, kReset = 2;

// What the engines of both tasks share: the environments, the arrays of the task's
// outputs, the pool, the lock that refuses overlapping calls, and the handling of Ctrl-C.
template <class Task>
class EngineBase {
public:
    using Config = typename Task::Config;
    using State = typename Task::State;
    using Out = typename Task::Out;

    // In a child forked while a batch ran, the environments may hold half-done updates
    // (a pointer not yet set to its new block): leaked, never freed.
    ~EngineBase() {
        if (pool_->lost_in_fork()) static_cast<void>(new (std::nothrow) std::vector<State>(std::move(envs_)));
    }

    std::size_t size() const { return envs_.size(); }
    int threads() const { return pool_->threads(); }
    // The pool's current choice of threads and how its waits ended, for benchmarks.
    py::dict pool_counts() const {
        const Pool::Counts c = pool_->counts();
        py::dict d;
        d["tuned_threads"] = pool_->tuned_threads();
        d["batches"] = c.batches;
        d["helper_waits"] = c.helper_waits;
        d["helper_polled"] = c.helper_polled;
        d["helper_spun"] = c.helper_spun;
        d["helper_slept"] = c.helper_slept;
        d["caller_spun"] = c.caller_spun;
        d["caller_slept"] = c.caller_slept;
        return d;
    }
    py::dict arrays() const { return arrays_; }
    // Asks the call running on another thread to stop as Ctrl-C would, and every call
    // after it until cleared; needs no claim, since that call holds it.
    void interrupt(bool on) { stop_.store(on); }

    // What the renderer and a single environment's user read of environment i: counts,
    // particles, sources and the normalised density the environment observes.
    py::dict snapshot(std::size_t i) {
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

protected:
    // The derived engine checks that the configurations agree on the outputs' shapes,
    // then calls allocate().
    EngineBase(std::vector<std::shared_ptr<const Config>>&& configs, int threads) {
        if (configs.empty()) throw std::invalid_argument("need at least one environment");
        table_ = Task::outputs(*configs[0]);
        double out_bytes = 0.0;
        for (const auto& o : table_) out_bytes += o.bytes();
        // Everything the environments will hold, checked before any of it is allocated.
        double bytes = 0.0;
        for (const auto& c : configs) bytes += c->bytes() + out_bytes + sizeof(State);
        velmora::require_memory(bytes, 1, ("building " + std::to_string(configs.size()) + " environments").c_str());
        envs_.resize(configs.size());
        for (std::size_t i = 0; i < configs.size(); ++i) envs_[i].config = std::move(configs[i]);
        pool_ = std::make_unique<Pool>(std::max(1, std::min<int>(threads, static_cast<int>(envs_.size()))));
    }

    // The arrays of every output in the table, zeroed; `out_` points into them for the
    // threads to write through, taken here with the interpreter lock held.
    void allocate() {
        for (const auto& o : table_) {
            py::array a = zeros(o, envs_.size());
            o.bind(out_, a.mutable_data());
            arrays_[o.name] = a;
        }
    }

    // Whether a run touches an environment given `what` for it; a step's `per` actions
    // must each be one of the nine moves.
    static bool touches(int8_t what, const int64_t* actions, std::size_t per) {
        if (what == kStep)
            for (std::size_t v = 0; v < per; ++v)
                if (actions[v] < 0 || actions[v] > 8) throw std::invalid_argument("action out of range");
        return what != kSkip;
    }

    // A run's job on the pool, once every environment it steps has a simulator.
    void run_tasks(const std::vector<int8_t>& what, const std::vector<bool>& touched,
                   const std::function<void(std::size_t)>& job) {
        // a batch of steps alone is timed for the pool's choice of threads; resets take far longer
        const bool steps = std::none_of(what.begin(), what.end(), [](int8_t w) { return w == kReset; }) &&
                           std::find(what.begin(), what.end(), kStep) != what.end();
        batch(
            [&] {
                for (std::size_t i = 0; i < envs_.size(); ++i)
                    if (what[i] == kStep && !envs_[i].sim) throw std::runtime_error("call reset() before step()");
            },
            touched, job, steps);
    }

    // Runs `check` and then `job` on the pool, under the lock that refuses an
    // overlapping call: the state `check` reads cannot change under it. Ctrl-C (on the
    // main thread) or interrupt() (for a call on another thread) stops the batch; the
    // environments it touched then need a reset.
    template <class Check>
    void batch(Check check, const std::vector<bool>& touched, const std::function<void(std::size_t)>& job,
               bool tuned = false) {
        const std::unique_lock<std::mutex> busy = claim();
        check();
        const bool main_thread = PyThread_get_thread_ident() == main_thread_ident;
        Pool::Poll poll = [this, main_thread] {
            if (stop_.load()) return true;
            if (!main_thread) return false;
            py::gil_scoped_acquire locked;
            return PyErr_CheckSignals() != 0;  // the error stays set for the caller
        };
        bool finished = !stop_.load();
        if (finished) {
            py::gil_scoped_release unlocked;
            try {
                finished = pool_->run(envs_.size(), job, std::move(poll), tuned);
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

    std::vector<State> envs_;
    std::unique_ptr<Pool> pool_;
    std::mutex busy_;
    std::atomic<bool> stop_{false};
    std::vector<Output<Out>> table_;
    Out out_{};
    py::dict arrays_;
};

// An engine's Python class with what every engine has: built from a list of its
// task's configurations and a thread count, its size, threads, snapshots and arrays.
template <class Engine>
py::class_<Engine> engine_class(py::module_& m, const char* name) {
    using Config = typename Engine::Config;
    return py::class_<Engine>(m, name)
        .def(py::init([](const std::vector<std::shared_ptr<Config>>& configs, int threads) {
                 return std::make_unique<Engine>(std::vector<std::shared_ptr<const Config>>(configs.begin(), configs.end()),
                                                 threads);
             }),
             py::arg("configs"), py::arg("threads"))
        .def("__len__", &Engine::size)
        .def_property_readonly("threads", &Engine::threads)
        .def("pool_counts", &Engine::pool_counts)
        .def("snapshot", &Engine::snapshot, py::arg("i"))
        .def("arrays", &Engine::arrays)
        .def("interrupt", &Engine::interrupt, py::arg("on") = true);
}

}  // namespace velmora_batched
