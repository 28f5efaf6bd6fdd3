#!/bin/sh
# Builds and runs the UDP download benchmark (as root); arguments go to bench_udp_download.
set -e
# shellcheck source=bench/bench_build.sh
. "$(dirname "$0")/bench_build.sh"
build_bench bench_udp_download
export OVRIX_TEST_DATA="$root/tests/data"
exec umockdev-wrapper "$build/bench/bench_udp_download" "$@"
