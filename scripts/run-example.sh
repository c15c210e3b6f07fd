#!/usr/bin/env bash
# Builds the example and the simulated controller program, then runs the kit's main job with no
# hardware: the simulated controller serves UDP on loopback, arm_demo connects to it on its
# default (udp://127.0.0.1:5080), runs a control loop and an active-control stream, and shuts
# down. Extra arguments go to arm_demo (e.g. --loop-seconds 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target arm_demo veltor_sim_udp

build/release/tests/support/veltor_sim_udp --peer-port 5080 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
rc=0
build/release/examples/arm_demo udp://127.0.0.1:5080 "$@" || rc=$?
kill -TERM "$sim"
wait "$sim" || true
trap - EXIT
exit "$rc"
