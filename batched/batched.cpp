// The module that steps SpillPatrol and SpillResponse environments in C++: one engine
// per task, for one environment (the Gymnasium env) or many (the vector envs), on the
// pool of pool.hpp with the interpreter lock released. Each task's header holds its
// dynamics and the table of its outputs (task.hpp what they share), engine.hpp the
// engine they build on, patrol_engine.hpp, response_engine.hpp and
// response_v1_engine.hpp their engines and
// Python classes; this file only wires them into the module.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "batched/engine.hpp"
#include "batched/patrol_engine.hpp"
#include "batched/response_engine.hpp"
#include "batched/response_v1_engine.hpp"
#include "batched/task.hpp"

namespace py = pybind11;
using namespace velmora_batched;

namespace {

void register_common(py::module_& m) {
    // The reward's summation on its own, so that tests can hold it against NumPy's.
    m.def(
        "numpy_sum",
        [](const py::array_t<float, py::array::c_style | py::array::forcecast>& values) {
            return numpy_sum(values.data(), static_cast<std::size_t>(values.size()));
        },
        py::arg("values"));
    m.attr("SKIP") = kSkip;
    m.attr("STEP") = kStep;
    m.attr("RESET") = kReset;
}

}  // namespace

PYBIND11_MODULE(_batched, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native stepping of SpillPatrol and SpillResponse environments (see velmora_tools.rl.batched)";
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    register_patrol(m);
    register_response(m);
    register_response_v1(m);
    register_common(m);
}
