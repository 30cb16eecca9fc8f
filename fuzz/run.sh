#!/usr/bin/env bash
# Builds the map reader fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it for a bounded time.
#   fuzz/run.sh [seconds]        default 60
#   fuzz/run.sh --check          print the Debian packages the build still needs
#                                (exit 2 when some are missing)
# Environment:
#   FUZZ_JOBS=N       run N fuzzing processes in parallel (libFuzzer fork mode)
#   FUZZ_CORPUS=DIR   working corpus (default fuzz/build/corpus; grows between runs)
#   EIGEN_INCLUDE=DIR Eigen headers (default: found through cmeel-eigen)
#   CXX=clang++       compiler
# Exits non-zero when the target crashes, leaks, times out or runs out of memory;
# the failing input is then under fuzz/build/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
build=$root/fuzz/build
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

# Eigen headers: from cmeel-eigen in one of the project's virtual environments,
# else in a private one.
find_eigen() {
    local py
    for py in "${PYTHON:-}" "$root/.venv/bin/python" "$build/venv/bin/python" python3; do
        [ -n "$py" ] && command -v "$py" >/dev/null 2>&1 || continue
        "$py" -c 'import os, sys
for d in sys.path:
    p = os.path.join(d, "cmeel.prefix", "include", "eigen3")
    if os.path.isfile(os.path.join(p, "Eigen", "Dense")):
        print(p); break' 2>/dev/null && return 0
    done
    return 1
}
eigen=${EIGEN_INCLUDE:-$(find_eigen || true)}
if [ -z "$eigen" ]; then
    python3 -m venv "$build/venv"
    "$build/venv/bin/python" -m pip install -q cmeel-eigen
    eigen=$(find_eigen)
fi

# The same warning set as every CMake target, read from where it is defined.
read -r -a warnings <<<"$(sed -n 's/^set(VELMORA_WARNINGS \(.*\))$/\1/p' CMakeLists.txt)"
if [ "${#warnings[@]}" = 0 ]; then
    echo "fuzz/run.sh: no set(VELMORA_WARNINGS ...) line found in CMakeLists.txt" >&2
    exit 1
fi
target=$build/map_fuzzer
sources=(fuzz/map_fuzzer.cpp map/map.cpp map/map.hpp CMakeLists.txt)
if [ ! -x "$target" ] || [ -n "$(find "${sources[@]}" -newer "$target" 2>/dev/null)" ]; then
    echo "building $target" >&2
    "$cxx" -std=c++17 -O1 -g -fno-omit-frame-pointer "${warnings[@]}" \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I "$root" -isystem "$eigen" \
        fuzz/map_fuzzer.cpp map/map.cpp -o "$target"
fi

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
