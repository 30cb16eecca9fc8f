#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>

#include "map/map.hpp"
#include "simulator/block_mt19937.hpp"
#include "simulator/free_cells.hpp"
#include "simulator/parameters.hpp"
#include "simulator/shared_map.hpp"
#if VELMORA_STEP_PROBES
#include "simulator/step_probes.hpp"
#endif

namespace velmora {
// Thrown by a step that `interrupt_check` asked to stop. The particles visited so
// far keep their new positions, the rest keep their old ones, counts agree with
// positions, and `iteration` is not incremented.
struct step_interrupted : std::exception {
    const char* what() const noexcept override { return "step interrupted"; }
};
}  // namespace velmora

// The whole state of one oil-spill simulation. Cells are addressed (x, y) with x
// the row of the base matrix and y its column; `density` is indexed (x, y) while
// `x`, `y`, `u` and `v` are indexed (y, x).
class SIMULATOR {
public:
    // Produces exactly the standard MT19937 sequence, refilled in vectorised blocks.
    using Engine = velmora::BlockMT19937;

    double dt;
    double kw;
    double kc;
    double gamma;
    double flow;
    int32_t number_of_sources;
    int32_t max_contamination_value;
    int32_t source_fuel;
    int32_t random_seed;
    float emission_accumulator;
    bool initiated;
    int32_t iteration;
    double kernel_sigma;
    double kernel[5][5];
    double kernel_sum;
    std::shared_ptr<const MAP> map;
    Engine generator;
    bool triangular;
    double current_scale;
    double current_exponent;
    Eigen::MatrixXi source_points;
    Eigen::MatrixXd contamination_position;
    Eigen::MatrixXi density;
    Eigen::MatrixXi x;
    Eigen::MatrixXi y;
    Eigen::MatrixXd v;
    Eigen::MatrixXd u;
    Eigen::VectorXd wind_speed;

    // Whether a generated cellular field is also written out cell by cell to `u` and
    // `v`, which the step never reads. An engine that never reads them clears this and
    // leaves them empty: on a large map they are most of what a reset writes.
    bool field_matrices = true;

    // The cellular field is a product of a factor per column and one per row: (v, u)
    // of cell (x, y) is column_factors[2x..2x+1] times row_factors[2y..2y+1], lane by
    // lane, the same products that fill `u` and `v`. Tables of a few kilobytes, so the
    // step multiplies instead of reading a pair per cell from memory.
    bool separable_current = false;
    std::vector<double> column_factors;
    std::vector<double> row_factors;

    // False from the start of a reset until it completes: a failed reset leaves a
    // mixture of old and new arrays that a step must not run on.
    bool episode_complete;

    // Asked every so many particles and searches while a step runs (never when
    // empty); a true answer stops the step with velmora::step_interrupted.
    std::function<bool()> interrupt_check;

    // Held by the binding across every call and property read, so that calls made
    // on one simulator from several threads run one after another. The owner lets a
    // call made from inside another one on the same thread be refused, not deadlock.
    std::timed_mutex call_lock;
    std::atomic<std::thread::id> call_lock_owner{};

#if VELMORA_STEP_PROBES
    // Only in the benchmarks' build of the core, never in the module.
    velmora::StepProbes probes;
#endif

    SIMULATOR(std::string _filepath, const velmora::SimulatorParameters& parameters);
    SIMULATOR(Eigen::MatrixXi base_matrix, const velmora::SimulatorParameters& parameters);
    // On a map shared with other simulators (see velmora::SharedMap); otherwise the
    // same as the constructors above.
    SIMULATOR(std::shared_ptr<const velmora::SharedMap> shared, const velmora::SimulatorParameters& parameters);
    // The state the constructor above leaves with these arguments, reached in place:
    // the arrays keep their storage, so a pool running episode after episode writes
    // memory it already holds instead of faulting in tens of megabytes per episode.
    // With the seed -1 the entropy source is read as at construction.
    void restart(std::shared_ptr<const velmora::SharedMap> shared, const velmora::SimulatorParameters& parameters);
    // Hands the large arrays to the next simulator (velmora::Spares).
    ~SIMULATOR();
    SIMULATOR(const SIMULATOR&) = delete;
    SIMULATOR& operator=(const SIMULATOR&) = delete;

    void reset(int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v, Eigen::MatrixXd _u,
               Eigen::VectorXd _wind_speed, Eigen::MatrixXd _contamination_position);
    void step();
    Eigen::MatrixXd get_normalized_density(bool gaussian) const;
    // Writes the same result into caller-provided storage of cols x rows elements.
    void get_normalized_density(bool gaussian, Eigen::Ref<Eigen::MatrixXd> result) const;
    // The same values for the window of cells x0 + i, y0 + j only (i, j below result's rows, cols).
    void get_normalized_density_window(bool gaussian, int32_t x0, int32_t y0, Eigen::Ref<Eigen::MatrixXd> result) const;
    Eigen::Vector2d get_closest_neighbourgh(Eigen::Vector2d position);
    void removeColumn(Eigen::MatrixXd& matrix, uint32_t column_to_remove);
    // Takes the particles of the given columns (ascending, distinct) out of the
    // simulation. The others keep their order; the counts and the index of free
    // cells follow, so the state is the one a reset handed the remaining particles
    // (with seed -1 and the same sources, wind and current) would leave.
    void remove_particles(const std::vector<Eigen::Index>& columns);

    // Map value of cell (cx, cy); the cell must be inside the map.
    int32_t cell_value(int32_t cx, int32_t cy) const {
        return cell_values[static_cast<std::size_t>(cx) + static_cast<std::size_t>(cy) * map_cols];
    }
    // (v, u) of cell (cx, cy), inside the map: the current the step moves a particle
    // of that cell with, before kc and dt. Read by tasks that show the current.
    Eigen::Vector2d current_at(int32_t cx, int32_t cy) const {
        const std::size_t at_x = static_cast<std::size_t>(cx), at_y = static_cast<std::size_t>(cy);
        if (separable_current)
            return {column_factors[2 * at_x] * row_factors[2 * at_y], column_factors[2 * at_x + 1] * row_factors[2 * at_y + 1]};
        const double* const pair = current_pairs.data() + 2 * (at_y + at_x * static_cast<std::size_t>(map->rows));
        return {pair[0], pair[1]};
    }
    // Whether cell (cx, cy), inside the map, has the value 1.
    bool cell_visitable(int32_t cx, int32_t cy) const {
        const std::size_t index = static_cast<std::size_t>(cx) + static_cast<std::size_t>(cy) * map_cols;
        return (visitable_bits[index >> 6] >> (index & 63)) & 1u;
    }
    // Whether a real coordinate truncates into [0, extent - 1]; false for NaN.
    static bool coordinate_inside(double c, int32_t extent) { return c > -1.0 && c < static_cast<double>(extent); }
    bool position_inside(double px, double py) const {
        return coordinate_inside(px, map->cols) && coordinate_inside(py, map->rows);
    }

private:
    struct FromMapSource {};
    template <class MapSource>
    SIMULATOR(MapSource&& map_source, const velmora::SimulatorParameters& parameters, FromMapSource);

    void start(std::shared_ptr<const velmora::SharedMap> shared, const velmora::SimulatorParameters& parameters);
    void construct();
    void seed_generator();
    void build_kernel();
    void generate_triangular_field();
    void generate_cellular_field();
    Eigen::Vector2d spreading_draw();
    void recount_density();
    void release_particles();
    void emit_from_sources(Eigen::Index before);
    void grow_release_room(Eigen::Index before);
    template <bool crowded>
    void decrement_old_cell(int32_t ox, int32_t oy, double px, double py, const char* what, int32_t capacity);
    // The particle pass's visits that need nothing called, from particle i on.
    template <bool fetch, bool separable>
    Eigen::Index visit_common(Eigen::Index i, Eigen::Index end, Eigen::Index& kept);
    // The crowded pass's visits, searches included, from particle `at` on.
    template <bool fetch, bool separable>
    void visit_crowded(Eigen::Index& at, Eigen::Index end, Eigen::Index& kept);
    void report_negative_count(int& count, double px, double py, const char* what);
    template <bool crowded>
    void increment_cell(int32_t cx, int32_t cy, int32_t capacity);

    // Brings the index to what the map value and count of cell (cx, cy) say.
    void refresh_free(int32_t cx, int32_t cy) {
        if (cell_visitable(cx, cy) && density(cx, cy) < max_contamination_value)
            free_cells.mark_free(cx, cy);
        else
            free_cells.mark_full(cx, cy);
    }
    // The search of the step: the same result as get_closest_neighbourgh, read
    // from the index instead of the counts.
    Eigen::Vector2d closest_free(double px, double py) {
#if VELMORA_STEP_PROBES
        if (probes.tape) {
            if (probes.tape->mode == velmora::SearchTape::Mode::replay) return probes.tape->replay(px, py, generator);
            return probes.tape->search(free_cells, px, py, generator, interrupt_budget);
        }
#endif
        return free_cells.find(px, py, generator, interrupt_budget);
    }
    void rebuild_free_cells();

    // Interrupt polling: every step action costs one unit, a search more, and
    // `interrupt_check` is asked whenever the budget runs out.
    void spend(int64_t units) { interrupt_budget.spend(units); }
    void poll_interrupt();
    int64_t releases_possible() const;

    // (v, u) of each cell side by side, in the layout of `v`: the particle pass reads
    // both for every visit, and on a large map one cache line then serves the pair.
    // Built by reset from the installed fields, unless the field is separable.
    std::vector<double> current_pairs;
    void interleave_current();
    // Whether `density` holds only zeros: set by restart, which clears the cells of
    // the episode before's particles, so that the reset after it need not clear them all.
    bool counts_cleared = false;

    // The map and what is derived from it alone, possibly shared with other
    // simulators; the two arrays below point into it.
    std::shared_ptr<const velmora::SharedMap> shared_map;
    // The map's grid flattened in the layout of `density` (x + y * cols), so the
    // particle loop reads it without going through the list of entries.
    const int32_t* cell_values = nullptr;
    std::size_t map_cols = 0;
    // One bit per cell, set where the value is 1: small enough to stay in cache on
    // large maps, where the particle pass tests it for every move.
    const uint64_t* visitable_bits = nullptr;

    // Cells a particle may move to, kept in step with `density` by reset and step.
    // Code that writes `density` directly must not expect a step to see it;
    // get_closest_neighbourgh rebuilds the index from `density` before every search.
    velmora::FreeCells free_cells;

    velmora::Budget interrupt_budget;
    bool stepping = false;  // the hook is asked only while a step runs
    // Columns this step's emission pass has filled, added, and may add at most.
    int64_t released_count = 0;
    int64_t release_room = 0;
    int64_t release_bound = 0;
};
