#include <chrono>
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
#include "simulator/simulator.hpp"

namespace py = pybind11;
using velmora_bindings::Call;
using velmora_bindings::Member;
using velmora_bindings::PropertyArray;
using velmora_bindings::PropertyViews;
using velmora_bindings::Replaced;
using velmora_bindings::SimulatorLock;

namespace {

constexpr py::return_value_policy byref = py::return_value_policy::reference_internal;

// The normalised density, computed straight into a NumPy-owned Fortran-ordered array.
struct NormalizedDensity {
    py::array_t<double, py::array::f_style> array;
};

}  // namespace

namespace pybind11 {
namespace detail {
template <>
struct type_caster<NormalizedDensity> {
    static constexpr auto name = make_caster<Eigen::MatrixXd>::name;
    static handle cast(const NormalizedDensity& value, return_value_policy, handle) { return value.array.inc_ref(); }
};
}  // namespace detail
}  // namespace pybind11

// A property read: a view of the member's storage of this moment, taken under the
// simulator's lock so that it never sees a member half-way through a call.
template <class Matrix, Matrix SIMULATOR::*field, Member which, Replaced replaced>
static PropertyArray<Matrix> read_property(const SIMULATOR& object) {
    SIMULATOR& sim = velmora_bindings::constructed(object);
    SimulatorLock lock(sim);
    // A const member casts to a read-only array.
    const Matrix& member = static_cast<const SIMULATOR&>(sim).*field;
    if (replaced == Replaced::never)
        return {py::cast(member, byref, py::cast(&sim, py::return_value_policy::reference))};
    return PropertyViews::view(sim, member, which, byref);
}

namespace {

unsigned long main_thread_ident = 0;

// Lets Ctrl-C stop a long step. Python runs signal handlers on the main thread only,
// so elsewhere there is nothing to look for; on the main thread the signals are
// looked at (which needs the interpreter lock) at most every 50 ms.
class InterruptHook {
public:
    explicit InterruptHook(SIMULATOR& sim) : sim_(sim) {
        if (PyThread_get_thread_ident() != main_thread_ident) return;
        // The clock starts at the first check, so that a short step never reads it.
        sim_.interrupt_check = [last = std::chrono::steady_clock::time_point()]() mutable {
            const auto now = std::chrono::steady_clock::now();
            if (last == std::chrono::steady_clock::time_point()) last = now;
            if (now - last < std::chrono::milliseconds(50)) return false;
            last = now;
            py::gil_scoped_acquire locked;
            return PyErr_CheckSignals() != 0;  // the error stays set for the caller
        };
    }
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
    py::cpp_function initialised([](py::handle self) {
        auto* type = py::detail::get_type_info(typeid(SIMULATOR));
        if (!PyObject_TypeCheck(self.ptr(), type->type)) return false;
        auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
        return instance->get_value_and_holder(type, false).holder_constructed();
    });
    py::dict scope;
    scope["_construct"] = cls.attr("__init__");
    scope["_initialised"] = initialised;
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

}  // namespace

PYBIND11_MODULE(velmora, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "optional module docstring";
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    py::class_<SIMULATOR, std::unique_ptr<SIMULATOR>> cls(m, "velmora");

    def_constructor<std::string>(cls, "_filepath");
    def_constructor<Eigen::MatrixXi>(cls, "base_matrix");
    refuse_second_init(cls);

    cls.def("step", [](SIMULATOR& object) {
        SIMULATOR& sim = velmora_bindings::constructed(object);
        SimulatorLock lock(sim);
        PropertyViews::detach_for(sim, Call::step);
        bool interrupted = false;
        {
            py::gil_scoped_release unlocked;
            InterruptHook hook(sim);
            try {
                sim.step();
            } catch (const velmora::step_interrupted&) {
                interrupted = true;
            }
        }
        if (interrupted) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
    });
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
            const py::ssize_t rows = sim.map->cols;
            const py::ssize_t cols = sim.map->rows;
            NormalizedDensity result{py::array_t<double, py::array::f_style>({rows, cols})};
            Eigen::Map<Eigen::MatrixXd> target(result.array.mutable_data(), rows, cols);
            SimulatorLock lock(sim);
            py::gil_scoped_release unlocked;
            sim.get_normalized_density(gaussian, target);
            return result;
        },
        py::arg("gaussian") = true);

#define VELMORA_PROPERTY(name, type, replaced)                                                  \
    cls.def_property_readonly(#name, [](const SIMULATOR& s) {                                   \
        return read_property<type, &SIMULATOR::name, Member::name, Replaced::replaced>(s);       \
    });
    VELMORA_PROPERTY_MEMBERS(VELMORA_PROPERTY)
#undef VELMORA_PROPERTY

    m.attr("__version__") = VELMORA_VERSION;
}
