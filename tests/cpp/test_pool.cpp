// The batched engines' pool on its own: what a batch whose jobs fail rethrows, and a
// pool inherited by the child of a fork().
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batched/pool.hpp"
#include "map/memory_limit.hpp"
#include "check.hpp"

using velmora_batched::Pool;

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
