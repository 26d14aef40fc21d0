#!/bin/sh
# Prints a stage's closing line, "STAGE: N passed, N failed, N skipped", and
# with MCGRAB_COUNTS set appends "STAGE PASSED FAILED SKIPPED" to that file
# (scripts/test.sh adds them up).  Usage: count-line.sh STAGE PASSED FAILED SKIPPED
set -eu
echo "$1: $2 passed, $3 failed, $4 skipped"
if [ -n "${MCGRAB_COUNTS:-}" ]; then
    echo "$1 $2 $3 $4" >>"$MCGRAB_COUNTS"
fi
