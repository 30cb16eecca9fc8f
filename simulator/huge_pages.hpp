#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmora {

// Asks the kernel to back an array that is about to be written for the first
// time with huge pages where it would otherwise use small ones on request only.
// The arrays of a fresh episode on a large map are tens of megabytes: thousands
// of page faults with small pages, more than the rest of a reset costs. A hint
// only; nothing else changes.
inline void prefer_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t(1) << 21;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (first + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (first + bytes) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// `values` resized to n elements, of which the new ones are 0; storage newly
// allocated for it is given the hint before it is first written.
template <class T>
void resize_fresh(std::vector<T>& values, std::size_t n) {
    if (n > values.capacity()) {
        std::vector<T> fresh;
        fresh.reserve(n);
        prefer_huge_pages(fresh.data(), n * sizeof(T));
        fresh.assign(values.begin(), values.end());
        values.swap(fresh);
    }
    values.resize(n);
}

// An Eigen matrix resized to rows x cols; its elements are left for the caller to
// write, after the hint when the storage is new.
template <class Matrix>
void resize_fresh(Matrix& matrix, std::ptrdiff_t rows, std::ptrdiff_t cols) {
    if (matrix.rows() == rows && matrix.cols() == cols) return;
    matrix.resize(rows, cols);
    prefer_huge_pages(matrix.data(), static_cast<std::size_t>(matrix.size()) * sizeof(*matrix.data()));
}

}  // namespace velmora
