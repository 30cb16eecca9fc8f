#!/usr/bin/env bash
# Runs every test: the C++ tests and the Python suite on the optimised build, a
# bounded fuzz of the map reader, then the C++ tests and the core Python suite again
# on a build with AddressSanitizer and UndefinedBehaviorSanitizer, and the thread
# tests on a build with ThreadSanitizer.
# Sets up its own virtual environments on first use. Installs no system packages:
# the fuzz run needs clang with libFuzzer (`bash fuzz/run.sh --check` names what is
# missing; .ci/run installs it) and is skipped without it, except under CI=true.
#   VELMORA_SKIP_SANITIZE=1  skip the sanitizer pass
#   VELMORA_SKIP_TSAN=1      skip the ThreadSanitizer pass
#   VELMORA_SKIP_FUZZ=1      skip the fuzz run; VELMORA_FUZZ_SECONDS=N sets its length (60)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-python3}
jobs=$(nproc 2>/dev/null || echo 2)

setup_venv() {  # venv dir, extra pip args...
    local venv=$1; shift
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q cmake ninja cmeel-eigen
    "$venv/bin/python" -m pip install -q "$@"
}

cpp_tests() {  # build dir, venv, sanitize flag
    local build=$1 venv=$2 sanitize=$3
    "$venv/bin/cmake" -S . -B "$build" -G Ninja -DVELMORA_TESTS=ON -DVELMORA_MODULE=OFF \
        -DVELMORA_SANITIZE="$sanitize" -DPython_EXECUTABLE="$root/$venv/bin/python" >/dev/null
    "$venv/bin/cmake" --build "$build" -j "$jobs" >/dev/null
    (cd "$build" && "$root/$venv/bin/ctest" --output-on-failure -j "$jobs")
}

echo "== optimised build"
setup_venv .venv ".[all,test]"
cpp_tests build/cpp .venv OFF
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
    setup_venv .venv-sanitize numpy pillow tqdm pytest
    VELMORA_SANITIZE=ON .venv-sanitize/bin/python -m pip install -q --no-deps --force-reinstall .
    cpp_tests build/cpp-sanitize .venv-sanitize ON
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
    LD_PRELOAD="$preload" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    VELMORA_SANITIZED=1 \
        .venv-sanitize/bin/python -m pytest -q -p no:cacheprovider tests/python "$@"
fi

if [ "${VELMORA_SKIP_TSAN:-0}" != 1 ]; then
    echo "== ThreadSanitizer build, thread tests"
    setup_venv .venv-tsan numpy pytest
    .venv-tsan/bin/python -m pip install -q --no-deps --force-reinstall -C cmake.define.VELMORA_TSAN=ON .
    # The interpreter is not built with the sanitizer: its runtime is preloaded. A
    # report goes to a file, since pytest holds the output of a test that dies.
    reports=$root/build/tsan-reports
    rm -rf "$reports" && mkdir -p "$reports"
    status=0
    LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
    TSAN_OPTIONS="halt_on_error=1:log_path=$reports/report" \
        .venv-tsan/bin/python -m pytest -q -p no:cacheprovider tests/python/test_threads.py -k "not ctrl_c" || status=$?
    if [ -n "$(ls -A "$reports")" ]; then
        cat "$reports"/* >&2
        status=1
    fi
    [ "$status" = 0 ] || exit "$status"
fi
