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
dir="$SRC/out/analysis"
CC=clang CXX=clang++ cmake -S "$SRC" -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DMCGRAB_BUILD_FUZZ=ON >/dev/null
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
# One log per source file; a file with a finding is a failed case.
logs="$dir/clang-tidy"
rm -rf "$logs"
mkdir -p "$logs"
files=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$dir/compile_commands.json" | sort -u)
prod=$(printf '%s\n' "$files" | grep -E "^$SRC/(tool|transport|group_address)/" || true)
rest=$(printf '%s\n' "$files" | grep -E "^$SRC/(tests|fuzz|examples|bench)/" || true)
run() {
    # shellcheck disable=SC2016
    printf '%s\n' "$@" | xargs -r -P "${JOBS:-2}" -n 1 sh -c '
        log="$0/$(printf "%s" "${2#"$1"/}" | tr / _).log"
        shift
        # shellcheck disable=SC2086
        "$TIDY" -p "$ANALYSIS_DIR" --quiet $TIDY_EXTRA "$1" >"$log" 2>&1 ||
            echo "clang-tidy ended with status $?" >>"$log"
    ' "$logs" "$SRC"
}
export TIDY="$tidy" ANALYSIS_DIR="$dir"
# Production code with the full check set.
TIDY_EXTRA=""
export TIDY_EXTRA
# shellcheck disable=SC2086
run $prod
# Tests and the rest: bugprone-* only (see above).
TIDY_EXTRA="--checks=-clang-analyzer-*,-performance-*,-bugprone-suspicious-memory-comparison,-bugprone-narrowing-conversions"
# shellcheck disable=SC2086
run $rest
passed=0
failed=0
for f in $prod $rest; do
    log="$logs/$(printf '%s' "${f#"$SRC"/}" | tr / _).log"
    if [ -f "$log" ] && ! grep -q -E 'warning:|error:|clang-tidy ended with status' "$log"; then
        passed=$((passed + 1))
    else
        grep -E -A3 'warning:|error:|clang-tidy ended' "$log" >&2 || true
        echo "  FAILED: ${f#"$SRC"/}"
        failed=$((failed + 1))
    fi
done
# Sources in neither set are not checked: named, as skipped.
skipped=0
unchecked=$(printf '%s\n' "$files" | grep -v -E "^$SRC/(tool|transport|group_address|tests|fuzz|examples|bench)/" || true)
for f in $unchecked; do
    echo "  skipped: ${f#"$SRC"/}: in no check set of this stage"
    skipped=$((skipped + 1))
done
sh "$SRC/scripts/ci/count-line.sh" analysis "$passed" "$failed" "$skipped"
[ "$failed" -eq 0 ]
