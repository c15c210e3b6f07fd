#!/usr/bin/env bash
# Builds and runs every test three ways: an optimised build, a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer. After the optimised
# build's tests, runs the README's own commands that install the C++ package (static and shared)
# and the Python module, in a copy of the project, and runs what they installed from outside it
# (scripts/test-package.sh; pip takes the module from the optimised build).
# Stops at the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step() { printf '\n=== %s ===\n' "$*"; }

step "optimised build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

step "installed packages: C++ static and shared, Python module"
JOBS=$jobs scripts/test-package.sh build/release

step "address and undefined-behaviour sanitizers"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVELTOR_SANITIZE=address,undefined -DVELTOR_BUILD_BENCH=OFF
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "thread sanitizer (threaded tests)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVELTOR_SANITIZE=thread -DVELTOR_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target threaded_tests
if [ -n "$(ctest --test-dir build/tsan -N -L threaded | grep -E '^ +Test +#')" ]; then
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threaded
fi

step "all tests passed"
