// What the memory system gives K threads at once: each thread owns a buffer of
// the given size and either reads it front to back (streaming, GB/s) or reads
// 8-byte words at random places in it, 8 independent addresses in flight
// (gathers per second: the access pattern of a particle pass over a map that
// does not fit in cache). Threads start together; each is timed on its own.
//   usage: bandwidth BYTES_PER_THREAD K[,K...] [seconds]
// Prints one JSON object.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct Figures {
    double stream_gbps = 0.0;
    double gathers_per_s = 0.0;
    std::uint64_t sink = 0;
};

std::uint64_t stream(const std::vector<std::uint64_t>& buf, double seconds, double& gbps) {
    std::uint64_t acc = 0, passes = 0;
    const auto t0 = clock_type::now();
    double elapsed = 0.0;
    do {
        for (std::size_t i = 0; i < buf.size(); i += 4) acc += buf[i] ^ buf[i + 1] ^ buf[i + 2] ^ buf[i + 3];
        ++passes;
        elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    } while (elapsed < seconds);
    gbps = double(passes) * double(buf.size() * sizeof(std::uint64_t)) / elapsed / 1e9;
    return acc;
}

std::uint64_t gather(const std::vector<std::uint64_t>& buf, double seconds, double& rate) {
    const std::uint64_t mask = buf.size() - 1;  // size is a power of two
    std::uint64_t s[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint64_t acc = 0, done = 0;
    const auto t0 = clock_type::now();
    double elapsed = 0.0;
    do {
        for (int round = 0; round < 4096; ++round) {
            for (int j = 0; j < 8; ++j) {
                s[j] = s[j] * 6364136223846793005ull + 1442695040888963407ull;
                acc += buf[(s[j] >> 20) & mask];
            }
        }
        done += 4096 * 8;
        elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    } while (elapsed < seconds);
    rate = double(done) / elapsed;
    return acc;
}

void run(std::size_t words, int k, double seconds, bool random, std::vector<Figures>& out) {
    std::vector<std::vector<std::uint64_t>> bufs(static_cast<std::size_t>(k));
    for (int t = 0; t < k; ++t) {
        bufs[std::size_t(t)].resize(words);
        for (std::size_t i = 0; i < words; ++i) bufs[std::size_t(t)][i] = i * 2654435761u;
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    out.assign(std::size_t(k), Figures());
    std::vector<std::thread> pool;
    for (int t = 0; t < k; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            Figures& f = out[std::size_t(t)];
            f.sink = random ? gather(bufs[std::size_t(t)], seconds, f.gathers_per_s)
                            : stream(bufs[std::size_t(t)], seconds, f.stream_gbps);
        });
    }
    while (ready.load() < k) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    for (auto& th : pool) th.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BYTES_PER_THREAD K[,K...] [seconds]\n", argv[0]);
        return 2;
    }
    std::size_t words = 1;
    while (words * 2 * sizeof(std::uint64_t) <= std::strtoull(argv[1], nullptr, 10)) words *= 2;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 0.3;
    std::vector<int> ks;
    for (char* p = argv[2]; *p;) {
        ks.push_back(int(std::strtol(p, &p, 10)));
        if (*p == ',') ++p;
    }
    std::uint64_t sink = 0;
    std::printf("{\"bytes_per_thread\": %zu, \"seconds\": %.2f, \"by_k\": {", words * sizeof(std::uint64_t), seconds);
    for (std::size_t i = 0; i < ks.size(); ++i) {
        std::vector<Figures> st, ga;
        run(words, ks[i], seconds, false, st);
        run(words, ks[i], seconds, true, ga);
        double gb = 0.0, gr = 0.0, slowest = 1e300;
        for (const auto& f : st) gb += f.stream_gbps;
        for (const auto& f : ga) {
            gr += f.gathers_per_s;
            if (f.gathers_per_s < slowest) slowest = f.gathers_per_s;
            sink += f.sink;
        }
        for (const auto& f : st) sink += f.sink;
        std::printf("%s\"%d\": {\"stream_gb_per_s\": %.3f, \"gathers_per_s\": %.4g, \"slowest_thread_gathers_per_s\": %.4g}",
                    i ? ", " : "", ks[i], gb, gr, slowest);
    }
    std::printf("}, \"sink\": %llu}\n", static_cast<unsigned long long>(sink % 1000));
    return 0;
}
