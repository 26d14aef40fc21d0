#!/bin/sh
# Static analysis: clang-tidy with the checked-in .clang-tidy over every
# source of the project, from the compile commands of a clang configuration
# (nothing needs to be built).  The library and tool sources get the full
# check set.  Tests, fuzz targets, examples and benchmarks get bugprone-*
# only: the static analyser takes minutes over the GoogleTest macros, tests
# compare raw bytes on purpose, none of them is on a hot path, and in the C
# examples every character literal is an int (narrowing noise).  Any
# finding fails the stage.
set -eu
"$SRC/scripts/deps.sh" clang-tidy
dir="$SRC/out/analysis"
CC=clang CXX=clang++ cmake -S "$SRC" -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DMCGRAB_BUILD_FUZZ=ON >/dev/null
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
log="$dir/clang-tidy.log"
: >"$log"
status=0
# Production code with the full check set.
files=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$dir/compile_commands.json" | sort -u)
prod=$(printf '%s\n' "$files" | grep -E "^$SRC/(tool|transport|group_address)/" || true)
rest=$(printf '%s\n' "$files" | grep -E "^$SRC/(tests|fuzz|examples|bench)/" || true)
run() {
    # shellcheck disable=SC2086
    printf '%s\n' "$@" | xargs -r -P "${JOBS:-2}" -n 4 "$tidy" -p "$dir" --quiet $extra \
        >>"$log" 2>&1 || status=1
}
extra=""
# shellcheck disable=SC2086
run $prod
extra="--checks=-clang-analyzer-*,-performance-*,-bugprone-suspicious-memory-comparison,-bugprone-narrowing-conversions"
# shellcheck disable=SC2086
run $rest
if grep -q -E 'warning:|error:' "$log"; then
    grep -E -A3 'warning:|error:' "$log" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "clang-tidy: clean ($(printf '%s\n' "$files" | wc -l) files)" >&2
exit "$status"
