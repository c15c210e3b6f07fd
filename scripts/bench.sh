#!/usr/bin/env bash
# Builds the kit optimised and runs every benchmark program under bench/, then every Python
# benchmark script there (with Debian's interpreter, which the module is built for).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target benchmarks _pyveltor
while read -r name; do
  [ -n "$name" ] || continue
  printf '\n=== %s ===\n' "$name"
  "build/release/bench/$name" "$@"
done < build/release/benchmarks.txt
for script in bench/*.py; do
  [ -e "$script" ] || continue
  printf '\n=== %s ===\n' "$(basename "$script")"
  /usr/bin/python3 "$script" --build build/release
done
