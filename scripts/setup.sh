#!/usr/bin/env bash
# Installs everything the kit needs to build and test, from Debian's packages only.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libusb-1.0-0-dev
  pybind11-dev python3-dev python3-numpy python3-pytest
  python3-pip python3-venv python3-setuptools python3-wheel
  liborocos-kdl-dev libeigen3-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -y
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
