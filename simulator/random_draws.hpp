#pragma once

#include <cstdint>

#if defined(__x86_64__) && defined(__SSE2__)
#define VELMORA_UNIT_PAIR 1
#include <emmintrin.h>
#endif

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

#if VELMORA_UNIT_PAIR
// unit_from_outputs(w[0], w[1]) and unit_from_outputs(w[2], w[3]) in the two lanes,
// with the same operations in the same order, so bit for bit the same values. An
// output becomes a double exactly through the bits of 2^52 + output, less 2^52.
inline __m128d unit_pair_from_outputs(const uint32_t* w) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i ordered = _mm_shuffle_epi32(words, _MM_SHUFFLE(3, 1, 2, 0));  // w0 w2 w1 w3
    const __m128i zero = _mm_setzero_si128();
    const __m128i exponent = _mm_set1_epi64x(0x4330000000000000ll);
    const __m128d two52 = _mm_set1_pd(0x1p52);
    const __m128d o1 = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_unpacklo_epi32(ordered, zero), exponent)), two52);
    const __m128d o2 = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_unpackhi_epi32(ordered, zero), exponent)), two52);
    return _mm_mul_pd(_mm_add_pd(o1, _mm_mul_pd(o2, _mm_set1_pd(0x1p32))), _mm_set1_pd(0x1p-64));
}
#endif

template <class Engine>
inline double real_draw(Engine& engine, double a, double b) {
    const uint32_t o1 = static_cast<uint32_t>(engine());
    const uint32_t o2 = static_cast<uint32_t>(engine());
    return (b - a) * unit_from_outputs(o1, o2) + a;
}

}  // namespace velmora
