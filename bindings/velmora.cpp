#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/property_views.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;
using velmora_bindings::Member;
using velmora_bindings::PropertyArray;
using velmora_bindings::PropertyViews;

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

template <class Matrix, Matrix SIMULATOR::*field>
static PropertyArray<Matrix> read_property(const SIMULATOR& object, Member which) {
    const SIMULATOR& sim = velmora_bindings::constructed(object);
    return PropertyViews::view(sim, sim.*field, which, byref);
}

template <class Matrix, Matrix SIMULATOR::*field>
static PropertyArray<Matrix> read_grid(const SIMULATOR& object) {
    const SIMULATOR& sim = velmora_bindings::constructed(object);
    return {py::cast(sim.*field, byref, py::cast(&sim, py::return_value_policy::reference))};
}

PYBIND11_MODULE(velmora, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "optional module docstring";

    py::class_<SIMULATOR, std::unique_ptr<SIMULATOR>> cls(m, "velmora");

    cls.def(py::init<std::string, double, double, double, double, double, int, int, int, int, bool>(),
            py::arg("_filepath"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5, py::arg("_kc") = 1.0,
            py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
            py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000, py::arg("_random_seed") = -1,
            py::arg("_triangular") = false);
    cls.def(py::init<Eigen::MatrixXi, double, double, double, double, double, int, int, int, int, bool>(),
            py::arg("base_matrix"), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5, py::arg("_kc") = 1.0,
            py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0, py::arg("_number_of_sources") = 3,
            py::arg("_max_contamination_value") = 5, py::arg("_source_fuel") = 1000, py::arg("_random_seed") = -1,
            py::arg("_triangular") = false);

    cls.def("step", [](SIMULATOR& object) {
        SIMULATOR& sim = velmora_bindings::constructed(object);
        PropertyViews::detach(sim, sim.contamination_position, Member::contamination_position);
        py::gil_scoped_release unlocked;
        sim.step();
    });
    cls.def(
        "reset",
        [](SIMULATOR& object, int seed, Eigen::MatrixXi source_points_pos, Eigen::MatrixXd v, Eigen::MatrixXd u,
           Eigen::VectorXd wind_speed, Eigen::MatrixXd contamination_position) {
            SIMULATOR& sim = velmora_bindings::constructed(object);
            PropertyViews::detach_episode(sim);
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
            const SIMULATOR& sim = velmora_bindings::constructed(object);
            const py::ssize_t rows = sim.map->cols;
            const py::ssize_t cols = sim.map->rows;
            NormalizedDensity result{py::array_t<double, py::array::f_style>({rows, cols})};
            Eigen::Map<Eigen::MatrixXd> target(result.array.mutable_data(), rows, cols);
            py::gil_scoped_release unlocked;
            sim.get_normalized_density(gaussian, target);
            return result;
        },
        py::arg("gaussian") = true);

    cls.def_property_readonly("source_points", [](const SIMULATOR& s) {
        return read_property<Eigen::MatrixXi, &SIMULATOR::source_points>(s, Member::source_points);
    });
    cls.def_property_readonly("contamination_position", [](const SIMULATOR& s) {
        return read_property<Eigen::MatrixXd, &SIMULATOR::contamination_position>(s, Member::contamination_position);
    });
    cls.def_property_readonly("density", [](const SIMULATOR& s) {
        return read_property<Eigen::MatrixXi, &SIMULATOR::density>(s, Member::density);
    });
    // The coordinate grids never change after construction: plain views.
    cls.def_property_readonly("x", [](const SIMULATOR& s) { return read_grid<Eigen::MatrixXi, &SIMULATOR::x>(s); });
    cls.def_property_readonly("y", [](const SIMULATOR& s) { return read_grid<Eigen::MatrixXi, &SIMULATOR::y>(s); });
    cls.def_property_readonly(
        "u", [](const SIMULATOR& s) { return read_property<Eigen::MatrixXd, &SIMULATOR::u>(s, Member::u); });
    cls.def_property_readonly(
        "v", [](const SIMULATOR& s) { return read_property<Eigen::MatrixXd, &SIMULATOR::v>(s, Member::v); });
    cls.def_property_readonly("wind_speed", [](const SIMULATOR& s) {
        return read_property<Eigen::VectorXd, &SIMULATOR::wind_speed>(s, Member::wind_speed);
    });

    m.attr("__version__") = VELMORA_VERSION;
}
