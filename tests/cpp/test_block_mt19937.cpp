// BlockMT19937 against std::mt19937: every refill path must give the reference
// sequence bit for bit, across seeding, reseeding, discard, copies and path
// switches at arbitrary positions inside a block.
#include "simulator/block_mt19937.hpp"

#include "check.hpp"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using velmora::BlockMT19937;
using Path = BlockMT19937::Path;

namespace {

static_assert(BlockMT19937::min() == std::mt19937::min(), "min");
static_assert(BlockMT19937::max() == std::mt19937::max(), "max");
static_assert(std::is_same<BlockMT19937::result_type, std::uint32_t>::value, "result_type");
static_assert(std::is_nothrow_move_constructible<BlockMT19937>::value, "movable");
static_assert(std::is_copy_constructible<BlockMT19937>::value, "copyable");

const char* path_name(Path p) {
    switch (p) {
    case Path::scalar: return "scalar";
    case Path::sse2: return "sse2";
    case Path::avx2: return "avx2";
    }
    return "?";
}

const Path all_paths[] = {Path::scalar, Path::sse2, Path::avx2};

// Seeds at the edges of the 32-bit range, the default, and a few fixed
// pseudo-random ones (fixed so that a failure can be replayed).
const std::uint32_t seeds[] = {0u, 1u, 5489u, 4294967294u, 4294967295u,
                               2654435769u, 19650218u, 3735928559u};

std::string label(const std::string& test, Path p, std::uint32_t seed) {
    return std::string(test) + " [path " + path_name(p) + ", seed " + std::to_string(seed) + "]";
}

BlockMT19937 make(Path p, std::uint32_t seed) {
    BlockMT19937 e(seed);
    e.set_path(p);
    return e;
}

// Draws n outputs from both engines; on the first mismatch describes it in `why`.
bool same_stream(BlockMT19937& ours, std::mt19937& ref, std::size_t n, std::string& why) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = ours();
        const std::uint32_t b = static_cast<std::uint32_t>(ref());
        if (a != b) {
            why = "output " + std::to_string(i) + ": got " + std::to_string(a) + ", expected " +
                  std::to_string(b);
            return false;
        }
    }
    return true;
}

void check_stream(BlockMT19937& ours, std::mt19937& ref, std::size_t n) {
    std::string why;
    CHECK_MSG(same_stream(ours, ref, n, why), why);
}

// Both engines from `seed` draw `before` outputs, go through `change`, then must
// agree on the next `after` outputs. Returns our engine for further checks.
template <class Change>
BlockMT19937 check_around(Path p, std::uint32_t seed, std::size_t before, Change change, std::size_t after) {
    BlockMT19937 ours = make(p, seed);
    std::mt19937 ref(seed);
    std::string why;
    bool ok = same_stream(ours, ref, before, why);
    change(ours, ref);
    ok = ok && same_stream(ours, ref, after, why);
    CHECK_MSG(ok, why);
    return ours;
}

void add_long_streams(Path p) {
    for (std::uint32_t seed : seeds) {
        check::add(label("2M outputs", p, seed), [p, seed] {
            BlockMT19937 ours = make(p, seed);
            std::mt19937 ref(seed);
            check_stream(ours, ref, 2000000);
        });
    }
}

void add_default_seed(Path p) {
    check::add(std::string("default seed, 10000th output [path ") + path_name(p) + "]", [p] {
        // The C++ standard fixes the 10000th output of a default-constructed
        // mt19937 at 4123659995.
        BlockMT19937 ours;
        ours.set_path(p);
        std::uint32_t last = 0;
        for (int i = 0; i < 10000; ++i) last = ours();
        CHECK_EQ(last, 4123659995u);
    });
}

void add_reseed_mid_stream(Path p) {
    // Reseeding at offsets inside a block, on a block edge and right after a
    // refill must start the new sequence from its beginning.
    const std::size_t offsets[] = {1, 623, 624, 625, 1000, 624 * 3 + 5};
    for (std::size_t off : offsets) {
        const std::uint32_t next_seed = static_cast<std::uint32_t>(off * 2654435761u);
        check::add(label("reseed after " + std::to_string(off) + " outputs", p, next_seed), [p, off, next_seed] {
            const BlockMT19937 ours = check_around(
                p, 1u, off,
                [next_seed](BlockMT19937& e, std::mt19937& ref) {
                    e.seed(next_seed);
                    ref.seed(next_seed);
                },
                5000);
            // Path chosen by set_path survives a reseed.
            CHECK(ours.path() == p);
        });
    }
    check::add(label("seed() restores the default", p, 5489u), [p] {
        BlockMT19937 ours = make(p, 7u);
        ours.seed();
        std::mt19937 ref;
        check_stream(ours, ref, 3000);
    });
}

void add_discard(Path p) {
    const std::size_t starts[] = {0, 1, 623, 624, 700};
    const unsigned long long counts[] = {0, 1, 2, 622, 623, 624, 625, 1247, 1248, 1249,
                                         624ull * 10, 100003, 2000000};
    for (std::size_t start : starts) {
        for (unsigned long long count : counts) {
            check::add(label("discard " + std::to_string(count) + " after " + std::to_string(start), p,
                             4294967294u),
                       [p, start, count] {
                           check_around(
                               p, 4294967294u, start,
                               [count](BlockMT19937& e, std::mt19937& ref) {
                                   e.discard(count);
                                   ref.discard(count);
                               },
                               1500);
                       });
        }
    }
    check::add(label("interleaved discard and draws", p, 42u), [p] {
        // Repeated small discards that cross block edges one at a time.
        BlockMT19937 ours = make(p, 42u);
        std::mt19937 ref(42u);
        std::string why;
        bool ok = true;
        for (int round = 0; round < 2000 && ok; ++round) {
            const unsigned long long k = static_cast<unsigned long long>(round % 7) * 97u;
            ours.discard(k);
            ref.discard(k);
            ok = same_stream(ours, ref, 3, why);
        }
        CHECK_MSG(ok, why);
    });
}

void add_draw_batches(Path p) {
    // Batches of every size up to two blocks, from every kind of position
    // (mid-block, block edge, fresh), must match single draws.
    const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 64, 623, 624, 625, 1248, 1300};
    for (std::size_t n : sizes) {
        check::add(label("draw batches of " + std::to_string(n), p, 2654435769u), [p, n] {
            BlockMT19937 ours = make(p, 2654435769u);
            std::mt19937 ref(2654435769u);
            std::vector<std::uint32_t> buf(n + 1, 0xdeadbeefu);
            bool ok = true;
            std::size_t where = 0;
            for (int round = 0; round < 400 && ok; ++round) {
                ours.draw(buf.data(), n);
                for (std::size_t i = 0; i < n && ok; ++i) ok = buf[i] == ref();
                // Nothing is written past the n requested words.
                ok = ok && buf[n] == 0xdeadbeefu;
                // Single draws in between shift the batch position around the block.
                ok = ok && ours() == ref();
                where += n + 1;
            }
            CHECK_MSG(ok, "mismatch near output " << where);
        });
    }
}

void add_words_in_place(Path p) {
    check::add(label("block words read in place", p, 19650218u), [p] {
        // What is left of the block, read at words() and consumed in part or in
        // full, from every kind of position; single draws in between refill and
        // move the position around the block.
        BlockMT19937 ours = make(p, 19650218u);
        std::mt19937 ref(19650218u);
        bool ok = ours.available() == 0;  // the first use refills
        int round = 0;
        for (; round < 3000 && ok; ++round) {
            const std::size_t left = ours.available();
            const std::size_t k = round % 4 == 0 ? left : left * static_cast<std::size_t>(round % 4) / 4;
            const std::uint32_t* words = ours.words();
            for (std::size_t i = 0; i < k && ok; ++i) ok = words[i] == ref();
            ours.consume(k);
            ok = ok && ours.available() == left - k && ours() == ref();
        }
        CHECK_MSG(ok, "mismatch in round " << round - 1);
    });
}

void add_peek(Path p) {
    // A peeked output, taken or left, at every kind of position (fresh, mid-block,
    // block edge), keeps the sequence; a left one comes back on the next call.
    const std::size_t skips[] = {0, 1, 2, 622, 623, 624, 625};
    for (std::size_t skip : skips) {
        check::add(label("peek after " + std::to_string(skip), p, 19650218u), [p, skip] {
            BlockMT19937 ours = make(p, 19650218u);
            std::mt19937 ref(19650218u);
            ours.discard(skip);
            ref.discard(skip);
            bool ok = true;
            for (int round = 0; round < 1500 && ok; ++round) {
                const std::uint32_t seen = ours.peek();
                const bool take = round % 3 != 1;
                ours.consume(static_cast<std::size_t>(take));
                const std::uint32_t expected = static_cast<std::uint32_t>(ref());
                ok = seen == expected && (take || ours() == expected);
            }
            std::string why;
            CHECK_MSG(ok && same_stream(ours, ref, 700, why), "mismatch " << why);
        });
    }
}

void add_copies(Path p) {
    check::add(label("copy, assign, move mid-stream", p, 5489u), [p] {
        BlockMT19937 a = make(p, 5489u);
        std::mt19937 ref(5489u);
        std::string why;
        bool ok = same_stream(a, ref, 777, why);

        // A copy taken mid-block continues from the same point, independently.
        BlockMT19937 b = a;
        std::mt19937 ref_b = ref;
        ok = ok && same_stream(a, ref, 2000, why);
        ok = ok && same_stream(b, ref_b, 2000, why);
        ok = ok && b.path() == p;

        BlockMT19937 c(0u);
        c = b;
        std::mt19937 ref_c = ref_b;
        ok = ok && same_stream(c, ref_c, 1000, why);

        BlockMT19937 d = std::move(c);
        ok = ok && same_stream(d, ref_c, 1000, why);

        std::vector<BlockMT19937> many(3, a);
        std::vector<std::mt19937> refs(3, ref);
        for (std::size_t i = 0; i < many.size() && ok; ++i) ok = same_stream(many[i], refs[i], 1500, why);

        CHECK_MSG(ok, why);
    });
}

void add_distribution_interop(Path p) {
    check::add(label("standard distributions", p, 123u), [p] {
        // Works as a UniformRandomBitGenerator and feeds the standard
        // distributions exactly as the reference engine does.
        BlockMT19937 ours = make(p, 123u);
        std::mt19937 ref(123u);
        std::uniform_int_distribution<int> pick(0, 2);
        std::uniform_real_distribution<double> real(-2.0, 2.0);
        bool ok = true;
        int i = 0;
        for (; i < 100000 && ok; ++i) {
            ok = pick(ours) == pick(ref) && real(ours) == real(ref);
        }
        CHECK_MSG(ok, "draws differ at draw " << i - 1);
    });
}

TEST_CASE("path selection") {
    const Path best = BlockMT19937::best_path();
    std::printf("best path on this CPU: %s\n", path_name(best));
    BlockMT19937 fresh;
    CHECK(fresh.path() == best);
    CHECK(BlockMT19937::path_supported(best));
    CHECK(BlockMT19937::path_supported(Path::scalar));
    // A refused path leaves the engine on the one it had.
    for (Path p : all_paths) {
        BlockMT19937 e;
        e.set_path(Path::scalar);
        const bool accepted = e.set_path(p);
        CHECK_MSG(accepted == BlockMT19937::path_supported(p), "set_path(" << path_name(p) << ")");
        CHECK_MSG(e.path() == (accepted ? p : Path::scalar), "path after set_path(" << path_name(p) << ")");
    }
#if defined(__x86_64__)
    CHECK(BlockMT19937::path_supported(Path::sse2));
    CHECK(best != Path::scalar);
#endif
}

}  // namespace

int main() {
    for (Path p : all_paths) {
        if (!BlockMT19937::path_supported(p)) {
            check::add(std::string("path ") + path_name(p), [] { check::skip("not supported on this CPU"); });
            continue;
        }
        add_long_streams(p);
        add_default_seed(p);
        add_reseed_mid_stream(p);
        add_discard(p);
        add_draw_batches(p);
        add_words_in_place(p);
        add_peek(p);
        add_copies(p);
        add_distribution_interop(p);
    }
    check::add("path switches mid-stream", [] {
        // Switching implementation between refills (and at odd positions inside a
        // block) must not change the sequence: all paths share one state layout.
        std::vector<Path> supported;
        for (Path p : all_paths)
            if (BlockMT19937::path_supported(p)) supported.push_back(p);
        BlockMT19937 ours(3735928559u);
        std::mt19937 ref(3735928559u);
        std::string why;
        bool ok = true;
        for (int round = 0; round < 300 && ok; ++round) {
            const Path p = supported[static_cast<std::size_t>(round) % supported.size()];
            ok = ours.set_path(p) && ours.path() == p;
            if (!ok) why = std::string("set_path(") + path_name(p) + ") refused";
            ok = ok && same_stream(ours, ref, 311u + static_cast<std::size_t>(round) * 13u, why);
        }
        CHECK_MSG(ok, why);
    });
    return check::run();
}
