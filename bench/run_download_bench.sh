#!/bin/sh
# Runs the download benchmark of the test build (build/test, made by the
# README's test command); arguments go to bench_download. BUILD_DIR names
# another configured tree.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/test}
if [ ! -f "$build/build.ninja" ]; then
  echo "no build in $build: make it with" >&2
  echo "  cmake -S $root -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $build -j4" >&2
  exit 1
fi
# Brings the benchmark and the library up to date in that tree.
cmake --build "$build" -j4 --target bench_download ovrix
export OVRIX_LIBRARY="$build/libovrix.so"
export OVRIX_TEST_DATA="$root/tests/data"
exec umockdev-wrapper "$build/bench/bench_download" "$@"
