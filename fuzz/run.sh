#!/usr/bin/env bash
# Builds the map reader fuzz target through the fuzz preset (libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a bounded time.
#   fuzz/run.sh [seconds]        default 60
#   fuzz/run.sh --check          print the Debian packages the build still needs
#                                (exit 2 when some are missing)
# Environment:
#   FUZZ_JOBS=N       run N fuzzing processes in parallel (libFuzzer fork mode)
#   FUZZ_CORPUS=DIR   working corpus (default build/fuzz/corpus; grows between runs)
#   PYTHON=python     interpreter whose environment has cmake, ninja and cmeel-eigen
#                     (default: .venv, else a private one in build/fuzz-venv)
#   CXX=clang++       compiler
# Exits non-zero when the target crashes, leaks, times out or runs out of memory;
# the failing input is then under build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
build=$root/build/fuzz
corpus=${FUZZ_CORPUS:-$build/corpus}
artifacts=$build/artifacts
mkdir -p "$build" "$corpus" "$artifacts"

# clang with libFuzzer: Debian's clang plus its runtime package. This script installs
# nothing; `fuzz/run.sh --check` names the Debian packages still missing (exit 2),
# which .ci/run installs on a fresh machine.
cxx=${CXX:-clang++}
missing_packages() {
    if ! command -v "$cxx" >/dev/null 2>&1; then
        echo clang
        return
    fi
    local probe=$build/probe.cpp
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe"
    if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe" -o "$build/probe" 2>/dev/null; then
        echo "libclang-rt-$("$cxx" -dumpversion | cut -d. -f1)-dev"
    fi
}
missing=$(missing_packages)
if [ "$seconds" = --check ]; then
    [ -z "$missing" ] && exit 0
    echo "$missing"
    exit 2
fi
if [ -n "$missing" ]; then
    echo "fuzz/run.sh: $cxx with libFuzzer is not available; install the Debian package(s): $missing" >&2
    exit 2
fi

# CMake, Ninja and Eigen (cmeel-eigen) from one of the project's virtual
# environments, else from a private one.
find_python() {
    local py
    for py in "${PYTHON:-}" "$root/.venv/bin/python" "$root/build/fuzz-venv/bin/python"; do
        [ -n "$py" ] && [ -x "$py" ] || continue
        "$py" -c 'import cmake, ninja, cmeel' 2>/dev/null && { echo "$py"; return 0; }
    done
    return 1
}
py=$(find_python || true)
if [ -z "$py" ]; then
    python3 -m venv "$root/build/fuzz-venv"
    "$root/build/fuzz-venv/bin/python" -m pip install -q cmake ninja cmeel-eigen
    py=$root/build/fuzz-venv/bin/python
fi
bin=$(dirname "$py")

# The fuzz preset builds the target with the project's warning set; CMake knows
# which headers each object uses, so a changed header rebuilds what includes it.
echo "building map_fuzzer (fuzz preset)" >&2
PATH="$bin:$PATH" CXX="$cxx" "$bin/cmake" --preset fuzz -DCMAKE_CXX_COMPILER="$cxx" \
    -DPython_EXECUTABLE="$py" >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
PATH="$bin:$PATH" "$bin/cmake" --build --preset fuzz >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }
target=$build/map_fuzzer

jobs_flag=()
if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then jobs_flag=(-fork="$FUZZ_JOBS" -ignore_crashes=0); fi

log=$build/last_run.log
set +e
# Leaks must count whatever the caller's sanitizer settings, and the sanitizer
# runtime of another compiler must not be preloaded.
env -u LD_PRELOAD \
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1" \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
"$target" "${jobs_flag[@]}" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
    -max_len=4096 -dict=fuzz/map.dict -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$corpus" fuzz/corpus >"$log" 2>&1
status=$?
set -e

runs=$(grep -Eo '^(Done [0-9]+ runs|stat::number_of_executed_units: *[0-9]+)' "$log" | grep -Eo '[0-9]+' | tail -1 || true)
if [ -z "$runs" ]; then  # fork mode reports progress lines only
    runs=$(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
fi
echo "map_fuzzer: ${runs:-unknown} executions in ${seconds} s, exit status $status (log: $log)"
if [ "$status" != 0 ]; then
    grep -E 'ERROR|SUMMARY|map_fuzzer:|Test unit written|timeout|out-of-memory' "$log" | head -20 >&2
    exit 1
fi
