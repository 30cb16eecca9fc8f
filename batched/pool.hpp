// The pool that steps many environments of one task: a fixed set of worker threads,
// the calling thread working too, and an interrupt flag that every environment's
// simulator polls through the core's hook, so that a long batch stops within a
// fraction of a second when the caller asks.
#pragma once

#include <pthread.h>
#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "map/memory_limit.hpp"

namespace velmora_batched {

// How long a thread polls before it blocks.
inline constexpr std::chrono::microseconds kSpin{100};

// Waits a little for `ready` to hold by polling before the caller falls back to blocking:
// between two steps of a training loop the threads would otherwise fall asleep and
// each wake-up costs tens of microseconds. No yield in the loop: on a core shared with
// another process it can hand that process a whole time slice while the batch waits.
template <class Ready>
bool poll_briefly(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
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

// How many of the pool's threads take part in a batch of steps: the count whose batches
// took the least time per job lately. It starts at all of them and tries the next count
// down or up (halving or doubling) for an epoch now and then, and goes on in the same
// direction while that is faster, so that a pool sized for an idle machine backs off to
// fewer threads when the machine is busy, and grows again when it is not. Which thread
// runs a job never changes its result.
class Tuner {
public:
    explicit Tuner(int most) {
        for (int t = 1; t < most; t *= 2) levels_.push_back(t);
        levels_.push_back(std::max(most, 1));
        mean_.assign(levels_.size(), 0.0);
        best_ = current_ = levels_.size() - 1;
    }
    std::size_t threads() const { return static_cast<std::size_t>(levels_[current_]); }

    // `seconds` for `jobs` jobs. Batches shorter than kSample are pooled into one
    // sample, so that an epoch of 8 samples spans at least 2 ms whatever the batch size,
    // longer than the scheduler's hiccups on a busy machine.
    void record(double seconds, std::size_t jobs = 1) {
        // the first short batches after a change of count are the scheduler's, spreading
        // the woken threads over the cores: a try of more threads would look slower than it is
        if (settle_ > 0.0) {
            settle_ -= seconds;
            if (settle_ > 0.0) return;
        }
        sample_seconds_ += seconds;
        sample_jobs_ += static_cast<double>(jobs);
        if (sample_seconds_ < kSample) return;
        times_[batches_] = sample_seconds_ / sample_jobs_;
        sample_seconds_ = sample_jobs_ = 0.0;
        if (++batches_ < kEpoch) return;
        batches_ = 0;
        // the epoch's median: a batch that lost its core to another process says little;
        // and the latest epoch's alone, since the load changes and an old figure would hold a climb back
        std::nth_element(times_, times_ + kEpoch / 2, times_ + kEpoch);
        mean_[current_] = times_[kEpoch / 2];
        const std::size_t before = current_;
        decide();
        if (current_ != before) settle_ = kSettle;
    }

private:
    static constexpr unsigned kEpoch = 8;          // samples per measurement
    static constexpr double kSample = 250e-6;      // least seconds of batches in one sample
    static constexpr double kSettle = 2e-3;        // seconds of batches not measured after a change
    static constexpr unsigned kExploreEvery = 16;  // epochs between tries of another count

    void decide() {
        if (exploring_) {
            exploring_ = false;
            // fewer threads that are about as fast are better: they leave the cores to others
            const double margin = current_ < best_ ? 1.05 : 1.0;
            if (mean_[current_] < mean_[best_] * margin) {
                best_ = current_;
                if (explore(direction_)) return;  // faster: one more step the same way
            } else {
                direction_ = -direction_;
            }
            current_ = best_;
            return;
        }
        if (++epochs_ % kExploreEvery == 1 && !explore(direction_)) {
            direction_ = -direction_;
            explore(direction_);
        }
    }

    bool explore(int direction) {
        const long next = static_cast<long>(best_) + direction;
        if (next < 0 || next >= static_cast<long>(levels_.size())) return false;
        current_ = static_cast<std::size_t>(next);
        exploring_ = true;
        return true;
    }

    std::vector<int> levels_;
    std::vector<double> mean_;  // seconds per job at each count, the median of its latest epoch
    std::size_t best_ = 0, current_ = 0;
    int direction_ = -1;
    bool exploring_ = false;
    unsigned epochs_ = 0, batches_ = 0;
    double times_[kEpoch] = {};  // seconds per job of the epoch's samples so far
    double sample_seconds_ = 0.0, sample_jobs_ = 0.0;  // the sample being gathered
    double settle_ = 0.0;                               // seconds of batches still to pass unmeasured
};

// Thread k first runs jobs k, k + threads, ..., so that an environment mostly stays on
// one core, with its simulator in that core's cache, then takes over any job still
// unclaimed. A batch ends when its last job is done, not when every thread has looked
// at it: on a machine busier than the pool was sized for, a thread that is not
// scheduled neither holds a job back nor holds up the batch, and the pool runs no
// slower than the calling thread alone would (bar a job that a thread was
// descheduled in the middle of).
//
// In the child of a fork() only the forking thread exists: the pool then starts its
// threads anew on its next batch, unless a batch was running when the process forked
// (its jobs' state is half-written), and never joins or signals the parent's threads.
class Pool {
public:
    // Asked by the calling thread every 50 ms or so while a batch runs; true stops it.
    using Poll = std::function<bool()>;

    // Raised in the child of a fork() by a pool whose batch the fork cut short.
    static constexpr const char* kLostInFork =
        "the batched environments were inside a call on another thread when this process forked, so their "
        "state is lost here; build new ones in this process";

    explicit Pool(int threads)
        : helpers_(static_cast<std::size_t>(std::max(threads, 1) - 1)), owner_(getpid()), tuner_(std::max(threads, 1)) {
        crew_ = start_crew();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        // In a child the crew's threads do not exist and may have held its mutex or waited
        // on its condition variables: joining would crash and signalling may hang, so the
        // crew is leaked on purpose.
        if (forked()) {
            (void)crew_.release();
            return;
        }
        if (crew_) halt(*crew_);
    }
    int threads() const { return static_cast<int>(helpers_) + 1; }
    // How many threads the tuner runs batches on now, at most threads(); safe to ask
    // while a batch runs on another thread.
    int tuned_threads() const { return static_cast<int>(tuned_threads_.load(std::memory_order_relaxed)); }

    // What the benchmarks read to tell a pool that spins from one that sleeps: how
    // the waits went, the helpers' for a batch (how many, how many polled, were caught
    // by the poll, blocked) and the caller's for its end.
    struct Counts {
        uint64_t batches = 0, helper_waits = 0, helper_polled = 0, helper_spun = 0, helper_slept = 0, caller_spun = 0,
                 caller_slept = 0;
    };
    Counts counts() const {
        Counts c;
        c.batches = batches_.load(std::memory_order_relaxed);
        c.helper_waits = helper_waits_.load(std::memory_order_relaxed);
        c.helper_polled = helper_polled_.load(std::memory_order_relaxed);
        c.helper_spun = helper_spun_.load(std::memory_order_relaxed);
        c.helper_slept = helper_slept_.load(std::memory_order_relaxed);
        c.caller_spun = caller_spun_.load(std::memory_order_relaxed);
        c.caller_slept = caller_slept_.load(std::memory_order_relaxed);
        return c;
    }

    // Whether this is the child of a fork() since the threads were started.
    bool forked() const { return getpid() != owner_; }
    // Whether a batch was running in the parent when this child was forked.
    bool lost_in_fork() const { return forked() && running_.load(); }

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
    // wins) and rethrown once every job has finished, a bare std::bad_alloc as
    // velmora::insufficient_memory naming the job. A job not started when the batch
    // is cancelled is not run. Returns false when the batch was cancelled. Every batch
    // runs on as many threads as the tuner finds fastest; `tuned`: a batch like the ones
    // before and after it (steps, not resets), timed for the tuner.
    bool run(std::size_t n, const std::function<void(std::size_t)>& job, Poll poll = nullptr, bool tuned = false) {
        if (n == 0) return true;
        adopt();
        touch_thread_locals();
        first_error_ = nullptr;
        first_failed_ = n;
        running_.store(true);
        struct Finished {
            std::atomic<bool>& running;
            ~Finished() { running.store(false); }
        } finished{running_};
        cancel_.store(false);
        caller_ = std::this_thread::get_id();
        poll_ = std::move(poll);
        last_poll_ = std::chrono::steady_clock::now();
        // resets too run on the tuner's count: a machine too busy for more threads in
        // a batch of steps is as busy for one with resets
        const std::size_t active = std::min(n, std::min(tuner_.threads(), helpers_ + 1));
        const auto started = std::chrono::steady_clock::now();
        // the helpers poll for the next batch only while most of the latest ones came
        // within a poll of the one before: when the caller takes longer between batches,
        // polling would only burn cores that the caller and other processes need
        if (ended_ != std::chrono::steady_clock::time_point{})
            recent_gaps_ = static_cast<uint8_t>((recent_gaps_ << 1) | (started - ended_ <= kSpin ? 1 : 0));
        const bool spin = __builtin_popcount(recent_gaps_) >= 4;
        if (helpers_ == 0 || active <= 1) {
            for (std::size_t i = 0; i < n; ++i) guarded(job, i);
        } else {
            Crew& crew = *crew_;
            // a batch of its own: a thread that wakes after it ended finds every job
            // claimed there and calls none, whatever the next batch is doing
            const auto batch = std::make_shared<Batch>(job, n, active);
            {
                std::lock_guard<std::mutex> lock(crew.mutex);
                std::atomic_store_explicit(&batch_, batch, std::memory_order_release);
                crew.active.store(active, std::memory_order_relaxed);
                crew.spin.store(spin, std::memory_order_relaxed);
                crew.generation.fetch_add(1, std::memory_order_release);
            }
            // only the threads that take part: the others sleep on, leaving their cores alone
            for (std::size_t k = 1; k < active; ++k) crew.wake[k].notify_one();
            drain(crew, *batch, 0);
            const auto finished_jobs = [&batch] { return batch->remaining.load(std::memory_order_acquire) == 0; };
            if (poll_briefly(finished_jobs)) {
                caller_spun_.fetch_add(1, std::memory_order_relaxed);
            } else {
                caller_slept_.fetch_add(1, std::memory_order_relaxed);
                std::unique_lock<std::mutex> lock(crew.mutex);
                while (!crew.done.wait_for(lock, std::chrono::milliseconds(20), finished_jobs)) {
                    lock.unlock();
                    cancelled();
                    lock.lock();
                }
            }
        }
        poll_ = nullptr;
        caller_ = std::thread::id();
        ended_ = std::chrono::steady_clock::now();
        batches_.fetch_add(1, std::memory_order_relaxed);
        if (tuned && helpers_ > 0 && !cancel_.load()) {
            tuner_.record(std::chrono::duration<double>(ended_ - started).count(), n);
            tuned_threads_.store(std::min(tuner_.threads(), helpers_ + 1), std::memory_order_relaxed);
        }
        if (first_error_) {
            const std::exception_ptr error = std::move(first_error_);
            first_error_ = nullptr;
            try {
                std::rethrow_exception(error);
            } catch (const velmora::insufficient_memory&) {
                throw;
            } catch (const std::bad_alloc&) {
                throw velmora::insufficient_memory("out of memory in environment " + std::to_string(first_failed_) +
                                                   " of " + std::to_string(n));
            }
        }
        return !cancel_.load();
    }

private:
    // The threads and what they wait on, replaced whole in a forked child.
    struct Crew {
        std::vector<std::thread> threads;
        std::mutex mutex;
        std::unique_ptr<std::condition_variable[]> wake;  // one per helper, by its index
        std::condition_variable done;
        std::size_t ready = 0;
        std::atomic<std::size_t> active{0};  // threads taking part in the latest batch
        std::atomic<bool> spin{true};         // whether they poll for the next one before blocking
        std::atomic<uint64_t> generation{0};
        std::atomic<bool> stop{false};
    };

    // One run's jobs: which are claimed, how many are not yet done, and how many threads
    // take part (those of index below `stride`). Kept alive by every thread that looks
    // at it, so a late one never reads a later batch's state.
    struct Batch {
        Batch(const std::function<void(std::size_t)>& j, std::size_t n, std::size_t s)
            : job(&j), count(n), stride(s), claimed(new std::atomic<bool>[n]), remaining(n) {
            for (std::size_t i = 0; i < n; ++i) claimed[i].store(false, std::memory_order_relaxed);
        }
        // called only after a claim succeeds, so never once the run has returned
        const std::function<void(std::size_t)>* job;
        const std::size_t count, stride;
        std::unique_ptr<std::atomic<bool>[]> claimed;
        std::atomic<std::size_t> remaining;
    };

    // A thread's first exception allocates the runtime's thread-local block for it,
    // and glibc ends the process when that allocation fails: done while memory is there.
    // The block is asked for directly: std::uncaught_exceptions is declared pure, so a
    // call whose result is unused may be dropped.
    static void touch_thread_locals() {
        abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
        static_cast<void>(globals);
    }

    static double stack_bytes() {
        pthread_attr_t attr;
        std::size_t bytes = 0;
        if (pthread_getattr_default_np(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &bytes);
            pthread_attr_destroy(&attr);
        }
        return static_cast<double>(bytes);
    }

    // The helpers, each running once before this returns. A thread that cannot be
    // started is std::bad_alloc (MemoryError in Python), the others stopped first.
    std::unique_ptr<Crew> start_crew() {
        auto crew = std::make_unique<Crew>();
        crew->wake.reset(new std::condition_variable[helpers_ + 1]);
        crew->threads.reserve(helpers_);
        Crew* c = crew.get();
        try {
            for (std::size_t k = 1; k <= helpers_; ++k) c->threads.emplace_back([this, c, k] { work(*c, k); });
        } catch (const std::exception& e) {
            halt(*c);
            char text[96];
            std::snprintf(text, sizeof text, "; a thread's stack needs %.1f MiB", stack_bytes() / double(1 << 20));
            throw velmora::insufficient_memory("could not start the pool's thread " + std::to_string(c->threads.size() + 1) +
                                               " of " + std::to_string(helpers_) + " (" + e.what() + ")" +
                                               (stack_bytes() > 0 ? text : ""));
        }
        std::unique_lock<std::mutex> lock(c->mutex);
        c->done.wait(lock, [c, this] { return c->ready == helpers_; });
        return crew;
    }

    static void halt(Crew& crew) {
        {
            std::lock_guard<std::mutex> lock(crew.mutex);
            crew.stop.store(true);
        }
        for (std::size_t k = 1; k <= crew.threads.size(); ++k) crew.wake[k].notify_all();
        for (auto& t : crew.threads) t.join();
    }

    // In a forked child: the parent's threads are gone, so the crew is left as it is
    // and a new one started; a batch the fork cut short cannot be finished.
    void adopt() {
        if (!forked()) return;
        if (running_.load()) throw std::runtime_error(kLostInFork);
        (void)crew_.release();
        crew_ = start_crew();
        owner_ = getpid();
    }

    void guarded(const std::function<void(std::size_t)>& job, std::size_t i) {
        if (cancel_.load(std::memory_order_relaxed)) return;
        try {
            job(i);
        } catch (...) {
            // Only the first is kept: out of memory, each exception held would take a
            // block of the runtime's small emergency reserve, and its exhaustion terminates.
            std::lock_guard<std::mutex> lock(error_mutex_);
            if (i < first_failed_) {
                first_failed_ = i;
                first_error_ = std::current_exception();
            }
        }
    }
    void drain(Crew& crew, Batch& b, std::size_t first) {
        const auto claim = [&b](std::size_t i) { return !b.claimed[i].exchange(true, std::memory_order_acq_rel); };
        const auto run_one = [&](std::size_t i) {
            guarded(*b.job, i);
            if (b.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(crew.mutex);
                crew.done.notify_all();
            }
        };
        for (std::size_t i = first; i < b.count; i += b.stride)
            if (claim(i)) run_one(i);
        for (std::size_t i = 0; i < b.count; ++i)
            if (!b.claimed[i].load(std::memory_order_relaxed) && claim(i)) run_one(i);
    }
    void work(Crew& crew, std::size_t index) {
        touch_thread_locals();
        {
            std::lock_guard<std::mutex> lock(crew.mutex);
            ++crew.ready;
        }
        crew.done.notify_all();
        uint64_t seen = 0;
        for (;;) {
            const auto fresh = [&] {
                return crew.stop.load() || (crew.generation.load(std::memory_order_acquire) != seen &&
                                            index < crew.active.load(std::memory_order_relaxed));
            };
            helper_waits_.fetch_add(1, std::memory_order_relaxed);
            const bool poll = crew.spin.load(std::memory_order_relaxed) && !fresh();
            if (poll) helper_polled_.fetch_add(1, std::memory_order_relaxed);
            if (poll && poll_briefly(fresh)) {
                helper_spun_.fetch_add(1, std::memory_order_relaxed);
            } else if (!fresh()) {
                helper_slept_.fetch_add(1, std::memory_order_relaxed);
                std::unique_lock<std::mutex> lock(crew.mutex);
                crew.wake[index].wait(lock, fresh);
            }
            if (crew.stop.load()) return;
            seen = crew.generation.load(std::memory_order_acquire);
            const std::shared_ptr<Batch> batch = std::atomic_load_explicit(&batch_, std::memory_order_acquire);
            if (batch && index < batch->stride) drain(crew, *batch, index);
        }
    }

    const std::size_t helpers_;
    pid_t owner_;
    std::unique_ptr<Crew> crew_;
    std::atomic<bool> running_{false};
    std::shared_ptr<Batch> batch_;  // the latest run's, read and written atomically
    Tuner tuner_;                   // the calling thread's alone, as are the two below
    std::chrono::steady_clock::time_point ended_{};  // when the latest batch ended
    uint8_t recent_gaps_ = 0xff;  // a bit per latest batch: whether it came within kSpin of the one before
    std::atomic<bool> cancel_{false};
    std::mutex error_mutex_;
    std::exception_ptr first_error_;  // of job first_failed_, under error_mutex_
    std::size_t first_failed_ = 0;
    // Set by run() before the workers are woken and cleared after they are done, so
    // the workers read them under the generation's release/acquire ordering.
    std::thread::id caller_;
    Poll poll_;
    std::chrono::steady_clock::time_point last_poll_;
    std::atomic<std::size_t> tuned_threads_{helpers_ + 1};  // the tuner's count, for other threads to read
    std::atomic<uint64_t> batches_{0}, helper_waits_{0}, helper_polled_{0}, helper_spun_{0}, helper_slept_{0};
    std::atomic<uint64_t> caller_spun_{0}, caller_slept_{0};
};

}  // namespace velmora_batched
