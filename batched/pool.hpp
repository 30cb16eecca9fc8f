// The pool that steps many environments of one task: a fixed set of worker threads,
// the calling thread working too, and an interrupt flag that every environment's
// simulator polls through the core's hook, so that a long batch stops within a
// fraction of a second when the caller asks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora_batched {

// Waits a little for `ready` to hold by polling before the caller falls back to blocking:
// between two steps of a training loop the threads would otherwise fall asleep and
// each wake-up costs tens of microseconds.
template <class Ready>
bool poll_briefly(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (unsigned k = 1;; ++k) {
        if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
        if (k % 64 == 0 && std::chrono::steady_clock::now() > deadline) return false;
    }
}

// Thread k first runs jobs k, k + threads, ..., so that an environment mostly stays on
// one core, with its simulator in that core's cache, then takes over any job still
// unclaimed: on a loaded machine a thread that is not scheduled does not hold up the
// whole batch.
class Pool {
public:
    // Asked by the calling thread every 50 ms or so while a batch runs; true stops it.
    using Poll = std::function<bool()>;

    explicit Pool(int threads) {
        for (int k = 1; k < threads; ++k) workers_.emplace_back([this, k] { work(static_cast<std::size_t>(k)); });
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Whether the running batch was asked to stop. Environments' simulators call it
    // through their interrupt hook; on the calling thread it also runs the poll.
    bool cancelled() {
        if (std::this_thread::get_id() == caller_ && poll_ && !cancel_.load(std::memory_order_relaxed)) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_poll_ >= std::chrono::milliseconds(50)) {
                last_poll_ = now;
                if (poll_()) cancel_.store(true);
            }
        }
        return cancel_.load(std::memory_order_relaxed);
    }

    // Runs job(i) for i in [0, n); an exception from a job is kept (the lowest index
    // wins) and rethrown once every job has finished. A job not started when the batch
    // is cancelled is not run. Returns false when the batch was cancelled.
    bool run(std::size_t n, const std::function<void(std::size_t)>& job, Poll poll = nullptr) {
        if (n == 0) return true;
        errors_.assign(n, nullptr);
        cancel_.store(false);
        caller_ = std::this_thread::get_id();
        poll_ = std::move(poll);
        last_poll_ = std::chrono::steady_clock::now();
        if (workers_.empty() || n == 1) {
            for (std::size_t i = 0; i < n; ++i) guarded(job, i);
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job_ = &job;
                count_ = n;
                if (claimed_.size() < n) claimed_ = std::vector<std::atomic<bool>>(n);
                for (std::size_t i = 0; i < n; ++i) claimed_[i].store(false, std::memory_order_relaxed);
                busy_.store(workers_.size());
                generation_.fetch_add(1, std::memory_order_release);
            }
            wake_.notify_all();
            drain(0);
            if (!poll_briefly([this] { return busy_.load(std::memory_order_acquire) == 0; })) {
                std::unique_lock<std::mutex> lock(mutex_);
                while (!done_.wait_for(lock, std::chrono::milliseconds(20), [this] { return busy_.load() == 0; })) {
                    lock.unlock();
                    cancelled();
                    lock.lock();
                }
            }
            job_ = nullptr;
        }
        poll_ = nullptr;
        caller_ = std::thread::id();
        for (auto& e : errors_)
            if (e) std::rethrow_exception(e);
        return !cancel_.load();
    }

private:
    void guarded(const std::function<void(std::size_t)>& job, std::size_t i) {
        if (cancel_.load(std::memory_order_relaxed)) return;
        try {
            job(i);
        } catch (...) {
            errors_[i] = std::current_exception();
        }
    }
    void drain(std::size_t first) {
        const auto claim = [this](std::size_t i) { return !claimed_[i].exchange(true, std::memory_order_acq_rel); };
        for (std::size_t i = first; i < count_; i += workers_.size() + 1)
            if (claim(i)) guarded(*job_, i);
        for (std::size_t i = 0; i < count_; ++i)
            if (!claimed_[i].load(std::memory_order_relaxed) && claim(i)) guarded(*job_, i);
    }
    void work(std::size_t index) {
        uint64_t seen = 0;
        for (;;) {
            const auto fresh = [&] { return stop_.load() || generation_.load(std::memory_order_acquire) != seen; };
            if (!poll_briefly(fresh)) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, fresh);
            }
            if (stop_.load()) return;
            seen = generation_.load(std::memory_order_acquire);
            drain(index);
            if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::vector<std::atomic<bool>> claimed_;
    std::atomic<std::size_t> busy_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> cancel_{false};
    std::vector<std::exception_ptr> errors_;
    // Set by run() before the workers are woken and cleared after they are done, so
    // the workers read them under the generation's release/acquire ordering.
    std::thread::id caller_;
    Poll poll_;
    std::chrono::steady_clock::time_point last_poll_;
};

}  // namespace velmora_batched
