#!/bin/sh
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, and
# runs each for a bounded time.  Usage: scripts/fuzz.sh [seconds per target]
# (default 30).  Crashes, leaks and hangs end the run with status 1; the
# offending input is left in out/fuzz/artifacts/.
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
JOBS=${JOBS:-4}
dir=${MCGRAB_FUZZ_DIR:-$SRC/out/fuzz}
"$SRC/scripts/deps.sh"

CC=clang CXX=clang++ cmake -S "$SRC" -B "$dir" -DMCGRAB_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
    -DMCGRAB_BUILD_FUZZ=ON -DMCGRAB_SANITIZE=address,undefined \
    -DMCGRAB_BUILD_TESTS=OFF -DMCGRAB_BUILD_EXAMPLES=OFF -DMCGRAB_BUILD_BENCH=OFF >/dev/null
targets=$(sed -n 's/^mcgrab_add_fuzzer(\([a-z_0-9]*\) .*/\1/p' "$SRC/fuzz/CMakeLists.txt")
# shellcheck disable=SC2086
cmake --build "$dir" -j "$JOBS" --target $targets >"$dir/build.log" 2>&1 || {
    tail -50 "$dir/build.log" >&2
    echo "  FAILED: build"
    sh "$SRC/scripts/ci/count-line.sh" fuzz 0 1 0
    exit 1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/artifacts"
failed=""
passed=0
for t in $targets; do
    name=${t#fuzz_}
    # A working corpus per target, seeded from the checked-in one.
    work="$dir/corpus/$name"
    mkdir -p "$work"
    seeds=""
    [ -d "$SRC/fuzz/corpus/$name" ] && seeds="$SRC/fuzz/corpus/$name"
    dict=""
    [ -f "$SRC/fuzz/$name.dict" ] && dict="-dict=$SRC/fuzz/$name.dict"
    echo "== $t: $seconds s" >&2
    # shellcheck disable=SC2086
    if "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" \
        $dict "$work" $seeds >"$dir/$name.log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^Done' "$dir/$name.log" >&2 || true
        passed=$((passed + 1))
    else
        echo "== $t FAILED (log: $dir/$name.log)" >&2
        grep -E -A30 'ERROR|==[0-9]+==|fuzz_[a-z_]+:' "$dir/$name.log" | head -60 >&2 || true
        failed="$failed $t"
    fi
done
for t in $failed; do echo "  FAILED: $t (log: $dir/${t#fuzz_}.log)"; done
# shellcheck disable=SC2086
sh "$SRC/scripts/ci/count-line.sh" fuzz "$passed" "$(echo $failed | wc -w)" 0
[ -z "$failed" ]
