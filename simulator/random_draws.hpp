#pragma once

#include <cstdint>

// The two draw procedures every random decision goes through. They are written
// out here because the standard library's distributions are not the same
// procedure on every platform, and runs must replay bit for bit from a seed.
namespace velmora {

// Uniform integer in [a, b]: the lowest w bits of successive outputs, w the bit
// width of b - a, rejecting values above the range. a == b uses no output.
template <class Engine>
inline int32_t integer_draw(Engine& engine, int32_t a, int32_t b) {
    if (a == b) return a;
    const uint64_t range_minus_one = static_cast<uint64_t>(static_cast<int64_t>(b) - static_cast<int64_t>(a));
    // All ones up to the highest set bit of the range, kept to the low 32 bits.
    const int leading = __builtin_clzll(range_minus_one);
    const uint32_t mask = leading >= 32 ? ~uint32_t(0) >> (leading - 32) : ~uint32_t(0);
    uint64_t value;
    do {
        value = static_cast<uint32_t>(engine()) & mask;
    } while (value > range_minus_one);
    return static_cast<int32_t>(static_cast<int64_t>(a) + static_cast<int64_t>(value));
}

// c = (o1 + o2 * 2^32) * 2^-64 from two outputs, low half first; the sum is rounded
// to double, so c may reach 1.
inline double unit_from_outputs(uint32_t o1, uint32_t o2) {
    return (static_cast<double>(o1) + static_cast<double>(o2) * 0x1p32) * 0x1p-64;
}

template <class Engine>
inline double real_draw(Engine& engine, double a, double b) {
    const uint32_t o1 = static_cast<uint32_t>(engine());
    const uint32_t o2 = static_cast<uint32_t>(engine());
    return (b - a) * unit_from_outputs(o1, o2) + a;
}

}  // namespace velmora
