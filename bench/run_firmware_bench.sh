#!/bin/sh
# Builds and runs the firmware stream benchmark; arguments go to bench_firmware.
set -e
# shellcheck source=bench/bench_build.sh
. "$(dirname "$0")/bench_build.sh"
build_bench bench_firmware
exec "$build/bench/bench_firmware" "$@"
