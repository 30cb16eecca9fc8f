// ns per 32-bit output of std::mt19937 and of each BlockMT19937 refill path.
// Built twice by the bench preset (-O2 generic, -O3 -march=native); prints one JSON object.
//   usage: bench_block_mt19937 [outputs_per_repeat] [repeats]
#include "simulator/block_mt19937.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// Times n single calls of engine() per repeat and returns the fastest repeat, since interference
// from the rest of the machine mostly adds time. The engine is not reseeded between repeats, so
// each one carries on further along the sequence.
template <class Engine>
double ns_per_output(Engine& engine, std::uint64_t n, int repeats, std::uint32_t& sink) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        std::uint32_t acc = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < n; ++i) acc ^= static_cast<std::uint32_t>(engine());
        const auto t1 = std::chrono::steady_clock::now();
        // Folding the outputs into sink, which main prints at the end, keeps them observable;
        // otherwise the compiler could drop the generation being timed.
        sink ^= acc;
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(n);
        if (ns < best) best = ns;
    }
    return best;
}

// Four words per call, the way a step consumes them.
double ns_per_output_draw4(velmora::BlockMT19937& engine, std::uint64_t n, int repeats,
                           std::uint32_t& sink) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        std::uint32_t acc = 0;
        std::uint32_t w[4];
        const auto t0 = std::chrono::steady_clock::now();
        // i counts words, not calls: n = 50000000 makes 12500000 calls of draw, and dividing by n
        // below still gives time per word, comparable with the one-at-a-time figure.
        for (std::uint64_t i = 0; i < n; i += 4) {
            engine.draw(w, 4);
            acc ^= w[0] ^ w[1] ^ w[2] ^ w[3];
        }
        const auto t1 = std::chrono::steady_clock::now();
        sink ^= acc;
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(n);
        if (ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000000ull;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    std::uint32_t sink = 0;

    std::mt19937 ref(5489u);
    const double std_ns = ns_per_output(ref, n, repeats, sink);

    using velmora::BlockMT19937;
    const BlockMT19937::Path paths[] = {BlockMT19937::Path::scalar, BlockMT19937::Path::sse2,
                                        BlockMT19937::Path::avx2};
    const char* names[] = {"scalar", "sse2", "avx2"};
    // -1 marks a path that was not measured; elapsed time on a steady clock cannot be negative, so
    // the sign alone tells the two apart when printing.
    double block_ns[3] = {-1, -1, -1};
    double draw4_ns[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        // A new engine with the same seed as the std::mt19937 above gives every path the same
        // start; the four-word timing then continues from where the single-word one stopped.
        BlockMT19937 e(5489u);
        // A path that set_path refuses is skipped, leaving -1 in both arrays.
        if (!e.set_path(paths[i])) continue;
        block_ns[i] = ns_per_output(e, n, repeats, sink);
        draw4_ns[i] = ns_per_output_draw4(e, n, repeats, sink);
    }

    std::printf("{\"outputs\": %llu, \"repeats\": %d, \"std_mt19937\": %.4f",
                static_cast<unsigned long long>(n), repeats, std_ns);
    for (int i = 0; i < 3; ++i) {
        // Printing null keeps the same keys in the JSON whichever paths ran.
        if (block_ns[i] < 0)
            std::printf(", \"block_%s\": null", names[i]);
        else
            std::printf(", \"block_%s\": %.4f", names[i], block_ns[i]);
    }
    for (int i = 0; i < 3; ++i) {
        if (draw4_ns[i] < 0)
            std::printf(", \"block_%s_draw4\": null", names[i]);
        else
            std::printf(", \"block_%s_draw4\": %.4f", names[i], draw4_ns[i]);
    }
    std::printf(", \"sink\": %u}\n", sink);
    return 0;
}
