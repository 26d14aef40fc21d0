#!/bin/sh
# Every libFuzzer target, briefly (20 s each by default; MCGRAB_FUZZ_SECONDS).
set -eu
exec sh "$SRC/scripts/fuzz.sh" "${MCGRAB_FUZZ_SECONDS:-20}"
