# Sourced by the benchmark scripts (SRC and BUILD set).
#
# bench_needs_root NAME: ends the script unless it runs as root (private
# network namespace, SO_RCVBUFFORCE), then installs the missing packages.
bench_needs_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$1: needs root (private network namespace)" >&2
        exit 1
    fi
    "$SRC/scripts/deps.sh"
}

# bench_build TARGET...: builds mcgrab and the targets in $BUILD (Release,
# benchmarks on, no tests) when the first target or mcgrab is missing or a
# source file is newer than the first target.
bench_build() {
    if [ ! -x "$BUILD/bench/$1" ] || [ ! -x "$BUILD/tool/mcgrab" ] ||
       [ -n "$(find "$SRC/bench" "$SRC/tool" "$SRC/transport" "$SRC/tests/support" \
               -newer "$BUILD/bench/$1" -name '*.[ch]*' 2>/dev/null | head -n 1)" ]; then
        cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DMCGRAB_BUILD_TESTS=OFF \
            -DMCGRAB_BUILD_EXAMPLES=OFF -DMCGRAB_BUILD_BENCH=ON >/dev/null
        cmake --build "$BUILD" -j "${JOBS:-4}" --target mcgrab "$@" >/dev/null
    fi
}
