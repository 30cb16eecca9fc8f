#include "simulator/free_cells.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <type_traits>

#include "simulator/near_rings.hpp"
#include "simulator/random_draws.hpp"

namespace velmora {
namespace {

using namespace search;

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
    int64_t index = integer_draw(generator, 0, static_cast<int32_t>(n - 1));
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

void FreeCells::size_for(int32_t rows, int32_t cols) {
    cells_.rows = rows;
    cells_.cols = cols;
    cells_.stride = (static_cast<std::size_t>(rows) + 63) / 64 + 2;
    const std::size_t words = cells_.stride * static_cast<std::size_t>(cols);
    if (cells_.bits.size() != words) cells_.bits.assign(words, 0);
    else std::fill(cells_.bits.begin(), cells_.bits.end(), 0);
    if (cells_.column_free.size() != static_cast<std::size_t>(cols))
        cells_.column_free.assign(static_cast<std::size_t>(cols), 0);
    else std::fill(cells_.column_free.begin(), cells_.column_free.end(), 0);
    cells_.total = 0;
    cells_.limit = rows / 3 + cols / 3;
}

void FreeCells::rebuild(int32_t rows, int32_t cols, const uint64_t* visitable, const Eigen::MatrixXi& density,
                        int32_t capacity) {
    size_for(rows, cols);
    const std::size_t map_cols = static_cast<std::size_t>(cols);
    const int32_t dx = static_cast<int32_t>(std::min<Eigen::Index>(density.rows(), cols));
    const int32_t dy = static_cast<int32_t>(std::min<Eigen::Index>(density.cols(), rows));
    for (int32_t cy = 0; cy < dy; ++cy) {
        for (int32_t cx = 0; cx < dx; ++cx) {
            const std::size_t i = static_cast<std::size_t>(cx) + static_cast<std::size_t>(cy) * map_cols;
            if (((visitable[i >> 6] >> (i & 63)) & 1u) && density(cx, cy) < capacity) mark_free(cx, cy);
        }
    }
}

void FreeCells::rebuild_empty(int32_t rows, int32_t cols, const uint64_t* visitable) {
    size_for(rows, cols);
    const std::size_t map_cols = static_cast<std::size_t>(cols);
    // Column by column without a branch: what mark_free on every visitable cell
    // leaves, written once per map.
    for (int32_t cx = 0; cx < cols; ++cx) {
        uint64_t* const column = cells_.bits.data() + static_cast<std::size_t>(cx) * cells_.stride;
        int32_t free = 0;
        for (int32_t cy = 0; cy < rows; ++cy) {
            const std::size_t i = static_cast<std::size_t>(cx) + static_cast<std::size_t>(cy) * map_cols;
            const uint64_t on = (visitable[i >> 6] >> (i & 63)) & 1u;
            const std::size_t bit = static_cast<std::size_t>(cy) + 64;
            column[bit >> 6] |= on << (bit & 63);
            free += static_cast<int32_t>(on);
        }
        cells_.column_free[static_cast<std::size_t>(cx)] = free;
        cells_.total += free;
    }
}

Eigen::Vector2d FreeCells::give_up(double px, double py) {
    std::cout << "looked for too long" << "\n" << std::flush;
    return Eigen::Vector2d(px, py);
}

// Ring r holds the offsets whose truncated distance is r, in the order j (x offset)
// outer, k inner, each from -r to r. They are computed once per ring and reused.
void FreeCells::ensure_rings(int32_t up_to) {
    if (ring_start_.empty()) ring_start_.push_back(0);
    for (int32_t r = static_cast<int32_t>(ring_start_.size()); r <= up_to; ++r) {
        for (int32_t j = -r; j <= r; ++j) {
            for (int32_t k = -r; k <= r; ++k) {
                const int64_t squared = static_cast<int64_t>(j) * j + static_cast<int64_t>(k) * k;
                if (ring_of(squared) == r) ring_offsets_.emplace_back(j, k);
            }
        }
        ring_start_.push_back(ring_offsets_.size());
    }
}

// For a fixed j the ring number only grows with |k|, so ring r meets each j in
// the k of one span [first, last] and its mirror image.
void FreeCells::ensure_ring_spans(int32_t up_to) {
    if (span_start_.empty()) span_start_.push_back(0);
    for (int64_t r = static_cast<int64_t>(span_start_.size()); r <= up_to; ++r) {
        for (int64_t j = 0; j <= r; ++j) {
            const int64_t jj = j * j;
            int64_t first = static_cast<int64_t>(std::sqrt(static_cast<double>(std::max<int64_t>(r * r - jj, 0))));
            while (first > 0 && ring_of(jj + (first - 1) * (first - 1)) >= r) --first;
            while (first <= r && ring_of(jj + first * first) < r) ++first;
            int64_t last = first;
            while (last + 1 <= r && ring_of(jj + (last + 1) * (last + 1)) == r) ++last;
            if (first > r || ring_of(jj + first * first) != r) last = first - 1;
            ring_spans_.emplace_back(static_cast<int32_t>(first), static_cast<int32_t>(last));
        }
        span_start_.push_back(ring_spans_.size());
    }
}

// Most searches start well inside the map and find a free cell within a few
// rings. There, with |j| <= kQuickRings, every column ox + j is in the map, cell 0
// is not reached twice by an offset |k| <= kQuickRings, and offsets do not round
// into another cell, and rings up to kQuickRings lie within those columns and
// offsets. Rings 1 to 3, the common case, read seven columns; rings 4 to
// kQuickRings the other eight only when those have no candidate, and rings up to
// kFarQuickRings eight more, on the same terms for |j|, |k| <= kFarQuickRings,
// only when those have none either. Columns j and
// -j meet ring r in the same offsets k, so each pair is tested as one word
// against the ring's mask, the rings of a group together, without a branch per
// ring. False when the position is not such a case or its free cells lie further.
__attribute__((always_inline)) inline bool FreeCells::near(double px, double py, Engine& generator, Budget& budget,
                                                          Eigen::Vector2d& found) {
    if (!kBytesInBitOrder || !(px >= kQuickRings) || !(px < static_cast<double>(cells_.cols - kQuickRings)) ||
        !(py >= kQuickRings) || !(py < static_cast<double>(cells_.rows)))
        return false;
    const int32_t ox = static_cast<int32_t>(px);
    const int32_t oy = static_cast<int32_t>(py);
    // px + j >= 0 is exactly in [ox + j, ox + j + 1): it rounds into the next cell
    // only with a fractional part within a sum's rounding of 1 (the same for y).
    const double fx = px - ox;
    const double fy = py - oy;
    if (!((fx <= 1.0 - kEdge) & (fy <= 1.0 - kEdge))) return false;
    // Bit k + 32 of window j: offset (j, k) for |k| <= kFarQuickRings, below cell 0
    // the zero frame; one unaligned load from the byte of bit k = -32 and one shift.
    const int64_t first_bit = static_cast<int64_t>(oy) + 32;
    const unsigned char* const centre =
        reinterpret_cast<const unsigned char*>(cells_.bits.data() + static_cast<std::size_t>(ox) * cells_.stride) +
        (first_bit >> 3);
    const unsigned cut = static_cast<unsigned>(first_bit & 7);
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cells_.stride * sizeof(uint64_t));
    auto window = [centre, cut, stride](std::ptrdiff_t j) -> uint64_t {
        uint64_t w;
        std::memcpy(&w, centre + j * stride, sizeof w);
        return w >> cut;
    };
    const uint64_t* const masks = kRings.near;
    constexpr int32_t centre_column = kFarQuickRings;
    uint64_t windows[kQuickRow];
    uint64_t pairs[kFarQuickRings + 1];
    windows[centre_column] = window(0) & ~(uint64_t(1) << 32);
    pairs[0] = windows[centre_column];
    // The nearest of the rings low..high with a candidate, or 0, by selects.
    auto nearest_in = [&](int32_t low, int32_t high) -> int32_t {
        for (int32_t c = low; c <= high; ++c) {
            windows[centre_column - c] = window(-c);
            windows[centre_column + c] = window(c);
            pairs[c] = windows[centre_column - c] | windows[centre_column + c];
        }
        return nearest_ring(pairs, low, high);
    };
    // The pick in the nearest ring met, which lies in the columns |j| <= reach.
    const int32_t limit = cells_.limit;
    auto settle = [&](int32_t r, auto reach) -> Eigen::Vector2d {
        budget.spend(1);
        if (r == 0) return give_up(px, py);
        int64_t j = 0, k = 0;
        if (r > limit || !pick_near<2 * decltype(reach)::value + 1>(generator, windows + centre_column - reach(),
                                                                     masks + r * kQuickRow + centre_column - reach(),
                                                                     j, k))
            return give_up(px, py);  // the pick fails only when ring r has no candidate: not reached
        return Eigen::Vector2d(px + static_cast<double>(j - reach()), py + static_cast<double>(k));
    };
    const int32_t first = nearest_in(1, 3);
    if (first != 0) { found = settle(first, Reach<3>()); return true; }
    const int32_t second = nearest_in(4, kQuickRings);
    if (second != 0 || limit <= kQuickRings) { found = settle(second, Reach<kQuickRings>()); return true; }
    if (!(px >= kFarQuickRings) || !(px < static_cast<double>(cells_.cols - kFarQuickRings)) ||
        !(py >= kFarQuickRings))
        return false;
    const int32_t third = nearest_in(kQuickRings + 1, kFarQuickRings);
    if (third != 0 || limit <= kFarQuickRings) { found = settle(third, Reach<kFarQuickRings>()); return true; }
    return false;
}

// The common case inlined, so that a search ending in the first rings costs one call.
VELMORA_POPCOUNT_CLONES
Eigen::Vector2d FreeCells::find(double px, double py, Engine& generator, Budget& budget) {
    if (cells_.total == 0) return give_up(px, py);
    Eigen::Vector2d found;
    if (near(px, py, generator, budget, found)) return found;
    return by_masks(px, py, generator, budget);
}

// A position's view of the index for the general search. Column j is read as a
// 64-bit window whose bit k + 32 tells whether offset (j, k) is a candidate, for
// k from -32 to 31.
struct FreeCells::Origin {
    const Cells& cells;
    Axis ax, ay;
    int64_t base;          // bit of offset k = 0 in a column
    bool ghost_in_window;  // offset -1 - floor, cell 0 again, lies in the window
    // Where column j is simply ax.floor + j and cell 0 is not reached twice, every
    // window is cut at the same bit.
    const uint64_t* first_word;
    unsigned cut;

    Origin(const Cells& c, const Axis& x, const Axis& y)
        : cells(c), ax(x), ay(y), base(y.floor + 64), ghost_in_window(y.ghost && y.floor <= 31),
          first_word(c.bits.data() + static_cast<std::size_t>((base - 32) >> 6)),
          cut(static_cast<unsigned>((base - 32) & 63)) {}

    const uint64_t* column(int32_t c) const { return cells.bits.data() + static_cast<std::size_t>(c) * cells.stride; }
    bool free_at_zero(int32_t c) const { return (column(c)[1] & 1u) != 0; }  // cell (c, 0)

    __attribute__((always_inline)) uint64_t window(int64_t j) const {
        const int64_t plain = ax.floor + j;
        if (!ghost_in_window && plain >= 0 && plain < cells.cols) {
            const uint64_t* w = first_word + static_cast<std::size_t>(plain) * cells.stride;
            const uint64_t bits = (w[0] >> cut) | ((w[1] << 1) << (63 - cut));
            return j == 0 ? bits & ~(uint64_t(1) << 32) : bits;
        }
        const int32_t c = ax.cell(j);
        if (c < 0 || cells.column_free[static_cast<std::size_t>(c)] == 0) return 0;
        uint64_t w = window_at(column(c), base - 32);
        // Offset -1 - floor lands in cell 0, not on the frame.
        if (ghost_in_window) w |= static_cast<uint64_t>(free_at_zero(c)) << (31 - ay.floor);
        if (j == 0) w &= ~(uint64_t(1) << 32);  // offset (0, 0) is in no ring
        return w;
    }
};

// The smallest j^2 + k^2 over candidates within the limit (the maximum of int64_t
// when there is none), from the nearest free cell above and below in each column.
// Columns j and -j are equally far, so they are tested as one, pair by pair
// outwards, until j^2 alone reaches the best; ring(j, k) >= max(|j|, |k|). Beyond
// its window a column is scanned only when the window is empty and the cells there
// could still beat the best so far; cell 0 reached a second time is never nearer
// there than its first time. Windows read are kept in `windows` (centre at
// kMaskRings) up to |j| = kept_reach.
__attribute__((always_inline)) inline int64_t FreeCells::nearest_squared(const Origin& o, uint64_t* windows, int64_t& kept_reach, int64_t& scanned) const {
    const int32_t limit = cells_.limit;
    const int64_t base = o.base;
    int64_t best = std::numeric_limits<int64_t>::max();
    auto scan_beyond = [&](int64_t j, int64_t dj) {
        const int32_t c = o.ax.cell(j);
        if (c < 0 || cells_.column_free[static_cast<std::size_t>(c)] == 0) return;
        ++scanned;
        const uint64_t* column = o.column(c);
        int64_t reach_k = limit;
        if (best != std::numeric_limits<int64_t>::max())
            reach_k = std::min<int64_t>(reach_k, static_cast<int64_t>(std::sqrt(static_cast<double>(best - dj * dj))) + 1);
        int64_t kmin = std::numeric_limits<int64_t>::max();
        const int64_t up = first_set_up(column, std::max<int64_t>(base + 32, 64),
                                        std::min<int64_t>(base + reach_k, cells_.rows - 1 + 64));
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
    const int64_t reach_x = std::min<int64_t>(limit, std::max<int64_t>(o.ax.floor + 1, cells_.cols - o.ax.floor));
    windows[kMaskRings] = o.window(0);
    kept_reach = 0;
    if (windows[kMaskRings] != 0) {
        const int64_t k = nearest_k(windows[kMaskRings]);
        best = k * k;
    } else {
        scan_beyond(0, 0);
    }
    for (int64_t dj = 1; dj <= reach_x && dj * dj < best; ++dj) {
        const uint64_t left = o.window(-dj);
        const uint64_t right = o.window(dj);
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
    return best;
}

// The candidates of ring r are the offsets (j, k) whose cell is free, and the
// first ring that has one is the ring of the smallest j^2 + k^2 among them. That
// smallest value is found column by column, then only that ring is enumerated,
// in the order j outer and k inner, to count and pick its candidates.
VELMORA_POPCOUNT_CLONES
Eigen::Vector2d FreeCells::by_masks(double px, double py, Engine& generator, Budget& budget) {
    const int32_t limit = cells_.limit;
    if (limit <= 0) return give_up(px, py);
    // A coordinate that is not finite moves to no candidate at all.
    if (!std::isfinite(px) || !std::isfinite(py)) return give_up(px, py);
    Axis ax, ay;
    if (!make_axis(px, cells_.cols, ax) || !make_axis(py, cells_.rows, ay))
        return by_rings(px, py, generator, budget);
    const Origin o(cells_, ax, ay);

    // Windows of |j| <= 31 are kept for the rings that masks can test.
    uint64_t windows[2 * kMaskRings + 1];
    int64_t kept_reach = -1;  // windows held for |j| up to this
    int64_t scanned = 0;
    const int64_t best = nearest_squared(o, windows, kept_reach, scanned);
    budget.spend(1 + scanned);
    if (best == std::numeric_limits<int64_t>::max()) return give_up(px, py);
    const int64_t ring = best < 32 * 32 ? kRings.small[static_cast<std::size_t>(best)] : ring_of(best);
    if (ring > limit) return give_up(px, py);
    const int32_t r = static_cast<int32_t>(ring);
    if (r > kMaskRings) return pick_in_spans(o, r, px, py, generator, budget);
    for (int64_t dj = kept_reach + 1; dj <= r; ++dj) {
        windows[kMaskRings - dj] = o.window(-dj);
        windows[kMaskRings + dj] = o.window(dj);
    }
    static_assert(2 * kMaskRings + 1 <= kMaxColumns, "a ring's columns fit the pick's buffer");
    const uint64_t* masks = kRings.masks + static_cast<std::size_t>(r) * (2 * kMaskRings + 1);
    int64_t column = 0, k = 0;
    if (!pick_candidate(generator, windows + kMaskRings - r, masks, 2 * r + 1, column, k))
        return give_up(px, py);  // not reached while the index agrees with the counts
    return Eigen::Vector2d(px + static_cast<double>(column - r), py + static_cast<double>(k));
}

// Ring r beyond the masks, from its spans of k per column: two passes, count,
// draw, then find the drawn one.
VELMORA_POPCOUNT_CLONES
Eigen::Vector2d FreeCells::pick_in_spans(const Origin& o, int32_t r, double px, double py, Engine& generator,
                                         Budget& budget) {
    ensure_ring_spans(r);
    const std::pair<int32_t, int32_t>* spans = ring_spans_.data() + span_start_[static_cast<std::size_t>(r - 1)];
    const int64_t base = o.base;
    // Free cells reached by the offsets k in [k1, k2] from column c, in the order
    // of k; the offset -1 - floor (bit 63) stands for cell 0.
    auto count_span = [&](const uint64_t* column, int32_t c, int64_t k1, int64_t k2) -> int64_t {
        int64_t n = 0;
        int64_t b1 = base + k1;
        const int64_t b2 = std::min<int64_t>(base + k2, cells_.rows - 1 + 64);
        if (o.ay.ghost && b1 <= 63 && base + k2 >= 63) n += o.free_at_zero(c);
        b1 = std::max<int64_t>(b1, 64);
        return n + count_set(column, b1, b2);
    };
    int64_t n = 0;
    for (int64_t j = -r; j <= r; ++j) {
        const auto span = spans[static_cast<std::size_t>(j < 0 ? -j : j)];
        if (span.first > span.second) continue;
        const int32_t c = o.ax.cell(j);
        if (c < 0) continue;
        const uint64_t* column = o.column(c);
        if (span.first == 0) {
            n += count_span(column, c, -span.second, span.second);
        } else {
            n += count_span(column, c, -span.second, -span.first);
            n += count_span(column, c, span.first, span.second);
        }
    }
    budget.spend(1 + r);
    if (n == 0) return give_up(px, py);  // not reached while the index agrees with the counts
    int64_t index = integer_draw(generator, 0, static_cast<int32_t>(n - 1));
    for (int64_t j = -r; j <= r; ++j) {
        const auto span = spans[static_cast<std::size_t>(j < 0 ? -j : j)];
        if (span.first > span.second) continue;
        const int32_t c = o.ax.cell(j);
        if (c < 0) continue;
        const uint64_t* column = o.column(c);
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
            if (o.ay.ghost && base + k1 <= 63 && base + k2 >= 63 && o.free_at_zero(c) && index-- == 0) {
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
Eigen::Vector2d FreeCells::by_rings(double px, double py, Engine& generator, Budget& budget) {
    const int32_t rows = cells_.rows;
    const int32_t cols = cells_.cols;
    auto inside = [](double c, int32_t extent) { return c > -1.0 && c < static_cast<double>(extent); };
    for (int32_t r = 1; r <= cells_.limit; ++r) {
        ensure_rings(r);
        const std::size_t begin = ring_start_[static_cast<std::size_t>(r - 1)];
        const std::size_t end = ring_start_[static_cast<std::size_t>(r)];
        budget.spend(1 + static_cast<int64_t>(end - begin) / 8);
        int64_t n = 0;
        for (std::size_t o = begin; o < end; ++o) {
            const double cx = px + ring_offsets_[o].first;
            const double cy = py + ring_offsets_[o].second;
            if (inside(cx, cols) && inside(cy, rows) && is_free(static_cast<int32_t>(cx), static_cast<int32_t>(cy)))
                ++n;
        }
        if (n == 0) continue;
        int64_t index = integer_draw(generator, 0, static_cast<int32_t>(n - 1));
        for (std::size_t o = begin; o < end; ++o) {
            const double cx = px + ring_offsets_[o].first;
            const double cy = py + ring_offsets_[o].second;
            if (inside(cx, cols) && inside(cy, rows) &&
                is_free(static_cast<int32_t>(cx), static_cast<int32_t>(cy)) && index-- == 0)
                return Eigen::Vector2d(cx, cy);
        }
    }
    return give_up(px, py);
}

}  // namespace velmora
