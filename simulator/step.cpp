#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "simulator/prefetch.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

// Two real draws from -2 to 2, the four outputs taken in one go.
__attribute__((always_inline)) inline Eigen::Vector2d SIMULATOR::spreading_draw() {
    uint32_t words[4];
    generator.draw(words, 4);
    const double ux = (2.0 - -2.0) * velmora::unit_from_outputs(words[0], words[1]) + -2.0;
    const double uy = (2.0 - -2.0) * velmora::unit_from_outputs(words[2], words[3]) + -2.0;
    return Eigen::Vector2d(gamma * ux, gamma * uy);
}

// The invariant keeps counts from going negative; if one would, it stays at 0 and
// the position is reported. Where cells often reach or leave the capacity
// (`crowded`), the index is brought up to date without a branch, which would be
// mispredicted there; elsewhere the branch is nearly free and skips the work.
template <bool crowded>
__attribute__((always_inline)) inline void SIMULATOR::decrement_old_cell(int32_t ox, int32_t oy, double px,
                                                                        double py, const char* what,
                                                                        int32_t capacity) {
    int& count = density(ox, oy);
    if (__builtin_expect(count > 0, 1)) {
        --count;
        if constexpr (crowded) {
            // Below the capacity now: free where it may be visited.
            free_cells.mark_where(ox, oy, count + 1 == capacity, cell_visitable(ox, oy));
        } else if (__builtin_expect(count + 1 == capacity, 0)) {
            refresh_free(ox, oy);
        }
        return;
    }
    report_negative_count(count, px, py, what);
    refresh_free(ox, oy);
}

template <bool crowded>
__attribute__((always_inline)) inline void SIMULATOR::increment_cell(int32_t cx, int32_t cy, int32_t capacity) {
    int& count = density(cx, cy);
    count += 1;
    if constexpr (crowded) {
        free_cells.mark_where(cx, cy, count == capacity, false);
    } else if (__builtin_expect(count == capacity, 0)) {
        refresh_free(cx, cy);
    }
}

namespace {
// Step actions between two questions to the interrupt hook: a few hundred
// microseconds of work at most.
constexpr int64_t kInterruptPeriod = 4096;
using velmora::kFetchAhead;

// Marks the simulator as stepping for the lifetime of a step call.
struct Stepping {
    bool& flag;
    explicit Stepping(bool& f) : flag(f) { flag = true; }
    ~Stepping() { flag = false; }
};
}  // namespace

void SIMULATOR::poll_interrupt() {
    interrupt_budget.left = kInterruptPeriod;
    if (stepping && interrupt_check && interrupt_check()) throw velmora::step_interrupted();
}

void SIMULATOR::report_negative_count(int& count, double px, double py, const char* what) {
    count = 0;
    std::ostringstream first, second;
    first << px;
    second << py;
    const int width = static_cast<int>(std::max(first.str().size(), second.str().size()));
    std::cout << "something weird happened, erased particle where should be none, " << what << " at "
              << iteration << "  " << std::setw(width) << first.str() << " " << std::setw(width) << second.str()
              << "\n" << std::flush;
}

// The common visits of the particle pass, both coordinates per instruction and
// nothing called: from particle i on, while each either stays (blocked cell) or
// moves into a cell below the capacity, up to `end` or the end of the generator's
// block. The same arithmetic
// as the full visit in step(), lane by lane. Returns the first particle not
// visited: whatever that one needs (leaving the map, a search, a report, a
// refill), the full visit does it, drawing the four outputs left for it here.
template <bool fetch, bool separable>
Eigen::Index SIMULATOR::visit_common(Eigen::Index i, Eigen::Index end, Eigen::Index& kept) {
#if VELMORA_UNIT_PAIR
    const Eigen::Index last = std::min<Eigen::Index>(end, i + static_cast<Eigen::Index>(generator.available() / 4));
    if (i >= last) return i;
    double* const positions = contamination_position.data();
    const Eigen::Index count = contamination_position.cols();
    const double* const pairs = current_pairs.data();
    const double* const column_factor = column_factors.data();
    const double* const row_factor = row_factors.data();
    int32_t* const counts = density.data();
    const uint64_t* const bits = visitable_bits;
    const Eigen::Index field_rows = map->rows;
    const std::size_t cols = map_cols;
    const uint32_t x_extent = static_cast<uint32_t>(map->cols);
    const uint32_t y_extent = static_cast<uint32_t>(map->rows);
    // Counts below this stay below the capacity when incremented; a count from 1
    // to this one, decremented, does not leave it.
    const int32_t capacity = max_contamination_value;
    const uint32_t below = capacity > 1 ? static_cast<uint32_t>(capacity - 1) : 0u;
    const __m128d wind = _mm_setr_pd(kw * wind_speed(0), kw * wind_speed(1));
    const __m128d current_factor = _mm_set1_pd(kc);
    const __m128d time_step = _mm_set1_pd(dt);
    const __m128d amplitude = _mm_set1_pd(gamma);
    const uint32_t* const first = generator.words();
    const uint32_t* w = first;
    double* out = positions + 2 * kept;
    for (; i < last; ++i, w += 4) {
        if (fetch && i + kFetchAhead < count) {
            const Eigen::Index fx = static_cast<int32_t>(positions[2 * (i + kFetchAhead)]);
            const Eigen::Index fy = static_cast<int32_t>(positions[2 * (i + kFetchAhead) + 1]);
            if (!separable) __builtin_prefetch(pairs + 2 * (fy + fx * field_rows));
            __builtin_prefetch(counts + fx + fy * static_cast<Eigen::Index>(cols));
        }
        const __m128d p = _mm_loadu_pd(positions + 2 * i);
        const int64_t o = _mm_cvtsi128_si64(_mm_cvttpd_epi32(p));
        const Eigen::Index ox = static_cast<int32_t>(o);
        const Eigen::Index oy = static_cast<int32_t>(o >> 32);
        const __m128d r = _mm_mul_pd(amplitude, _mm_add_pd(_mm_mul_pd(_mm_set1_pd(2.0 - -2.0),
                                                                      velmora::unit_pair_from_outputs(w)),
                                                           _mm_set1_pd(-2.0)));
        const __m128d current = separable ? _mm_mul_pd(_mm_loadu_pd(column_factor + 2 * ox),
                                                       _mm_loadu_pd(row_factor + 2 * oy))
                                          : _mm_loadu_pd(pairs + 2 * (oy + ox * field_rows));
        const __m128d n =
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(current_factor, current), wind), time_step), r), p);
        // Truncation gives INT32_MIN for a coordinate that is not a number or does not
        // fit: like every coordinate off the map, not below the extent unsigned.
        const uint64_t c = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_cvttpd_epi32(n)));
        const uint32_t cx = static_cast<uint32_t>(c);
        const uint32_t cy = static_cast<uint32_t>(c >> 32);
        if (cx >= x_extent || cy >= y_extent) break;
        const std::size_t to = cx + cy * cols;
        if (!((bits[to >> 6] >> (to & 63)) & 1u)) {
            _mm_storeu_pd(out, p);
            out += 2;
            continue;
        }
        const std::size_t from = static_cast<std::size_t>(ox) + static_cast<std::size_t>(oy) * cols;
        const uint32_t before = static_cast<uint32_t>(counts[from]);
        // As the target's count reads after the decrement, when the particle stays in its cell.
        const uint32_t there = static_cast<uint32_t>(counts[to]) - static_cast<uint32_t>(to == from);
        if (before - 1u >= below || there >= below) {
            // A count reaching or leaving the capacity: the index follows as in the full
            // visit (the old cell's change first). A full target (a search), a count that
            // is not positive (a report) or a capacity below 1 is the full visit's.
            const int32_t old_count = static_cast<int32_t>(before);
            if (capacity < 1 || old_count <= 0 || there >= static_cast<uint32_t>(capacity)) break;
            counts[from] = old_count - 1;
            counts[to] = static_cast<int32_t>(there + 1u);
            free_cells.mark_where(static_cast<int32_t>(ox), static_cast<int32_t>(oy), old_count == capacity,
                                  (bits[from >> 6] >> (from & 63)) & 1u);
            free_cells.mark_where(static_cast<int32_t>(cx), static_cast<int32_t>(cy),
                                  there + 1u == static_cast<uint32_t>(capacity), false);
            _mm_storeu_pd(out, n);
            out += 2;
            continue;
        }
        counts[from] = static_cast<int32_t>(before - 1u);
        counts[to] = static_cast<int32_t>(there + 1u);
        _mm_storeu_pd(out, n);
        out += 2;
    }
    generator.consume(static_cast<std::size_t>(w - first));
    kept = (out - positions) / 2;
    return i;
#else
    (void)end;
    (void)kept;
    return i;
#endif
}

// The visits of a crowded pass, both coordinates per instruction, from particle i
// on up to `end`: those that stay (blocked cell), move into a cell below the
// capacity or search for the nearest free cell from a full one, with the index
// following every count that reaches or leaves the capacity, as in the full visit
// and in the same order. The locals keep what the stores into the counts and the
// index would make the compiler read again. The first particle not visited is
// left in `at`: one that leaves the map, needs a report or finds the generator's
// block with fewer than four outputs left; the full visit does it.
template <bool fetch, bool separable>
void SIMULATOR::visit_crowded(Eigen::Index& at, Eigen::Index end, Eigen::Index& kept) {
#if VELMORA_UNIT_PAIR
    Eigen::Index i = at;
    double* const positions = contamination_position.data();
    const Eigen::Index count = contamination_position.cols();
    const double* const pairs = current_pairs.data();
    const double* const column_factor = column_factors.data();
    const double* const row_factor = row_factors.data();
    int32_t* const counts = density.data();
    const uint64_t* const bits = visitable_bits;
    const Eigen::Index field_rows = map->rows;
    const std::size_t cols = map_cols;
    const uint32_t x_extent = static_cast<uint32_t>(map->cols);
    const uint32_t y_extent = static_cast<uint32_t>(map->rows);
    const int32_t capacity = max_contamination_value;
    const __m128d wind = _mm_setr_pd(kw * wind_speed(0), kw * wind_speed(1));
    const __m128d current_factor = _mm_set1_pd(kc);
    const __m128d time_step = _mm_set1_pd(dt);
    const __m128d amplitude = _mm_set1_pd(gamma);
    Eigen::Index out = kept;
    for (; i < end; ++i) {
        if (generator.available() < 4) break;
        if (fetch && i + kFetchAhead < count) {
            const Eigen::Index fx = static_cast<int32_t>(positions[2 * (i + kFetchAhead)]);
            const Eigen::Index fy = static_cast<int32_t>(positions[2 * (i + kFetchAhead) + 1]);
            if (!separable) __builtin_prefetch(pairs + 2 * (fy + fx * field_rows));
            __builtin_prefetch(counts + fx + fy * static_cast<Eigen::Index>(cols));
        }
        const __m128d p = _mm_loadu_pd(positions + 2 * i);
        const int64_t o = _mm_cvtsi128_si64(_mm_cvttpd_epi32(p));
        const Eigen::Index ox = static_cast<int32_t>(o);
        const Eigen::Index oy = static_cast<int32_t>(o >> 32);
        const __m128d r = _mm_mul_pd(amplitude, _mm_add_pd(_mm_mul_pd(_mm_set1_pd(2.0 - -2.0),
                                                                      velmora::unit_pair_from_outputs(generator.words())),
                                                           _mm_set1_pd(-2.0)));
        const __m128d current = separable ? _mm_mul_pd(_mm_loadu_pd(column_factor + 2 * ox),
                                                       _mm_loadu_pd(row_factor + 2 * oy))
                                          : _mm_loadu_pd(pairs + 2 * (oy + ox * field_rows));
        __m128d n =
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(current_factor, current), wind), time_step), r), p);
        // As in visit_common: a coordinate off the map, not a number or too large
        // is not below the extent unsigned.
        const uint64_t c = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_cvttpd_epi32(n)));
        uint32_t cx = static_cast<uint32_t>(c);
        uint32_t cy = static_cast<uint32_t>(c >> 32);
        if (cx >= x_extent || cy >= y_extent) break;
        std::size_t to = cx + cy * cols;
        if (!((bits[to >> 6] >> (to & 63)) & 1u)) {
            generator.consume(4);
            _mm_storeu_pd(positions + 2 * out, p);
            ++out;
            continue;
        }
        const std::size_t from = static_cast<std::size_t>(ox) + static_cast<std::size_t>(oy) * cols;
        const int32_t before = counts[from];
        if (before <= 0) break;
        generator.consume(4);
        counts[from] = before - 1;
        free_cells.mark_where(static_cast<int32_t>(ox), static_cast<int32_t>(oy), before == capacity,
                              (bits[from >> 6] >> (from & 63)) & 1u);
        if (counts[to] >= capacity) {
            Eigen::Vector2d moved;
            try {
                moved = closest_free(_mm_cvtsd_f64(n), _mm_cvtsd_f64(_mm_unpackhi_pd(n, n)));
            } catch (...) {
                // The step keeps this particle and the ones after it where they were.
                at = i;
                kept = out;
                throw;
            }
            n = _mm_setr_pd(moved(0), moved(1));
            cx = static_cast<uint32_t>(static_cast<int32_t>(moved(0)));
            cy = static_cast<uint32_t>(static_cast<int32_t>(moved(1)));
            to = cx + cy * cols;
        }
        const int32_t now = counts[to] + 1;
        counts[to] = now;
        free_cells.mark_where(static_cast<int32_t>(cx), static_cast<int32_t>(cy), now == capacity, false);
        _mm_storeu_pd(positions + 2 * out, n);
        ++out;
    }
    at = i;
    kept = out;
#else
    (void)at;
    (void)end;
    (void)kept;
#endif
}

void SIMULATOR::step() {
    if (!initiated) throw std::runtime_error("Environment not initiated!");
    if (!episode_complete) {
        throw std::runtime_error("Environment not reset: the last reset failed, call reset again");
    }

    const Stepping in_step(stepping);
    interrupt_budget.left = kInterruptPeriod;
    // A copy the compiler need not read again after every count written.
    const int32_t capacity = max_contamination_value;
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    const double wx = kw * wind_speed(0);
    const double wy = kw * wind_speed(1);

    // Removed particles are compacted away in the same pass: survivors keep their
    // order, exactly as if each removal shifted the later columns forward.
    const Eigen::Index count = contamination_position.cols();
    double* const positions = contamination_position.data();
    Eigen::Index kept = 0;
    constexpr Eigen::Index ahead = kFetchAhead;
    const Eigen::Index field_rows = rows;
    const bool fetch_ahead = velmora::fetches_ahead(static_cast<double>(rows), static_cast<double>(cols));
    Eigen::Index i = 0;
    // Crowded when the full cells at the start hold at least a quarter of the
    // particles: cells then keep filling and emptying.
    const int64_t full_cells = static_cast<int64_t>(map->visitable.size()) - free_cells.total();
#if VELMORA_STEP_PROBES
    const bool crowded = probes.pass >= 0 ? probes.pass == 1 :
#else
    const bool crowded =
#endif
        full_cells > 0 && static_cast<double>(full_cells) * std::max(capacity, 1) * 4 >= static_cast<double>(count);
    auto pass = [&](auto crowd, auto factors) {
        constexpr bool crowded_pass = decltype(crowd)::value;
        constexpr bool separable = decltype(factors)::value;
        const Eigen::Index block_end = std::min<Eigen::Index>(count, i + kInterruptPeriod);
        for (; i < block_end; ++i) {
            if constexpr (!crowded_pass) {
                i = fetch_ahead ? visit_common<true, separable>(i, block_end, kept)
                                : visit_common<false, separable>(i, block_end, kept);
            } else {
                if (fetch_ahead) visit_crowded<true, separable>(i, block_end, kept);
                else visit_crowded<false, separable>(i, block_end, kept);
            }
            if (i == block_end) break;
            if (fetch_ahead && i + ahead < count) {
                const Eigen::Index fx = static_cast<int32_t>(positions[2 * (i + ahead)]);
                const Eigen::Index fy = static_cast<int32_t>(positions[2 * (i + ahead) + 1]);
                const Eigen::Index field = fy + fx * field_rows;
                const Eigen::Index cell = fx + fy * static_cast<Eigen::Index>(cols);
                if (!separable) __builtin_prefetch(current_pairs.data() + 2 * field);
                __builtin_prefetch(density.data() + cell);
            }
            const double px = positions[2 * i];
            const double py = positions[2 * i + 1];
            const int32_t ox = static_cast<int32_t>(px);
            const int32_t oy = static_cast<int32_t>(py);

            const Eigen::Vector2d r = spreading_draw();
            double cv, cu;
            if constexpr (separable) {
                cv = column_factors[2 * static_cast<std::size_t>(ox)] * row_factors[2 * static_cast<std::size_t>(oy)];
                cu = column_factors[2 * static_cast<std::size_t>(ox) + 1] *
                     row_factors[2 * static_cast<std::size_t>(oy) + 1];
            } else {
                const double* const current = current_pairs.data() + 2 * (oy + ox * field_rows);
                cv = current[0];
                cu = current[1];
            }
            const double kx = kc * cv;
            const double ky = kc * cu;
            double nx = ((kx + wx) * dt + r(0)) + px;
            double ny = ((ky + wy) * dt + r(1)) + py;

            if (!coordinate_inside(nx, cols) || !coordinate_inside(ny, rows)) {
                decrement_old_cell<crowded_pass>(ox, oy, px, py, "move out", capacity);
                continue;
            }
            int32_t cx = static_cast<int32_t>(nx);
            int32_t cy = static_cast<int32_t>(ny);
            if (!cell_visitable(cx, cy)) {
                positions[2 * kept] = px;
                positions[2 * kept + 1] = py;
                ++kept;
                continue;
            }
            decrement_old_cell<crowded_pass>(ox, oy, px, py, "move in", capacity);
            if (density(cx, cy) >= capacity) {
                const Eigen::Vector2d moved = closest_free(nx, ny);
                nx = moved(0);
                ny = moved(1);
                cx = static_cast<int32_t>(nx);
                cy = static_cast<int32_t>(ny);
            }
            positions[2 * kept] = nx;
            positions[2 * kept + 1] = ny;
            ++kept;
            increment_cell<crowded_pass>(cx, cy, capacity);
        }
    };
    try {
      // Visited in blocks, the interrupt budget spent after each.
      while (i < count) {
        if (separable_current) {
            if (crowded) pass(std::true_type(), std::true_type());
            else pass(std::false_type(), std::true_type());
        } else {
            if (crowded) pass(std::true_type(), std::false_type());
            else pass(std::false_type(), std::false_type());
        }
        if (i < count) spend(kInterruptPeriod);
      }
    } catch (...) {
        // Out of memory in the search, or an interrupt. Keep the particle being
        // placed where it was, and every particle not yet visited, so positions and
        // counts agree.
        for (Eigen::Index j = i; j < count; ++j, ++kept) {
            positions[2 * kept] = positions[2 * j];
            positions[2 * kept + 1] = positions[2 * j + 1];
        }
        contamination_position.conservativeResize(2, kept);
        recount_density();
        throw;
    }
    if (kept != count) contamination_position.conservativeResize(2, kept);

    release_particles();
    ++iteration;
}

void SIMULATOR::release_particles() {
    if (source_points.cols() < 1 || source_fuel <= 0) return;
    const Eigen::Index before = contamination_position.cols();
    released_count = 0;
    release_room = 0;
    release_bound = releases_possible();
    try {
        emit_from_sources(before);
    } catch (...) {
        contamination_position.conservativeResize(2, before + released_count);  // keep the releases made
        throw;
    }
    if (release_room != released_count) contamination_position.conservativeResize(2, before + released_count);
}

// Releases are written straight into new columns of the particle matrix. It grows
// by the releases made so far (at least 1024) but never past what the fuel and the
// accumulator allow, so the usual step grows it once and exactly.
void SIMULATOR::grow_release_room(Eigen::Index before) {
    const int64_t wanted = std::max<int64_t>(2 * release_room, 1024);
    const int64_t room = std::max<int64_t>(std::min(wanted, release_bound), release_room + 1);
    contamination_position.conservativeResize(2, before + static_cast<Eigen::Index>(room));
    release_room = room;
}

// An upper bound on the releases of this step's emission pass: its accumulator
// arithmetic replayed without the draws. Every attempt costs 1 from the
// accumulator whether it releases or not, so the attempts bound the releases, and
// so does the fuel.
int64_t SIMULATOR::releases_possible() const {
    const int64_t fuel = source_fuel;
    float accumulator = emission_accumulator;
    int64_t attempts = 0;
    for (Eigen::Index s = 0; s < source_points.cols(); ++s) {
        accumulator = static_cast<float>(static_cast<double>(accumulator) + flow);
        while (static_cast<double>(accumulator) * dt > 1.0) {
            if (++attempts >= fuel) return fuel;
            const float previous = accumulator;
            accumulator = accumulator - 1.0f;
            if (accumulator == previous) return fuel;
        }
    }
    return std::min(attempts, fuel);
}

void SIMULATOR::emit_from_sources(Eigen::Index before) {
    for (Eigen::Index s = 0; s < source_points.cols(); ++s) {
        if (source_fuel <= 0) break;
        const int32_t sx = source_points(0, s);
        const int32_t sy = source_points(1, s);
        emission_accumulator = static_cast<float>(static_cast<double>(emission_accumulator) + flow);
        while (static_cast<double>(emission_accumulator) * dt > 1.0 && source_fuel > 0) {
            spend(1);
            const Eigen::Vector2d r = spreading_draw();
            double qx = r(0) + sx;
            double qy = r(1) + sy;
            bool spent = false;
            if (!position_inside(qx, qy)) {
                std::cout << "something really bad happened with simulator, particle spawned outside map" << "\n"
                          << std::flush;
            } else {
                if (cell_value(static_cast<int32_t>(qx), static_cast<int32_t>(qy)) == 0) {
                    qx = sx;
                    qy = sy;
                }
                if (density(static_cast<int32_t>(qx), static_cast<int32_t>(qy)) >= max_contamination_value) {
                    const Eigen::Vector2d moved = closest_free(qx, qy);
                    qx = moved(0);
                    qy = moved(1);
                }
                if (released_count == release_room) grow_release_room(before);
                double* const column = contamination_position.data() + 2 * (before + released_count);
                column[0] = qx;
                column[1] = qy;
                ++released_count;
                increment_cell<false>(static_cast<int32_t>(qx), static_cast<int32_t>(qy), max_contamination_value);
                --source_fuel;
                spent = true;
            }
            const float before_subtraction = emission_accumulator;
            emission_accumulator = emission_accumulator - 1.0f;
            // Past 2^24 (or at infinity) subtracting 1 no longer changes a float: with
            // releases that keep failing, the loop would never end.
            if (emission_accumulator == before_subtraction && !spent) break;
        }
    }
}
