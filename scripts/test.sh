#!/bin/sh
# Builds and runs every test: each stage in scripts/ci/ in order (g++ and
# clang builds with warnings as errors, sanitizer builds, install and
# package test, fuzzing, static analysis, the quick start on a fresh root).
# Usage: scripts/test.sh [stage...]
# Each stage ends with "<stage>: N passed, N failed, N skipped", naming its
# skipped and failed cases above that line; the run ends with the sum,
# "total: N passed, N failed, N skipped".
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
CI=${CI:-false}
export SRC JOBS CI
# Every Debian package of every stage, at once, before the first stage.
"$SRC/scripts/deps.sh"
if [ "$#" -gt 0 ]; then
    stages=""
    for s in "$@"; do
        found=$(ls "$SRC"/scripts/ci/[0-9][0-9]-"$s".sh 2>/dev/null || true)
        if [ -z "$found" ]; then
            echo "test.sh: no stage '$s' (stages: $(ls "$SRC"/scripts/ci/[0-9][0-9]-*.sh |
                sed 's|.*/[0-9][0-9]-||; s|\.sh$||' | tr '\n' ' '))" >&2
            exit 2
        fi
        stages="$stages $found"
    done
else
    stages=$(ls "$SRC"/scripts/ci/[0-9][0-9]-*.sh)
fi
MCGRAB_COUNTS=$(mktemp "${TMPDIR:-/tmp}/mcgrab-counts.XXXXXX")
export MCGRAB_COUNTS
trap 'rm -f "$MCGRAB_COUNTS"' EXIT
trap 'exit 1' INT TERM
failed=""
for stage in $stages; do
    file=$(basename "$stage" .sh)
    name=${file#[0-9][0-9]-}
    echo "==== $file" >&2
    start=$(date +%s)
    lines=$(wc -l <"$MCGRAB_COUNTS")
    status=0
    sh "$stage" || status=$?
    if [ "$(wc -l <"$MCGRAB_COUNTS")" -eq "$lines" ]; then
        # The stage ended before it could count its cases.
        sh "$SRC/scripts/ci/count-line.sh" "$name" 0 1 0
        [ "$status" -ne 0 ] || status=1
    fi
    if [ "$status" -eq 0 ]; then
        echo "==== $file passed ($(( $(date +%s) - start )) s)" >&2
    else
        echo "==== $file FAILED ($(( $(date +%s) - start )) s)" >&2
        failed="$failed $name"
    fi
done
if [ -n "$failed" ]; then
    echo "failed stages:$failed" >&2
else
    echo "all stages passed" >&2
fi
awk '{ p += $2; f += $3; s += $4 } END { printf "total: %d passed, %d failed, %d skipped\n", p, f, s }' \
    "$MCGRAB_COUNTS"
[ -z "$failed" ]
