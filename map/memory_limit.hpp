#pragma once

// Refuses a request for more memory than this process may use. Pages are handed out
// as they are first touched, so without this check such a request does not fail: the
// process grows until the system's out-of-memory killer ends it. Under an rlimit or a
// cgroup limit the bound is lower than the machine's memory, and passing it ends in a
// std::bad_alloc after part of the work, or in the cgroup's out-of-memory killer.
//
// The bound is the smallest of physical memory, RLIMIT_AS and RLIMIT_DATA less what the
// process has mapped, and the cgroup's limit less its usage. The limits are read at each
// check of more than 64 MiB (construction, reset), since they can change;
// velmora_tools/_memory.py applies the same rule in Python.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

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

namespace memory_detail {

constexpr double unlimited = std::numeric_limits<double>::infinity();

// The whole of a small file; false when it cannot be read.
inline bool read_file(const std::string& path, std::string& text) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    text.clear();
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// The integer a cgroup file holds; false for "max", a missing file or anything else.
inline bool read_number(const std::string& path, double& value) {
    std::string text;
    if (!read_file(path, text)) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

}  // namespace memory_detail

// The bytes the process's cgroup may still take: its memory limit less its usage, the
// smallest over the cgroup and its parents (a parent's limit holds for its children too);
// infinite without a limit. v2 reads memory.max and memory.current, v1 memory.limit_in_bytes
// and memory.usage_in_bytes. The arguments point elsewhere only in tests.
inline double cgroup_headroom_bytes(const std::string& proc_cgroup = "/proc/self/cgroup",
                                    const std::string& root = "/sys/fs/cgroup") {
    using namespace memory_detail;
    std::string listing;
    if (!read_file(proc_cgroup, listing)) return unlimited;
    double best = unlimited;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string hierarchy = line.substr(0, first);
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        std::string path = line.substr(second + 1);
        std::string base, limit_name, usage_name;
        double no_limit = unlimited;
        if (hierarchy == "0" && controllers == ",,") {
            base = root, limit_name = "/memory.max", usage_name = "/memory.current";
        } else if (controllers.find(",memory,") != std::string::npos) {
            base = root + "/memory", limit_name = "/memory.limit_in_bytes", usage_name = "/memory.usage_in_bytes";
            no_limit = 4611686018427387904.0;  // 2^62: v1 writes "no limit" as about 2^63
        } else {
            continue;
        }
        // In a container the listed path may lie above the mount: folders that do not
        // exist are passed over, and the mount's own root is the last one looked at.
        // A path outside the process's cgroup namespace ("/..") is read as the mount's root.
        if (path.find("/..") != std::string::npos) path.clear();
        while (!path.empty() && path.back() == '/') path.pop_back();
        for (;;) {
            const std::string folder = base + path;
            double limit = 0.0, usage = 0.0;
            if (read_number(folder + limit_name, limit) && limit < no_limit) {
                if (!read_number(folder + usage_name, usage)) usage = 0.0;
                best = std::min(best, std::max(0.0, limit - usage));
            }
            if (path.empty()) break;
            const std::size_t slash = path.rfind('/');
            path.erase(slash == std::string::npos ? 0 : slash);
        }
    }
    return best;
}

// The bytes this process may still use and the words naming the limit that binds
// (physical memory unless another is smaller).
struct memory_bound {
    double bytes;
    const char* words;
};

inline memory_bound usable_memory() {
    using namespace memory_detail;
    memory_bound bound{physical_memory_bytes(), "of physical memory"};
    const auto lower = [&](double bytes, const char* words) {
        if (bytes < bound.bytes) bound = {bytes, words};
    };
    struct rlimit as_limit {}, data_limit {};
    const bool as_set = getrlimit(RLIMIT_AS, &as_limit) == 0 && as_limit.rlim_cur != RLIM_INFINITY;
    const bool data_set = getrlimit(RLIMIT_DATA, &data_limit) == 0 && data_limit.rlim_cur != RLIM_INFINITY;
    if (as_set || data_set) {
        // What is mapped already counts against the limits; where it cannot be read, the
        // limits themselves.
        double size = 0.0, data = 0.0;
        std::string status;
        if (read_file("/proc/self/status", status)) {
            const auto field = [&](const char* name) {
                const std::size_t at = status.find(name);
                return at == std::string::npos ? 0.0
                                               : std::strtod(status.c_str() + at + std::strlen(name), nullptr) * 1024.0;
            };
            size = field("\nVmSize:");
            data = field("\nVmData:");
        }
        if (as_set)
            lower(std::max(0.0, static_cast<double>(as_limit.rlim_cur) - size),
                  "this process may still use under its address-space limit (RLIMIT_AS)");
        if (data_set)
            lower(std::max(0.0, static_cast<double>(data_limit.rlim_cur) - data),
                  "this process may still use under its data-size limit (RLIMIT_DATA)");
    }
    // VELMORA_CGROUP_ROOT stands in for /sys/fs/cgroup in tests only.
    const char* root = std::getenv("VELMORA_CGROUP_ROOT");
    lower(cgroup_headroom_bytes("/proc/self/cgroup", root && *root ? root : "/sys/fs/cgroup"),
          "this process may still use under its cgroup's memory limit");
    return bound;
}

// Requests up to this size are compared with physical memory alone. Reading the limits
// takes tens of microseconds (several times a reset of a small map, or a fuzzer's parse),
// and so small a request fails only where the process is at its limit already, as the
// allocations around it would.
constexpr double limits_read_above = 64.0 * (1 << 20);

// What `bytes` are compared with.
inline memory_bound memory_bound_for(double bytes) {
    if (bytes <= limits_read_above && bytes <= physical_memory_bytes())
        return {physical_memory_bytes(), "of physical memory"};
    return usable_memory();
}

// Whether `bytes`, computed in double so that no product of sizes can wrap around,
// fit in what this process may still use (never for NaN).
inline bool fits_in_memory(double bytes) { return bytes <= memory_bound_for(bytes).bytes; }

// `elements` items of `element_bytes` each.
inline void require_memory(double elements, double element_bytes, const char* what) {
    const double bytes = elements * element_bytes;
    const memory_bound usable = memory_bound_for(bytes);
    if (!(bytes <= usable.bytes)) {
        char text[200];
        std::snprintf(text, sizeof text, " needs %.1f GiB, more than the %.1f GiB %s", bytes / double(1 << 30),
                      usable.bytes / double(1 << 30), usable.words);
        throw insufficient_memory(what + std::string(text));
    }
}

}  // namespace velmora
