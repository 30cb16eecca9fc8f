// The batched engines' pool on its own: what a batch whose jobs fail rethrows, a pool
// inherited by the child of a fork(), back-to-back batches of changing sizes,
// the tuner that picks how many threads take part, and when the helpers poll.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batched/pool.hpp"
#include "map/memory_limit.hpp"
#include "check.hpp"

using velmora_batched::Pool;
using velmora_batched::Tuner;

TEST_CASE("a batch rethrows the failure of its lowest job, a bare bad_alloc naming it") {
    Pool pool(4);
    const auto failing = [](std::size_t i) {
        if (i == 37 || i == 90) throw std::bad_alloc();
        if (i == 60) throw std::runtime_error("sixty");
    };
    std::string message;
    try {
        pool.run(100, failing);
    } catch (const velmora::insufficient_memory& e) {
        message = e.what();
    }
    CHECK_MSG(message == "out of memory in environment 37 of 100", message);
    // the pool runs the next batch in full
    std::vector<std::atomic<int>> ran(100);
    CHECK(pool.run(100, [&](std::size_t i) { ++ran[i]; }));
    for (auto& r : ran) CHECK(r.load() == 1);
}

// Feeds the tuner `epochs` epochs of 8 batches, each taking what `cost` says for the
// number of threads it was given; returns the counts it ran at, an epoch each.
static std::vector<std::size_t> tune(Tuner& tuner, int epochs, const std::function<double(std::size_t)>& cost) {
    std::vector<std::size_t> seen;
    for (int e = 0; e < epochs; ++e) {
        seen.push_back(tuner.threads());
        for (int b = 0; b < 8; ++b) tuner.record(cost(tuner.threads()));
    }
    return seen;
}

TEST_CASE("the tuner keeps every thread while more are faster, and backs off when fewer are") {
    Tuner tuner(15);
    CHECK(tuner.threads() == 15);
    // an idle machine: time falls with threads; a try of 8 is slower, so it goes back to 15
    const auto idle = [](std::size_t t) { return 1.0 / static_cast<double>(t); };
    std::vector<std::size_t> seen = tune(tuner, 40, idle);
    CHECK_MSG(seen[1] == 8 && seen[2] == 15, "ran at " << seen[1] << " then " << seen[2]);
    std::size_t at_all = 0;
    for (std::size_t t : seen) at_all += t == 15;
    CHECK_MSG(at_all >= 36, at_all << " of 40 epochs on every thread");  // a try every 16 epochs
    // a busy machine: one thread is fastest, each halving better than the last; reached
    // within a few tries and kept
    const auto busy = [](std::size_t t) { return static_cast<double>(t); };
    seen = tune(tuner, 60, busy);
    std::size_t at_one = 0;
    for (std::size_t k = 20; k < seen.size(); ++k) at_one += seen[k] == 1;
    CHECK_MSG(at_one >= 36, at_one << " of the last 40 epochs on one thread");
    // idle again: back up to every thread
    seen = tune(tuner, 60, idle);
    std::size_t back = 0;
    for (std::size_t k = 20; k < seen.size(); ++k) back += seen[k] == 15;
    CHECK_MSG(back >= 36, back << " of the last 40 epochs on every thread");
}

TEST_CASE("back-to-back batches of changing sizes, tuned and not, run every job once") {
    // threads that wake after their batch ended must touch neither it nor the next one
    Pool pool(6);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>((round * 37) % 97);
        std::vector<std::atomic<int>> ran(n);
        CHECK(pool.run(n, [&](std::size_t i) { ++ran[i]; }, nullptr, round % 3 != 0));
        for (std::size_t i = 0; i < n; ++i) CHECK_MSG(ran[i].load() == 1, "round " << round << ", job " << i);
    }
}

// Busy for `us` microseconds: unlike a sleep, no timer slack blurs the cost.
static void busy_for(double us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

TEST_CASE("results stay one thread's while the tuner changes the count mid-run") {
    // jobs that slow down with the square of how many run at once, as on a machine with
    // one free core: the tuner backs off from every thread, and chained results carried
    // from batch to batch must come out as a serial loop's
    Pool pool(6);
    const std::size_t n = 24;
    std::vector<uint64_t> state(n), serial(n);
    for (std::size_t i = 0; i < n; ++i) state[i] = serial[i] = i + 1;
    const auto next = [](uint64_t x, uint64_t round) { return x * 6364136223846793005ULL + 1442695040888963407ULL + round; };
    std::atomic<int> running{0};
    std::set<int> counts;
    for (uint64_t round = 0; round < 400; ++round) {
        counts.insert(pool.tuned_threads());
        CHECK(pool.run(
            n,
            [&](std::size_t i) {
                const int now = ++running;
                busy_for(20.0 * now * now);
                state[i] = next(state[i], round);
                --running;
            },
            nullptr, true));
        for (std::size_t i = 0; i < n; ++i) serial[i] = next(serial[i], round);
    }
    CHECK(state == serial);
    CHECK_MSG(counts.count(6) == 1 && counts.count(1) == 1, "ran at " << counts.size() << " counts, least " << *counts.begin());
}

TEST_CASE("the helpers block at once, without polling, while batches come further apart than a poll") {
    Pool pool(4);
    std::vector<std::atomic<int>> ran(16);
    const auto batch_with_gap = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        CHECK(pool.run(16, [&](std::size_t i) { ++ran[i]; }, nullptr, true));
    };
    for (int k = 0; k < 10; ++k) batch_with_gap();  // the latest gaps: long ones only
    const Pool::Counts before = pool.counts();
    for (int k = 0; k < 30; ++k) batch_with_gap();
    const Pool::Counts after = pool.counts();
    CHECK_MSG(after.helper_polled == before.helper_polled, after.helper_polled - before.helper_polled << " waits polled");
    CHECK(after.helper_slept > before.helper_slept);
    CHECK(after.batches == before.batches + 30);
    for (auto& r : ran) CHECK(r.load() == 40);
}

#if !defined(__SANITIZE_THREAD__)  // the sanitizer cannot start threads after a multi-threaded fork
TEST_CASE("a pool runs in a forked child and is dropped there without joining the parent's threads") {
    for (int keep : {0, 1}) {
        auto pool = std::make_unique<Pool>(4);
        std::vector<std::atomic<std::thread::id>> who(64);
        pool->run(64, [&](std::size_t i) { who[i] = std::this_thread::get_id(); });
        const pid_t child = fork();
        if (child == 0) {
            alarm(20);  // a hang ends the child
            std::vector<std::atomic<int>> ran(64);
            const bool finished = pool->run(64, [&](std::size_t i) { ++ran[i]; });
            int bad = finished ? 0 : 1;
            for (auto& r : ran) bad += r.load() != 1;
            if (keep == 0) pool.reset();
            _exit(bad == 0 ? 0 : 3);
        }
        int status = 0;
        CHECK(waitpid(child, &status, 0) == child);
        CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child status " << status);
        // the parent's pool is untouched
        std::vector<std::atomic<int>> ran(64);
        CHECK(pool->run(64, [&](std::size_t i) { ++ran[i]; }));
        for (auto& r : ran) CHECK(r.load() == 1);
    }
}
#endif

int main() { return check::run(); }
