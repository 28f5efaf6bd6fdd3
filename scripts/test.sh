#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer run of
# the engine core and the link, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
passed=0
failed=0
digest=$(mktemp)
trap 'rm -f "$digest"' EXIT

# Runs ctest with the given arguments and adds its counts to the totals.
run_ctest() {
  local out rc=0
  out=$(mktemp)
  ctest "$@" 2>&1 | tee "$out" || rc=$?
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1 || true)
  if [ -n "$line" ]; then
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  # What each failure said, repeated at the end where a short excerpt still shows it.
  if [ "${bad:-0}" != 0 ] || [ "$rc" != 0 ]; then
    {
      echo "-- ctest $*"
      grep -E -A6 ': Failure$' "$out" || true
      grep -E '^\[  FAILED  \] [A-Za-z].*\([0-9]+ ms\)$|^SUMMARY: |\*\*\*(Failed|Timeout|Exception)' "$out" || true
    } >> "$digest"
  fi
  rm -f "$out"
  [ "$rc" = 0 ] || status=1
}
status=0

echo "== normal build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$jobs"
run_ctest --test-dir build/test -j "$jobs" -LE fuzz

echo "== sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVRIX_SANITIZE=ON -DOVRIX_STATION=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  run_ctest --test-dir build/asan -j "$jobs" -LE fuzz

echo "== thread sanitizer (engine core, link, UDP downloads, port output and I/O, the engine's ways out and release jobs)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRIX_TSAN=ON -DOVRIX_STATION=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target ovrix core_log_capture_test engine_host_test link_unit_test \
  serial_output_test serial_io_test release_jobs_test release_package_test fastboot_udp_transport_test \
  download_e2e_test engine_exit_test
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" run_ctest --test-dir build/tsan -j "$jobs" \
  -R '^(core_log_capture_test|engine_host_test|link_unit_test|serial_output_test|serial_io_test|release_jobs_test|release_package_test|fastboot_udp_transport_test|download_e2e_udp_test|engine_exit_test)$'

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOVRIX_FUZZ=ON -DOVRIX_STATION=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target ovrix_fuzzers
run_ctest --test-dir build/fuzz -L fuzz --no-tests=ignore

if [ -s "$digest" ]; then
  echo "== what the failing tests said"
  head -n 300 "$digest"
fi
echo "all: $passed passed, $failed failed"
exit "$status"
