#pragma once

// Property arrays view the simulator's matrices without copying. A later reset or
// step may resize or replace such a matrix; before it does, the storage that live
// arrays still view is handed over to those arrays and the simulator goes on with
// a copy, so that no array ever reads released memory. An array therefore shows
// the member as it was when read, until the next call that may replace it.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "simulator/simulator.hpp"

namespace velmora_bindings {

namespace py = pybind11;

// A property's result: the array, documented as the member's own type.
template <class Matrix>
struct PropertyArray {
    py::object array;
};

// The members that reset or step may reallocate.
enum class Member : std::size_t { source_points, contamination_position, density, u, v, wind_speed, count };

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

    static void detach_episode(SIMULATOR& sim) {
        detach(sim, sim.source_points, Member::source_points);
        detach(sim, sim.contamination_position, Member::contamination_position);
        detach(sim, sim.density, Member::density);
        detach(sim, sim.u, Member::u);
        detach(sim, sim.v, Member::v);
        detach(sim, sim.wind_speed, Member::wind_speed);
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
