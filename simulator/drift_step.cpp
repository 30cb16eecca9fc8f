#include "simulator/drift_step.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

namespace velmora {
namespace {

constexpr std::int8_t stranded_status = 1, left_map_status = 2;
constexpr std::int8_t north_face = 0, south_face = 1, west_face = 2, east_face = 3;
constexpr double infinity = std::numeric_limits<double>::infinity();
// particles per piece of work handed to a thread: enough to outweigh starting it
constexpr std::ptrdiff_t chunk_size = 8192;

// The process that loaded the module: in the child of a fork() the step keeps to the
// calling thread.
const pid_t loaded_by = getpid();

// fn(c) for c in 0..chunks-1 on up to `threads` threads, the caller's among them; the
// chunks are taken in turn, so which thread does one does not matter.
template <class F>
void parallel_for(std::ptrdiff_t chunks, int threads, const F& fn) {
    std::atomic<std::ptrdiff_t> next{0};
    auto work = [&] {
        for (std::ptrdiff_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
             c = next.fetch_add(1, std::memory_order_relaxed))
            fn(c);
    };
    std::vector<std::thread> helpers;
    const std::ptrdiff_t wanted = std::min<std::ptrdiff_t>(threads, chunks) - 1;
    if (wanted > 0 && getpid() == loaded_by) {
        helpers.reserve(static_cast<std::size_t>(wanted));
        try {
            for (std::ptrdiff_t t = 0; t < wanted; ++t) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // no more threads to be had: those started and this one do the rest
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
}

// np.clip on numbers: maximum first, then minimum
inline double clip(double value, double low, double high) { return std::min(std::max(value, low), high); }

// floor to an integer, as np.floor(v).astype(np.intp), inline rather than a call into libm
inline std::ptrdiff_t floor_index(double value) {
    auto i = static_cast<std::ptrdiff_t>(value);
    return static_cast<double>(i) > value ? i - 1 : i;
}

struct Velocity {
    double x, y;
};

class Sampler {
public:
    explicit Sampler(const DriftStep& s)
        : s_(s), last_row_(std::nextafter(static_cast<double>(s.rows), 0.0)) {}

    // east-west size (m) of a cell at rows x, linear between the rows' edges
    double ew_at(double x) const {
        const double xc = clip(x, 0.0, last_row_);
        const auto k = static_cast<std::ptrdiff_t>(xc);
        const double low = s_.ew_edges[k];
        return low + (xc - static_cast<double>(k)) * (s_.ew_edges[k + 1] - low);
    }

    // the forcing of `field` at (x, y) in cells/s, or false outside its window
    bool operator()(const DriftField& field, double x, double y, Velocity& out) const {
        const double xi = clip(x + 0.5, 0.0, static_cast<double>(s_.rows));
        const double yi = clip(y + 0.5, 0.0, static_cast<double>(s_.columns));
        const auto ip = static_cast<std::ptrdiff_t>(xi);
        const auto jp = static_cast<std::ptrdiff_t>(yi);
        // rows ip - 1 and ip, columns jp - 1 and jp: inside, or the rim at the map's edge
        if ((ip <= field.r0 && field.r0 != 0) || (ip >= field.r1 && field.r1 != s_.rows) ||
            (jp <= field.c0 && field.c0 != 0) || (jp >= field.c1 && field.c1 != s_.columns))
            return false;
        const double wx = xi - static_cast<double>(ip);
        const double wy = yi - static_cast<double>(jp);
        const std::ptrdiff_t width = field.c1 - field.c0 + 2;
        const std::ptrdiff_t corner = (ip - field.r0) * width + (jp - field.c0);
        const double* g00 = field.values + 3 * corner;
        const double* g01 = g00 + 3;
        const double* g10 = g00 + 3 * width;
        const double* g11 = g10 + 3;
        double g[3];
        for (int c = 0; c < 3; ++c) {
            const double a = g00[c] + wy * (g01[c] - g00[c]);
            const double b = g10[c] + wy * (g11[c] - g10[c]);
            g[c] = a + wx * (b - a);
        }
        // land corners weigh nothing
        const double water = g[2] > 0 ? 1.0 / g[2] : g[2];
        out.x = g[0] * water;
        out.y = g[1] * water / ew_at(x);
        return true;
    }

private:
    const DriftStep& s_;
    double last_row_;
};

// The displacement over the step from (x, y), as the NumPy scheme computes it.
bool displacement(const DriftStep& s, const Sampler& sample, double x, double y, double oy, Velocity& d) {
    const DriftField& start = s.fields[0];
    const DriftField& middle = s.fields[1];
    const DriftField& end = s.fields[2];
    const double dt = s.dt;
    auto velocity = [&](const DriftField& field, double px, double py, Velocity& v) {
        if (!sample(field, px, py, v)) return false;
        v.x = v.x + s.drift_x;
        v.y = v.y + oy;
        return true;
    };
    Velocity k1{}, k2{}, k3{}, k4{};
    if (s.scheme == DriftScheme::euler) {
        if (!velocity(middle, x, y, k1)) return false;
        d = {k1.x * dt, k1.y * dt};
        return true;
    }
    const double half = 0.5 * dt;
    if (!velocity(start, x, y, k1)) return false;
    if (!velocity(middle, x + half * k1.x, y + half * k1.y, k2)) return false;
    if (s.scheme == DriftScheme::rk2) {
        d = {k2.x * dt, k2.y * dt};
        return true;
    }
    if (!velocity(middle, x + half * k2.x, y + half * k2.y, k3)) return false;
    if (!velocity(end, x + dt * k3.x, y + dt * k3.y, k4)) return false;
    const double sixth = dt / 6.0;
    d = {(k1.x + 2.0 * k2.x + 2.0 * k3.x + k4.x) * sixth, (k1.y + 2.0 * k2.y + 2.0 * k3.y + k4.y) * sixth};
    return true;
}

struct Obstacle {
    int what = 0;  // 0 nothing in the way, 1 land, 2 off the map
    double t = 1.0;
    std::ptrdiff_t i = 0, j = 0;
    std::int8_t face = 0;
};

// The segment (x0, y0) -> (x1, y1) walked cell by cell, as first_obstacle does.
Obstacle first_obstacle(const DriftStep& s, double x0, double y0, double x1, double y1) {
    Obstacle o;
    o.i = floor_index(x0);
    o.j = floor_index(y0);
    std::ptrdiff_t todo = std::abs(floor_index(x1) - o.i) + std::abs(floor_index(y1) - o.j);
    if (todo == 0) return o;
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const std::ptrdiff_t sx = dx > 0 ? 1 : -1;
    const std::ptrdiff_t sy = dy > 0 ? 1 : -1;
    double tx = dx > 0 ? (static_cast<double>(o.i + 1) - x0) / dx
                       : (dx < 0 ? (static_cast<double>(o.i) - x0) / dx : infinity);
    double ty = dy > 0 ? (static_cast<double>(o.j + 1) - y0) / dy
                       : (dy < 0 ? (static_cast<double>(o.j) - y0) / dy : infinity);
    const double step_x = dx != 0 ? 1.0 / std::abs(dx) : infinity;
    const double step_y = dy != 0 ? 1.0 / std::abs(dy) : infinity;
    while (todo > 0) {
        const bool along_x = tx <= ty;
        const std::ptrdiff_t ni = o.i + (along_x ? sx : 0);
        const std::ptrdiff_t nj = o.j + (along_x ? 0 : sy);
        const bool off = ni < 0 || ni >= s.rows || nj < 0 || nj >= s.columns;
        if (off || s.water[ni * s.columns + nj] == 0) {
            o.what = off ? 2 : 1;
            o.t = along_x ? tx : ty;
            o.face = along_x ? (sx > 0 ? south_face : north_face) : (sy > 0 ? east_face : west_face);
            return o;
        }
        o.i = ni;
        o.j = nj;
        if (along_x)
            tx += step_x;
        else
            ty += step_y;
        --todo;
    }
    return o;
}

}  // namespace

namespace {

// x1, y1 after the walk from the given draws and the film's spreading, as the NumPy step adds them
inline void walk(const DriftStep& s, std::ptrdiff_t n, double ew, double& x1, double& y1) {
    if (s.noise != nullptr) {
        x1 = x1 - s.noise[n] * s.noise_x;
        y1 = y1 + s.noise[s.count + n] * s.sigma_m / ew;
    }
    if (s.spread_x != nullptr) {
        x1 = x1 + s.spread_x[n];
        y1 = y1 + s.spread_east[n] / ew;
    }
}

// The scheme's displacements into `moved`, with the walk too when `walked`.
bool advect(const DriftStep& s, double* moved, bool walked) {
    const Sampler sample(s);
    const std::ptrdiff_t chunks = (s.count + chunk_size - 1) / chunk_size;
    std::atomic<bool> outside{false};
    parallel_for(chunks, s.threads, [&](std::ptrdiff_t c) {
        const std::ptrdiff_t end = std::min(s.count, (c + 1) * chunk_size);
        for (std::ptrdiff_t n = c * chunk_size; n < end; ++n) {
            const std::int64_t p = s.afloat[n];
            const double x0 = s.x[p];
            const double y0 = s.y[p];
            const double ew = sample.ew_at(x0);
            Velocity d{};
            if (!displacement(s, sample, x0, y0, s.drift_east / ew, d)) {
                outside.store(true, std::memory_order_relaxed);
                return;
            }
            double x1 = x0 + d.x;
            double y1 = y0 + d.y;
            if (walked) walk(s, n, ew, x1, y1);
            moved[2 * n] = x1;
            moved[2 * n + 1] = y1;
        }
    });
    return !outside.load();
}

// The segments from the particles to `moved` (the walk added first unless `walked`).
void settle(const DriftStep& s, const double* moved, std::vector<std::int64_t>& gone, bool walked) {
    const Sampler sample(s);
    const std::ptrdiff_t chunks = (s.count + chunk_size - 1) / chunk_size;
    // the cells' records are shared between particles: on one thread they are written as
    // each particle is done, else marked per particle (the cell it lies in now, twice, plus
    // one where it stranded; -1 off the map) and written afterwards, in the same order
    const bool alone = s.threads <= 1 || chunks <= 1;
    const std::unique_ptr<std::int64_t[]> marks(alone ? nullptr : new std::int64_t[static_cast<std::size_t>(s.count)]);
    auto record = [&](std::ptrdiff_t n, std::int64_t mark) {
        if (!alone) {
            marks[n] = mark;
        } else if (mark < 0) {
            gone.push_back(s.afloat[n]);
        } else {
            s.ever[mark >> 1] = 1;
            if (mark & 1) s.first_step[mark >> 1] = std::min(s.first_step[mark >> 1], s.arrival);
        }
    };
    parallel_for(chunks, s.threads, [&](std::ptrdiff_t c) {
        const std::ptrdiff_t end = std::min(s.count, (c + 1) * chunk_size);
        for (std::ptrdiff_t n = c * chunk_size; n < end; ++n) {
            const std::int64_t p = s.afloat[n];
            const double x0 = s.x[p];
            const double y0 = s.y[p];
            double x1 = moved[2 * n];
            double y1 = moved[2 * n + 1];
            if (!walked && (s.noise != nullptr || s.spread_x != nullptr)) walk(s, n, sample.ew_at(x0), x1, y1);
            const Obstacle o = first_obstacle(s, x0, y0, x1, y1);
            std::int64_t stranded = 0;
            if (o.what == 0) {
                s.x[p] = x1;
                s.y[p] = y1;
            } else if (o.what == 2) {
                s.status[p] = left_map_status;
                record(n, -1);
                continue;
            } else if (s.stranding) {
                // the point where the segment meets the coast, kept inside the last water cell
                const auto wi = static_cast<double>(o.i);
                const auto wj = static_cast<double>(o.j);
                s.x[p] = clip(x0 + o.t * (x1 - x0), wi, std::nextafter(wi + 1.0, 0.0));
                s.y[p] = clip(y0 + o.t * (y1 - y0), wj, std::nextafter(wj + 1.0, 0.0));
                s.status[p] = stranded_status;
                s.edge[p] = static_cast<std::int64_t>(o.i * s.columns + o.j) * 4 + o.face;
                stranded = 1;
            }
            // afloat or stranded now: its cell (the last water cell where it stranded) has seen oil
            const auto ci = static_cast<std::ptrdiff_t>(s.x[p]);
            const auto cj = static_cast<std::ptrdiff_t>(s.y[p]);
            record(n, static_cast<std::int64_t>(ci * s.columns + cj) * 2 + stranded);
        }
    });
    if (alone) return;
    for (std::ptrdiff_t n = 0; n < s.count; ++n) {
        const std::int64_t mark = marks[n];
        if (mark < 0) {
            gone.push_back(s.afloat[n]);
            continue;
        }
        const std::int64_t cell = mark >> 1;
        s.ever[cell] = 1;
        if (mark & 1) s.first_step[cell] = std::min(s.first_step[cell], s.arrival);
    }
}

}  // namespace

bool drift_advect(const DriftStep& s, double* moved) { return advect(s, moved, false); }

void drift_settle(const DriftStep& s, const double* moved, std::vector<std::int64_t>& gone) {
    settle(s, moved, gone, false);
}

bool drift_step(const DriftStep& s, std::vector<std::int64_t>& gone) {
    // the new positions first, so that a window too small changes nothing
    const std::unique_ptr<double[]> moved(new double[2 * static_cast<std::size_t>(s.count)]);
    if (!advect(s, moved.get(), true)) return false;
    settle(s, moved.get(), gone, true);
    return true;
}

bool drift_sample(const DriftField& field, const double* x, const double* y, const std::int64_t* index,
                  std::ptrdiff_t count, std::ptrdiff_t rows, std::ptrdiff_t columns, const double* ew_edges,
                  double* along_x, double* along_y) {
    DriftStep s;
    s.rows = rows;
    s.columns = columns;
    s.ew_edges = ew_edges;
    const Sampler sample(s);
    for (std::ptrdiff_t n = 0; n < count; ++n) {
        Velocity v{};
        if (!sample(field, x[index[n]], y[index[n]], v)) return false;
        along_x[n] = v.x;
        along_y[n] = v.y;
    }
    return true;
}

}  // namespace velmora
