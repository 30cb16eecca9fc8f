// The random-number floor of a step: per particle, four MT19937 outputs made
// into the two spreading components gamma * (4c - 2), c = (o1 + o2 * 2^32) * 2^-64,
// with nothing else. A step cannot be cheaper than this per particle.
// Prints one JSON object: ns per particle-step for std::mt19937 and for the
// project's BlockMT19937 (single draws, and four words per call).
//   usage: rng_floor PARTICLE_STEPS [repeats]
#include "simulator/block_mt19937.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// Times the same arithmetic over three generator set-ups, one after another in a single thread.
// main builds a fresh engine for each measurement and passes it by reference, so the engine runs
// on through the repeats and is not reseeded between them. Each timing function returns its
// fastest repeat and adds its sums to one shared sink, which ends up in the printed JSON.
const double gamma_ = 0.5;

// Joins two 32-bit words into a fraction, with hi carrying the weight: lo = 0 and hi = 0x80000000
// give 2^63 * 2^-64 = 0.5, which the callers turn into a component of 0. The result can be exactly
// 1.0, since two words of all ones round up to 2^64 as a double.
inline double unit(std::uint32_t lo, std::uint32_t hi) {
    return (static_cast<double>(lo) + static_cast<double>(hi) * 0x1p32) * 0x1p-64;
}

template <class Engine>
double floor_single(Engine& engine, std::uint64_t n, int repeats, double& sink) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        double acc = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
            // Separate statements fix the order of the draws; as arguments of one call, their
            // order would be left to the compiler.
            const std::uint32_t o1 = static_cast<std::uint32_t>(engine());
            const std::uint32_t o2 = static_cast<std::uint32_t>(engine());
            const std::uint32_t o3 = static_cast<std::uint32_t>(engine());
            const std::uint32_t o4 = static_cast<std::uint32_t>(engine());
            const double rx = gamma_ * (4.0 * unit(o1, o2) - 2.0);
            const double ry = gamma_ * (4.0 * unit(o3, o4) - 2.0);
            acc += rx + ry;
        }
        const auto t1 = std::chrono::steady_clock::now();
        // Using the sum outside the timed span keeps the compiler from dropping the loop as dead
        // work.
        sink += acc;
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(n);
        // Interruptions from the rest of the system mostly add time, so the minimum is the
        // steadiest estimate.
        if (ns < best) best = ns;
    }
    return best;
}

double floor_draw4(velmora::BlockMT19937& engine, std::uint64_t n, int repeats, double& sink) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        double acc = 0.0;
        std::uint32_t o[4];
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
            // One call fills all four words, so the call overhead is paid once per particle-step,
            // not four times as in floor_single.
            engine.draw(o, 4);
            const double rx = gamma_ * (4.0 * unit(o[0], o[1]) - 2.0);
            const double ry = gamma_ * (4.0 * unit(o[2], o[3]) - 2.0);
            acc += rx + ry;
        }
        const auto t1 = std::chrono::steady_clock::now();
        sink += acc;
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(n);
        if (ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PARTICLE_STEPS [repeats]\n", argv[0]);
        return 2;
    }
    const std::uint64_t n = std::strtoull(argv[1], nullptr, 10);
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    double sink = 0.0;

    std::mt19937 ref(1u);
    const double std_ns = floor_single(ref, n, repeats, sink);
    velmora::BlockMT19937 block(1u);
    const double block_ns = floor_single(block, n, repeats, sink);
    velmora::BlockMT19937 block4(1u);
    const double block4_ns = floor_draw4(block4, n, repeats, sink);

    // Stays "scalar" unless the engine reports one of the two vector paths.
    const char* path = "scalar";
    if (block.path() == velmora::BlockMT19937::Path::sse2) path = "sse2";
    if (block.path() == velmora::BlockMT19937::Path::avx2) path = "avx2";
    std::printf(
        "{\"particle_steps\": %llu, \"repeats\": %d, \"std_mt19937_ns\": %.4f, "
        "\"block_mt19937_ns\": %.4f, \"block_mt19937_draw4_ns\": %.4f, \"block_path\": \"%s\", "
        "\"sink\": %.6g}\n",
        static_cast<unsigned long long>(n), repeats, std_ns, block_ns, block4_ns, path, sink);
    return 0;
}
