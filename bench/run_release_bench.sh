#!/bin/sh
# Builds and runs the release generation benchmark; arguments go to bench_release.
set -e
# shellcheck source=bench/bench_build.sh
. "$(dirname "$0")/bench_build.sh"
build_bench bench_release
exec "$build/bench/bench_release" "$@"
