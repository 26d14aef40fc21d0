#!/bin/sh
# Builds and runs every test: each stage in scripts/ci/ in order (g++ and
# clang builds with warnings as errors, sanitizer builds, install and
# package test, fuzzing, static analysis).  Usage: scripts/test.sh [stage...]
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
CI=${CI:-false}
export SRC JOBS CI
"$SRC/scripts/deps.sh"
if [ "$#" -gt 0 ]; then
    stages=""
    for s in "$@"; do stages="$stages $(ls "$SRC"/scripts/ci/*-"$s".sh)"; done
else
    stages=$(ls "$SRC"/scripts/ci/[0-9][0-9]-*.sh)
fi
failed=""
for stage in $stages; do
    name=$(basename "$stage" .sh)
    echo "==== $name" >&2
    start=$(date +%s)
    if sh "$stage"; then
        echo "==== $name passed ($(( $(date +%s) - start )) s)" >&2
    else
        echo "==== $name FAILED ($(( $(date +%s) - start )) s)" >&2
        failed="$failed $name"
    fi
done
if [ -n "$failed" ]; then
    echo "failed stages:$failed" >&2
    exit 1
fi
echo "all stages passed" >&2
