#!/usr/bin/env bash
# Builds and runs every test three ways: an optimised build, a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer (scripts/suites.sh).
# After the optimised build's tests, runs the README's own commands that install the C++ package
# (static and shared) and the Python module, in a copy of the project, and runs what they
# installed from outside it (scripts/test-package.sh; pip takes the module from the optimised
# build). Stops at the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/suites.sh
jobs=$(nproc)

step() { printf '\n=== %s ===\n' "$*"; }

step "optimised build"
suite_build release "$jobs"
suite_test release -j "$jobs"

step "installed packages: C++ static and shared, Python module"
JOBS=$jobs scripts/test-package.sh build/release

step "address and undefined-behaviour sanitizers"
suite_build asan "$jobs"
suite_test asan -j "$jobs"

step "thread sanitizer (threaded tests)"
suite_build tsan "$jobs"
suite_test tsan -j "$jobs"

step "all tests passed"
