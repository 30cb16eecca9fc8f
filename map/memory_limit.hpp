#pragma once

// Refuses a request for more memory than the machine has. Pages are handed out as
// they are first touched, so without this check such a request does not fail: the
// process grows until the system's out-of-memory killer ends it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

namespace velmora {

// A std::bad_alloc (MemoryError in Python) that says what did not fit.
class insufficient_memory : public std::bad_alloc {
public:
    explicit insufficient_memory(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

inline double physical_memory_bytes() {
    static const double bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return std::numeric_limits<double>::infinity();
        return static_cast<double>(pages) * static_cast<double>(page_size);
    }();
    return bytes;
}

// Whether `bytes`, computed in double so that no product of sizes can wrap around,
// fit in physical memory (never for NaN).
inline bool fits_in_memory(double bytes) { return bytes <= physical_memory_bytes(); }

// `elements` items of `element_bytes` each.
inline void require_memory(double elements, double element_bytes, const char* what) {
    const double bytes = elements * element_bytes;
    if (!fits_in_memory(bytes)) {
        const double physical = physical_memory_bytes();
        char text[160];
        std::snprintf(text, sizeof text, " needs %.1f GiB, more than the %.1f GiB of physical memory",
                      bytes / double(1 << 30), physical / double(1 << 30));
        throw insufficient_memory(what + std::string(text));
    }
}

}  // namespace velmora
