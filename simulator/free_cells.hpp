#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "simulator/block_mt19937.hpp"

namespace velmora {

// Work a long call pays as it goes; `poll` runs whenever the budget runs out (it
// may throw, and refills the budget).
struct Budget {
    int64_t left = 0;
    void (*poll)(void*) = nullptr;
    void* owner = nullptr;

    void spend(int64_t units) {
        left -= units;
        if (__builtin_expect(left <= 0, 0)) poll(owner);
    }
};

// The cells a particle may be moved to (value 1, count below capacity) and the
// search for the nearest of them: one bit per cell, y contiguous per x, each
// column framed by a zero word at either end so scans need no bounds; plus the
// free cells per column and in all.
//
// The search gives the result of the ring enumeration (rings of truncated
// distance around the position, the first ring with a free cell, one of its
// candidates drawn uniformly in the order j outer, k inner), read from the bits
// instead of the counts.
class FreeCells {
public:
    using Engine = BlockMT19937;

    // The index of `density` (indexed (x, y)) on a map of rows x cols cells whose
    // value-1 cells are the set bits of `visitable` (bit x + y * cols). Cells
    // beyond the extent of a mis-sized `density` count as full.
    void rebuild(int32_t rows, int32_t cols, const uint64_t* visitable, const Eigen::MatrixXi& density,
                 int32_t capacity);
    // The index when every count is 0 and the capacity positive: every value-1 cell free.
    void rebuild_empty(int32_t rows, int32_t cols, const uint64_t* visitable);
    // The cells of `other`, which must be of the same map; the ring tables stay.
    void copy_cells(const FreeCells& other) { cells_ = other.cells_; }

    bool is_free(int32_t cx, int32_t cy) const {
        const std::size_t bit = static_cast<std::size_t>(cy) + 64;
        return (cells_.bits[static_cast<std::size_t>(cx) * cells_.stride + (bit >> 6)] >> (bit & 63)) & 1u;
    }
    void mark_free(int32_t cx, int32_t cy) {
        const std::size_t bit = static_cast<std::size_t>(cy) + 64;
        uint64_t& word = cells_.bits[static_cast<std::size_t>(cx) * cells_.stride + (bit >> 6)];
        const uint64_t mask = uint64_t(1) << (bit & 63);
        if (word & mask) return;
        word |= mask;
        ++cells_.column_free[static_cast<std::size_t>(cx)];
        ++cells_.total;
    }
    void mark_full(int32_t cx, int32_t cy) {
        const std::size_t bit = static_cast<std::size_t>(cy) + 64;
        uint64_t& word = cells_.bits[static_cast<std::size_t>(cx) * cells_.stride + (bit >> 6)];
        const uint64_t mask = uint64_t(1) << (bit & 63);
        if (!(word & mask)) return;
        word &= ~mask;
        --cells_.column_free[static_cast<std::size_t>(cx)];
        --cells_.total;
    }
    // Where `changed`, the cell becomes free or full as `free` says, as mark_free or
    // mark_full would; otherwise nothing. Without a branch: in a crowd a count
    // reaching or leaving the capacity is common and unpredictable.
    void mark_where(int32_t cx, int32_t cy, bool changed, bool free) {
        const std::size_t bit = static_cast<std::size_t>(cy) + 64;
        uint64_t& word = cells_.bits[static_cast<std::size_t>(cx) * cells_.stride + (bit >> 6)];
        const uint64_t flip = static_cast<uint64_t>(changed) & (((word >> (bit & 63)) & 1u) ^ static_cast<uint64_t>(free));
        word ^= flip << (bit & 63);
        const int64_t delta = static_cast<int64_t>(flip) * (2 * static_cast<int64_t>(free) - 1);
        cells_.column_free[static_cast<std::size_t>(cx)] += static_cast<int32_t>(delta);
        cells_.total += delta;
    }
    int64_t total() const { return cells_.total; }
    // Column cx framed as described above (bit cy + 64 is cell (cx, cy)), and the
    // extents the search works in: for tools that read the index as the search does.
    const uint64_t* column_bits(int32_t cx) const {
        return cells_.bits.data() + static_cast<std::size_t>(cx) * cells_.stride;
    }
    int32_t rows() const { return cells_.rows; }
    int32_t cols() const { return cells_.cols; }
    int32_t limit() const { return cells_.limit; }

    // A free position near (px, py), drawn with `generator`, or (px, py) itself
    // after the message "looked for too long" when there is none within reach.
    Eigen::Vector2d find(double px, double py, Engine& generator, Budget& budget);

private:
    struct Cells {
        std::vector<uint64_t> bits;
        std::size_t stride = 0;  // words per column
        std::vector<int32_t> column_free;
        int64_t total = 0;
        int32_t rows = 0;
        int32_t cols = 0;
        int32_t limit = 0;  // rings searched: rows / 3 + cols / 3
    };
    struct Origin;

    void size_for(int32_t rows, int32_t cols);
    Eigen::Vector2d give_up(double px, double py);
    bool near(double px, double py, Engine& generator, Budget& budget, Eigen::Vector2d& found);
    Eigen::Vector2d by_masks(double px, double py, Engine& generator, Budget& budget);
    int64_t nearest_squared(const Origin& o, uint64_t* windows, int64_t& kept_reach, int64_t& scanned) const;
    Eigen::Vector2d pick_in_spans(const Origin& o, int32_t r, double px, double py, Engine& generator,
                                  Budget& budget);
    Eigen::Vector2d by_rings(double px, double py, Engine& generator, Budget& budget);
    void ensure_rings(int32_t up_to);
    void ensure_ring_spans(int32_t up_to);

    Cells cells_;
    // Ring offsets (j, k) in enumeration order; ring r spans
    // ring_start[r - 1] .. ring_start[r] - 1. Grown on demand.
    std::vector<std::pair<int32_t, int32_t>> ring_offsets_;
    std::vector<std::size_t> ring_start_;
    // Ring r as spans of k per |j|: entry span_start[r - 1] + |j| holds the k >= 0
    // of ring r at that j as [first, last] (empty when first > last).
    std::vector<std::pair<int32_t, int32_t>> ring_spans_;
    std::vector<std::size_t> span_start_;
};

}  // namespace velmora
