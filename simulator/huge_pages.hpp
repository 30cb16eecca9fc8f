#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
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

// Large arrays that simulators gave up, kept for the next one that needs storage
// of the same size. Pages the process already holds are written many times faster
// than fresh ones, which the kernel faults in and clears one by one, so a new
// simulator per episode (as an environment builds one, dropping the one before)
// runs on the pages of its predecessor. Arrays below kMinimum are left to the
// allocator, which reuses small blocks on its own; at most kLimit bytes are kept,
// the oldest dropped first. The contents of a spare are whatever its last owner
// wrote: only storage the caller writes in full is taken from here.
class Spares {
public:
    static constexpr std::size_t kMinimum = std::size_t(1) << 20;
    static constexpr std::size_t kLimit = std::size_t(96) << 20;

    // Swaps `storage` (empty or not) with a kept array of `elements` elements;
    // false when there is none.
    template <class Storage>
    static bool take(Storage& storage, std::size_t elements) {
        if (elements * sizeof(*storage.data()) < kMinimum) return false;
        Spares& s = instance();
        std::lock_guard<std::mutex> lock(s.mutex_);
        auto& kept = list<Storage>();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (static_cast<std::size_t>(it->size()) != elements) continue;
            using std::swap;
            swap(storage, *it);
            s.bytes_ -= elements * sizeof(*storage.data());
            kept.erase(it);
            return true;
        }
        return false;
    }

    // Keeps the storage of `storage`, which is then left empty, when it is large
    // enough and fits. Called from destructors: a failure only means it is not kept.
    template <class Storage>
    static void give(Storage& storage) noexcept {
        const std::size_t bytes = static_cast<std::size_t>(storage.size()) * sizeof(*storage.data());
        if (bytes < kMinimum || bytes > kLimit) return;
        try {
            Spares& s = instance();
            std::lock_guard<std::mutex> lock(s.mutex_);
            auto& kept = list<Storage>();
            while (s.bytes_ + bytes > kLimit && !kept.empty()) {
                s.bytes_ -= static_cast<std::size_t>(kept.front().size()) * sizeof(*kept.front().data());
                kept.pop_front();
            }
            if (s.bytes_ + bytes > kLimit) return;
            kept.emplace_back();
            using std::swap;
            swap(kept.back(), storage);
            s.bytes_ += bytes;
        } catch (...) {
        }
    }

private:
    // Never destroyed: simulators may be released after static destruction has begun.
    // Held across fork(), so that a child never inherits it locked by a thread that
    // does not exist there.
    static Spares& instance() {
        static Spares* const s = [] {
            Spares* const made = new Spares;
            pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                           [] { instance().mutex_.unlock(); });
            return made;
        }();
        return *s;
    }
    // Guarded by the instance's mutex.
    template <class Storage>
    static std::deque<Storage>& list() {
        static std::deque<Storage>* const kept = new std::deque<Storage>;
        return *kept;
    }

    std::mutex mutex_;
    std::size_t bytes_ = 0;
};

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

// `values` of n elements that the caller writes in full: the storage it has when
// that is large enough, else a spare, else new storage with the hint.
template <class T>
void resize_unwritten(std::vector<T>& values, std::size_t n) {
    if (values.size() == n) return;
    if (n > values.capacity() && Spares::take(values, n)) return;
    resize_fresh(values, n);
}

// An Eigen matrix resized to rows x cols; its elements are left for the caller to
// write. New storage is a spare when one fits, else given the hint.
template <class Matrix>
void resize_fresh(Matrix& matrix, std::ptrdiff_t rows, std::ptrdiff_t cols) {
    if (matrix.rows() == rows && matrix.cols() == cols) return;
    if (matrix.size() != rows * cols && Spares::take(matrix, static_cast<std::size_t>(rows * cols))) {
        matrix.resize(rows, cols);
        return;
    }
    matrix.resize(rows, cols);
    prefer_huge_pages(matrix.data(), static_cast<std::size_t>(matrix.size()) * sizeof(*matrix.data()));
}

}  // namespace velmora
