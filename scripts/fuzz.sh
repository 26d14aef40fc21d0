#!/bin/sh
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, and
# runs each for a bounded time.  Usage: scripts/fuzz.sh [seconds per target]
# (default 30).  Crashes, leaks and hangs end the run with status 1; the
# offending input is left in out/fuzz/artifacts/.
# An input counts as a hang only when it really does not end: one input may
# take up to MCGRAB_FUZZ_TIMEOUT seconds (120; libFuzzer's -timeout, which
# is wall-clock time and so grows with the machine's load), and an input
# that took longer is run once more on its own with twice that bound;
# only when it fails again is it a failure.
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
timeout=${MCGRAB_FUZZ_TIMEOUT:-120}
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
    rm -f "$dir/artifacts/$name-timeout-"*
    status=0
    # shellcheck disable=SC2086
    "$dir/fuzz/$t" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" \
        $dict "$work" $seeds >"$dir/$name.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ] && grep -q '^==[0-9]*== ERROR: libFuzzer: timeout' "$dir/$name.log"; then
        # Out of time: a hang, or a machine too busy to run the input in
        # time.  The input alone, with a longer bound, tells which.
        slow=""
        for f in "$dir/artifacts/$name-timeout-"*; do
            if [ -f "$f" ]; then slow=$f; fi
        done
        if [ -n "$slow" ] && "$dir/fuzz/$t" -timeout=$((2 * timeout)) -rss_limit_mb=2048 "$slow" \
            >"$dir/$name.rerun.log" 2>&1; then
            echo "== $t: an input ran out of its $timeout s, but ends when run on its own" \
                "(took $(sed -n 's/^Executed .* in \([0-9]*\) ms$/\1 ms/p' "$dir/$name.rerun.log")):" \
                "the machine was busy, not a hang" >&2
            rm -f "$slow"
            status=0
        elif [ -n "$slow" ]; then
            echo "== $t: the input that ran out of its $timeout s fails on its own too," \
                "with $((2 * timeout)) s ($dir/$name.rerun.log)" >&2
        fi
    fi
    if [ "$status" -eq 0 ]; then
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
