#include "simulator/step_probes.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "simulator/near_rings.hpp"

namespace velmora {
namespace {

constexpr double kEdge = 0x1p-22;  // as the near path's test of the fractional parts

// The reach of the near path's group that answers a search whose nearest ring is
// r, or 0 when the search does not take the near path (the tests of near()).
int near_reach(const FreeCells& cells, double px, double py, int64_t r) {
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ || cells.total() == 0 || r < 1) return 0;
    const int32_t q = search::kQuickRings, f = search::kFarQuickRings;
    if (!(px >= q) || !(px < static_cast<double>(cells.cols() - q)) || !(py >= q) ||
        !(py < static_cast<double>(cells.rows())))
        return 0;
    const double fx = px - static_cast<int32_t>(px);
    const double fy = py - static_cast<int32_t>(py);
    if (!((fx <= 1.0 - kEdge) & (fy <= 1.0 - kEdge))) return 0;
    if (r <= 3) return 3;
    if (r <= q) return q;
    if (r > f || !(px >= f) || !(px < static_cast<double>(cells.cols() - f)) || !(py >= f)) return 0;
    return f;
}

}  // namespace

Eigen::Vector2d SearchTape::search(FreeCells& cells, double px, double py, BlockMT19937& generator, Budget& budget) {
    if (mode == Mode::replay) return replay(px, py, generator);
    const std::size_t before = generator.available();
    uint32_t ahead[8];
    const bool seen = keep_windows && before >= 8;
    if (seen) std::memcpy(ahead, generator.words(), sizeof ahead);
    const Eigen::Vector2d found = cells.find(px, py, generator, budget);
    const std::size_t after = generator.available();
    const std::size_t taken = (before + BlockMT19937::state_size - after) % BlockMT19937::state_size;
    ++searches;
    const bool gave = found(0) == px && found(1) == py;
    int64_t j = 0, k = 0;
    if (gave) {
        ++gave_up;
    } else {
        j = static_cast<int64_t>(std::llround(found(0) - px));
        k = static_cast<int64_t>(std::llround(found(1) - py));
        // The answer is the position moved by whole offsets, exactly as every path computes it.
        if (px + static_cast<double>(j) != found(0) || py + static_cast<double>(k) != found(1) || j < -32767 ||
            j > 32767 || k < -32767 || k > 32767)
            throw std::runtime_error("a search answer is not a whole offset from its position");
    }
    if (keep_answers) {
        offsets.push_back(gave ? kGaveUp
                               : (static_cast<uint32_t>(static_cast<uint16_t>(j)) |
                                  static_cast<uint32_t>(static_cast<uint16_t>(k)) << 16));
        if (taken > UINT16_MAX) throw std::runtime_error("a search took too many outputs to record");
        outputs.push_back(static_cast<uint16_t>(taken));
    }
    if (gave) return found;
    const int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(j * j + k * k)));
    ring_sum += r;
    const int d = near_reach(cells, px, py, r);
    if (d == 0) return found;
    ++near;
    near_words += 2 * d + 1;
    if (!seen || taken > 8) return found;
    // The windows as near() reads them: bit k + 32 of window j is offset (j, k).
    const int32_t ox = static_cast<int32_t>(px), oy = static_cast<int32_t>(py);
    const int64_t first_bit = static_cast<int64_t>(oy) + 32;
    const unsigned cut = static_cast<unsigned>(first_bit & 7);
    kept.push_back(Kept{static_cast<uint8_t>(d), static_cast<uint8_t>(r), static_cast<uint8_t>(j + d),
                        static_cast<int8_t>(k), static_cast<uint32_t>(windows.size()),
                        static_cast<uint32_t>(words.size()), static_cast<uint8_t>(taken)});
    for (int c = -d; c <= d; ++c) {
        uint64_t w;
        std::memcpy(&w, reinterpret_cast<const unsigned char*>(cells.column_bits(ox + c)) + (first_bit >> 3), sizeof w);
        w >>= cut;
        if (c == 0) w &= ~(uint64_t(1) << 32);
        windows.push_back(w);
    }
    words.insert(words.end(), ahead, ahead + taken);
    return found;
}

}  // namespace velmora
