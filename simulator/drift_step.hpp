#pragma once
// One step of the forecast's particle path for the afloat particles of a member:
// bilinear forcing over water corners, Euler/RK2/RK4, the random walk from given
// draws, the segment walked cell by cell, stranding and edges. Each operation is
// the one the NumPy step does, in its order, so the results are the same bit for bit.
// Touches only the memory it is given: safe to run without the interpreter lock.
// The particles may be split over threads: each one's move depends on its own inputs
// alone, so the result is the same for any number of threads.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

// A window of forcing: (r1 - r0 + 2) x (c1 - c0 + 2) cells of (southward cells/s,
// eastward m/s, water), rows first, with a rim that repeats the window's edge.
struct DriftField {
    const double* values = nullptr;
    std::ptrdiff_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
};

enum class DriftScheme { euler = 0, rk2 = 1, rk4 = 2 };

struct DriftStep {
    // the member's particles, changed in place
    double* x = nullptr;
    double* y = nullptr;
    std::int8_t* status = nullptr;
    std::int64_t* edge = nullptr;
    // per cell of the map, changed in place
    std::uint8_t* ever = nullptr;
    std::int32_t* first_step = nullptr;
    // the afloat particles, in increasing order
    const std::int64_t* afloat = nullptr;
    std::ptrdiff_t count = 0;
    const std::uint8_t* water = nullptr;  // rows x columns, nonzero on water
    std::ptrdiff_t rows = 0, columns = 0;
    const double* ew_edges = nullptr;     // rows + 1: east-west size of a cell at each row edge
    DriftField fields[3];                 // the start, middle and end of the step
    DriftScheme scheme = DriftScheme::rk2;
    double dt = 0.0;
    double drift_x = 0.0;       // the wind offset along x, cells/s
    double drift_east = 0.0;    // and eastward, m/s (over the cell's east-west size)
    const double* noise = nullptr;  // 2 x count standard normal draws, or none
    double noise_x = 0.0;       // sigma (m) over the cell's north-south size
    double sigma_m = 0.0;
    // the film's spreading of each afloat particle (cells along x, m eastward), or none
    const double* spread_x = nullptr;
    const double* spread_east = nullptr;
    bool stranding = true;      // false: a particle that meets land stays where it was
    std::int32_t arrival = 0;   // the step number a stranding is recorded with
    int threads = 1;            // at most this many threads, the caller's among them
};

// Moves the afloat particles and appends those that left the map to `gone`; returns
// false, changing nothing, when a sample falls outside its field's window.
bool drift_step(const DriftStep& step, std::vector<std::int64_t>& gone);

// The same step in two parts, so that the caller can draw the walk's numbers (or do other
// work) while the first runs: drift_advect writes each afloat particle's position after the
// scheme's displacement alone into `moved` (2 x count, interleaved), or returns false when a
// sample falls outside its window (it changes nothing else); drift_settle adds the walk and
// the spreading to those positions and walks the segments.
bool drift_advect(const DriftStep& step, double* moved);
void drift_settle(const DriftStep& step, const double* moved, std::vector<std::int64_t>& gone);

// The forcing of one field at the particles `index` (count of them), as the step samples
// it: cells/s along x into `along_x`, along y into `along_y`; false outside its window.
bool drift_sample(const DriftField& field, const double* x, const double* y, const std::int64_t* index,
                  std::ptrdiff_t count, std::ptrdiff_t rows, std::ptrdiff_t columns, const double* ew_edges,
                  double* along_x, double* along_y);

}  // namespace velmora
