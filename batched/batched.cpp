// Many SpillPatrol environments stepped in one call: the vessel's move, the simulation,
// the observation, the reward and the episode counters all run in C++ on a pool of
// threads with the interpreter lock released, and the results land in NumPy arrays that
// the engine allocates once. The Python wrapper (velmora_tools.rl.batched) keeps what has to
// stay in Python: the environments' random generators and the info dictionaries.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "simulator/simulator.hpp"

namespace py = pybind11;

namespace {

// (dx, dy) per action: stay, then N, NE, E, SE, S, SW, W, NW (x is the map row).
constexpr int64_t kMoves[9][2] = {{0, 0}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}};

// NumPy's pairwise summation of float32 values into a double, in its block order, so
// that rewards equal `window.mean(dtype=np.float64)` to the last bit.
double pairwise_sum(const float* a, std::size_t n) {
    if (n < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]);
        return sum;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = static_cast<double>(a[k]);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t k = 0; k < 8; ++k) r[k] += static_cast<double>(a[i + k]);
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += static_cast<double>(a[i]);
        return sum;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// NumPy casts float32 to float64 in buffers of 8192 elements (its default buffer size)
// and adds the pairwise sum of each buffer to the running total.
double numpy_sum(const float* a, std::size_t n) {
    constexpr std::size_t buffer = 8192;
    double total = 0.0;
    for (std::size_t first = 0; first < n; first += buffer) total += pairwise_sum(a + first, std::min(buffer, n - first));
    return total;
}

// np.clip to [0, 1] as NumPy does it for floats: NaN passes through.
float clip_unit(float v) {
    if (v != v) return v;
    v = v > 0.0f ? v : 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// Waits a little for `ready` to hold by polling before the caller falls back to blocking:
// between two steps of a training loop the threads would otherwise fall asleep and
// each wake-up costs tens of microseconds.
template <class Ready>
bool poll_briefly(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (unsigned k = 1;; ++k) {
        if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
        if (k % 64 == 0 && std::chrono::steady_clock::now() > deadline) return false;
    }
}

// A fixed set of worker threads; the calling thread works too. Thread k first runs jobs
// k, k + threads, ..., so that an environment mostly stays on one core, with its simulator
// in that core's cache, then takes over any job still unclaimed: on a loaded machine a
// thread that is not scheduled does not hold up the whole batch.
class Pool {
public:
    explicit Pool(int threads) {
        for (int k = 1; k < threads; ++k)
            workers_.emplace_back([this, k] { work(static_cast<std::size_t>(k)); });
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs job(i) for i in [0, n); an exception from a job is kept (the lowest index
    // wins) and rethrown once every job has finished.
    void run(std::size_t n, const std::function<void(std::size_t)>& job) {
        if (n == 0) return;
        errors_.assign(n, nullptr);
        if (workers_.empty() || n == 1) {
            for (std::size_t i = 0; i < n; ++i) guarded(job, i);
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job_ = &job;
                count_ = n;
                if (claimed_.size() < n) claimed_ = std::vector<std::atomic<bool>>(n);
                for (std::size_t i = 0; i < n; ++i) claimed_[i].store(false, std::memory_order_relaxed);
                busy_.store(workers_.size());
                generation_.fetch_add(1, std::memory_order_release);
            }
            wake_.notify_all();
            drain(0);
            if (!poll_briefly([this] { return busy_.load(std::memory_order_acquire) == 0; })) {
                std::unique_lock<std::mutex> lock(mutex_);
                done_.wait(lock, [this] { return busy_.load() == 0; });
            }
            job_ = nullptr;
        }
        for (auto& e : errors_)
            if (e) std::rethrow_exception(e);
    }

private:
    void guarded(const std::function<void(std::size_t)>& job, std::size_t i) {
        try {
            job(i);
        } catch (...) {
            errors_[i] = std::current_exception();
        }
    }
    void drain(std::size_t first) {
        const auto claim = [this](std::size_t i) { return !claimed_[i].exchange(true, std::memory_order_acq_rel); };
        for (std::size_t i = first; i < count_; i += workers_.size() + 1)
            if (claim(i)) guarded(*job_, i);
        for (std::size_t i = 0; i < count_; ++i)
            if (!claimed_[i].load(std::memory_order_relaxed) && claim(i)) guarded(*job_, i);
    }
    void work(std::size_t index) {
        uint64_t seen = 0;
        for (;;) {
            const auto fresh = [&] { return stop_.load() || generation_.load(std::memory_order_acquire) != seen; };
            if (!poll_briefly(fresh)) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, fresh);
            }
            if (stop_.load()) return;
            seen = generation_.load(std::memory_order_acquire);
            drain(index);
            if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::vector<std::atomic<bool>> claimed_;
    std::atomic<std::size_t> busy_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::exception_ptr> errors_;
};

// What one environment keeps from episode to episode.
struct Config {
    Eigen::MatrixXi grid;  // as given to the simulator: rows x columns of the map
    double dt, kw, kc, gamma, flow;
    int number_of_sources, max_contamination_value, source_fuel;
    bool triangular;
    Eigen::MatrixXi sources;  // (2, n), or empty: drawn by the simulator
    int view_radius, max_episode_steps, warmup_steps;
    bool gaussian;
    float scale_x, scale_y;

    int64_t rows() const { return grid.rows(); }
    int64_t cols() const { return grid.cols(); }
    bool water(int64_t x, int64_t y) const { return x >= 0 && x < rows() && y >= 0 && y < cols() && grid(x, y) == 1; }
};

struct Env {
    std::shared_ptr<const Config> config;
    std::unique_ptr<SIMULATOR> sim;
    int64_t x = 0, y = 0, t = 0, sim_seed = 0;
    std::vector<double> patch;  // the density of the window's cells inside the map
};

template <class T>
py::array_t<T> zeros(std::vector<py::ssize_t> shape) {
    py::array_t<T> a(shape);
    std::memset(a.mutable_data(), 0, static_cast<std::size_t>(a.nbytes()));
    return a;
}

template <class T>
std::vector<T> vector_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& a, std::size_t n,
                         const char* what) {
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
        throw std::invalid_argument(std::string(what) + " must have one entry per environment");
    return std::vector<T>(a.data(), a.data() + n);
}

class Engine {
public:
    Engine(std::vector<std::shared_ptr<const Config>> configs, int threads)
        : pool_(std::max(1, std::min<int>(threads, static_cast<int>(configs.size())))) {
        if (configs.empty()) throw std::invalid_argument("need at least one environment");
        width_ = 2 * configs[0]->view_radius + 1;
        for (auto& c : configs) {
            if (2 * c->view_radius + 1 != width_) throw std::invalid_argument("environments differ in view_radius");
            Env env;
            env.config = std::move(c);
            envs_.push_back(std::move(env));
        }
        const auto n = static_cast<py::ssize_t>(envs_.size());
        const auto w = static_cast<py::ssize_t>(width_);
        density_ = zeros<float>({n, w, w});
        water_ = zeros<float>({n, w, w});
        position_ = zeros<float>({n, 2});
        rewards_ = zeros<double>({n});
        terminated_ = zeros<bool>({n});
        truncated_ = zeros<bool>({n});
        step_ = zeros<int64_t>({n});
        seed_ = zeros<int64_t>({n});
        particles_ = zeros<int64_t>({n});
        oil_ = zeros<double>({n});
        x_ = zeros<int64_t>({n});
        y_ = zeros<int64_t>({n});
        // Raw pointers, taken here with the interpreter lock held, for the threads to write through.
        out_ = {density_.mutable_data(), water_.mutable_data(), position_.mutable_data(), rewards_.mutable_data(),
                oil_.mutable_data(), terminated_.mutable_data(), truncated_.mutable_data(), step_.mutable_data(),
                seed_.mutable_data(), particles_.mutable_data(), x_.mutable_data(), y_.mutable_data()};
    }

    std::size_t size() const { return envs_.size(); }
    int threads() const { return pool_.threads(); }

    // For each environment: reset it (a new simulator from `seeds[i]`, then the warm-up
    // steps), step it with `actions[i]` and observe, or leave it alone. `sources`, when
    // not empty, replaces the configured source cells of the environments reset here.
    void run(const py::array_t<int8_t, py::array::c_style | py::array::forcecast>& what_arr,
             const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& actions_arr,
             const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& seeds_arr,
             const Eigen::MatrixXi& sources) {
        const std::size_t n = envs_.size();
        const std::vector<int8_t> what = vector_of(what_arr, n, "the task list");
        const std::vector<int64_t> actions = vector_of(actions_arr, n, "actions");
        const std::vector<int64_t> seeds = vector_of(seeds_arr, n, "seeds");
        for (std::size_t i = 0; i < n; ++i) {
            if (what[i] == kStep && !envs_[i].sim) throw std::runtime_error("call reset() before step()");
            if (what[i] == kStep && (actions[i] < 0 || actions[i] > 8))
                throw std::invalid_argument("action out of range");
        }
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy) throw std::runtime_error("the batched environments are in use by another thread");
        py::gil_scoped_release unlocked;
        pool_.run(n, [&](std::size_t i) {
            if (what[i] == kReset)
                reset_one(envs_[i], static_cast<int>(seeds[i]), sources);
            else if (what[i] == kStep)
                step_one(i, actions[i]);
        });
    }

    // The first source cell of environment i's simulator, (x, y).
    std::pair<int64_t, int64_t> source_cell(std::size_t i) const {
        const Env& env = at(i);
        if (!env.sim) throw std::runtime_error("call reset() first");
        // an IndexError, as reading the first column of an empty source array gives
        if (env.sim->source_points.cols() == 0) throw py::index_error("the simulator has no source to start the vessel near");
        return {env.sim->source_points(0, 0), env.sim->source_points(1, 0)};
    }

    // Puts the vessels of the flagged environments at their cells, starts their episode
    // count at 0 and writes their observations and infos.
    void place(const py::array_t<bool, py::array::c_style | py::array::forcecast>& mask_arr,
               const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& xs_arr,
               const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& ys_arr) {
        const std::size_t n = envs_.size();
        const std::vector<bool> mask = vector_of(mask_arr, n, "mask");
        const std::vector<int64_t> xs = vector_of(xs_arr, n, "rows");
        const std::vector<int64_t> ys = vector_of(ys_arr, n, "columns");
        for (std::size_t i = 0; i < n; ++i) {
            if (!mask[i]) continue;
            if (!envs_[i].sim) throw std::runtime_error("call reset() first");
            if (!envs_[i].config->water(xs[i], ys[i])) throw std::invalid_argument("the cell is not water");
        }
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy) throw std::runtime_error("the batched environments are in use by another thread");
        py::gil_scoped_release unlocked;
        pool_.run(n, [&](std::size_t i) {
            if (!mask[i]) return;
            Env& env = envs_[i];
            env.x = xs[i];
            env.y = ys[i];
            env.t = 0;
            observe(i, false);
        });
    }

    py::dict arrays() const {
        py::dict d;
        d["density"] = density_;
        d["water"] = water_;
        d["position"] = position_;
        d["rewards"] = rewards_;
        d["terminated"] = terminated_;
        d["truncated"] = truncated_;
        d["step"] = step_;
        d["sim_seed"] = seed_;
        d["particles"] = particles_;
        d["oil_in_view"] = oil_;
        d["x"] = x_;
        d["y"] = y_;
        return d;
    }

    static constexpr int8_t kSkip = 0, kStep = 1, kReset = 2;

private:
    const Env& at(std::size_t i) const {
        if (i >= envs_.size()) throw std::out_of_range("environment index out of range");
        return envs_[i];
    }

    static void reset_one(Env& env, int seed, const Eigen::MatrixXi& sources) {
        const Config& c = *env.config;
        const Eigen::MatrixXi& cells = sources.size() != 0 ? sources : c.sources;
        const int number_of_sources = cells.size() != 0 ? static_cast<int>(cells.cols()) : c.number_of_sources;
        // A new simulator for every episode, as the single environment builds one.
        env.sim.reset();
        auto sim = std::make_unique<SIMULATOR>(c.grid, c.dt, c.kw, c.kc, c.gamma, c.flow, number_of_sources,
                                               c.max_contamination_value, c.source_fuel, seed, c.triangular);
        sim->reset(seed, cells.size() != 0 ? cells : Eigen::MatrixXi(0, 0), Eigen::MatrixXd(0, 0),
                   Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), Eigen::MatrixXd(0, 0));
        for (int k = 0; k < c.warmup_steps; ++k) sim->step();
        env.sim = std::move(sim);
        env.sim_seed = seed;
        env.t = 0;
    }

    void step_one(std::size_t i, int64_t action) {
        Env& env = envs_[i];
        const int64_t tx = env.x + kMoves[action][0];
        const int64_t ty = env.y + kMoves[action][1];
        if (env.config->water(tx, ty)) {
            env.x = tx;
            env.y = ty;
        }
        ++env.t;
        env.sim->step();
        observe(i, true);
        out_.truncated[i] = env.t >= env.config->max_episode_steps;
        out_.terminated[i] = false;
    }

    // Writes the observation of environment i, its info entries and, after a step, its reward.
    void observe(std::size_t i, bool reward) {
        Env& env = envs_[i];
        const Config& c = *env.config;
        const int64_t r = c.view_radius;
        const int64_t w = width_;
        const int64_t x0 = std::max<int64_t>(env.x - r, 0), x1 = std::min<int64_t>(env.x + r + 1, c.rows());
        const int64_t y0 = std::max<int64_t>(env.y - r, 0), y1 = std::min<int64_t>(env.y + r + 1, c.cols());
        env.patch.resize(static_cast<std::size_t>((x1 - x0) * (y1 - y0)));
        Eigen::Map<Eigen::MatrixXd> patch(env.patch.data(), x1 - x0, y1 - y0);
        env.sim->get_normalized_density_window(c.gaussian, static_cast<int32_t>(x0), static_cast<int32_t>(y0), patch);

        float* density = out_.density + static_cast<std::size_t>(i * w * w);
        float* water = out_.water + static_cast<std::size_t>(i * w * w);
        for (int64_t a = 0; a < w; ++a) {
            const int64_t x = env.x - r + a;
            for (int64_t b = 0; b < w; ++b) {
                const int64_t y = env.y - r + b;
                const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                density[a * w + b] = inside ? clip_unit(static_cast<float>(patch(x - x0, y - y0))) : 0.0f;
                water[a * w + b] = c.water(x, y) ? 1.0f : 0.0f;
            }
        }
        float* position = out_.position + 2 * i;
        position[0] = static_cast<float>(env.x) / c.scale_x;
        position[1] = static_cast<float>(env.y) / c.scale_y;

        const double oil = numpy_sum(density, static_cast<std::size_t>(w * w));
        if (reward) out_.rewards[i] = oil / static_cast<double>(w * w);
        out_.oil[i] = oil;
        out_.step[i] = env.t;
        out_.seed[i] = env.sim_seed;
        out_.particles[i] = env.sim->contamination_position.cols();
        out_.x[i] = env.x;
        out_.y[i] = env.y;
    }

    std::vector<Env> envs_;
    int64_t width_ = 1;
    Pool pool_;
    std::mutex busy_;
    py::array_t<float> density_, water_, position_;
    py::array_t<double> rewards_, oil_;
    py::array_t<bool> terminated_, truncated_;
    py::array_t<int64_t> step_, seed_, particles_, x_, y_;
    struct {
        float *density, *water, *position;
        double *rewards, *oil;
        bool *terminated, *truncated;
        int64_t *step, *seed, *particles, *x, *y;
    } out_{};
};

}  // namespace

PYBIND11_MODULE(_batched, m) {
    m.doc() = "Native stepping of many SpillPatrol environments (see velmora_tools.rl.batched)";

    py::class_<Config, std::shared_ptr<Config>>(m, "Config")
        .def(py::init([](Eigen::MatrixXi grid, Eigen::MatrixXi sources, int view_radius, int max_episode_steps,
                         int warmup_steps, bool gaussian, double dt, double kw, double kc, double gamma, double flow,
                         int number_of_sources, int max_contamination_value, int source_fuel, bool triangular) {
                 if (grid.size() == 0) throw std::invalid_argument("the map is empty");
                 if (view_radius < 0) throw std::invalid_argument("view_radius must be >= 0");
                 if (sources.size() != 0 && sources.rows() != 2) throw std::invalid_argument("sources must be (2, n)");
                 auto c = std::make_shared<Config>();
                 c->grid = std::move(grid);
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

    py::class_<Engine>(m, "Engine")
        .def(py::init([](const std::vector<std::shared_ptr<Config>>& configs, int threads) {
                 return std::make_unique<Engine>(
                     std::vector<std::shared_ptr<const Config>>(configs.begin(), configs.end()), threads);
             }),
             py::arg("configs"), py::arg("threads"))
        .def("__len__", &Engine::size)
        .def_property_readonly("threads", &Engine::threads)
        .def("run", &Engine::run, py::arg("what"), py::arg("actions"), py::arg("seeds"), py::arg("sources"))
        .def("place", &Engine::place, py::arg("mask"), py::arg("xs"), py::arg("ys"))
        .def("source_cell", &Engine::source_cell, py::arg("i"))
        .def("arrays", &Engine::arrays);
    // The reward's summation on its own, so that tests can hold it against NumPy's.
    m.def(
        "numpy_sum",
        [](const py::array_t<float, py::array::c_style | py::array::forcecast>& values) {
            return numpy_sum(values.data(), static_cast<std::size_t>(values.size()));
        },
        py::arg("values"));
    m.attr("SKIP") = Engine::kSkip;
    m.attr("STEP") = Engine::kStep;
    m.attr("RESET") = Engine::kReset;
}
