#!/bin/sh
# The README's quick start on a fresh minbase root of this machine's Debian
# release (scripts/fresh-check.sh): in CI only (CI=true), since it takes
# minutes and downloads every package again.  Skipped, with the reason, when
# the package mirror cannot be reached, and in the run inside such a root.
set -eu
skip() {
    echo "  skipped: fresh-check: $1"
    sh "$SRC/scripts/ci/count-line.sh" fresh 0 0 1
    exit 0
}
[ "${MCGRAB_FRESH_INSIDE:-}" != 1 ] || skip "this run is inside a fresh root of fresh-check.sh"
[ "$CI" = true ] || skip "in CI only (CI=true); by hand: scripts/fresh-check.sh, as root"
status=0
sh "$SRC/scripts/fresh-check.sh" || status=$?
# 77: the mirror cannot be reached; fresh-check.sh said so and counted it.
[ "$status" -ne 77 ] || exit 0
exit "$status"
