#!/usr/bin/env bash
# Installs what is needed, builds, and opens the Praxden station on simulated
# devices that plug in one after another and flash:
#   scripts/station_demo.sh [COUNT] [--fail K]   (default 20 devices, none failing)
# Without a display the window is drawn offscreen and saved, half-way and at
# the end, as build/demo/praxden-demo-running.png and build/demo/praxden-demo.png.
# OVRIX_JOBS sets the build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "${OVRIX_JOBS:-$(nproc)}" --target ovrix Praxden praxden_sim
args=("$@")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  args+=(--screenshot "$PWD/build/demo/praxden-demo.png")
fi
OVRIX_LIBRARY="$PWD/build/demo/libovrix.so" OVRIX_TEST_DATA="$PWD/tests/data" \
  umockdev-wrapper ./build/demo/tests/station/praxden_sim "${args[@]}"
