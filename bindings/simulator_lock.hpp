#pragma once

// Calls on one simulator from several Python threads run one after another. A
// thread waits for the simulator's lock only with the interpreter lock released,
// so other threads keep running meanwhile and the two locks cannot deadlock; the
// interpreter lock is taken while holding the simulator's, never the other way.

#include <chrono>
#include <stdexcept>
#include <thread>

#include <pybind11/pybind11.h>

#include "simulator/simulator.hpp"

namespace velmora_bindings {

namespace py = pybind11;

class SimulatorLock {
public:
    // Called and returns with the interpreter lock held.
    explicit SimulatorLock(SIMULATOR& sim) : sim_(&sim) {
        const std::thread::id self = std::this_thread::get_id();
        // Only this thread stores its own id, so a relaxed load cannot mistake another's.
        if (sim.call_lock_owner.load(std::memory_order_relaxed) == self) {
            throw std::runtime_error(
                "velmora object is busy in a call on this same thread; a call on it from code that "
                "runs inside another (a signal handler, a destructor) is refused");
        }
        if (!sim.call_lock.try_lock()) wait(sim);
        sim.call_lock_owner.store(self, std::memory_order_relaxed);
    }
    ~SimulatorLock() { unlock(); }
    SimulatorLock(const SimulatorLock&) = delete;
    SimulatorLock& operator=(const SimulatorLock&) = delete;

    void unlock() {
        if (!sim_) return;
        sim_->call_lock_owner.store(std::thread::id(), std::memory_order_relaxed);
        sim_->call_lock.unlock();
        sim_ = nullptr;
    }

private:
    // In slices, so that Ctrl-C still reaches a main thread that waits behind a long step.
    static void wait(SIMULATOR& sim) {
        for (;;) {
            bool locked = false;
            {
                py::gil_scoped_release unlocked;
                // Against the system clock: a wait on the steady clock goes through a
                // call that ThreadSanitizer does not follow.
                locked = sim.call_lock.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
            }
            if (locked) return;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    SIMULATOR* sim_;
};

}  // namespace velmora_bindings
