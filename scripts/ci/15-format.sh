#!/bin/sh
# Layout: every C and C++ source and header of the repository is as
# clang-format lays it out with the checked-in .clang-format (to lay out a
# file: clang-format -i FILE).  A file that differs is a failed case.
set -eu
cd "$SRC"
fmt=$(command -v clang-format-14 || command -v clang-format)
passed=0
failed=0
if git rev-parse --git-dir >/dev/null 2>&1; then
    files=$(git ls-files '*.c' '*.cpp' '*.h')
else
    files=$(find tool transport group_address common tests bench examples fuzz \
        -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)
fi
for f in $files; do
    if "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1; then
        passed=$((passed + 1))
    else
        echo "  FAILED: $f is not laid out by clang-format (clang-format -i $f)"
        failed=$((failed + 1))
    fi
done
sh "$SRC/scripts/ci/count-line.sh" format "$passed" "$failed" 0
[ "$failed" -eq 0 ]
