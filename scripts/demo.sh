#!/usr/bin/env bash
# Installs what is needed, builds, and runs the engine with the demo host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "$(nproc)" --target ovrix ovrix_demo
OVRIX_LIBRARY="$PWD/build/demo/libovrix.so" ./build/demo/tests/demo/ovrix_demo "$@"
