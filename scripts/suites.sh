# The three test suites, sourced by scripts/test.sh (which runs each once) and scripts/stress.sh
# (which runs them again and again side by side): an optimised build with every test, a build
# under AddressSanitizer and UndefinedBehaviorSanitizer with every test, and a build under
# ThreadSanitizer with the threaded tests. Run from the project's root.

suites=(release asan tsan)

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# suite_build NAME JOBS: configures and builds the suite's folder, build/NAME.
suite_build() {
  local sanitizer=() target=()
  case $1 in
    release)
      cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
      ;;
    asan | tsan)
      if [ "$1" = asan ]; then sanitizer=(-DVELTOR_SANITIZE=address,undefined); else
        sanitizer=(-DVELTOR_SANITIZE=thread)
        target=(--target threaded_tests)
      fi
      cmake -S . -B "build/$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
        "${sanitizer[@]}" -DVELTOR_BUILD_BENCH=OFF
      ;;
    *) echo "no such suite: $1 (one of: ${suites[*]})" >&2; return 2 ;;
  esac
  cmake --build "build/$1" -j "$2" "${target[@]}"
}

# suite_test NAME [CTEST ARGUMENTS...]: runs the suite's tests with CTest.
suite_test() {
  local name=$1
  shift
  if [ "$name" = tsan ]; then
    # Only the threaded tests are built there; a tree without any has nothing to run.
    [ -n "$(ctest --test-dir build/tsan -N -L threaded | grep -E '^ +Test +#')" ] || return 0
    set -- -L threaded "$@"
  fi
  ctest --test-dir "build/$name" --output-on-failure "$@"
}
