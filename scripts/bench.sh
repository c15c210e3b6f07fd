#!/usr/bin/env bash
# Builds the kit optimised and runs every benchmark program under bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target benchmarks
while read -r name; do
  [ -n "$name" ] || continue
  printf '\n=== %s ===\n' "$name"
  "build/release/bench/$name" "$@"
done < build/release/benchmarks.txt
