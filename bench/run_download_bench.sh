#!/bin/sh
# Runs the download benchmark in the test command's build; arguments go to
# bench_download. The baseline of the twenty-device turns, the engine as it
# was while its loop thread carried every device's data (commit LOOP_COMMIT),
# is built once into build/loop-baseline (needs the git history) and runs its
# turns beside this engine's.
set -e
LOOP_COMMIT=0db511a
# shellcheck source=bench/bench_build.sh
. "$(dirname "$0")/bench_build.sh"
build_bench bench_download
export OVRIX_TEST_DATA="$root/tests/data"
loop="$root/build/loop-baseline"
if [ ! -f "$loop/build/libovrix.so" ]; then
    rm -rf "$loop" && mkdir -p "$loop/src"
    git -C "$root" archive "$LOOP_COMMIT" | tar -x -C "$loop/src"
    cmake -S "$loop/src" -B "$loop/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
    cmake --build "$loop/build" -j "$(nproc)" --target ovrix
fi
exec umockdev-wrapper "$build/bench/bench_download" --loop-library "$loop/build/libovrix.so" "$@"
