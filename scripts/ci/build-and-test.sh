#!/bin/sh
# Shared by the build stages: configure, build and run CTest.
# Usage: build-and-test.sh <build name> "<ctest args>" <cmake args...>
set -eu
name=$1; ctest_args=$2; shift 2
dir="$SRC/out/$name"
cmake -S "$SRC" -B "$dir" -DMCGRAB_WERROR=ON "$@" >/dev/null
if ! cmake --build "$dir" -j "$JOBS" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A6 'error|warning' "$dir/build.log" | head -200 >&2 || tail -50 "$dir/build.log" >&2
    exit 1
fi
if [ "$CI" = "true" ]; then
    # In CI the namespace tests must run, never skip.
    export MCGRAB_REQUIRE_NETNS=1
fi
# shellcheck disable=SC2086
ctest --test-dir "$dir" --output-on-failure -j "$JOBS" $ctest_args
