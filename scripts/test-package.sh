#!/usr/bin/env bash
# Installs the kit the way its users do, by running the README's own commands, and runs what they
# installed from outside the project against the simulated controller. The commands are taken
# from README.md itself (scripts/readme-block.py, by the names in its <!-- ci: NAME --> comments),
# so the README cannot drift from what works. They run as typed, in a copy of the project as a
# fresh clone has it (the files git tracks or would track, no build folders), with HOME a
# temporary folder, so the prefixes the README names ($HOME/veltor, ...) land there; the one
# change is that the kit's UDP port 5080 becomes a free one, so that nothing else on the machine
# can be in the way.
#   C++ static  the block cpp-static (the package built and installed under $HOME/veltor), the
#               README's program (app/CMakeLists.txt, app/main.cpp) saved, built and run against
#               the simulated controller (cpp-static-app); then the consumer project
#               tests/package/consumer (each layer's target alone, every installed header on its
#               own) built against the install and run; neither program depends on the
#               package's shared libraries
#   C++ shared  the block cpp-shared (the same with -DBUILD_SHARED_LIBS=ON under
#               $HOME/veltor-shared, the program built and run against it); the libraries'
#               exports checked; the consumer project built and run; both programs load
#               libveltor.so from the install
#   Python      the blocks python-install (a virtual environment over Debian's interpreter, pip
#               install of the project with no index) and python-demo (the simulated controller
#               built, examples/arm_demo.py run against it); cmake --install of that build,
#               which has no package libraries, refused before it installs anything; the module
#               checked from a folder outside the project to come from site-packages with its type
#               stubs, and the README's Python example run there against the simulated controller
# With BUILD, an optimised build of the project for /usr/bin/python3 (scripts/test.sh gives the
# one whose tests have just passed), pip takes the module from it (VELTOR_CMAKE_BUILD_DIR) rather
# than building it once more; without, pip builds it as it does for a user.
#
#   scripts/test-package.sh [BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
module_build=""
if [ $# -gt 0 ]; then
  module_build=$(cd "$1" && pwd)
  [ -f "$module_build/CMakeCache.txt" ] || { echo "$1 is no CMake build" >&2; exit 1; }
fi
jobs=${JOBS:-$(nproc)}
# The README's cmake --build and pip's CMake build take their number of jobs from here.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

work=$(mktemp -d)
copy=$work/project
home=$work/home
mkdir "$copy" "$home" "$work/elsewhere"
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n--- %s ---\n' "$*"; }

# The copy: in a git work tree the files git tracks or would track (so uncommitted changes are
# tried too, and nothing it ignores, such as build folders, comes along); elsewhere the tree
# without its build folders.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    (cd "$root" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$root" --null -T - -cf - | tar -C "$copy" -xf -
else
  tar -C "$root" --exclude=./build --exclude=./.venv --exclude=./app -cf - . | tar -C "$copy" -xf -
fi

readme() { /usr/bin/python3 "$root/scripts/readme-block.py" "$copy/README.md" "$1"; }

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# run_readme NAME: runs the README's shell block NAME in the copy as typed, with HOME the
# temporary home and port 5080 a free one. Whatever the block left running in the background (the
# simulated controller, when a command after it failed) is stopped when it ends.
run_readme() {
  local text port
  text=$(readme "$1")
  port=$(free_port)
  text=${text//5080/$port}
  step "README: $1"
  sed 's/^/$ /' <<<"$text"
  (cd "$copy" && HOME=$home bash -euo pipefail -c "trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT
$text")
}

# save_readme NAME: saves the README's block NAME in the copy as the file NAME.
save_readme() {
  mkdir -p "$(dirname "$copy/$1")"
  readme "$1" >"$copy/$1"
}

# with_sim PROGRAM PORT COMMAND...: runs COMMAND while the simulated controller PROGRAM streams to
# PORT on loopback, the controller stopped afterwards.
with_sim() {
  local program=$1 port=$2 rc=0
  shift 2
  "$program" --peer-port "$port" --seconds 300 >"$work/sim.log" 2>&1 &
  sim=$!
  "$@" || rc=$?
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=""
  if [ "$rc" -ne 0 ]; then
    echo "failed ($rc): $*; the simulated controller said:" >&2
    cat "$work/sim.log" >&2
  fi
  return "$rc"
}

# consumer PREFIX NAME SIM: builds the consumer project against the package in PREFIX and runs it,
# arm_state against the simulated controller program SIM.
consumer() {
  local prefix=$1 dir=$work/consumer-$2 sim_program=$3 port
  step "consumer project, $2"
  cmake -S tests/package/consumer -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$dir" -j "$jobs"
  "$dir/link_check"
  "$dir/protocol_check"
  "$dir/model_check"
  port=$(free_port)
  with_sim "$sim_program" "$port" "$dir/arm_state" "udp://127.0.0.1:$port"
}

step "C++ package, static"
run_readme cpp-static
save_readme app/CMakeLists.txt
save_readme app/main.cpp
run_readme cpp-static-app
consumer "$home/veltor" static "$copy/build/static/tests/support/veltor_sim_udp"
for program in "$copy/app/build/app" "$work/consumer-static/arm_state"; do
  if ldd "$program" | grep -E 'lib(veltor|okp_arm|quillnet)'; then
    echo "the static $program depends on the package's shared libraries" >&2
    exit 1
  fi
done

step "C++ package, shared"
run_readme cpp-shared
tests/package/check-exports.sh "$copy/build/shared/package"
consumer "$home/veltor-shared" shared "$copy/build/shared/tests/support/veltor_sim_udp"
for program in "$copy/app/build-shared/app" "$work/consumer-shared/arm_state"; do
  if ! ldd "$program" | grep -q "$home/veltor-shared/lib/libveltor.so"; then
    echo "the shared $program does not load libveltor.so from the install:" >&2
    ldd "$program" >&2
    exit 1
  fi
done

step "Python module"
# No index: everything the build and the module need is Debian's, seen through the system's site
# packages, as the README says.
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
if [ -n "$module_build" ]; then
  VELTOR_CMAKE_BUILD_DIR=$module_build run_readme python-install
else
  run_readme python-install
fi
run_readme python-demo
# That build has the simulated controller alone and no package: cmake --install of it says to
# build the package and puts nothing under the prefix.
step "cmake --install of a build without the package's libraries"
if cmake --install "$copy/build/release" --prefix "$work/unbuilt" >"$work/unbuilt.log" 2>&1; then
  echo "cmake --install succeeded on a build without the package's libraries" >&2
  exit 1
fi
if ! grep -q veltor_package "$work/unbuilt.log" || [ -e "$work/unbuilt" ]; then
  echo "cmake --install did not name the package target, or left files under the prefix:" >&2
  cat "$work/unbuilt.log" >&2
  [ ! -e "$work/unbuilt" ] || find "$work/unbuilt" >&2
  exit 1
fi
echo "refused, naming the target veltor_package; nothing installed"
readme python-example >"$work/elsewhere/example.py"
(
  cd "$work/elsewhere"
  unset PYTHONPATH
  "$copy/.venv/bin/python" - <<'PY'
import pathlib
import _pyveltor
module = pathlib.Path(_pyveltor.__file__)
assert "site-packages" in module.parts, module
assert module.with_name("_pyveltor.pyi").is_file(), "the type stubs were not installed"
print("installed:", module)
PY
  port=$(free_port)
  sed -i "s/5080/$port/g" example.py
  with_sim "$copy/build/release/tests/support/veltor_sim_udp" "$port" "$copy/.venv/bin/python" example.py
)

step "package tests passed"
