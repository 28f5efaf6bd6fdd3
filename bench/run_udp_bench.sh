#!/bin/sh
# Builds and runs the UDP download benchmark (as root); arguments go to bench_udp_download.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" -j2 bench_udp_download ovrix
export OVRIX_LIBRARY="$build/libovrix.so"
export OVRIX_TEST_DATA="$root/tests/data"
exec umockdev-wrapper "$build/bench/bench_udp_download" "$@"
