#!/bin/sh
# Runs the download benchmark in the test command's build; arguments go to
# bench_download.
set -e
# shellcheck source=bench/bench_build.sh
. "$(dirname "$0")/bench_build.sh"
build_bench bench_download
export OVRIX_TEST_DATA="$root/tests/data"
exec umockdev-wrapper "$build/bench/bench_download" "$@"
