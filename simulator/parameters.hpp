#pragma once

// The simulator's ten keywords, each with its type and default, in one table: the
// struct below and the Python constructor's keywords (`_` + name, bindings/velmora.cpp)
// are generated from it. The integers are int32; the simulator itself checks no other
// bounds.
#define VELMORA_SIMULATOR_PARAMETERS(X)   \
    X(double, dt, 10.0)                   \
    X(double, kw, 0.5)                    \
    X(double, kc, 1.0)                    \
    X(double, gamma, 1.0)                 \
    X(double, flow, 50.0)                 \
    X(int, number_of_sources, 3)          \
    X(int, max_contamination_value, 5)    \
    X(int, source_fuel, 1000)             \
    X(int, random_seed, -1)               \
    X(bool, triangular, false)

namespace velmora {

// What a simulator is built or restarted with; a default-constructed one holds the
// Python constructor's defaults.
struct SimulatorParameters {
#define VELMORA_PARAMETER_FIELD(type, name, value) type name = value;
    VELMORA_SIMULATOR_PARAMETERS(VELMORA_PARAMETER_FIELD)
#undef VELMORA_PARAMETER_FIELD
};

// The defaults with a few values changed by name, for callers that set only those:
// SIMULATOR sim(grid, velmora::parameters().gamma(0.0).random_seed(7));
class ParameterBuilder {
public:
#define VELMORA_PARAMETER_SETTER(type, name, value) \
    ParameterBuilder& name(type v) {                 \
        values_.name = v;                            \
        return *this;                                \
    }
    VELMORA_SIMULATOR_PARAMETERS(VELMORA_PARAMETER_SETTER)
#undef VELMORA_PARAMETER_SETTER
    operator const SimulatorParameters&() const { return values_; }

private:
    SimulatorParameters values_;
};

inline ParameterBuilder parameters() { return {}; }

}  // namespace velmora
