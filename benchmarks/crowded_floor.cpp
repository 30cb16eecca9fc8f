// The floor of the crowded step, on the realistic spill. In one process, round
// after round, each figure beside the others:
//   spill    the spill as the module steps it (ns per particle-step);
//   drift    (a) free drift of the spill's cloud at the end of the release: the same
//            map, generated current, wind and time step, cells never full;
//   crowded  (b) the same drift through the crowded pass (the index of free cells
//            kept up to date on every move), which never needs to search;
//   replay   (c) the spill with every search answered from a recording of the
//            spill's own searches, the generator advanced as far as each search
//            advanced it: the crowded step without its search. It must end in the
//            spill's state (the fingerprints);
//   kernels  (d) the near path's searches of a sample of steps replayed outside
//            the step from their recorded column windows (ns per search): the
//            current grouped scheme (rings 1-3, 4-7, 8-11), the pick with the ring
//            given (pick_near on the 2d + 1 windows |j| <= d of ring d, the ring
//            found), and those 2d + 1 words read alone, the loop set by d.
// The search costs in place (spill - replay) per search; the spill's floor is the
// drift plus the searches per particle-step times the pick with the ring given.
//
//   crowded_floor spill MAP.csv SX SY FUEL FLOW CAPACITY SEED WX WY STEPS DRIFT_STEPS ROUNDS WINDOW_EVERY DUMP
//   crowded_floor growth MAP.csv POSITIONS.f64 STEPS REPEATS CAPACITY SEED DT KW KC GAMMA WX WY SX SY
// The spill writes the final positions of the spill and of the replay to DUMP.spill
// and DUMP.replay (2 x n doubles, column-major). Growth: free drift of the given
// particles at the given capacity, ns per particle-step, then the same episode
// recorded for the share of particle-steps that search and the mean ring found.
// Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "simulator/near_rings.hpp"
#include "simulator/simulator.hpp"

#if !VELMORA_STEP_PROBES
#error "crowded_floor needs the core built with the step's probes"
#endif

namespace {

using velmora::SearchTape;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "crowded_floor: %s\n", what.c_str());
    std::exit(2);
}

double number(const char* text, const char* name) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value)) fail(std::string("bad ") + name + ": " + text);
    return value;
}

long whole(const char* text, const char* name, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) fail(std::string("bad ") + name + ": " + text);
    return value;
}

Eigen::MatrixXd read_positions(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) fail("cannot open " + path);
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (bytes <= 0 || bytes % long(2 * sizeof(double)) != 0) fail(path + " does not hold 2 x n doubles");
    Eigen::MatrixXd m(2, bytes / long(2 * sizeof(double)));
    const std::size_t want = std::size_t(m.size());
    const bool read = std::fread(m.data(), sizeof(double), want, f) == want;
    std::fclose(f);
    if (!read) fail("short read from " + path);
    return m;
}

void dump(const SIMULATOR& sim, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write " + path);
    const std::size_t n = static_cast<std::size_t>(sim.contamination_position.size());
    const bool ok = std::fwrite(sim.contamination_position.data(), sizeof(double), n, f) == n;
    if (std::fclose(f) != 0 || !ok) fail("cannot write " + path);
}

// Positions, counts and the generator's next outputs.
std::string fingerprint(const SIMULATOR& sim) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, std::size_t bytes) {
        const unsigned char* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(sim.contamination_position.data(), sizeof(double) * static_cast<std::size_t>(sim.contamination_position.size()));
    mix(sim.density.data(), sizeof(int) * static_cast<std::size_t>(sim.density.size()));
    velmora::BlockMT19937 next = sim.generator;
    for (int i = 0; i < 4; ++i) {
        const uint32_t w = next();
        mix(&w, sizeof w);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

struct Run {
    long long particle_steps = 0;
    double seconds = 0.0;
    double ns() const { return 1e9 * seconds / static_cast<double>(particle_steps); }
};

// Step calls only are timed, as the runner times them from Python.
Run timed_steps(SIMULATOR& sim, long steps) {
    Run run;
    for (long s = 0; s < steps; ++s) {
        run.particle_steps += sim.contamination_position.cols();
        const auto t0 = Clock::now();
        sim.step();
        run.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return run;
}

struct Spill {
    std::string map;
    int sx = 0, sy = 0, fuel = 0, capacity = 0, seed = 0;
    double flow = 0, wx = 0, wy = 0;
    long steps = 0, drift_steps = 0, release_steps = 0;

    std::unique_ptr<SIMULATOR> start() const {
        auto sim = std::make_unique<SIMULATOR>(map, velmora::parameters().flow(flow).number_of_sources(1)
                .max_contamination_value(capacity).source_fuel(fuel).random_seed(seed).triangular(false));
        sim->reset(seed, source(), Eigen::MatrixXd(), Eigen::MatrixXd(), wind(), Eigen::MatrixXd());
        return sim;
    }
    // The cloud drifting on the same map, current, wind and time step, never full.
    std::unique_ptr<SIMULATOR> drift(const Eigen::MatrixXd& cloud, int pass) const {
        auto sim = std::make_unique<SIMULATOR>(map, velmora::parameters().flow(0.0).number_of_sources(1)
                .max_contamination_value(INT32_MAX).source_fuel(0).random_seed(seed).triangular(false));
        sim->reset(seed, source(), Eigen::MatrixXd(), Eigen::MatrixXd(), wind(), cloud);
        sim->probes.pass = pass;
        return sim;
    }
    Eigen::MatrixXi source() const {
        Eigen::MatrixXi s(2, 1);
        s << sx, sy;
        return s;
    }
    Eigen::VectorXd wind() const {
        Eigen::VectorXd w(2);
        w << wx, wy;
        return w;
    }
};

// An engine that hands out the outputs a recorded search drew, in order.
struct Replayed {
    const uint32_t* w;
    uint32_t peek() const { return *w; }
    void consume(std::size_t n) { w += n; }
    uint32_t operator()() { return *w++; }
};

using Kept = SearchTape::Kept;
using namespace velmora::search;

// The pick with the ring given: ring r (at most kFarQuickRings) among its 2r + 1
// columns, the column found counted from the group's column -d.
template <int r>
__attribute__((always_inline)) inline void pick_in_ring(const Kept& e, const uint64_t* win, Replayed& g,
                                                        int64_t& column, int64_t& k) {
    pick_near<2 * r + 1>(g, win + e.reach - r, kRings.near + r * kQuickRow + kFarQuickRings - r, column, k);
    column += e.reach - r;
}

VELMORA_POPCOUNT_CLONES __attribute__((noinline)) int64_t pick_kernel(const SearchTape& t, int64_t& wrong) {
    int64_t sum = 0;
    for (const Kept& e : t.kept) {
        Replayed g{t.words.data() + e.first_word};
        const uint64_t* win = t.windows.data() + e.first_window;
        int64_t column = 0, k = 0;
        switch (e.ring) {
            case 1: pick_in_ring<1>(e, win, g, column, k); break;
            case 2: pick_in_ring<2>(e, win, g, column, k); break;
            case 3: pick_in_ring<3>(e, win, g, column, k); break;
            case 4: pick_in_ring<4>(e, win, g, column, k); break;
            case 5: pick_in_ring<5>(e, win, g, column, k); break;
            case 6: pick_in_ring<6>(e, win, g, column, k); break;
            case 7: pick_in_ring<7>(e, win, g, column, k); break;
            case 8: pick_in_ring<8>(e, win, g, column, k); break;
            case 9: pick_in_ring<9>(e, win, g, column, k); break;
            case 10: pick_in_ring<10>(e, win, g, column, k); break;
            default: pick_in_ring<11>(e, win, g, column, k); break;
        }
        wrong += (column != e.column) | (k != e.k);
        sum += column * 64 + k;
    }
    return sum;
}

// The near path's scheme as the search runs it: groups of rings 1-3, 4-7 and
// 8-11, each read and tested only when the ones before have no candidate.
VELMORA_POPCOUNT_CLONES __attribute__((noinline)) int64_t grouped_kernel(const SearchTape& t, int64_t& wrong) {
    int64_t sum = 0;
    constexpr int32_t centre = kFarQuickRings;
    for (const Kept& e : t.kept) {
        Replayed g{t.words.data() + e.first_word};
        const uint64_t* win = t.windows.data() + e.first_window + e.reach;  // column 0
        uint64_t windows[kQuickRow];
        uint64_t pairs[kFarQuickRings + 1];
        windows[centre] = win[0];
        pairs[0] = windows[centre];
        auto nearest_in = [&](int32_t low, int32_t high) -> int32_t {
            for (int32_t c = low; c <= high; ++c) {
                windows[centre - c] = win[-c];
                windows[centre + c] = win[c];
                pairs[c] = windows[centre - c] | windows[centre + c];
            }
            return nearest_ring(pairs, low, high);
        };
        int64_t column = 0, k = 0, reach = 0;
        auto settle = [&](int32_t r, auto d) {
            reach = d();
            pick_near<2 * decltype(d)::value + 1>(g, windows + centre - d(), kRings.near + r * kQuickRow + centre - d(),
                                                  column, k);
        };
        const int32_t first = nearest_in(1, 3);
        if (first != 0) {
            settle(first, Reach<3>());
        } else {
            const int32_t second = nearest_in(4, kQuickRings);
            if (second != 0) settle(second, Reach<kQuickRings>());
            else settle(nearest_in(kQuickRings + 1, kFarQuickRings), Reach<kFarQuickRings>());
        }
        column += e.reach - reach;  // as an offset from column -e.reach
        wrong += (column != e.column) | (k != e.k);
        sum += column * 64 + k;
    }
    return sum;
}

// The 2r + 1 words of each search's ring read, the loop set by r.
__attribute__((noinline)) int64_t read_kernel(const SearchTape& t, int64_t& wrong) {
    uint64_t acc = 0;
    for (const Kept& e : t.kept) {
        const uint64_t* win = t.windows.data() + e.first_window + e.reach - e.ring;
        const int n = 2 * e.ring + 1;
        for (int c = 0; c < n; ++c) acc ^= win[c];
    }
    (void)wrong;
    return static_cast<int64_t>(acc);
}

// ns per search of the fastest of the kernel's passes over the recording, passes
// repeated for at least 50 ms; the answers not the recorded ones are counted.
template <class Kernel>
double time_kernel(const SearchTape& t, Kernel kernel, int64_t& wrong, int64_t& checksum) {
    double best = 1e300;
    double spent = 0;
    for (int pass = 0; pass < 3 || spent < 0.05; ++pass) {
        int64_t w = 0;
        const auto t0 = Clock::now();
        checksum = kernel(t, w);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        spent += s;
        best = std::min(best, s);
        wrong = w;
    }
    return 1e9 * best / static_cast<double>(t.kept.size());
}

std::string list(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%.4f", i ? ", " : "", v[i]);
        out += b;
    }
    return out + "]";
}

int spill_mode(int argc, char** argv) {
    if (argc != 16) fail("usage: crowded_floor spill MAP.csv SX SY FUEL FLOW CAPACITY SEED WX WY STEPS DRIFT_STEPS ROUNDS WINDOW_EVERY DUMP");
    Spill p;
    p.map = argv[2];
    p.sx = static_cast<int>(whole(argv[3], "SX", 0, INT32_MAX));
    p.sy = static_cast<int>(whole(argv[4], "SY", 0, INT32_MAX));
    p.fuel = static_cast<int>(whole(argv[5], "FUEL", 1, INT32_MAX));
    p.flow = number(argv[6], "FLOW");
    p.capacity = static_cast<int>(whole(argv[7], "CAPACITY", 1, INT32_MAX));
    p.seed = static_cast<int>(whole(argv[8], "SEED", 0, INT32_MAX));
    p.wx = number(argv[9], "WX");
    p.wy = number(argv[10], "WY");
    p.steps = whole(argv[11], "STEPS", 1, 1L << 30);
    p.drift_steps = whole(argv[12], "DRIFT_STEPS", 1, 1L << 30);
    const long rounds = whole(argv[13], "ROUNDS", 1, 1000);
    const long every = whole(argv[14], "WINDOW_EVERY", 1, 1L << 30);
    const std::string out = argv[15];
    // At the default dt every step releases `flow` particles until the fuel is spent.
    p.release_steps = static_cast<long>(std::ceil(p.fuel / p.flow));

    // The recording: the spill itself, with every search kept.
    SearchTape tape;
    Eigen::MatrixXd cloud;
    long long particle_steps = 0;
    std::string recorded;
    try {
        auto sim = p.start();
        sim->probes.tape = &tape;
        for (long s = 0; s < p.steps; ++s) {
            tape.keep_windows = s % every == 0;
            particle_steps += sim->contamination_position.cols();
            sim->step();
            if (s + 1 == p.release_steps) cloud = sim->contamination_position;
        }
        recorded = fingerprint(*sim);
        // The drift's generated current is the spill's.
        const auto drift = p.drift(cloud, -1);
        if (drift->column_factors != sim->column_factors || drift->row_factors != sim->row_factors ||
            !drift->separable_current || !sim->separable_current)
            fail("the drift's current is not the spill's");
    } catch (const std::exception& error) {
        fail(error.what());
    }
    if (cloud.cols() == 0) fail("the spill ends before its fuel is spent");
    tape.mode = SearchTape::Mode::replay;
    tape.keep_windows = false;

    std::vector<double> spill_ns, drift_ns, crowded_ns, replay_ns, grouped_ns, pick_ns, read_ns;
    std::string spill_print, replay_print, drift_print, crowded_print;
    int64_t wrong_grouped = 0, wrong_pick = 0, wrong = 0, checksum = 0, pick_sum = 0, grouped_sum = 0;
    for (long r = 0; r < rounds; ++r) {
        {
            auto sim = p.start();
            const Run run = timed_steps(*sim, p.steps);
            if (run.particle_steps != particle_steps) fail("the spill did other work than its recording");
            spill_ns.push_back(run.ns());
            spill_print = fingerprint(*sim);
            if (r == 0) dump(*sim, out + ".spill");
        }
        for (int pass = 0; pass < 2; ++pass) {
            auto sim = p.drift(cloud, pass);
            const Run run = timed_steps(*sim, p.drift_steps);
            (pass == 0 ? drift_ns : crowded_ns).push_back(run.ns());
            (pass == 0 ? drift_print : crowded_print) = fingerprint(*sim);
        }
        {
            auto sim = p.start();
            tape.next = 0;
            sim->probes.tape = &tape;
            const Run run = timed_steps(*sim, p.steps);
            if (tape.next != tape.offsets.size()) fail("the replay took fewer answers than recorded");
            replay_ns.push_back(run.ns());
            replay_print = fingerprint(*sim);
            if (r == 0) dump(*sim, out + ".replay");
        }
        grouped_ns.push_back(time_kernel(tape, grouped_kernel, wrong_grouped, grouped_sum));
        pick_ns.push_back(time_kernel(tape, pick_kernel, wrong_pick, pick_sum));
        read_ns.push_back(time_kernel(tape, read_kernel, wrong, checksum));
    }
    std::printf("{\"particle_steps\": %lld, \"steps\": %ld, \"release_steps\": %ld, \"cloud\": %ld, "
                "\"drift_steps\": %ld, \"searches\": %lld, \"gave_up\": %lld, \"near\": %lld, "
                "\"near_words\": %lld, \"ring_sum\": %lld, \"kept\": %zu, \"kept_words\": %zu, "
                "\"window_every\": %ld, \"spill_ns\": %s, \"drift_ns\": %s, \"crowded_ns\": %s, "
                "\"replay_ns\": %s, \"grouped_ns\": %s, \"pick_ns\": %s, \"read_ns\": %s, "
                "\"wrong_grouped\": %lld, \"wrong_pick\": %lld, \"checksums\": [%lld, %lld, %lld], "
                "\"fingerprints\": {\"recording\": \"%s\", \"spill\": \"%s\", \"replay\": \"%s\", "
                "\"drift\": \"%s\", \"crowded\": \"%s\"}}\n",
                particle_steps, p.steps, p.release_steps, static_cast<long>(cloud.cols()), p.drift_steps,
                static_cast<long long>(tape.searches), static_cast<long long>(tape.gave_up),
                static_cast<long long>(tape.near), static_cast<long long>(tape.near_words),
                static_cast<long long>(tape.ring_sum), tape.kept.size(), tape.windows.size(), every,
                list(spill_ns).c_str(), list(drift_ns).c_str(), list(crowded_ns).c_str(), list(replay_ns).c_str(),
                list(grouped_ns).c_str(), list(pick_ns).c_str(), list(read_ns).c_str(),
                static_cast<long long>(wrong_grouped), static_cast<long long>(wrong_pick),
                static_cast<long long>(grouped_sum), static_cast<long long>(pick_sum),
                static_cast<long long>(checksum), recorded.c_str(), spill_print.c_str(), replay_print.c_str(),
                drift_print.c_str(), crowded_print.c_str());
    return 0;
}

int growth_mode(int argc, char** argv) {
    if (argc != 16) fail("usage: crowded_floor growth MAP.csv POSITIONS.f64 STEPS REPEATS CAPACITY SEED DT KW KC GAMMA WX WY SX SY");
    const std::string map = argv[2];
    const Eigen::MatrixXd start = read_positions(argv[3]);
    const long steps = whole(argv[4], "STEPS", 1, 1L << 30);
    const long repeats = whole(argv[5], "REPEATS", 1, 1000);
    const int capacity = static_cast<int>(whole(argv[6], "CAPACITY", 1, INT32_MAX));
    const int seed = static_cast<int>(whole(argv[7], "SEED", 0, INT32_MAX));
    const double dt = number(argv[8], "DT"), kw = number(argv[9], "KW"), kc = number(argv[10], "KC");
    const double gamma = number(argv[11], "GAMMA");
    Eigen::VectorXd wind(2);
    wind << number(argv[12], "WX"), number(argv[13], "WY");
    Eigen::MatrixXi source(2, 1);
    source << static_cast<int>(whole(argv[14], "SX", 0, INT32_MAX)), static_cast<int>(whole(argv[15], "SY", 0, INT32_MAX));
    auto episode = [&]() {
        auto sim = std::make_unique<SIMULATOR>(map, velmora::parameters().dt(dt).kw(kw).kc(kc).gamma(gamma).flow(0.0)
                .number_of_sources(1).max_contamination_value(capacity).source_fuel(0).random_seed(seed)
                .triangular(false));
        sim->reset(seed, source, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, start);
        return sim;
    };
    std::vector<double> ns;
    std::string print;
    long long particle_steps = 0;
    SearchTape tape;
    tape.keep_answers = false;
    try {
        for (long r = 0; r < repeats; ++r) {
            auto sim = episode();
            const Run run = timed_steps(*sim, steps);
            ns.push_back(run.ns());
            particle_steps = run.particle_steps;
            print = fingerprint(*sim);
        }
        auto sim = episode();
        sim->probes.tape = &tape;
        for (long s = 0; s < steps; ++s) sim->step();
        if (fingerprint(*sim) != print) fail("the recorded episode ended elsewhere than the timed one");
    } catch (const std::exception& error) {
        fail(error.what());
    }
    std::printf("{\"particles\": %ld, \"steps\": %ld, \"particle_steps\": %lld, \"ns\": %s, \"searches\": %lld, "
                "\"gave_up\": %lld, \"near\": %lld, \"near_words\": %lld, \"ring_sum\": %lld, \"fingerprint\": \"%s\"}\n",
                static_cast<long>(start.cols()), steps, particle_steps, list(ns).c_str(),
                static_cast<long long>(tape.searches), static_cast<long long>(tape.gave_up),
                static_cast<long long>(tape.near), static_cast<long long>(tape.near_words),
                static_cast<long long>(tape.ring_sum), print.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "spill") return spill_mode(argc, argv);
    if (mode == "growth") return growth_mode(argc, argv);
    fail("usage: crowded_floor spill ... | crowded_floor growth ... (see the source's head)");
}
