# shellcheck shell=sh
# Sourced by the run_*_bench.sh scripts: the tree and the test command's build
# (build/test, configured here when missing; BUILD_DIR names another), and
# build_bench TARGET, which brings one benchmark and the engine library up to
# date in it and points OVRIX_LIBRARY at the library.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/test}

build_bench()
{
    [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build" -j "$(nproc)" --target "$1" ovrix
    export OVRIX_LIBRARY="$build/libovrix.so"
}
