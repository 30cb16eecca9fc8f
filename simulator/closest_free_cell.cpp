#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

// Ring of offset (j, k): the truncated double square root of j^2 + k^2.
inline int64_t ring_of(int64_t squared) { return static_cast<int64_t>(std::sqrt(static_cast<double>(squared))); }

// How the offsets along one axis map to cells. A coordinate moved by a whole j
// truncates to floor + j, except that floor + j == -1 truncates to cell 0 when the
// coordinate has a fractional part (near the low edge an offset reaches cell 0 a
// second time). That holds exactly when the fractional part keeps clear of 0 and 1
// by more than the rounding of a sum below 2^32; other coordinates take the slow
// path.
struct Axis {
    int32_t floor;  // -1 for a coordinate in (-1, 0)
    bool ghost;     // floor + j == -1 lands in cell 0
    int32_t extent;

    // Cell reached by offset j, or -1 when it is outside the map.
    int32_t cell(int64_t j) const {
        const int64_t c = floor + j;
        if (c >= 0 && c < extent) return static_cast<int32_t>(c);
        return c == -1 && ghost ? 0 : -1;
    }
};

constexpr double kEdge = 0x1p-22;

// Whether the bytes of a word hold its bits in ascending order, so that bit b of
// a column is bit b % 8 of its byte b / 8.
constexpr bool kBytesInBitOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

bool make_axis(double v, int32_t extent, Axis& axis) {
    axis.extent = extent;
    if (v >= 0.0 && v < static_cast<double>(extent)) {
        axis.floor = static_cast<int32_t>(v);
        const double f = v - axis.floor;
        if (f != 0.0 && (f < kEdge || f > 1.0 - kEdge)) return false;
        axis.ghost = f > 0.0;
        return true;
    }
    if (v > -1.0 && v <= -kEdge && extent > 0) {
        axis.floor = -1;
        axis.ghost = true;
        return true;
    }
    return false;
}

// Lowest set bit at or above bit `from` and at most `to` in a framed column, or -1.
inline int64_t first_set_up(const uint64_t* column, int64_t from, int64_t to) {
    if (from > to) return -1;
    std::size_t w = static_cast<std::size_t>(from >> 6);
    uint64_t m = column[w] & (~uint64_t(0) << (from & 63));
    const std::size_t last = static_cast<std::size_t>(to >> 6);
    while (m == 0) {
        if (++w > last) return -1;
        m = column[w];
    }
    const int64_t bit = static_cast<int64_t>(w << 6) + __builtin_ctzll(m);
    return bit <= to ? bit : -1;
}

// Highest set bit at or below bit `from` and at least `to`, or -1.
inline int64_t first_set_down(const uint64_t* column, int64_t from, int64_t to) {
    if (from < to) return -1;
    std::size_t w = static_cast<std::size_t>(from >> 6);
    uint64_t m = column[w] & (~uint64_t(0) >> (63 - (from & 63)));
    const std::size_t last = static_cast<std::size_t>(to >> 6);
    while (m == 0) {
        if (w == last) return -1;
        m = column[--w];
    }
    const int64_t bit = static_cast<int64_t>(w << 6) + 63 - __builtin_clzll(m);
    return bit >= to ? bit : -1;
}

// A single instruction in the search's clone for processors that have one.
inline int64_t bits_in(uint64_t x) { return __builtin_popcountll(x); }

// The 64 bits of a framed column starting at bit `from`.
inline uint64_t window_at(const uint64_t* column, int64_t from) {
    const std::size_t w = static_cast<std::size_t>(from >> 6);
    const unsigned shift = static_cast<unsigned>(from & 63);
    if (shift == 0) return column[w];
    return (column[w] >> shift) | (column[w + 1] << (64 - shift));
}

// Set bits from bit `from` to bit `to` inclusive.
inline int64_t count_set(const uint64_t* column, int64_t from, int64_t to) {
    if (from > to) return 0;
    std::size_t w = static_cast<std::size_t>(from >> 6);
    const std::size_t last = static_cast<std::size_t>(to >> 6);
    const uint64_t low = ~uint64_t(0) << (from & 63);
    const uint64_t high = ~uint64_t(0) >> (63 - (to & 63));
    if (w == last) return bits_in(column[w] & low & high);
    int64_t n = bits_in(column[w] & low);
    while (++w < last) n += bits_in(column[w]);
    return n + bits_in(column[last] & high);
}

// Bit of the set bit with index `index` (from 0) counted from bit `from` upwards.
inline int64_t select_set(const uint64_t* column, int64_t from, int64_t index) {
    std::size_t w = static_cast<std::size_t>(from >> 6);
    uint64_t m = column[w] & (~uint64_t(0) << (from & 63));
    for (;;) {
        const int64_t n = bits_in(m);
        if (index < n) break;
        index -= n;
        m = column[++w];
    }
    for (; index > 0; --index) m &= m - 1;
    return static_cast<int64_t>(w << 6) + __builtin_ctzll(m);
}

// Most columns a ring is given in: j = -31 .. 31.
constexpr int kMaxColumns = 63;

// Draws one candidate of a ring given as `columns` columns, each a window of
// offsets k (bit k + 32) and the ring's mask for that column, and finds it in
// enumeration order (column, then k); false when the ring has none. Inlined with a
// constant column count, no branch depends on the ring.
template <class Engine>
__attribute__((always_inline)) inline bool pick_candidate(Engine& generator, const uint64_t* hits,
                                                          const uint64_t* masks, int columns, int64_t& column,
                                                          int64_t& k) {
    // before[i]: candidates in the columns ahead of column i.
    int64_t before[kMaxColumns + 1];
    before[0] = 0;
    for (int i = 0; i < columns; ++i) before[i + 1] = before[i] + bits_in(hits[i] & masks[i]);
    const int64_t n = before[columns];
    if (n == 0) return false;
    int64_t index = velmora::integer_draw(generator, 0, static_cast<int32_t>(n - 1));
    // The drawn one's column: the number of later column starts it has passed,
    // counted without a data-dependent branch.
    int64_t i = 0;
    for (int t = 1; t < columns; ++t) i += before[t] <= index;
    index -= before[i];
    uint64_t m = hits[i] & masks[i];
    for (; index > 0; --index) m &= m - 1;
    column = i;
    k = __builtin_ctzll(m) - 32;
    return true;
}

}  // namespace

// Ring r holds the offsets whose truncated distance is r, in the order j (x offset)
// outer, k inner, each from -r to r. They are computed once per ring and reused.
void SIMULATOR::ensure_rings(int32_t up_to) {
    if (ring_start.empty()) ring_start.push_back(0);
    for (int32_t r = static_cast<int32_t>(ring_start.size()); r <= up_to; ++r) {
        for (int32_t j = -r; j <= r; ++j) {
            for (int32_t k = -r; k <= r; ++k) {
                const int64_t squared = static_cast<int64_t>(j) * j + static_cast<int64_t>(k) * k;
                if (ring_of(squared) == r) ring_offsets.emplace_back(j, k);
            }
        }
        ring_start.push_back(ring_offsets.size());
    }
}

// For a fixed j the ring number only grows with |k|, so ring r meets each j in
// the k of one span [first, last] and its mirror image.
void SIMULATOR::ensure_ring_spans(int32_t up_to) {
    if (span_start.empty()) span_start.push_back(0);
    for (int64_t r = static_cast<int64_t>(span_start.size()); r <= up_to; ++r) {
        for (int64_t j = 0; j <= r; ++j) {
            const int64_t jj = j * j;
            int64_t first = static_cast<int64_t>(std::sqrt(static_cast<double>(std::max<int64_t>(r * r - jj, 0))));
            while (first > 0 && ring_of(jj + (first - 1) * (first - 1)) >= r) --first;
            while (first <= r && ring_of(jj + first * first) < r) ++first;
            int64_t last = first;
            while (last + 1 <= r && ring_of(jj + (last + 1) * (last + 1)) == r) ++last;
            if (first > r || ring_of(jj + first * first) != r) last = first - 1;
            ring_spans.emplace_back(static_cast<int32_t>(first), static_cast<int32_t>(last));
        }
        span_start.push_back(ring_spans.size());
    }
}

// Ring r up to 31 as one 64-bit mask per j from -r to r: bit k + 32 is set when
// (j, k) is in the ring.
void SIMULATOR::ensure_ring_masks() {
    if (!ring_masks.empty()) return;
    small_rings.resize(32 * 32);
    for (std::size_t squared = 0; squared < small_rings.size(); ++squared)
        small_rings[squared] = static_cast<uint8_t>(ring_of(static_cast<int64_t>(squared)));
    ring_masks.assign(static_cast<std::size_t>(kMaskRings + 1) * (2 * kMaskRings + 1), 0);
    for (int64_t r = 1; r <= kMaskRings; ++r)
        for (int64_t j = -r; j <= r; ++j)
            for (int64_t k = -r; k <= r; ++k)
                if (ring_of(j * j + k * k) == r)
                    ring_masks[static_cast<std::size_t>(r * (2 * kMaskRings + 1) + j + r)] |= uint64_t(1) << (k + 32);
    near_masks.assign(static_cast<std::size_t>(kQuickRings + 1) * (2 * kQuickRings + 1), 0);
    for (int64_t r = 1; r <= kQuickRings; ++r)
        for (int64_t j = -r; j <= r; ++j)
            near_masks[static_cast<std::size_t>(r * (2 * kQuickRings + 1) + j + kQuickRings)] =
                ring_masks[static_cast<std::size_t>(r * (2 * kMaskRings + 1) + j + r)];
}

void SIMULATOR::rebuild_free_cells() {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    free_stride = (static_cast<std::size_t>(rows) + 63) / 64 + 2;
    const std::size_t words = free_stride * static_cast<std::size_t>(cols);
    if (free_bits.size() != words) free_bits.assign(words, 0);
    else std::fill(free_bits.begin(), free_bits.end(), 0);
    if (column_free.size() != static_cast<std::size_t>(cols)) column_free.assign(static_cast<std::size_t>(cols), 0);
    else std::fill(column_free.begin(), column_free.end(), 0);
    free_total = 0;
    search_limit = rows / 3 + cols / 3;
    // Cells beyond the extent of a mis-sized `density` count as full.
    const int32_t dx = static_cast<int32_t>(std::min<Eigen::Index>(density.rows(), cols));
    const int32_t dy = static_cast<int32_t>(std::min<Eigen::Index>(density.cols(), rows));
    for (int32_t cy = 0; cy < dy; ++cy) {
        for (int32_t cx = 0; cx < dx; ++cx) {
            if (cell_visitable(cx, cy) && density(cx, cy) < max_contamination_value) mark_free(cx, cy);
        }
    }
}

Eigen::Vector2d SIMULATOR::give_up(double px, double py) {
    std::cout << "looked for too long" << "\n" << std::flush;
    return Eigen::Vector2d(px, py);
}

Eigen::Vector2d SIMULATOR::get_closest_neighbourgh(Eigen::Vector2d position) {
    rebuild_free_cells();
    return closest_free(position(0), position(1));
}

// The candidates of ring r are the offsets (j, k) whose cell is free, and the
// first ring that has one is the ring of the smallest j^2 + k^2 among them. That
// smallest value is found column by column from the nearest free cell above and
// below in each, stopping once j^2 alone reaches it; then only that ring is
// enumerated, in the order j outer and k inner, to count and pick its candidates.
// Compiled twice where the toolchain can pick at load time, with and without the
// bit-count instruction (the baseline x86-64 lacks it). Not under ThreadSanitizer,
// whose runtime is not up yet when the loader runs the choosing function.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("popcnt", "default")))
#endif
Eigen::Vector2d SIMULATOR::closest_free(double px, double py) {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    if (free_total == 0) return give_up(px, py);

    // Most searches start well inside the map and find a free cell within a few
    // rings. There, with |j| <= kQuickRings, every column ox + j is in the map, cell
    // 0 is not reached twice by an offset |k| <= kQuickRings, and offsets do not
    // round into another cell, and rings up to kQuickRings lie within those
    // columns and offsets. The rings are tested in two groups, 1 to 3 and 4 to
    // kQuickRings, the columns of the second read only when the first has no
    // candidate.
    if (kBytesInBitOrder && px >= kQuickRings && px < static_cast<double>(cols - kQuickRings) && py >= kQuickRings &&
        py < static_cast<double>(rows)) {
        const int32_t ox = static_cast<int32_t>(px);
        const int32_t oy = static_cast<int32_t>(py);
        const double fx = px - ox;
        const double fy = py - oy;
        const bool clear = ((fx >= kEdge) & (fx <= 1.0 - kEdge)) | (fx == 0.0);
        if (clear & (((fy >= kEdge) & (fy <= 1.0 - kEdge)) | (fy == 0.0))) {
            if (ring_masks.empty()) ensure_ring_masks();
            // Bit k + 32 of window j: offset (j, k) for |k| <= kQuickRings, all
            // these rings use; bits below cell 0 are the column's zero frame. The
            // window is read with one unaligned load from the byte holding bit
            // k = -32 and one shift by the same amount for every column.
            const int64_t first_bit = static_cast<int64_t>(oy) + 32;
            const unsigned char* const centre =
                reinterpret_cast<const unsigned char*>(free_bits.data() + static_cast<std::size_t>(ox) * free_stride) +
                (first_bit >> 3);
            const unsigned cut = static_cast<unsigned>(first_bit & 7);
            const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(free_stride * sizeof(uint64_t));
            auto window = [centre, cut, stride](std::ptrdiff_t j) -> uint64_t {
                uint64_t w;
                std::memcpy(&w, centre + j * stride, sizeof w);
                return w >> cut;
            };
            // Columns j and -j meet ring r in the same offsets k, so each pair is
            // tested as one word against the ring's mask; the rings of a group are
            // tested together, without a branch per ring.
            const uint64_t* const masks = near_masks.data();
            constexpr std::size_t row = 2 * kQuickRings + 1;
            uint64_t windows[2 * kQuickRings + 1];
            uint64_t pairs[kQuickRings + 1];
            windows[kQuickRings] = window(0) & ~(uint64_t(1) << 32);
            pairs[0] = windows[kQuickRings];
            for (int32_t c = 1; c <= 3; ++c) {
                windows[kQuickRings - c] = window(-c);
                windows[kQuickRings + c] = window(c);
                pairs[c] = windows[kQuickRings - c] | windows[kQuickRings + c];
            }
            uint32_t rings_met = 0;
            for (int32_t r = 1; r <= 3; ++r) {
                uint64_t met = 0;
                for (int32_t c = 0; c <= r; ++c) met |= pairs[c] & masks[r * row + kQuickRings + c];
                rings_met |= static_cast<uint32_t>(met != 0) << r;
            }
            const int32_t limit = search_limit;
            int64_t j = 0, k = 0;
            if (rings_met != 0) {
                spend(1);
                const int32_t r = __builtin_ctz(rings_met);
                if (r > limit) return give_up(px, py);
                if (!pick_candidate(generator, windows + kQuickRings - 3, masks + r * row + kQuickRings - 3, 7, j, k))
                    return give_up(px, py);  // not reached: ring r has a candidate
                return Eigen::Vector2d(px + static_cast<double>(j - 3), py + static_cast<double>(k));
            }
            for (int32_t c = 4; c <= kQuickRings; ++c) {
                windows[kQuickRings - c] = window(-c);
                windows[kQuickRings + c] = window(c);
                pairs[c] = windows[kQuickRings - c] | windows[kQuickRings + c];
            }
            for (int32_t r = 4; r <= kQuickRings; ++r) {
                uint64_t met = 0;
                for (int32_t c = 0; c <= r; ++c) met |= pairs[c] & masks[r * row + kQuickRings + c];
                rings_met |= static_cast<uint32_t>(met != 0) << r;
            }
            if (rings_met != 0 || limit <= kQuickRings) {
                spend(1);
                if (rings_met == 0) return give_up(px, py);
                const int32_t r = __builtin_ctz(rings_met);
                if (r > limit) return give_up(px, py);
                if (!pick_candidate(generator, windows, masks + r * row, 2 * kQuickRings + 1, j, k))
                    return give_up(px, py);  // not reached: ring r has a candidate
                return Eigen::Vector2d(px + static_cast<double>(j - kQuickRings), py + static_cast<double>(k));
            }
        }
    }

    const int32_t limit = search_limit;
    if (limit <= 0) return give_up(px, py);
    // A coordinate that is not finite moves to no candidate at all.
    if (!std::isfinite(px) || !std::isfinite(py)) return give_up(px, py);
    Axis ax, ay;
    if (!make_axis(px, cols, ax) || !make_axis(py, rows, ay)) return closest_free_by_rings(px, py, limit);
    if (ring_masks.empty()) ensure_ring_masks();

    // Column j is read as a 64-bit window whose bit k + 32 tells whether offset
    // (j, k) is a candidate, for k from -32 to 31; cells beyond it are scanned for
    // only when the window is empty. Windows of |j| <= 31 are kept for the rings
    // that masks can test.
    uint64_t windows[2 * kMaskRings + 1];
    int64_t kept_reach = -1;  // windows held for |j| up to this
    const int64_t base = ay.floor + 64;  // bit of offset k = 0 in a column
    const bool ghost_in_window = ay.ghost && ay.floor <= 31;
    // Where column j is simply ax.floor + j and cell 0 is not reached twice, every
    // window is cut at the same bit.
    const uint64_t* const first_word = free_bits.data() + static_cast<std::size_t>((base - 32) >> 6);
    const unsigned cut = static_cast<unsigned>((base - 32) & 63);
    auto window_of = [&](int64_t j) -> uint64_t {
        const int64_t plain = ax.floor + j;
        if (!ghost_in_window && plain >= 0 && plain < cols) {
            const uint64_t* w = first_word + static_cast<std::size_t>(plain) * free_stride;
            const uint64_t bits = (w[0] >> cut) | ((w[1] << 1) << (63 - cut));
            return j == 0 ? bits & ~(uint64_t(1) << 32) : bits;
        }
        const int32_t c = ax.cell(j);
        if (c < 0 || column_free[static_cast<std::size_t>(c)] == 0) return 0;
        const uint64_t* column = free_bits.data() + static_cast<std::size_t>(c) * free_stride;
        uint64_t w = window_at(column, base - 32);
        // Offset -1 - floor lands in cell 0, not on the frame.
        if (ghost_in_window) w |= static_cast<uint64_t>(is_free(c, 0)) << (31 - ay.floor);
        if (j == 0) w &= ~(uint64_t(1) << 32);  // offset (0, 0) is in no ring
        return w;
    };

    // Beyond its window, a column is scanned only when the window is empty and the
    // cells there could still beat the best so far. Cell 0 reached a second time is
    // never nearer there than its first time.
    int64_t best = std::numeric_limits<int64_t>::max();
    int64_t scanned = 0;
    auto scan_beyond = [&](int64_t j, int64_t dj) {
        const int32_t c = ax.cell(j);
        if (c < 0 || column_free[static_cast<std::size_t>(c)] == 0) return;
        ++scanned;
        const uint64_t* column = free_bits.data() + static_cast<std::size_t>(c) * free_stride;
        int64_t reach_k = limit;
        if (best != std::numeric_limits<int64_t>::max())
            reach_k = std::min<int64_t>(reach_k, static_cast<int64_t>(std::sqrt(static_cast<double>(best - dj * dj))) + 1);
        int64_t kmin = std::numeric_limits<int64_t>::max();
        const int64_t up = first_set_up(column, std::max<int64_t>(base + 32, 64), std::min<int64_t>(base + reach_k, rows - 1 + 64));
        if (up >= 0) kmin = up - base;
        const int64_t down = first_set_down(column, base - 33, std::max<int64_t>(base - reach_k, 64));
        if (down >= 0) kmin = std::min(kmin, base - down);
        if (kmin != std::numeric_limits<int64_t>::max()) best = std::min(best, dj * dj + kmin * kmin);
    };
    // Smallest |k| with a bit in a non-empty window: up from bit 32, down from bit 31.
    auto nearest_k = [](uint64_t w) -> int64_t {
        const int64_t up = __builtin_ctzll((w >> 32) | (uint64_t(1) << 32));
        const int64_t down = __builtin_clzll((w << 32) | 1) + 1;
        return std::min(up, down);
    };

    // Columns j and -j are equally far, so they are tested as one: the smallest
    // j^2 + k^2 over candidates, column pair by column pair outwards, until j^2 alone
    // reaches it. Only rings up to the limit count, and ring(j, k) >= max(|j|, |k|).
    const int64_t reach_x = std::min<int64_t>(limit, std::max<int64_t>(ax.floor + 1, cols - ax.floor));
    windows[kMaskRings] = window_of(0);
    kept_reach = 0;
    if (windows[kMaskRings] != 0) {
        const int64_t k = nearest_k(windows[kMaskRings]);
        best = k * k;
    } else {
        scan_beyond(0, 0);
    }
    for (int64_t dj = 1; dj <= reach_x && dj * dj < best; ++dj) {
        const uint64_t left = window_of(-dj);
        const uint64_t right = window_of(dj);
        if (dj <= kMaskRings) {
            windows[kMaskRings - dj] = left;
            windows[kMaskRings + dj] = right;
            kept_reach = dj;
        }
        if ((left | right) != 0) {
            const int64_t k = nearest_k(left | right);
            best = std::min(best, dj * dj + k * k);
        } else if (dj * dj + 32 * 32 < best) {
            scan_beyond(-dj, dj);
            scan_beyond(dj, dj);
        }
    }
    spend(1 + scanned);
    if (best == std::numeric_limits<int64_t>::max()) return give_up(px, py);
    const int64_t ring = best < 32 * 32 ? small_rings[static_cast<std::size_t>(best)] : ring_of(best);
    if (ring > limit) return give_up(px, py);
    const int32_t r = static_cast<int32_t>(ring);
    if (r <= kMaskRings) {
        for (int64_t dj = kept_reach + 1; dj <= r; ++dj) {
            windows[kMaskRings - dj] = window_of(-dj);
            windows[kMaskRings + dj] = window_of(dj);
        }
        static_assert(2 * kMaskRings + 1 <= kMaxColumns, "a ring's columns fit the pick's buffer");
        const uint64_t* masks = ring_masks.data() + static_cast<std::size_t>(r) * (2 * kMaskRings + 1);
        int64_t column = 0, k = 0;
        if (!pick_candidate(generator, windows + kMaskRings - r, masks, 2 * r + 1, column, k))
            return give_up(px, py);  // not reached while the index agrees with the counts
        return Eigen::Vector2d(px + static_cast<double>(column - r), py + static_cast<double>(k));
    }
    ensure_ring_spans(r);
    const std::pair<int32_t, int32_t>* spans = ring_spans.data() + span_start[static_cast<std::size_t>(r - 1)];

    // Free cells reached by the offsets k in [k1, k2] from column c, in the order
    // of k; the offset -1 - floor (bit 63) stands for cell 0.
    auto count_span = [&](const uint64_t* column, int32_t c, int64_t k1, int64_t k2) -> int64_t {
        int64_t n = 0;
        int64_t b1 = base + k1;
        const int64_t b2 = std::min<int64_t>(base + k2, rows - 1 + 64);
        if (ay.ghost && b1 <= 63 && base + k2 >= 63) n += is_free(c, 0);
        b1 = std::max<int64_t>(b1, 64);
        return n + count_set(column, b1, b2);
    };

    // Two passes over the ring: count, draw, then find the drawn one.
    int64_t n = 0;
    for (int64_t j = -r; j <= r; ++j) {
        const auto span = spans[static_cast<std::size_t>(j < 0 ? -j : j)];
        if (span.first > span.second) continue;
        const int32_t c = ax.cell(j);
        if (c < 0) continue;
        const uint64_t* column = free_bits.data() + static_cast<std::size_t>(c) * free_stride;
        if (span.first == 0) {
            n += count_span(column, c, -span.second, span.second);
        } else {
            n += count_span(column, c, -span.second, -span.first);
            n += count_span(column, c, span.first, span.second);
        }
    }
    spend(1 + r);
    if (n == 0) return give_up(px, py);  // not reached while the index agrees with the counts
    int64_t index = velmora::integer_draw(generator, 0, static_cast<int32_t>(n - 1));
    for (int64_t j = -r; j <= r; ++j) {
        const auto span = spans[static_cast<std::size_t>(j < 0 ? -j : j)];
        if (span.first > span.second) continue;
        const int32_t c = ax.cell(j);
        if (c < 0) continue;
        const uint64_t* column = free_bits.data() + static_cast<std::size_t>(c) * free_stride;
        const int64_t pieces[2][2] = {{-span.second, span.first == 0 ? span.second : -span.first},
                                      {span.first, span.second}};
        for (int piece = 0; piece < (span.first == 0 ? 1 : 2); ++piece) {
            const int64_t k1 = pieces[piece][0];
            const int64_t k2 = pieces[piece][1];
            const int64_t here = count_span(column, c, k1, k2);
            if (index >= here) {
                index -= here;
                continue;
            }
            int64_t k;
            if (ay.ghost && base + k1 <= 63 && base + k2 >= 63 && is_free(c, 0) && index-- == 0) {
                k = 63 - base;
            } else {
                k = select_set(column, std::max<int64_t>(base + k1, 64), index) - base;
            }
            return Eigen::Vector2d(px + static_cast<double>(j), py + static_cast<double>(k));
        }
    }
    return give_up(px, py);  // not reached: the count above found the drawn one
}

// The search offset by offset, for positions whose offsets may round into a
// neighbouring cell.
Eigen::Vector2d SIMULATOR::closest_free_by_rings(double px, double py, int32_t limit) {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    int64_t index = -1;
    for (int32_t r = 1; r <= limit; ++r) {
        ensure_rings(r);
        const std::size_t begin = ring_start[static_cast<std::size_t>(r - 1)];
        const std::size_t end = ring_start[static_cast<std::size_t>(r)];
        spend(1 + static_cast<int64_t>(end - begin) / 8);
        int64_t n = 0;
        for (std::size_t o = begin; o < end; ++o) {
            const double cx = px + ring_offsets[o].first;
            const double cy = py + ring_offsets[o].second;
            if (coordinate_inside(cx, cols) && coordinate_inside(cy, rows) &&
                is_free(static_cast<int32_t>(cx), static_cast<int32_t>(cy)))
                ++n;
        }
        if (n == 0) continue;
        index = velmora::integer_draw(generator, 0, static_cast<int32_t>(n - 1));
        for (std::size_t o = begin; o < end; ++o) {
            const double cx = px + ring_offsets[o].first;
            const double cy = py + ring_offsets[o].second;
            if (coordinate_inside(cx, cols) && coordinate_inside(cy, rows) &&
                is_free(static_cast<int32_t>(cx), static_cast<int32_t>(cy)) && index-- == 0)
                return Eigen::Vector2d(cx, cy);
        }
    }
    return give_up(px, py);
}

void SIMULATOR::removeColumn(Eigen::MatrixXd& matrix, uint32_t column_to_remove) {
    const Eigen::Index rows = matrix.rows();
    const Eigen::Index remaining = matrix.cols() - 1;
    const Eigen::Index i = static_cast<Eigen::Index>(column_to_remove);
    if (i < remaining) matrix.block(0, i, rows, remaining - i) = matrix.block(0, i + 1, rows, remaining - i);
    matrix.conservativeResize(rows, remaining);
}
