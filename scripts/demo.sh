#!/usr/bin/env bash
# Installs what is needed, builds, generates the sample release tree's keys,
# the package of its secure-boot product and a signature of its update
# package, and flashes simulated devices with that package:
# scripts/demo.sh [COUNT | -n COUNT | --devices COUNT] (default 8).
# OVRIX_JOBS sets the build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRIX_CHECK_HANDLES=OFF >/dev/null
cmake --build build/demo -j "${OVRIX_JOBS:-$(nproc)}" --target ovrix ovrix_demo
OVRIX_LIBRARY="$PWD/build/demo/libovrix.so" OVRIX_TEST_DATA="$PWD/tests/data" \
  umockdev-wrapper ./build/demo/tests/demo/ovrix_demo "$@"
