#pragma once

// Property arrays view the simulator's matrices without copying. A later reset or
// step may resize or replace such a matrix; before it does, the storage that live
// arrays still view is handed over to those arrays and the simulator goes on with
// a copy, so that no array ever reads released memory. Detaching and reading run
// under the simulator's lock (simulator_lock.hpp) with the interpreter lock held.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "simulator/simulator.hpp"

// The array properties, in registration order: name, type, and which calls may
// replace or resize the member's storage. What an array read earlier shows:
//   never        x, y: never change, so always the current values.
//   reset        source_points, u, v, wind_speed: the values of its read (a
//                snapshot) once a reset replaces them; until then the current ones.
//   reset_step   contamination_position: a snapshot once a step or a reset
//                replaces or resizes it.
//   density is replaced by reset (a snapshot from then on) but changed in place by
//   step, so across steps a held array shows the live counts, also while another
//   thread is inside a step.
#define VELMORA_PROPERTY_MEMBERS(X)                        \
    X(source_points, Eigen::MatrixXi, reset)               \
    X(contamination_position, Eigen::MatrixXd, reset_step) \
    X(density, Eigen::MatrixXi, reset)                     \
    X(x, Eigen::MatrixXi, never)                           \
    X(y, Eigen::MatrixXi, never)                           \
    X(u, Eigen::MatrixXd, reset)                           \
    X(v, Eigen::MatrixXd, reset)                           \
    X(wind_speed, Eigen::VectorXd, reset)

namespace velmora_bindings {

namespace py = pybind11;

// A property's result: the array, documented as the member's own type.
template <class Matrix>
struct PropertyArray {
    py::object array;
};

// The calls that may replace a member's storage.
enum class Replaced { never, reset, reset_step };

#define VELMORA_MEMBER_ENUM(name, type, replaced) name,
enum class Member : std::size_t { VELMORA_PROPERTY_MEMBERS(VELMORA_MEMBER_ENUM) count };
#undef VELMORA_MEMBER_ENUM

// The calls whose start may replace a member's storage.
enum class Call { reset, step };

inline constexpr bool replaces(Call call, Replaced replaced) {
    return replaced == Replaced::reset_step || (replaced == Replaced::reset && call == Call::reset);
}

// pybind11 hands a method the storage of an instance made by __new__ alone, whose
// simulator was never constructed; only constructed simulators are registered.
inline SIMULATOR& constructed(const SIMULATOR& sim) {
    static const py::detail::type_info* type = py::detail::get_type_info(typeid(SIMULATOR));
    if (!py::detail::get_object_handle(&sim, type)) {
        throw py::type_error("velmora.velmora.__init__() was not called on this object");
    }
    return const_cast<SIMULATOR&>(sim);
}

class PropertyViews {
public:
    template <class Matrix>
    static PropertyArray<Matrix> view(const SIMULATOR& sim, const Matrix& member, Member which,
                                      py::return_value_policy policy) {
        py::object self = py::cast(&sim, py::return_value_policy::reference);
        py::object array = py::cast(member, policy, self);
        if (member.size() == 0) return {array};  // a fresh empty array, tied to nothing
        Slot& slot = slots_of(sim, self)[static_cast<std::size_t>(which)];
        if (!slot.holder || slot.data != member.data()) {
            slot.data = member.data();
            slot.holder = py::capsule(new Retained(), [](void* p) { delete static_cast<Retained*>(p); });
        }
        py::detail::keep_alive_impl(array, slot.holder);
        return {array};
    }

    // Called with the interpreter lock held, before a call that may reallocate `member`.
    template <class Matrix>
    static void detach(const SIMULATOR& sim, Matrix& member, Member which) {
        auto found = registry().find(&sim);
        if (found == registry().end()) return;
        Slot slot = std::move(found->second[static_cast<std::size_t>(which)]);
        found->second[static_cast<std::size_t>(which)] = Slot();
        const bool viewed = slot.holder && slot.data == member.data() && Py_REFCNT(slot.holder.ptr()) > 1;
        if (!viewed) return;
        auto storage = std::make_shared<Matrix>(std::move(member));
        member = *storage;
        slot.holder.cast<py::capsule>().get_pointer<Retained>()->storage = std::move(storage);
    }

    // Detaches every member that `call` may replace.
    static void detach_for(SIMULATOR& sim, Call call) {
#define VELMORA_DETACH(name, type, replaced) \
    if (replaces(call, Replaced::replaced)) detach(sim, sim.name, Member::name);
        VELMORA_PROPERTY_MEMBERS(VELMORA_DETACH)
#undef VELMORA_DETACH
    }

private:
    struct Retained {
        std::shared_ptr<void> storage;
    };
    struct Slot {
        const void* data = nullptr;
        py::object holder;  // kept alive by every array that views `data`
    };
    using Slots = std::array<Slot, static_cast<std::size_t>(Member::count)>;

    static std::unordered_map<const SIMULATOR*, Slots>& registry() {
        static auto* slots = new std::unordered_map<const SIMULATOR*, Slots>();  // outlives interpreter teardown
        return *slots;
    }

    static Slots& slots_of(const SIMULATOR& sim, py::handle self) {
        auto found = registry().find(&sim);
        if (found != registry().end()) return found->second;
        // The entry goes when the Python object does.
        const SIMULATOR* key = &sim;
        py::capsule cleanup(const_cast<SIMULATOR*>(key), [](void* p) { registry().erase(static_cast<SIMULATOR*>(p)); });
        py::detail::keep_alive_impl(self, cleanup);
        return registry()[key];
    }
};

}  // namespace velmora_bindings

namespace pybind11 {
namespace detail {

template <class Matrix>
struct type_caster<velmora_bindings::PropertyArray<Matrix>> {
    static constexpr auto name = make_caster<Matrix>::name;
    static handle cast(const velmora_bindings::PropertyArray<Matrix>& value, return_value_policy, handle) {
        return value.array.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11
