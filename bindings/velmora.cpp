/*
 * Binds the SIMULATOR class to Python and adds two free functions that run the particle step on
 * NumPy arrays owned by the caller. Every bound method follows one order: check that the object
 * holds a simulator, take the simulator's lock, do whatever needs the interpreter lock, and
 * release that lock only around the C++ work. step and reset also detach live property views
 * before the storage under them can change. The free functions touch no simulator and take no such
 * lock; they check every array while holding the interpreter lock, then pass bare pointers to the
 * C++ step.
 */
#include <array>
#include <chrono>
#include <tuple>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/property_views.hpp"
#include "bindings/simulator_lock.hpp"
#include "simulator/drift_step.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;
using velmora_bindings::Call;
using velmora_bindings::Member;
using velmora_bindings::PropertyArray;
using velmora_bindings::PropertyViews;
using velmora_bindings::Replaced;
using velmora_bindings::SimulatorLock;

namespace {

// The array keeps its parent Python object alive, so the simulator cannot be freed while an array
// still views its memory.
constexpr py::return_value_policy byref = py::return_value_policy::reference_internal;

// The normalised density, computed straight into a NumPy-owned Fortran-ordered array.
struct NormalizedDensity {
    // Fortran order matches Eigen's default column-major layout, which lets get_normalized_density
    // write through an Eigen::Map without a second copy.
    py::array_t<double, py::array::f_style> array;
};

}  // namespace

namespace pybind11 {
namespace detail {
template <>
struct type_caster<NormalizedDensity> {
    // Borrows the Eigen matrix's signature text, so the generated docstring shows an ordinary
    // float64 array and not the wrapper struct.
    static constexpr auto name = make_caster<Eigen::MatrixXd>::name;
    // Returns a new reference because the wrapper drops its own one when it is destroyed.
    static handle cast(const NormalizedDensity& value, return_value_policy, handle) { return value.array.inc_ref(); }
};
}  // namespace detail
}  // namespace pybind11

// A property read: a view of the member's storage of this moment, taken under the
// simulator's lock so that it never sees a member half-way through a call.
template <class Matrix, Matrix SIMULATOR::*field, Member which, Replaced replaced>
static PropertyArray<Matrix> read_property(const SIMULATOR& object) {
    // Must come before the lock: an instance made by __new__ alone has no simulator, so there is
    // no lock to take. The result is non-const because locking changes the simulator.
    SIMULATOR& sim = velmora_bindings::constructed(object);
    SimulatorLock lock(sim);
    // A const member casts to a read-only array.
    const Matrix& member = static_cast<const SIMULATOR&>(sim).*field;
    // Storage that is never replaced needs no slot in PropertyViews; keeping the simulator alive
    // is enough. The others are registered there so that a later detach can find their arrays.
    if (replaced == Replaced::never)
        return {py::cast(member, byref, py::cast(&sim, py::return_value_policy::reference))};
    return PropertyViews::view(sim, member, which, byref);
}

namespace {

// Set once when the module is imported; InterruptHook compares the calling thread with it.
unsigned long main_thread_ident = 0;

// Lets Ctrl-C stop a long step. Python runs signal handlers on the main thread only,
// so elsewhere there is nothing to look for; on the main thread the signals are
// looked at (which needs the interpreter lock) at most every 50 ms.
class InterruptHook {
public:
    // Lives for one step, with the simulator's lock held and the interpreter lock released. On
    // other threads than the main one it installs nothing, so interrupt_check stays empty.
    explicit InterruptHook(SIMULATOR& sim) : sim_(sim) {
        if (PyThread_get_thread_ident() != main_thread_ident) return;
        // The clock starts at the first check, so that a short step never reads it.
        sim_.interrupt_check = [last = std::chrono::steady_clock::time_point()]() mutable {
            const auto now = std::chrono::steady_clock::now();
            // An epoch value marks the first check, which only starts the clock. With checks at 0,
            // 30, 60 and 100 ms, signals are looked at only at 60 ms; the next look comes at 110
            // ms or later.
            if (last == std::chrono::steady_clock::time_point()) last = now;
            if (now - last < std::chrono::milliseconds(50)) return false;
            last = now;
            // Taking the interpreter lock while holding the simulator's is the permitted order,
            // since waiters for the simulator's lock give up the interpreter lock first.
            py::gil_scoped_acquire locked;
            return PyErr_CheckSignals() != 0;  // the error stays set for the caller
        };
    }
    // Cleared on every way out, exceptions included, so that no later call on another thread runs
    // a check meant for the main thread.
    ~InterruptHook() { sim_.interrupt_check = nullptr; }
    InterruptHook(const InterruptHook&) = delete;
    InterruptHook& operator=(const InterruptHook&) = delete;

private:
    SIMULATOR& sim_;
};

// The keywords come from the table in simulator/parameters.hpp, each `_` + its name.
#define VELMORA_PARAMETER_DECLARATION(type, name, value) , type _##name
#define VELMORA_PARAMETER_ASSIGNMENT(type, name, value) parameters.name = _##name;
#define VELMORA_PARAMETER_KEYWORD(type, name, value) , py::arg("_" #name) = velmora::SimulatorParameters{}.name
// Registers one constructor overload, whose map source is either a path or a matrix. The three
// expansions walk the same table, so the lambda's parameters, the assignments and the keywords
// keep the same order; pybind11 matches keywords to parameters by position. Each entry starts with
// its own comma, so the list can follow the first argument directly. Defaults are read from a
// default-constructed SimulatorParameters, so they are written in one place only.
template <class MapSource>
void def_constructor(py::class_<SIMULATOR, std::unique_ptr<SIMULATOR>>& cls, const char* first) {
    cls.def(py::init([](MapSource map_source VELMORA_SIMULATOR_PARAMETERS(VELMORA_PARAMETER_DECLARATION)) {
                velmora::SimulatorParameters parameters;
                VELMORA_SIMULATOR_PARAMETERS(VELMORA_PARAMETER_ASSIGNMENT)
                return std::make_unique<SIMULATOR>(std::move(map_source), parameters);
            }),
            py::arg(first) VELMORA_SIMULATOR_PARAMETERS(VELMORA_PARAMETER_KEYWORD));
}
#undef VELMORA_PARAMETER_DECLARATION
#undef VELMORA_PARAMETER_ASSIGNMENT
#undef VELMORA_PARAMETER_KEYWORD

// pybind11 ignores __init__ on an object that already has its simulator, which
// would look as if a new map had been loaded: a thin wrapper refuses it instead.
void refuse_second_init(py::class_<SIMULATOR, std::unique_ptr<SIMULATOR>>& cls) {
    // Tells whether an object already owns a constructed simulator. The type check has to come
    // first, because the cast to pybind11's instance layout is valid only for objects of this
    // class or its subclasses; anything else gives false and is left for the real constructor to
    // reject.
    py::cpp_function initialised([](py::handle self) {
        auto* type = py::detail::get_type_info(typeid(SIMULATOR));
        if (!PyObject_TypeCheck(self.ptr(), type->type)) return false;
        auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
        return instance->get_value_and_holder(type, false).holder_constructed();
    });
    py::dict scope;
    // Captured before the attribute is replaced below, and after both overloads are registered, so
    // the wrapper forwards to either of them.
    scope["_construct"] = cls.attr("__init__");
    scope["_initialised"] = initialised;
    // The dict serves as the globals of the Python function, which keeps both helpers reachable
    // for as long as the wrapper exists without adding names to the module.
    py::exec(R"(
def __init__(self, *args, **kwargs):
    if _initialised(self):
        raise TypeError("velmora.velmora.__init__() called on an object that is already initialised; "
                        "create a new velmora object to load another map")
    _construct(self, *args, **kwargs)
__init__.__doc__ = _construct.__doc__
__init__.__qualname__ = "velmora.__init__"
__init__.__module__ = "velmora"
)",
             scope);
    cls.attr("__init__") = scope["__init__"];
}

// The data of a NumPy array handed to the particle step, checked: dtype, C order, size and,
// for what the step writes, that it may be written. Never a copy, so that writes land.
template <class T>
T* step_array(const py::array& a, const char* name, py::ssize_t size, bool written) {
    // Compares NumPy type numbers and converts nothing: a float32 array where double is expected
    // raises TypeError.
    if (a.dtype().num() != py::dtype::of<T>().num())
        throw py::type_error(std::string(name) + ": wrong dtype " + py::str(a.dtype()).cast<std::string>());
    if (!(a.flags() & py::array::c_style)) throw py::value_error(std::string(name) + ": not C-contiguous");
    // A negative size accepts any length, for arrays that define a count themselves. Only the
    // total is compared, not the shape.
    if (size >= 0 && a.size() != size)
        throw py::value_error(std::string(name) + ": " + std::to_string(a.size()) + " elements, not " +
                              std::to_string(size));
    if (written && !a.writeable()) throw py::value_error(std::string(name) + ": read-only");
    // The pointer is borrowed, so the array must outlive its use. Constness is cast away even for
    // arrays that are only read; the writeable check above covers just those passed with written
    // set.
    return static_cast<T*>(const_cast<void*>(a.data()));
}

using Window = std::tuple<py::ssize_t, py::ssize_t, py::ssize_t, py::ssize_t>;

// One step of the particle path for the afloat particles, without the interpreter lock;
// the arrays are the member's own (see velmora_tools.forecast.drift).
py::object drift_step(const py::array& x, const py::array& y, const py::array& status, const py::array& edge,
                      const py::array& ever, const py::array& first_step, const py::array& afloat,
                      const py::array& water, const py::array& ew_edges, const std::array<py::array, 3>& fields,
                      const std::array<Window, 3>& windows, int scheme, double dt, double drift_x,
                      double drift_east, const py::object& noise, double noise_x, double sigma_m, bool stranding,
                      std::int32_t arrival, int threads, const py::object& spread_x,
                      const py::object& spread_east, int part, const py::object& moved) {
    velmora::DriftStep s;
    if (water.ndim() != 2) throw py::value_error("water: not two-dimensional");
    s.rows = water.shape(0);
    s.columns = water.shape(1);
    s.water = reinterpret_cast<const std::uint8_t*>(step_array<bool>(water, "water", -1, false));
    // The length of x sets the number of particles; y, status and edge must match it, while ever
    // and first_step hold one element per map cell.
    const py::ssize_t capacity = x.size();
    s.x = step_array<double>(x, "x", capacity, true);
    s.y = step_array<double>(y, "y", capacity, true);
    s.status = step_array<std::int8_t>(status, "status", capacity, true);
    s.edge = step_array<std::int64_t>(edge, "edge", capacity, true);
    s.ever = reinterpret_cast<std::uint8_t*>(step_array<bool>(ever, "ever", s.rows * s.columns, true));
    s.first_step = step_array<std::int32_t>(first_step, "first_step", s.rows * s.columns, true);
    s.count = afloat.size();
    s.afloat = step_array<std::int64_t>(afloat, "afloat", -1, false);
    // Strictly increasing order also rules out duplicates: 2, 5, 5 fails at the third entry. Each
    // index is thus in range and no particle is listed twice.
    for (py::ssize_t n = 0; n < s.count; ++n)
        if (s.afloat[n] < 0 || s.afloat[n] >= capacity || (n > 0 && s.afloat[n] <= s.afloat[n - 1]))
            throw py::value_error("afloat: not increasing indices of the particles");
    s.ew_edges = step_array<double>(ew_edges, "ew_edges", s.rows + 1, false);
    for (int f = 0; f < 3; ++f) {
        // Windows are half-open ranges of rows and columns and may not be empty. A field holds two
        // more rows and two more columns than its window, with three numbers for each position:
        // window (0, 10, 0, 20) needs 12 * 22 * 3 = 792 doubles.
        auto [r0, r1, c0, c1] = windows[f];
        if (r0 < 0 || r0 >= r1 || r1 > s.rows || c0 < 0 || c0 >= c1 || c1 > s.columns)
            throw py::value_error("windows: not a window of the map");
        s.fields[f] = {step_array<double>(fields[f], "fields", (r1 - r0 + 2) * (c1 - c0 + 2) * 3, false), r0, r1,
                       c0, c1};
    }
    // Checked before the cast, so that only the three listed values reach the enum.
    if (scheme < 0 || scheme > 2) throw py::value_error("scheme: 0 (Euler), 1 (RK2) or 2 (RK4)");
    s.scheme = static_cast<velmora::DriftScheme>(scheme);
    s.dt = dt;
    s.drift_x = drift_x;
    s.drift_east = drift_east;
    // Declared outside the branch because s.noise is a bare pointer into this array and has to
    // stay valid until the step is done. The spread arrays and moved_array are held the same way.
    py::array draws;
    if (!noise.is_none()) {
        draws = noise.cast<py::array>();
        s.noise = step_array<double>(draws, "noise", 2 * s.count, false);
    }
    s.noise_x = noise_x;
    s.sigma_m = sigma_m;
    py::array spread_along_x, spread_along_east;
    if (spread_x.is_none() != spread_east.is_none())
        throw py::value_error("spread_x, spread_east: both or neither");
    if (!spread_x.is_none()) {
        spread_along_x = spread_x.cast<py::array>();
        spread_along_east = spread_east.cast<py::array>();
        s.spread_x = step_array<double>(spread_along_x, "spread_x", s.count, false);
        s.spread_east = step_array<double>(spread_along_east, "spread_east", s.count, false);
    }
    s.stranding = stranding;
    s.arrival = arrival;
    if (threads < 1) throw py::value_error("threads: at least 1");
    s.threads = threads;
    // part 0: the whole step; 1: the scheme's displacement into `moved`; 2: the rest, from `moved`
    if (part < 0 || part > 2) throw py::value_error("part: 0 (the whole step), 1 (advection) or 2 (the rest)");
    // Rejects both mismatches: part 0 with an array, and part 1 or 2 without one.
    if ((part == 0) != moved.is_none()) throw py::value_error("moved: given with part 1 or 2 only");
    double* positions = nullptr;
    py::array moved_array;
    if (part != 0) {
        moved_array = moved.cast<py::array>();
        // Part 1 fills this array and part 2 only reads it, so only part 1 requires it to be
        // writable.
        positions = step_array<double>(moved_array, "moved", 2 * s.count, part == 1);
    }
    // A plain vector, because it is filled while the interpreter lock is released and no Python
    // object may be created then.
    std::vector<std::int64_t> gone;
    // Stays true for part 2, since drift_settle reports no failure here.
    bool done = true;
    {
        py::gil_scoped_release unlocked;
        if (part == 0)
            done = velmora::drift_step(s, gone);
        else if (part == 1)
            done = velmora::drift_advect(s, positions);
        else
            velmora::drift_settle(s, positions, gone);
    }
    // None means that the C++ step returned false. Part 1 leaves gone untouched, so its success is
    // an empty array, which a caller can tell apart from None.
    if (!done) return py::none();
    // With no owner given, NumPy copies the data, so the result outlives the vector.
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(gone.size()), gone.data());
}

// One field sampled at the particles `index` as the particle step samples it (cells/s along
// x and y), or None where a particle lies outside the field's window.
py::object drift_sample(const py::array& x, const py::array& y, const py::array& index, const py::array& water,
                        const py::array& ew_edges, const py::array& field, const Window& window) {
    if (water.ndim() != 2) throw py::value_error("water: not two-dimensional");
    const py::ssize_t rows = water.shape(0), columns = water.shape(1);
    const py::ssize_t capacity = x.size();
    const double* px = step_array<double>(x, "x", capacity, false);
    const double* py_ = step_array<double>(y, "y", capacity, false);
    const py::ssize_t count = index.size();
    const auto* particles = step_array<std::int64_t>(index, "index", -1, false);
    // Unlike afloat in drift_step, the indices may repeat and come in any order, because the
    // particles are only read; just the range matters.
    for (py::ssize_t n = 0; n < count; ++n)
        if (particles[n] < 0 || particles[n] >= capacity) throw py::value_error("index: not indices of the particles");
    const double* edges = step_array<double>(ew_edges, "ew_edges", rows + 1, false);
    auto [r0, r1, c0, c1] = window;
    if (r0 < 0 || r0 >= r1 || r1 > rows || c0 < 0 || c0 >= c1 || c1 > columns)
        throw py::value_error("window: not a window of the map");
    const velmora::DriftField f{step_array<double>(field, "field", (r1 - r0 + 2) * (c1 - c0 + 2) * 3, false), r0, r1,
                                c0, c1};
    // Allocated before the interpreter lock is released; the sampling then writes through the raw
    // pointers, one value per entry of index.
    py::array_t<double> along_x(count), along_y(count);
    double* ax = along_x.mutable_data();
    double* ay = along_y.mutable_data();
    bool done = false;
    {
        py::gil_scoped_release unlocked;
        done = velmora::drift_sample(f, px, py_, particles, count, rows, columns, edges, ax, ay);
    }
    // A single failure discards the whole result, including values already written.
    if (!done) return py::none();
    return py::make_tuple(along_x, along_y);
}

}  // namespace

// Subinterpreters are refused; the view registry and main_thread_ident are process-wide and assume
// one interpreter.
PYBIND11_MODULE(velmora, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "optional module docstring";
    // Asks threading for the main thread instead of using the importing one, since the first
    // import may happen on a worker thread.
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    py::class_<SIMULATOR, std::unique_ptr<SIMULATOR>> cls(m, "velmora");

    def_constructor<std::string>(cls, "_filepath");
    def_constructor<Eigen::MatrixXi>(cls, "base_matrix");
    refuse_second_init(cls);

    cls.def("step", [](SIMULATOR& object) {
        SIMULATOR& sim = velmora_bindings::constructed(object);
        SimulatorLock lock(sim);
        // Needs both locks: the interpreter lock to inspect reference counts, the simulator's so
        // that no new view appears between detaching and stepping. For a step this covers
        // contamination_position only.
        PropertyViews::detach_for(sim, Call::step);
        bool interrupted = false;
        {
            py::gil_scoped_release unlocked;
            InterruptHook hook(sim);
            try {
                // The interruption is turned into a flag here, because a Python error can be
                // raised only once this scope has ended and the interpreter lock is held again.
                sim.step();
            } catch (const velmora::step_interrupted&) {
                interrupted = true;
            }
        }
        if (interrupted) {
            // An exception raised by a signal handler is kept as it is; KeyboardInterrupt is set
            // only when none is pending, since error_already_set needs one.
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
    });
    // Arguments arrive as Eigen matrices of their own, so the call below touches no Python memory
    // while the interpreter lock is released. On leaving, locals unwind in reverse: the
    // interpreter lock is retaken first, then the simulator's lock is released.
    cls.def(
        "reset",
        [](SIMULATOR& object, int seed, Eigen::MatrixXi source_points_pos, Eigen::MatrixXd v, Eigen::MatrixXd u,
           Eigen::VectorXd wind_speed, Eigen::MatrixXd contamination_position) {
            SIMULATOR& sim = velmora_bindings::constructed(object);
            SimulatorLock lock(sim);
            PropertyViews::detach_for(sim, Call::reset);
            py::gil_scoped_release unlocked;
            sim.reset(seed, std::move(source_points_pos), std::move(v), std::move(u), std::move(wind_speed),
                      std::move(contamination_position));
        },
        py::arg("_seed") = -1,
        py::arg("_source_points_pos") = py::array_t<int32_t>(std::vector<py::ssize_t>{0, 0}),
        py::arg("_v") = py::array_t<double>(std::vector<py::ssize_t>{0, 0}),
        py::arg("_u") = py::array_t<double>(std::vector<py::ssize_t>{0, 0}),
        py::arg("_wind_speed") = py::array_t<double>(std::vector<py::ssize_t>{0}),
        py::arg("_contamination_position") = py::array_t<double>(std::vector<py::ssize_t>{0, 0}));
    cls.def(
        "get_normalized_density",
        [](const SIMULATOR& object, bool gaussian) {
            SIMULATOR& sim = velmora_bindings::constructed(object);
            // Rows and columns are swapped against the map: a map with rows 3 and cols 5 gives a 5
            // x 3 array.
            const py::ssize_t rows = sim.map->cols;
            const py::ssize_t cols = sim.map->rows;
            NormalizedDensity result{py::array_t<double, py::array::f_style>({rows, cols})};
            // Views the NumPy buffer as a matrix, so the simulator writes the result in place.
            Eigen::Map<Eigen::MatrixXd> target(result.array.mutable_data(), rows, cols);
            SimulatorLock lock(sim);
            py::gil_scoped_release unlocked;
            sim.get_normalized_density(gaussian, target);
            return result;
        },
        py::arg("gaussian") = true);

// Each table entry becomes a read-only property of the same name. One new entry in the table also
// adds the Member value and the detach step, so the three cannot drift apart; its replaced column
// must be right, or held arrays could view released storage.
#define VELMORA_PROPERTY(name, type, replaced)                                                  \
    cls.def_property_readonly(#name, [](const SIMULATOR& s) {                                   \
        return read_property<type, &SIMULATOR::name, Member::name, Replaced::replaced>(s);       \
    });
    VELMORA_PROPERTY_MEMBERS(VELMORA_PROPERTY)
#undef VELMORA_PROPERTY

    m.def("_drift_step", &drift_step, "One step of the forecast's particle path (internal).", py::arg("x"),
          py::arg("y"), py::arg("status"), py::arg("edge"), py::arg("ever"), py::arg("first_step"),
          py::arg("afloat"), py::arg("water"), py::arg("ew_edges"), py::arg("fields"), py::arg("windows"),
          py::arg("scheme"), py::arg("dt"), py::arg("drift_x"), py::arg("drift_east"), py::arg("noise"),
          py::arg("noise_x"), py::arg("sigma_m"), py::arg("stranding"), py::arg("arrival"), py::arg("threads") = 1,
          py::arg("spread_x") = py::none(), py::arg("spread_east") = py::none(), py::arg("part") = 0,
          py::arg("moved") = py::none());
    m.def("_drift_sample", &drift_sample, "One forcing field at the particles, as the particle step samples it "
          "(internal).", py::arg("x"), py::arg("y"), py::arg("index"), py::arg("water"), py::arg("ew_edges"),
          py::arg("field"), py::arg("window"));

    m.attr("__version__") = VELMORA_VERSION;
}
