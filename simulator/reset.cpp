/*
 * Builds the starting state of an episode, and takes particles out of it later on. A reset checks
 * or draws the sources, then the wind, then the particle positions, and then takes or generates
 * the current; counts and the free-cell index come last, since they are derived from the
 * positions. The generator is shared by the draws, so their order decides what a seed produces.
 * The current ends up either as interleaved pairs or as column and row factors, and
 * `separable_current` records which. Removing particles updates positions, counts and free cells
 * together.
 */
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "map/memory_limit.hpp"
#include "simulator/huge_pages.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

// Validation failures are reported on standard output and raised with the same text.
[[noreturn]] void fail(const char* format, ...) {
    // The text is formatted twice, first only to measure it. That pass uses up the argument list
    // it is given, so it works on a copy and the original serves the second pass. The extra byte
    // of the second call is the string's own terminator; a negative length from the first gives an
    // empty message.
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::vsnprintf(message.data(), message.size() + 1, format, args);
    va_end(args);
    std::cout << message << "\n" << std::flush;
    throw std::runtime_error(message);
}

int as_int(Eigen::Index n) { return static_cast<int>(n); }

}  // namespace

// An empty argument asks for that part to be drawn or derived. A given part uses no random
// outputs, so passing sources, for instance, shifts what the same seed yields for wind and
// current. A failed check throws midway: members assigned before it keep their new values, and
// `episode_complete` stays false.
void SIMULATOR::reset(int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v, Eigen::MatrixXd _u,
                      Eigen::VectorXd _wind_speed, Eigen::MatrixXd _contamination_position) {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    {
        // What this reset will allocate: the counts, the current as (v, u) pairs,
        // generated fields and one particle per source. Refused before anything changes, so the episode before
        // stays usable.
        const double cells = static_cast<double>(rows) * cols;
        // Summed in double, so a large map cannot overflow it. On 1000 x 1000 cells a triangular
        // field needs 4 MB of counts, 16 MB of pairs and 16 MB of matrices, 36 MB in all; a
        // cellular one without matrices needs the 4 MB and only 32 kB of factors.
        double bytes = cells * sizeof(int32_t);
        // Both must be empty: a single given component goes on to the shape check further down
        // instead of being completed.
        const bool generated = _u.size() == 0 && _v.size() == 0;
        // Given or triangular fields are read as (v, u) pairs; a cellular one from its factors.
        if (!generated || triangular) bytes += cells * 2 * sizeof(double);
        if (generated && (triangular || field_matrices)) bytes += cells * 2 * sizeof(double);
        if (generated && !triangular) bytes += (static_cast<double>(rows) + cols) * 2 * sizeof(double);
        if (_contamination_position.size() == 0) bytes += 2.0 * number_of_sources * sizeof(double);
        velmora::require_memory(bytes, 1, "this reset");
    }
    // Lowered only after the memory check has passed and raised again as the last step, so an
    // exception in between leaves the episode marked incomplete.
    episode_complete = false;

    // With -1 the generator carries on from its present state, so successive resets give different
    // episodes of one reproducible sequence.
    if (_seed != -1) {
        random_seed = _seed;
        generator.seed(static_cast<uint32_t>(random_seed));
    }

    initiated = true;
    iteration = 0;

    if (_source_points_pos.size() != 0) {
        if (_source_points_pos.rows() != 2 || _source_points_pos.cols() != number_of_sources) {
            fail("bad source points shape %dx%d when it should be %dx2", as_int(_source_points_pos.cols()),
                 as_int(_source_points_pos.rows()), number_of_sources);
        }
        for (Eigen::Index i = 0; i < _source_points_pos.cols(); ++i) {
            const int32_t sx = _source_points_pos(0, i);
            const int32_t sy = _source_points_pos(1, i);
            if (sx > cols - 1 || sy > rows - 1) fail("bad source point position %d,%d is out of bounds", sx, sy);
            // The upper bounds were tested just above and the negative ones come first here, so
            // `cell_value` is only asked about cells of the map.
            if (sx < 0 || sy < 0 || cell_value(sx, sy) != 1)
                fail("bad source point position %d,%d is not visitable", sx, sy);
        }
        source_points = std::move(_source_points_pos);
    } else if (number_of_sources > 0) {
        const std::size_t count = map->visitable.size();
        // Without this, `count - 1` would wrap around. A map with a single visitable cell is fine:
        // integer_draw then returns 0 without using an output.
        if (count == 0) fail("cannot draw %d source points: the map has no visitable cell", number_of_sources);
        for (int32_t s = 0; s < number_of_sources; ++s) {
            // Drawn with replacement, so several sources may share a cell.
            const auto& cell = map->visitable[static_cast<std::size_t>(
                velmora::integer_draw(generator, 0, static_cast<int32_t>(count - 1)))];
            source_points(0, s) = cell.first;
            source_points(1, s) = cell.second;
        }
    }

    if (_wind_speed.size() == 2) {
        wind_speed = std::move(_wind_speed);
    } else if (_wind_speed.size() == 0) {
        wind_speed.resize(2);
        wind_speed(0) = velmora::real_draw(generator, -1.0, 1.0);
        wind_speed(1) = velmora::real_draw(generator, -1.0, 1.0);
    } else {
        fail("bad wind speed shape %dx%d when it should be 2x1", 1, as_int(_wind_speed.size()));
    }

    if (_contamination_position.size() != 0) {
        if (_contamination_position.rows() != 2) {
            fail("bad contamination position shape %dx%d when it should be 2xN",
                 as_int(_contamination_position.cols()), as_int(_contamination_position.rows()));
        }
        // Every particle must lie in a cell of the map: the step reads the current
        // and the counts at each particle's cell.
        for (Eigen::Index i = 0; i < _contamination_position.cols(); ++i) {
            const double px = _contamination_position(0, i);
            const double py = _contamination_position(1, i);
            if (!position_inside(px, py))
                fail("bad contamination position %g,%g of particle %d is outside the map", px, py, as_int(i));
        }
        contamination_position = std::move(_contamination_position);
    } else {
        // One particle per source, exactly at the source's integer coordinates.
        contamination_position = source_points.cast<double>();
    }

    if (_u.size() == 0 && _v.size() == 0) {
        if (triangular) {
            generate_triangular_field();
            interleave_current();
        } else {
            generate_cellular_field();
        }
    } else {
        // Fields are indexed (y, x), rows x cols, whereas `density` is indexed (x, y), cols x
        // rows.
        if (_u.rows() != rows || _u.cols() != cols || _v.rows() != rows || _v.cols() != cols) {
            fail("bad u or v shape %dx%d  %dx%d when it should be %dx%d", as_int(_u.cols()), as_int(_u.rows()),
                 as_int(_v.cols()), as_int(_v.rows()), cols, rows);
        }
        u = std::move(_u);
        v = std::move(_v);
        interleave_current();
    }

    recount_density();
    episode_complete = true;
}

// Packs `v` and `u` so that both components of a cell are adjacent, `v` first. Eigen stores
// columns contiguously, so row r, column c has its pair at 2 * (c * rows + r): with 3 rows, cell
// (1, 2) is element 7 and its pair sits at 14 and 15. The storage may be a spare holding old
// values, which is acceptable because the loop writes every element.
void SIMULATOR::interleave_current() {
    separable_current = false;
    const std::size_t cells = static_cast<std::size_t>(v.size());
    velmora::resize_unwritten(current_pairs, 2 * cells);
    const double* const vs = v.data();
    const double* const us = u.data();
    for (std::size_t i = 0; i < cells; ++i) {
        current_pairs[2 * i] = vs[i];
        current_pairs[2 * i + 1] = us[i];
    }
}

// Derives the counts and the free-cell index from the positions, which must already lie inside the
// map as they are used as indices unchecked. `counts_cleared` vouches for counts that are already
// zero and spares the clearing; it is used up here, as the counts are about to be filled.
void SIMULATOR::recount_density() {
    if (!counts_cleared || density.rows() != map->cols || density.cols() != map->rows) {
        velmora::resize_fresh(density, map->cols, map->rows);
        density.setZero();
    }
    counts_cleared = false;
    for (Eigen::Index i = 0; i < contamination_position.cols(); ++i) {
        // The cast truncates, so a particle at (3.7, 2.2) counts in cell (3, 2).
        density(static_cast<int32_t>(contamination_position(0, i)),
                static_cast<int32_t>(contamination_position(1, i))) += 1;
    }
    const int32_t capacity = max_contamination_value;
    // The shared empty index presumes a positive capacity, so it cannot be the starting point
    // here.
    if (capacity <= 0) {
        rebuild_free_cells();
        return;
    }
    // Without particles every value-1 cell is free; only the cells the particles
    // filled differ from that.
    free_cells.copy_cells(shared_map->empty_index);
    for (Eigen::Index i = 0; i < contamination_position.cols(); ++i) {
        const int32_t cx = static_cast<int32_t>(contamination_position(0, i));
        const int32_t cy = static_cast<int32_t>(contamination_position(1, i));
        // A crowded cell comes up once per particle, but mark_full ignores a cell already full:
        // with capacity 2 and 3 particles in a cell, the free total still drops by one.
        if (density(cx, cy) >= capacity) free_cells.mark_full(cx, cy);
    }
}

// Each inner cell gets a current along one axis only, the one on which it lies farther from the
// source; the other component and the map's border stay 0. The strength is scale * d /
// |d|^exponent, keeping the sign of d: at dx = 3, dy = 1 with exponent 2, `v` is a third of the
// scale and `u` is 0.
void SIMULATOR::generate_triangular_field() {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    // The field is centred on the first source; without one it has no centre.
    if (source_points.cols() == 0) fail("cannot generate a triangular current field without a source point");
    u.setZero(rows, cols);
    v.setZero(rows, cols);
    const double sx = source_points(0, 0);
    const double sy = source_points(1, 0);
    for (int32_t cy = 1; cy < rows - 1; ++cy) {
        for (int32_t cx = 1; cx < cols - 1; ++cx) {
            const double dx = cx - sx;
            const double dy = cy - sy;
            // The formula would divide by a zero distance here, so the direction is random, and
            // may be no current at all. A source on the border never gets here and uses no
            // outputs.
            if (dx == 0.0 && dy == 0.0) {
                const int32_t first = velmora::integer_draw(generator, -1, 1);
                const int32_t second = velmora::integer_draw(generator, -1, 1);
                u(cy, cx) = first * current_scale;
                v(cy, cx) = second * current_scale;
            } else if (std::abs(dx) > std::abs(dy)) {
                v(cy, cx) = (current_scale * dx) / std::pow(std::abs(dx), current_exponent);
            } else {
                // Ties land here too; dy cannot be 0, since dx would then be 0 as well and the
                // first branch would have taken the cell.
                u(cy, cx) = (current_scale * dy) / std::pow(std::abs(dy), current_exponent);
            }
        }
    }
}

void SIMULATOR::generate_cellular_field() {
    const int32_t rows = map->rows;
    const int32_t cols = map->cols;
    // The step reads the factors below, never the pairs: their storage goes to the
    // next simulator that needs it.
    velmora::Spares::give(current_pairs);
    // `give` empties the vector only if it keeps the storage, so small or refused arrays still
    // need clearing.
    current_pairs.clear();
    separable_current = true;
    // A map without cells has an empty field and nothing to centre it on.
    if (rows == 0 || cols == 0) {
        // Leaving here also keeps integer_draw from being asked for the empty range 0..-1.
        u.setZero(rows, cols);
        v.setZero(rows, cols);
        column_factors.clear();
        row_factors.clear();
        return;
    }
    const int32_t cx = velmora::integer_draw(generator, 0, rows - 1);
    const int32_t cy = velmora::integer_draw(generator, 0, cols - 1);
    const double U1 = velmora::real_draw(generator, 3.0, 100.0);
    const double U2 = velmora::real_draw(generator, 3.0, 100.0);
    const double U3 = velmora::real_draw(generator, 3.0, 100.0);
    const double U4 = velmora::real_draw(generator, 3.0, 100.0);
    const long double pi_extended = 3.141592653589793238462643383279502884L;
    // k1 and k3 are divided in extended precision and then rounded, k2 and k4 directly in double.
    // Making them uniform could change the last bit of a factor, and with it the replay of a seed.
    // Each wave changes sign every U units of distance: for U1 = 10 the sine is 1 at dx = 5 and
    // back to 0 at dx = 10.
    const double k1 = static_cast<double>(pi_extended / static_cast<long double>(U1));
    const double k2 = M_PI / U2;
    const double k3 = static_cast<double>(pi_extended / static_cast<long double>(U3));
    const double k4 = M_PI / U4;
    // x depends only on the column and y only on the row, so every sine and cosine
    // is taken once per column or row: the same doubles as taken per cell, and
    // u = sin(k1 dx) cos(k2 dy), v = -cos(k3 dx) sin(k4 dy) are their products.
    column_factors.resize(2 * static_cast<std::size_t>(cols));
    row_factors.resize(2 * static_cast<std::size_t>(rows));
    for (int32_t c = 0; c < cols; ++c) {
        const double dx = static_cast<double>(x(0, c) - cx);
        // Even entries belong to `v` and odd ones to `u`, in both arrays, matching the order of
        // the pairs. The minus sign of `v` is held here, so the product needs no further negation.
        column_factors[2 * static_cast<std::size_t>(c)] = -std::cos(k3 * dx);
        column_factors[2 * static_cast<std::size_t>(c) + 1] = std::sin(k1 * dx);
    }
    for (int32_t r = 0; r < rows; ++r) {
        const double dy = static_cast<double>(y(r, 0) - cy);
        row_factors[2 * static_cast<std::size_t>(r)] = std::sin(k4 * dy);
        row_factors[2 * static_cast<std::size_t>(r) + 1] = std::cos(k2 * dy);
    }
    if (!field_matrices) {
        // Emptied so that the matrices do not go on showing the field of an earlier episode.
        u.resize(0, 0);
        v.resize(0, 0);
        return;
    }
    velmora::resize_fresh(u, rows, cols);
    velmora::resize_fresh(v, rows, cols);
    for (int32_t c = 0; c < cols; ++c) {
        double* const uc = u.data() + static_cast<std::ptrdiff_t>(c) * rows;
        double* const vc = v.data() + static_cast<std::ptrdiff_t>(c) * rows;
        const double nx = column_factors[2 * static_cast<std::size_t>(c)];
        const double sx = column_factors[2 * static_cast<std::size_t>(c) + 1];
        for (int32_t r = 0; r < rows; ++r) {
            uc[r] = sx * row_factors[2 * static_cast<std::size_t>(r) + 1];
            vc[r] = nx * row_factors[2 * static_cast<std::size_t>(r)];
        }
    }
}

// Validates the whole list before touching anything, so a bad one throws with the state unchanged.
// The ascending order lets a single pass match the list against the particles.
void SIMULATOR::remove_particles(const std::vector<Eigen::Index>& columns) {
    if (columns.empty()) return;
    const Eigen::Index count = contamination_position.cols();
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (columns[k] < 0 || columns[k] >= count || (k > 0 && columns[k] <= columns[k - 1]))
            throw std::invalid_argument("particles to remove must be distinct columns in ascending order");
    }
    double* const positions = contamination_position.data();
    Eigen::Index kept = 0;
    std::size_t next = 0;
    // Survivors are moved down in place and keep their order. `kept` never exceeds i, so no
    // position is overwritten before it is read: removing columns 1 and 3 of 5 moves particles 0,
    // 2, 4 to 0, 1, 2.
    for (Eigen::Index i = 0; i < count; ++i) {
        if (next < columns.size() && columns[next] == i) {
            ++next;
            const int32_t cx = static_cast<int32_t>(positions[2 * i]);
            const int32_t cy = static_cast<int32_t>(positions[2 * i + 1]);
            density(cx, cy) -= 1;
            refresh_free(cx, cy);
            continue;
        }
        positions[2 * kept] = positions[2 * i];
        positions[2 * kept + 1] = positions[2 * i + 1];
        ++kept;
    }
    // A plain resize could discard the positions just compacted; this one preserves the first
    // `kept` columns.
    contamination_position.conservativeResize(2, kept);
}
