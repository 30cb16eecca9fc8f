#pragma once
// When and how far ahead the particle pass fetches a visit's field and count. The
// benchmarks' drift floor follows the same policy.
#include <cstddef>
#include <cstdint>

namespace velmora {

// Particles ahead of the visited one whose field and count are fetched.
constexpr std::ptrdiff_t kFetchAhead = 16;

// Particles lie anywhere on a large map, so the field and count reads of a visit miss
// the cache and fetching them ahead overlaps those misses; on a map whose current
// pairs and counts stay in cache (about a MiB) that is only extra work.
inline bool fetches_ahead(double rows, double cols) {
    constexpr double kCacheResident = 1 << 20;  // bytes
    return rows * cols * (2 * sizeof(double) + sizeof(std::int32_t)) > kCacheResident;
}

}  // namespace velmora
