#!/usr/bin/env bash
# Installs the kit the way its users do and runs it from outside the project against the
# simulated controller:
#   static  cmake --install of the optimised build into a temporary prefix; the out-of-tree
#           consumer project (tests/package/consumer) built against it and run
#   shared  the package libraries built with -DBUILD_SHARED_LIBS=ON (in build/shared), their
#           exports checked, installed into another prefix, and the consumer built and run again
#   python  pip install of the project into a temporary virtual environment over Debian's
#           interpreter, its CMake step reusing the optimised build; examples/arm_demo.py run from
#           a temporary folder
# The optimised build (build/release, or BUILD) must have been built, tests included: its
# simulated controller program stands in for the hardware.
#
#   scripts/test-package.sh [BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(cd "${1:-build/release}" && pwd)
jobs=${JOBS:-$(nproc)}
sim_program=$build/tests/support/veltor_sim_udp
[ -x "$sim_program" ] || { echo "$sim_program is missing: build $build first" >&2; exit 1; }

work=$(mktemp -d)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n--- %s ---\n' "$*"; }

# with_sim COMMAND...: runs COMMAND with the URI of a simulated controller on a free loopback
# port appended, the controller stopped afterwards.
with_sim() {
  local port rc=0
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$sim_program" --peer-port "$port" --seconds 300 >"$work/sim.log" 2>&1 &
  sim=$!
  "$@" "udp://127.0.0.1:$port" || rc=$?
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=""
  if [ "$rc" -ne 0 ]; then
    echo "failed ($rc): $*; the simulated controller said:" >&2
    cat "$work/sim.log" >&2
  fi
  return "$rc"
}

# consumer PREFIX NAME: builds the consumer project against the package in PREFIX and runs it.
consumer() {
  local prefix=$1 dir=$work/consumer-$2
  cmake -S tests/package/consumer -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$dir" -j "$jobs"
  "$dir/link_check"
  "$dir/protocol_check"
  "$dir/model_check"
  with_sim "$dir/arm_state"
}

step "C++ package, static"
cmake --install "$build" --prefix "$work/static" >/dev/null
consumer "$work/static" static
if ldd "$work/consumer-static/arm_state" | grep -E 'lib(veltor|okp_arm|quillnet)'; then
  echo "the static consumer depends on the package's shared libraries" >&2
  exit 1
fi

step "C++ package, shared"
cmake -S . -B build/shared -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DVELTOR_BUILD_TESTS=OFF -DVELTOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/shared -j "$jobs" --target veltor_package
tests/package/check-exports.sh build/shared/package
cmake --install build/shared --prefix "$work/shared" >/dev/null
consumer "$work/shared" shared
if ! ldd "$work/consumer-shared/arm_state" | grep -q "$work/shared/lib/libveltor.so"; then
  echo "the shared consumer does not load libveltor.so from the install:" >&2
  ldd "$work/consumer-shared/arm_state" >&2
  exit 1
fi

step "Python module"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# No index: everything the build and the module need is Debian's, seen through the system's site
# packages.
VELTOR_CMAKE_BUILD_DIR="$build" "$work/venv/bin/python" -m pip install --no-index --no-build-isolation \
  --quiet "$root"
mkdir "$work/elsewhere"
(
  cd "$work/elsewhere"
  unset PYTHONPATH
  "$work/venv/bin/python" - <<'PY'
import pathlib
import _pyveltor
module = pathlib.Path(_pyveltor.__file__)
assert "site-packages" in module.parts, module
assert module.with_name("_pyveltor.pyi").is_file(), "the type stubs were not installed"
print("installed:", module)
PY
  with_sim "$work/venv/bin/python" "$root/examples/arm_demo.py" --stream-seconds 0.5
)

step "package tests passed"
