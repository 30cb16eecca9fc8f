// BlockMT19937: the 32-bit Mersenne Twister, producing exactly the sequence of
// std::mt19937 for the same seed, with the 624-word block regenerated and
// tempered by SIMD code. Each simulator step draws four outputs per particle,
// so the block refill is on the hot path; std::mt19937 refills with scalar code
// and tempers one word per call.
//
// Layout: `state_` holds the untempered twister state exactly as the reference
// algorithm keeps it; `out_` holds the tempered outputs of the current block.
// A refill twists and tempers in one pass, after which operator() is a load and
// an increment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && defined(__SSE2__)
#define VELMORA_BLOCK_MT_X86 1
#include <immintrin.h>
#endif

namespace velmora {

class BlockMT19937 {
public:
    using result_type = std::uint32_t;

    static constexpr std::size_t state_size = 624;
    static constexpr std::size_t shift_size = 397;
    static constexpr result_type default_seed = 5489u;

    // Which refill implementation an engine uses. `best_path()` is the fastest
    // one the running CPU supports; the others stay reachable so tests can
    // check every path against the reference.
    enum class Path { scalar, sse2, avx2 };

    static constexpr result_type min() { return 0u; }
    static constexpr result_type max() { return 0xffffffffu; }

    explicit BlockMT19937(result_type value = default_seed) : refill_(refill_for(best_path())) {
        seed(value);
    }

    void seed(result_type value = default_seed) {
        state_[0] = value;
        for (std::uint32_t i = 1; i < state_size; ++i) {
            const std::uint32_t prev = state_[i - 1];
            state_[i] = 1812433253u * (prev ^ (prev >> 30)) + i;
        }
        // The first call refills, as the reference engine does; construction
        // stays at the cost of the seeding loop.
        index_ = state_size;
    }

    result_type operator()() {
        if (__builtin_expect(index_ >= state_size, 0)) {
            refill();
        }
        return out_[index_++];
    }

    // The output the next call would return, left to be taken: `consume(1)` takes
    // it, `consume(0)` leaves it. A use that takes it or not by a data-dependent
    // condition needs no branch. Refilling ahead of time changes no output.
    result_type peek() {
        if (__builtin_expect(index_ >= state_size, 0)) {
            refill();
        }
        return out_[index_];
    }

    // Writes the next n outputs to dst, in order: the same words n calls of
    // operator() would return. A step draws four words per particle; taking
    // them in one go touches the block position once instead of four times,
    // which matters because that position is a load-increment-store chain
    // through memory whenever the engine lives in a larger object.
    void draw(result_type* dst, std::size_t n) {
        if (__builtin_expect(n <= state_size - index_, 1)) {
            std::memcpy(dst, out_ + index_, n * sizeof(result_type));
            index_ += n;
            return;
        }
        draw_across(dst, n);
    }

    // The outputs left in the current block, for a caller that takes many in one
    // loop: it reads them from words() on and then consume()s as many (at most
    // available()), so that the position is touched once for the whole loop.
    std::size_t available() const { return state_size - index_; }
    const result_type* words() const { return out_ + index_; }
    void consume(std::size_t n) { index_ += n; }

    void discard(unsigned long long count) {
        const std::size_t left = state_size - index_;
        if (count <= left) {
            index_ += static_cast<std::size_t>(count);
            return;
        }
        count -= left;
        // Whole blocks still have to be twisted (the state has no cheap jump),
        // but their tempered words are never read.
        while (count > state_size) {
            twist_only();
            count -= state_size;
        }
        refill();
        index_ = static_cast<std::size_t>(count);
    }

    static Path best_path() {
        static const Path resolved = detect();
        return resolved;
    }

    static bool path_supported(Path path) {
        switch (path) {
        case Path::scalar:
            return true;
        case Path::sse2:
#if VELMORA_BLOCK_MT_X86
            return true;
#else
            return false;
#endif
        case Path::avx2:
            return best_path() == Path::avx2;
        }
        return false;
    }

    // Switches this engine to another refill implementation; the sequence is
    // unaffected. Returns false (and changes nothing) if the CPU lacks it.
    bool set_path(Path path) {
        if (!path_supported(path)) {
            return false;
        }
        refill_ = refill_for(path);
        return true;
    }

    Path path() const {
#if VELMORA_BLOCK_MT_X86
        if (refill_ == &refill_avx2) return Path::avx2;
        if (refill_ == &refill_sse2) return Path::sse2;
#endif
        return Path::scalar;
    }

private:
    using RefillFn = void (*)(std::uint32_t* state, std::uint32_t* out);

    static constexpr std::uint32_t matrix_a = 0x9908b0dfu;
    static constexpr std::uint32_t upper_mask = 0x80000000u;
    static constexpr std::uint32_t lower_mask = 0x7fffffffu;
    static constexpr std::size_t first_span = state_size - shift_size;  // 227

    alignas(32) std::uint32_t state_[state_size];
    alignas(32) std::uint32_t out_[state_size];
    std::size_t index_;
    RefillFn refill_;

    __attribute__((noinline)) void refill() {
        refill_(state_, out_);
        index_ = 0;
    }

    __attribute__((noinline)) void draw_across(result_type* dst, std::size_t n) {
        while (n > 0) {
            if (index_ >= state_size) refill();
            const std::size_t left = state_size - index_;
            const std::size_t k = n < left ? n : left;
            std::memcpy(dst, out_ + index_, k * sizeof(result_type));
            index_ += k;
            dst += k;
            n -= k;
        }
    }

    void twist_only() {
        std::uint32_t* mt = state_;
        for (std::size_t i = 0; i < state_size; ++i) {
            mt[i] = twist_word(mt[i], mt[(i + 1) % state_size], mt[(i + shift_size) % state_size]);
        }
    }

    static std::uint32_t twist_word(std::uint32_t cur, std::uint32_t next, std::uint32_t far) {
        const std::uint32_t y = (cur & upper_mask) | (next & lower_mask);
        return far ^ (y >> 1) ^ ((next & 1u) ? matrix_a : 0u);
    }

    static std::uint32_t temper(std::uint32_t y) {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

    static void refill_scalar_range(std::uint32_t* mt, std::uint32_t* out, std::size_t from,
                                    std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const std::uint32_t w =
                twist_word(mt[i], mt[(i + 1) % state_size], mt[(i + shift_size) % state_size]);
            mt[i] = w;
            out[i] = temper(w);
        }
    }

    static void refill_scalar(std::uint32_t* mt, std::uint32_t* out) {
        // Split at the wrap points so the loops carry no modulo.
        for (std::size_t i = 0; i < first_span; ++i) {
            mt[i] = twist_word(mt[i], mt[i + 1], mt[i + shift_size]);
            out[i] = temper(mt[i]);
        }
        for (std::size_t i = first_span; i < state_size - 1; ++i) {
            mt[i] = twist_word(mt[i], mt[i + 1], mt[i - first_span]);
            out[i] = temper(mt[i]);
        }
        refill_scalar_range(mt, out, state_size - 1, state_size);
    }

#if VELMORA_BLOCK_MT_X86
    // Lanes never depend on each other within a vector: word i reads i + 1
    // (still old when loaded, since the store of i..i+W-1 comes after the load)
    // and i + 397 or i - 227 (old in the first span, already new in the
    // second, at least 227 words behind). The last word wraps to word 0 and
    // is done alone.
    static __m128i temper128(__m128i y) {
        y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
        y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7), _mm_set1_epi32(int(0x9d2c5680u))));
        y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15), _mm_set1_epi32(int(0xefc60000u))));
        return _mm_xor_si128(y, _mm_srli_epi32(y, 18));
    }

    static __m128i twist128(__m128i cur, __m128i next, __m128i far) {
        const __m128i y = _mm_or_si128(_mm_and_si128(cur, _mm_set1_epi32(int(upper_mask))),
                                       _mm_and_si128(next, _mm_set1_epi32(int(lower_mask))));
        // 0 - (next & 1) is all ones exactly when the low bit is set.
        const __m128i odd = _mm_sub_epi32(_mm_setzero_si128(),
                                          _mm_and_si128(next, _mm_set1_epi32(1)));
        const __m128i mag = _mm_and_si128(odd, _mm_set1_epi32(int(matrix_a)));
        return _mm_xor_si128(_mm_xor_si128(far, _mm_srli_epi32(y, 1)), mag);
    }

    static void step128(std::uint32_t* mt, std::uint32_t* out, std::size_t i, std::size_t far) {
        const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt + i + 1));
        const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt + far));
        const __m128i w = twist128(cur, next, f);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mt + i), w);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), temper128(w));
    }

    static void refill_sse2(std::uint32_t* mt, std::uint32_t* out) {
        std::size_t i = 0;
        for (; i + 4 <= first_span; i += 4) step128(mt, out, i, i + shift_size);
        refill_scalar_range(mt, out, i, first_span);
        for (i = first_span; i + 4 <= state_size - 1; i += 4) step128(mt, out, i, i - first_span);
        refill_scalar_range(mt, out, i, state_size);
    }

    __attribute__((target("avx2"))) static __m256i temper256(__m256i y) {
        y = _mm256_xor_si256(y, _mm256_srli_epi32(y, 11));
        y = _mm256_xor_si256(
            y, _mm256_and_si256(_mm256_slli_epi32(y, 7), _mm256_set1_epi32(int(0x9d2c5680u))));
        y = _mm256_xor_si256(
            y, _mm256_and_si256(_mm256_slli_epi32(y, 15), _mm256_set1_epi32(int(0xefc60000u))));
        return _mm256_xor_si256(y, _mm256_srli_epi32(y, 18));
    }

    __attribute__((target("avx2"))) static void step256(std::uint32_t* mt, std::uint32_t* out,
                                                        std::size_t i, std::size_t far) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + i));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + i + 1));
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + far));
        const __m256i y =
            _mm256_or_si256(_mm256_and_si256(cur, _mm256_set1_epi32(int(upper_mask))),
                            _mm256_and_si256(next, _mm256_set1_epi32(int(lower_mask))));
        const __m256i odd = _mm256_sub_epi32(_mm256_setzero_si256(),
                                             _mm256_and_si256(next, _mm256_set1_epi32(1)));
        const __m256i mag = _mm256_and_si256(odd, _mm256_set1_epi32(int(matrix_a)));
        const __m256i w = _mm256_xor_si256(_mm256_xor_si256(f, _mm256_srli_epi32(y, 1)), mag);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mt + i), w);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), temper256(w));
    }

    __attribute__((target("avx2"))) static void refill_avx2(std::uint32_t* mt, std::uint32_t* out) {
        std::size_t i = 0;
        for (; i + 8 <= first_span; i += 8) step256(mt, out, i, i + shift_size);
        refill_scalar_range(mt, out, i, first_span);
        for (i = first_span; i + 8 <= state_size - 1; i += 8) step256(mt, out, i, i - first_span);
        refill_scalar_range(mt, out, i, state_size);
    }
#endif

    static Path detect() {
#if VELMORA_BLOCK_MT_X86
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return Path::avx2;
        return Path::sse2;
#else
        return Path::scalar;
#endif
    }

    static RefillFn refill_for(Path path) {
        switch (path) {
#if VELMORA_BLOCK_MT_X86
        case Path::avx2:
            return &refill_avx2;
        case Path::sse2:
            return &refill_sse2;
#endif
        default:
            return &refill_scalar;
        }
    }
};

}  // namespace velmora
