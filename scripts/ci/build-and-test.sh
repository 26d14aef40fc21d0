#!/bin/sh
# Shared by the build stages: configure, build and run CTest, then count
# the GoogleTest cases (scripts/ci/gtest-count.sh): the stage ends with
# "<stage>: N passed, N failed, N skipped" and the skipped cases by name.
# Usage: build-and-test.sh <build name> "<ctest args>" <cmake args...>
set -eu
name=$1; ctest_args=$2; shift 2
dir="$SRC/out/$name"
mkdir -p "$dir"
if ! cmake -S "$SRC" -B "$dir" -DMCGRAB_WERROR=ON "$@" >"$dir/configure.log" 2>&1; then
    tail -40 "$dir/configure.log" >&2
    echo "  FAILED: cmake configure"
    sh "$SRC/scripts/ci/count-line.sh" "$name" 0 1 0
    exit 1
fi
if ! cmake --build "$dir" -j "$JOBS" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A6 'error|warning' "$dir/build.log" | head -200 >&2 || tail -50 "$dir/build.log" >&2
    echo "  FAILED: build"
    sh "$SRC/scripts/ci/count-line.sh" "$name" 0 1 0
    exit 1
fi
if [ "$CI" = "true" ]; then
    # In CI the namespace tests must run, never skip.
    export MCGRAB_REQUIRE_NETNS=1
fi
# Each test program writes a report of its cases into $xml.
xml="$dir/gtest-reports"
failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
rm -rf "$xml" "$failed_log"
mkdir -p "$xml"
status=0
# shellcheck disable=SC2086
GTEST_OUTPUT="xml:$xml/" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" $ctest_args ||
    status=$?
sh "$SRC/scripts/ci/gtest-count.sh" "$name" "$xml" "$failed_log" || status=1
exit "$status"
