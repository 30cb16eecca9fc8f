// What the RL tasks share: the moves, NumPy's float sums, the simulator of an episode
// and the table of a task's outputs, from which the engine allocates its arrays and
// Python builds the spaces and the infos.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/shared_map.hpp"
#include "simulator/simulator.hpp"

namespace velmora_batched {

// (dx, dy) per action: stay, then N, NE, E, SE, S, SW, W, NW (x is the map row).
constexpr int64_t kMoves[9][2] = {{0, 0}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}};

// NumPy's pairwise summation of float32 values into a double, in its block order, so
// that rewards equal `window.mean(dtype=np.float64)` to the last bit.
inline double pairwise_sum(const float* a, std::size_t n) {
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
inline double numpy_sum(const float* a, std::size_t n) {
    constexpr std::size_t buffer = 8192;
    double total = 0.0;
    for (std::size_t first = 0; first < n; first += buffer) total += pairwise_sum(a + first, std::min(buffer, n - first));
    return total;
}

// np.clip to [0, 1] as NumPy does it for floats: NaN passes through.
inline float clip_unit(float v) {
    if (v != v) return v;
    v = v > 0.0f ? v : 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// What the simulator of one episode holds after its reset, as the engine's estimate
// before it builds any: its per-cell arrays (the counts, the two coordinate grids and
// the free-cell bits; a triangular field adds u, v and their pairs), the map and what
// derives from it alone being shared. Particles released later are the core's own
// allocations, checked there.
inline double simulator_bytes(int64_t cells, bool triangular) {
    const double per_cell = 3 * sizeof(int32_t) + 1.0 + (triangular ? 4 * sizeof(double) : 0.0);
    return static_cast<double>(cells) * per_cell + 4096.0;
}

// Both configurations' simulator keywords and step counts, refused as the Python entry
// points refuse them (velmora_tools._simulator_keywords.check_keywords): a NaN or a
// negative time step would run every episode on nonsense without a word.
inline void check_finite(const char* name, double value, double least, bool above) {
    const bool ok = std::isfinite(value) && (std::isnan(least) || (above ? value > least : value >= least));
    if (!ok) {
        std::string need = "a finite number";
        if (!std::isnan(least)) need += std::string(above ? " > " : " >= ") + std::to_string(static_cast<int>(least));
        throw std::invalid_argument(std::string(name) + " must be " + need + ", got " + std::to_string(value));
    }
}

inline void check_at_least(const char* name, int value, int least) {
    if (value < least)
        throw std::invalid_argument(std::string(name) + " must be >= " + std::to_string(least) + ", got " +
                                    std::to_string(value));
}

inline void check_config(double dt, double kw, double kc, double gamma, double flow, int max_contamination_value,
                         int source_fuel, int max_episode_steps, int warmup_steps) {
    check_finite("_dt", dt, 0.0, true);
    check_finite("_kw", kw, NAN, false);
    check_finite("_kc", kc, NAN, false);
    check_finite("_gamma", gamma, NAN, false);
    check_finite("_flow", flow, 0.0, false);
    check_at_least("_max_contamination_value", max_contamination_value, 1);
    check_at_least("_source_fuel", source_fuel, 0);
    check_at_least("max_episode_steps", max_episode_steps, 1);
    check_at_least("warmup_steps", warmup_steps, 0);
}

// The simulator of an episode on `world`: the one `reuse` holds restarted in place when
// there is one, else a new one, with the simulator keywords of `c` (either task's
// configuration). The engines read its field only through its step.
template <class Config>
std::unique_ptr<SIMULATOR> episode_simulator(std::unique_ptr<SIMULATOR> reuse, const Config& c,
                                             std::shared_ptr<const velmora::SharedMap> world, int number_of_sources,
                                             int seed) {
    const velmora::SimulatorParameters parameters = velmora::parameters()
                                                        .dt(c.dt)
                                                        .kw(c.kw)
                                                        .kc(c.kc)
                                                        .gamma(c.gamma)
                                                        .flow(c.flow)
                                                        .number_of_sources(number_of_sources)
                                                        .max_contamination_value(c.max_contamination_value)
                                                        .source_fuel(c.source_fuel)
                                                        .random_seed(seed)
                                                        .triangular(c.triangular);
    if (reuse)
        reuse->restart(std::move(world), parameters);
    else
        reuse = std::make_unique<SIMULATOR>(std::move(world), parameters);
    reuse->field_matrices = false;
    return reuse;
}

// -- the table of a task's outputs ------------------------------------------------

// What an output is to Python: part of the observation, of the info, the step's
// reward and ends, or not produced for this configuration.
enum class Kind { observation, info, step, absent };
enum class Dtype { float32, float64, boolean, int64 };

template <class T>
constexpr Dtype dtype_of();
template <>
constexpr Dtype dtype_of<float>() { return Dtype::float32; }
template <>
constexpr Dtype dtype_of<double>() { return Dtype::float64; }
template <>
constexpr Dtype dtype_of<bool>() { return Dtype::boolean; }
template <>
constexpr Dtype dtype_of<int64_t>() { return Dtype::int64; }

// NumPy's names of the dtypes.
inline const char* dtype_name(Dtype d) {
    switch (d) {
        case Dtype::float32: return "float32";
        case Dtype::float64: return "float64";
        case Dtype::boolean: return "bool";
        case Dtype::int64: return "int64";
    }
    return "";
}

inline std::size_t itemsize(Dtype d) {
    switch (d) {
        case Dtype::float32: return sizeof(float);
        case Dtype::float64: return sizeof(double);
        case Dtype::boolean: return sizeof(bool);
        case Dtype::int64: return sizeof(int64_t);
    }
    return 0;
}

inline const char* kind_name(Kind k) {
    switch (k) {
        case Kind::observation: return "observation";
        case Kind::info: return "info";
        case Kind::step: return "step";
        case Kind::absent: return "absent";
    }
    return "";
}

// One output of a task: its name, its element type, one environment's shape and what
// it is; `bind` points the task's `Out` member of that name at the engine's array.
template <class Out>
struct Output {
    const char* name;
    Dtype dtype;
    std::vector<int64_t> shape;
    Kind kind;
    void (*bind)(Out&, void*);

    double bytes() const {
        double b = static_cast<double>(itemsize(dtype));
        for (int64_t s : shape) b *= static_cast<double>(s);
        return b;
    }
};

// The outputs this configuration produces, in the table's order.
template <class Out>
std::vector<Output<Out>> produced(std::vector<Output<Out>> table) {
    table.erase(std::remove_if(table.begin(), table.end(), [](const Output<Out>& o) { return o.kind == Kind::absent; }),
                table.end());
    return table;
}

}  // namespace velmora_batched

// A task lists its outputs once, as X(name, C++ type, Kind, (one environment's shape)),
// in a macro that takes X: VELMORA_OUT_MEMBERS turns the list into the task's `Out`
// struct of pointers, one per output, and VELMORA_OUT_TABLE into its table, so that a
// name, a type and a shape cannot disagree between the two.
#define VELMORA_OUT_SHAPE(...) std::vector<int64_t>{__VA_ARGS__}
#define VELMORA_OUT_MEMBER(name, type, kind, shape) type* name = nullptr;
#define VELMORA_OUT_ENTRY(name, type, kind, shape)                                  \
    ::velmora_batched::Output<Out>{#name, ::velmora_batched::dtype_of<type>(),       \
                                   VELMORA_OUT_SHAPE shape, kind,                    \
                                   [](Out& out, void* p) { out.name = static_cast<type*>(p); }},
#define VELMORA_OUT_MEMBERS(LIST) LIST(VELMORA_OUT_MEMBER)
#define VELMORA_OUT_TABLE(LIST) ::velmora_batched::produced(std::vector<::velmora_batched::Output<Out>>{LIST(VELMORA_OUT_ENTRY)})
