#!/usr/bin/env bash
# Runs every test: the C++ tests and the Python suite on the optimised build, a
# bounded fuzz of the map reader, then the C++ tests and the core Python suite again
# on a build with AddressSanitizer and UndefinedBehaviorSanitizer, and the C++
# tests, the thread tests and the batched engine's tests on a build with
# ThreadSanitizer. Every C++ build goes through a preset of CMakePresets.json.
# Sets up its own virtual environments on first use. Installs no system packages:
# the fuzz run needs clang with libFuzzer (`bash fuzz/run.sh --check` names what is
# missing; .ci/run installs it) and is skipped without it, except under CI=true. So are
# the forecast page's browser tests without Chromium (Debian's chromium; the test extra
# installs Playwright, which drives it).
#   VELMORA_SKIP_SANITIZE=1  skip the AddressSanitizer + UndefinedBehaviorSanitizer pass
#   VELMORA_SKIP_TSAN=1      skip the ThreadSanitizer pass
#   VELMORA_SKIP_FUZZ=1      skip the fuzz run; VELMORA_FUZZ_SECONDS=N sets its length (60)
#   VELMORA_TORCH=REQ        the torch release installed before the RL extra (torch==2.13.0, a CPU build)
# Arguments go to every pytest run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-python3}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

setup_venv() {  # venv dir, extra pip args...
    local venv=$1; shift
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q cmake ninja cmeel-eigen
    "$venv/bin/python" -m pip install -q "$@"
}

cpp_tests() {  # preset, venv
    local preset=$1 venv=$2
    PATH="$root/$venv/bin:$PATH" cmake --preset "$preset" \
        -DPython_EXECUTABLE="$root/$venv/bin/python" >/dev/null
    PATH="$root/$venv/bin:$PATH" cmake --build --preset "$preset" -j "$jobs" >/dev/null
    PATH="$root/$venv/bin:$PATH" ctest --preset "$preset" -j "$jobs"
}

# One pass on a sanitizer build: the preset's C++ tests, then the module built with
# the same sanitizer and the given Python tests with its runtime preloaded (the
# interpreter itself is not built with it).
sanitizer_pass() {  # preset (asan-ubsan | tsan), Python test paths...
    local preset=$1; shift
    local venv=.venv-$preset reports=$root/build/$preset-reports status=0
    local -a deps preload options
    case $preset in
        asan-ubsan)
            deps=(numpy pillow tqdm pytest)
            preload=("$(g++ -print-file-name=libasan.so)" "$(g++ -print-file-name=libubsan.so)")
            options=(ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1
                     UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 VELMORA_SANITIZED=1) ;;
        tsan)
            deps=(numpy pillow tqdm pytest "gymnasium>=1.0" "pettingzoo>=1.24" xarray h5netcdf h5py scipy global-land-mask matplotlib)
            preload=("$(g++ -print-file-name=libtsan.so)")
            # A report goes to a file, since pytest holds the output of a test that dies.
            options=("TSAN_OPTIONS=halt_on_error=1:log_path=$reports/report") ;;
        *) echo "no sanitizer pass named $preset" >&2; return 2 ;;
    esac
    setup_venv "$venv" "${deps[@]}"
    "$venv/bin/python" -m pip install -q --no-deps --force-reinstall \
        -C cmake.define.VELMORA_SANITIZER="$preset" .
    cpp_tests "$preset" "$venv"
    rm -rf "$reports" && mkdir -p "$reports"
    env LD_PRELOAD="${preload[*]}" "${options[@]}" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" || status=$?
    if [ -n "$(ls -A "$reports")" ]; then
        cat "$reports"/* >&2
        status=1
    fi
    return "$status"
}

echo "== optimised build"
# torch first, as its CPU build: the RL extra would otherwise pull a CUDA build of several GB
setup_venv .venv "${VELMORA_TORCH:-torch==2.13.0}"
.venv/bin/python -m pip install -q ".[all,test,rllib]"
cpp_tests release .venv
.venv/bin/python -m pytest -q -p no:cacheprovider "$@"

if [ "${VELMORA_SKIP_FUZZ:-0}" != 1 ]; then
    seconds=${VELMORA_FUZZ_SECONDS:-60}
    echo "== fuzzing the map reader for $seconds s"
    status=0
    PYTHON="$root/.venv/bin/python" bash fuzz/run.sh "$seconds" || status=$?
    if [ "$status" = 2 ] && [ "${CI:-}" != true ]; then
        echo "fuzzing skipped: clang with libFuzzer is not available (see docs/reliability.md)"
    elif [ "$status" != 0 ]; then
        exit "$status"
    fi
fi

if [ "${VELMORA_SKIP_SANITIZE:-0}" != 1 ]; then
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
    sanitizer_pass asan-ubsan tests/python "$@"
fi

if [ "${VELMORA_SKIP_TSAN:-0}" != 1 ]; then
    # every path that runs the core without the interpreter lock: threads on one
    # simulator, the batched pools, members and ensembles on threads, the particle step
    echo "== ThreadSanitizer build: thread tests, the batched engines, members on threads"
    sanitizer_pass tsan tests/python/test_threads.py tests/tools/rl/test_batched.py tests/tools/rl/test_vector.py \
        tests/tools/rl/test_batched_threads.py tests/tools/rl/test_batched_async.py tests/tools/rl/test_response.py \
        tests/tools/rl/test_batched_fork.py tests/tools/rl/test_batched_limits.py tests/tools/rl/test_response_v1.py tests/python/test_descriptors.py \
        tests/tools/test_ensemble.py::test_thread_count_does_not_change_the_result \
        tests/tools/forecast/test_forecast_physics.py::test_members_on_threads_equal_one_thread \
        tests/tools/forecast/test_drift_kernel.py \
        tests/tools/test_members_stop.py tests/tools/cli/test_signals.py::test_ctrl_c_stops_the_forecast_command_at_once \
        tests/tools/cli/test_signals.py::test_sigterm_stops_the_forecast_command_on_threads_and_leaves_nothing "$@"
fi
