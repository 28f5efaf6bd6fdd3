# shellcheck shell=sh
# Sourced by the run_*_bench.sh scripts: the tree, its build (configured on
# first use), and build_bench TARGET, which builds one benchmark with the
# engine library and points OVRIX_LIBRARY at it.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

build_bench()
{
    [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C "$build" -j2 "$1" ovrix
    export OVRIX_LIBRARY="$build/libovrix.so"
}
