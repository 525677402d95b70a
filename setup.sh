#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine for the driver package and builds it:
# installs the Debian packages the build and the tests need (apt-get, as root
# or through sudo), configures with CMake and builds into ./build.
#
#   ./setup.sh                    install what is missing, configure, build
#   BUILD_DIR=dir CMAKE_ARGS="-DZEP7K1_SANITIZE=address" ./setup.sh
#                                 another build folder or build options
#   ./setup.sh --deps-only        only install the packages
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  libpng-dev libjpeg-dev libjbig-dev nlohmann-json3-dev
  libcairo2-dev libpoppler-cpp-dev libpoppler-private-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core fonts-liberation
  shared-mime-info poppler-utils
  ghostscript jbigkit-bin python3
  libsnmp-dev snmpd snmp
  cups cups-client cups-filters libcups2-dev
  libgtk-3-dev xvfb xauth xdotool tmux libpaper-dev libpaper-utils fonts-noto-cjk
  locales
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ "${1:-}" = "--deps-only" ]; then
  exit 0
fi

BUILD_DIR="${BUILD_DIR:-build}"
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR"
echo "setup: built into $BUILD_DIR"
