#!/bin/sh
# Builds and runs the release generation benchmark; arguments go to bench_release.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" -j2 bench_release ovrix
export OVRIX_LIBRARY="$build/libovrix.so"
exec "$build/bench/bench_release" "$@"
