#!/usr/bin/env bash
# Runs the test suites again and again side by side, the way a busy two-core CI runner meets
# them: each run is pinned to a pair of cores of its own and runs `ctest -j2`, while the other
# pairs run the other suites. Reports every test that failed, in which suite and round.
#
#   scripts/stress.sh [-r ROUNDS] [-p RUNS] [SUITE...]
#
# SUITE: release, asan, tsan (scripts/suites.sh); all three by default. Each is built once first,
# with every core. Each round starts RUNS suite runs at once (by default one per pair of cores),
# the suites taken in turn, so that over the rounds every suite runs beside every other; the
# round ends when its last run does. ROUNDS: 5 by default. Every run's output is kept under
# build/stress/. Exits 1 when any test failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/suites.sh

cores=$(nproc)
rounds=5
runs=$((cores / 2 > 0 ? cores / 2 : 1))
while getopts "r:p:h" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    p) runs=$OPTARG ;;
    *) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] && suites=("$@")
[[ $rounds =~ ^[1-9][0-9]*$ && $runs =~ ^[1-9][0-9]*$ ]] || {
  echo "ROUNDS and RUNS are positive whole numbers" >&2
  exit 2
}

for s in "${suites[@]}"; do
  printf '\n=== building %s ===\n' "$s"
  suite_build "$s" "$cores"
done

logs=build/stress
rm -rf "$logs"
mkdir -p "$logs"
failures="$logs/failures.txt"  # one line a failed test: round suite test (how it ended)
: >"$failures"
total=0
failed_runs=0
next=0
for ((round = 1; round <= rounds; round++)); do
  pids=() names=()
  for ((slot = 0; slot < runs; slot++)); do
    suite=${suites[next % ${#suites[@]}]}
    next=$((next + 1))
    first=$(((2 * slot) % cores))
    pair=$first
    [ "$cores" -gt 1 ] && pair="$first,$(((first + 1) % cores))"
    log="$logs/round$round-run$slot-$suite.log"
    # Pinned from its start: ctest and every test it starts inherit the pair.
    (
      rc=0
      taskset -c "$pair" bash -c 'source scripts/suites.sh && suite_test "$0" -j2' "$suite" \
        >"$log" 2>&1 || rc=$?
      echo "exit $rc" >>"$log"
    ) &
    pids+=($!)
    names+=("$suite:$log")
  done
  wait "${pids[@]}" || true
  for entry in "${names[@]}"; do
    suite=${entry%%:*}
    log=${entry#*:}
    total=$((total + 1))
    if ! grep -q '^exit 0$' "$log"; then
      failed_runs=$((failed_runs + 1))
      listed=$(sed -n '/The following tests FAILED:/,$p' "$log" |
        sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \(([^)]*)\)$/\1 (\2)/p')
      [ -n "$listed" ] || listed="$(tail -n 1 "$log") without a list of failed tests"
      while IFS= read -r t; do
        echo "$round $suite $t" >>"$failures"
        echo "round $round, $suite: $t   [$log]"
      done <<<"$listed"
    fi
  done
  echo "round $round of $rounds done: $failed_runs of $total suite runs failed so far"
done

printf '\n=== %s of %s suite runs failed ===\n' "$failed_runs" "$total"
if [ -s "$failures" ]; then
  echo "times  suite    test"
  cut -d' ' -f2- "$failures" | sort | uniq -c | sort -rn |
    awk '{n=$1; s=$2; $1=$2=""; sub(/^  /, ""); printf "%5d  %-7s  %s\n", n, s, $0}'
  exit 1
fi
