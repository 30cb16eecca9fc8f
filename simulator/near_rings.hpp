#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The search's popcount-heavy steps are compiled twice where the toolchain can
// pick at load time, with and without the bit-count instruction (the baseline
// x86-64 lacks it). Not under ThreadSanitizer, whose runtime is not up yet when
// the loader runs the choosing function.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define VELMORA_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define VELMORA_POPCOUNT_CLONES
#endif

// The ring tables and the pick of the search's near path, shared with the
// benchmark that replays recorded searches outside the step.
namespace velmora {
namespace search {

// A single instruction in the search's clone for processors that have one.
inline int64_t bits_in(uint64_t x) { return __builtin_popcountll(x); }

// Rings 1 to kMaskRings as bit masks of k + 32, one per j.
constexpr int32_t kMaskRings = 31;
// Columns |j| up to this are read first, without bounds checks (see near), in
// three groups: rings 1 to 3, 4 to kQuickRings, then kQuickRings + 1 to kFarQuickRings.
constexpr int32_t kQuickRings = 7;
constexpr int32_t kFarQuickRings = 11;
constexpr std::size_t kQuickRow = 2 * kFarQuickRings + 1;
// How far a group of near rings reaches, as a type, for the pick's column count.
template <int reach>
using Reach = std::integral_constant<int, reach>;
// Most columns a ring is given in: j = -31 .. 31.
constexpr int kMaxColumns = 63;

// Integer square root, for the tables below: below 2^52 the truncated double
// square root of ring_of is the same number.
constexpr int64_t whole_root(int64_t n) {
    int64_t r = 0;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

// The ring tables every index shares, computed by the compiler: ring r up to
// kMaskRings as one 64-bit mask per j from -r to r (bit k + 32 set when (j, k) is
// in the ring), the same for rings up to kFarQuickRings over j = -kFarQuickRings ..
// kFarQuickRings, and the ring of every j^2 + k^2 below 32^2.
struct RingMasks {
    uint64_t masks[(kMaskRings + 1) * (2 * kMaskRings + 1)] = {};
    uint64_t near[(kFarQuickRings + 1) * kQuickRow] = {};
    uint8_t small[32 * 32] = {};
};

constexpr RingMasks make_ring_masks() {
    RingMasks t;
    for (int64_t squared = 0; squared < 32 * 32; ++squared) t.small[squared] = static_cast<uint8_t>(whole_root(squared));
    for (int64_t r = 1; r <= kMaskRings; ++r)
        for (int64_t j = -r; j <= r; ++j)
            for (int64_t k = -r; k <= r; ++k)
                if (whole_root(j * j + k * k) == r) t.masks[r * (2 * kMaskRings + 1) + j + r] |= uint64_t(1) << (k + 32);
    for (int64_t r = 1; r <= kFarQuickRings; ++r)
        for (int64_t j = -r; j <= r; ++j)
            t.near[r * static_cast<int64_t>(kQuickRow) + j + kFarQuickRings] = t.masks[r * (2 * kMaskRings + 1) + j + r];
    return t;
}

constexpr RingMasks kRings = make_ring_masks();

// The nearest of the rings low..high with a candidate in the columns |j| <= high,
// or 0: `pairs[c]` is window -c or'ed with window c. By selects from the outermost
// ring inwards, no branch per ring.
__attribute__((always_inline)) inline int32_t nearest_ring(const uint64_t* pairs, int32_t low, int32_t high) {
    const uint64_t* const masks = kRings.near;
    int32_t nearest = 0;
    for (int32_t r = high; r >= low; --r) {
        uint64_t met = 0;
        for (int32_t c = 0; c <= r; ++c) met |= pairs[c] & masks[r * kQuickRow + kFarQuickRings + c];
        nearest = met != 0 ? r : nearest;
    }
    return nearest;
}

// integer_draw(generator, 0, n - 1) for n >= 1. A single candidate, the commonest
// case, takes no output; told apart from the others without a branch, which would
// be mispredicted about as often as not. Only a rejected value branches.
template <class Engine>
__attribute__((always_inline)) inline int64_t index_draw(Engine& generator, int64_t n) {
    const uint64_t range_minus_one = static_cast<uint64_t>(n - 1);
    // All ones up to the highest set bit of n - 1, none when n is 1.
    const int top = 63 - __builtin_clzll(range_minus_one | 1);
    const uint64_t mask = (((uint64_t(1) << top) << 1) - 1) * static_cast<uint64_t>(range_minus_one != 0);
    const uint64_t value = generator.peek() & mask;
    generator.consume(static_cast<std::size_t>(range_minus_one != 0));
    if (__builtin_expect(value <= range_minus_one, 1)) return static_cast<int64_t>(value);
    uint64_t again;
    do {
        again = static_cast<uint64_t>(generator()) & mask;
    } while (again > range_minus_one);
    return static_cast<int64_t>(again);
}

// The same pick for the near rings: at most 24 columns and fewer than 128
// candidates (ring kFarQuickRings has 64). The counts per column are the bytes of
// up to three words, so one multiplication per word gives their running sums and
// one subtraction compares them all with the drawn index; no loop over the
// columns after the counts.
template <int kColumns, class Engine>
__attribute__((always_inline)) inline bool pick_near(Engine& generator, const uint64_t* hits, const uint64_t* masks,
                                                     int64_t& column, int64_t& k) {
    constexpr int kWords = (kColumns + 7) / 8;
    static_assert(kColumns >= 1 && kWords <= 3, "three words of byte counts");
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    uint64_t run[kWords] = {};
    for (int i = 0; i < kColumns; ++i)
        run[i / 8] |= static_cast<uint64_t>(bits_in(hits[i] & masks[i])) << (8 * (i % 8));
    // Byte t of word q: the candidates in the columns up to 8q + t (bytes past the
    // last column repeat the total).
    for (int q = 0; q < kWords; ++q) run[q] = run[q] * kOnes + (q > 0 ? (run[q - 1] >> 56) * kOnes : 0);
    const int64_t n = static_cast<int64_t>(run[kWords - 1] >> 56);
    if (n == 0) return false;
    int64_t index = index_draw(generator, n);
    // The drawn one's column: the running sums at most `index`, each byte
    // (0x80 + index) - sum keeping its high bit exactly then.
    const uint64_t probe = static_cast<uint64_t>(index) * kOnes | kHigh;
    int64_t i = 0;
    for (int q = 0; q < kWords; ++q) i += bits_in((probe - run[q]) & kHigh);
    // The candidates in the columns before i.
    uint64_t ahead[kWords];
    for (int q = 0; q < kWords; ++q) ahead[q] = (run[q] << 8) | (q > 0 ? run[q - 1] >> 56 : 0);
    index -= static_cast<int64_t>((ahead[i >> 3] >> (8 * (i & 7))) & 0xff);
    // Within the column the drawn one is nearly always the first or second
    // candidate: those two without a branch, which would be mispredicted.
    uint64_t m = hits[i] & masks[i];
    const uint64_t second = m & (m - 1);
    if (__builtin_expect(index > 1, 0)) {
        m = second;
        for (--index; index > 0; --index) m &= m - 1;
    } else {
        m = index == 0 ? m : second;
    }
    column = i;
    k = __builtin_ctzll(m) - 32;
    return true;
}

}  // namespace search
}  // namespace velmora
