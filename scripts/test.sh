#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== normal build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test -j "$jobs" -LE fuzz

echo "== sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVRIX_SANITIZE=ON -DOVRIX_STATION=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" -LE fuzz

echo "== thread sanitizer (engine core)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRIX_TSAN=ON -DOVRIX_STATION=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target ovrix core_log_capture_test engine_host_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j "$jobs" -R '^(core_log_capture_test|engine_host_test)$'

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOVRIX_FUZZ=ON -DOVRIX_STATION=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target ovrix_fuzzers
ctest --test-dir build/fuzz -L fuzz
