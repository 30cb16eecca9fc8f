#pragma once

// What the benchmarks may ask of a step, compiled only into the core library the
// floor programs link (VELMORA_STEP_PROBES): which pass it takes, and searches
// recorded, or answered from a recording instead of searched.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "simulator/block_mt19937.hpp"
#include "simulator/free_cells.hpp"

namespace velmora {

// Every search of a run, in order. Recording keeps each answer as its whole
// offset from the searched position and the generator outputs the search took;
// replaying returns that answer and advances the generator as far, so the run
// ends in the same state without searching. While `keep_windows` is set, a
// recording also keeps, for each search of the near path, the 2d + 1 column
// windows it read (d the reach of its group of rings), its ring and the outputs
// it drew, for a kernel to replay outside the step.
struct SearchTape {
    enum class Mode { record, replay };
    Mode mode = Mode::record;
    bool keep_answers = true;
    bool keep_windows = false;

    // (j, k) as two int16 (kGaveUp for a search that found nothing) and the outputs taken.
    static constexpr uint32_t kGaveUp = 0x80008000u;
    std::vector<uint32_t> offsets;
    std::vector<uint16_t> outputs;
    std::size_t next = 0;

    // Kept near-path searches: reach d, ring, the answer's column (0 .. 2d) and k,
    // then the windows of columns -d .. d and the outputs the pick drew.
    struct Kept {
        uint8_t reach, ring, column;
        int8_t k;
        uint32_t first_window;  // into windows
        uint32_t first_word;    // into words
        uint8_t word_count;
    };
    std::vector<Kept> kept;
    std::vector<uint64_t> windows;
    std::vector<uint32_t> words;

    // Counts over the searches recorded.
    int64_t searches = 0, gave_up = 0, near = 0, near_words = 0, ring_sum = 0;

    Eigen::Vector2d search(FreeCells& cells, double px, double py, BlockMT19937& generator, Budget& budget);

    // The next recorded answer, inline, so that a replayed search costs next to nothing.
    Eigen::Vector2d replay(double px, double py, BlockMT19937& generator) {
        if (__builtin_expect(next >= offsets.size(), 0)) throw std::runtime_error("the step searched more often than recorded");
        const uint32_t o = offsets[next];
        generator.discard(outputs[next]);
        ++next;
        if (o == kGaveUp) return Eigen::Vector2d(px, py);
        return Eigen::Vector2d(px + static_cast<double>(static_cast<int16_t>(o & 0xffff)),
                               py + static_cast<double>(static_cast<int16_t>(o >> 16)));
    }
};

struct StepProbes {
    int pass = -1;  // -1 as the counts decide, 0 the common pass, 1 the crowded pass
    SearchTape* tape = nullptr;
};

}  // namespace velmora
