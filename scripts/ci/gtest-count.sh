#!/bin/sh
# Counts the GoogleTest cases of one CTest run from the XML reports that
# the test programs wrote (GTEST_OUTPUT=xml:DIR/), names every skipped case
# with its reason and every failed one, and ends with the stage's line
#   <stage>: N passed, N failed, N skipped
# A test program that CTest reports as failed but whose report shows no
# failed case (it crashed, timed out, or a sanitizer failed it at exit)
# counts as one more failed case.
# Usage: gtest-count.sh STAGE XML_DIR [CTEST_FAILED_LOG]
# CTEST_FAILED_LOG is CTest's Testing/Temporary/LastTestsFailed.log
# ("N:name" lines).  With MCGRAB_COUNTS set, the counts are also appended
# to that file as "STAGE PASSED FAILED SKIPPED".
set -eu
stage=$1; xml=$2; failed_log=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

# One line per case: "pass|fail|skip<TAB>Suite.name<TAB>detail".
cases=$(
    for f in "$xml"/*.xml; do
        [ -f "$f" ] || continue
        awk -v prog="$(basename "$f" .xml)" '
            function attr(line, key,    m) {
                if (match(line, " " key "=\"[^\"]*\"")) {
                    m = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
                    return m
                }
                return ""
            }
            function unescape(s) {
                gsub(/&#x0A;/, " ", s); gsub(/&#x0D;/, "", s); gsub(/&quot;/, "\"", s)
                gsub(/&apos;/, "'\''", s); gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s)
                gsub(/&amp;/, "\\&", s)
                return s
            }
            function finish() {
                if (name == "") return
                if (failed) printf "fail\t%s\t%s\n", name, where
                else if (result == "skipped") printf "skip\t%s\t%s\n", name, reason
                else if (result == "suppressed" || status == "notrun")
                    printf "skip\t%s\tdisabled\n", name
                else printf "pass\t%s\t\n", name
                name = ""
            }
            incdata { if (index($0, "]]>")) incdata = 0; next }
            /^ *<testcase / {
                finish()
                name = unescape(attr($0, "classname")) "." unescape(attr($0, "name"))
                result = attr($0, "result"); status = attr($0, "status")
                where = attr($0, "file") ":" attr($0, "line")
                failed = 0; reason = ""
                if ($0 ~ /\/> *$/) finish()
                next
            }
            /^ *<failure / { failed = 1 }
            /^ *<skipped / {
                # "file:line&#x0A;reason": the reason, then where.
                m = attr($0, "message")
                at = m; sub(/&#x0A;.*/, "", at)
                r = m; if (!sub(/^[^&]*&#x0A;/, "", r)) r = ""
                r = unescape(r); sub(/ +$/, "", r)
                reason = (r == "" ? "no reason given" : r) " (" at ")"
            }
            index($0, "<![CDATA[") && !index($0, "]]>") { incdata = 1 }
            /^ *<\/testcase>/ { finish() }
            END { finish() }
        ' "$f" | sed "s|^\([a-z]*\)	|\1	$(basename "$f" .xml): |"
    done
)
tab=$(printf '\t')
pass=$(printf '%s\n' "$cases" | grep -c "^pass$tab" || true)
fail=$(printf '%s\n' "$cases" | grep -c "^fail$tab" || true)
skip=$(printf '%s\n' "$cases" | grep -c "^skip$tab" || true)

printf '%s\n' "$cases" | awk -F "$tab" '$1 == "skip" { printf "  skipped: %s: %s\n", $2, $3 }'
printf '%s\n' "$cases" | awk -F "$tab" '$1 == "fail" { printf "  FAILED: %s (%s)\n", $2, $3 }'

# Programs that CTest saw fail without a failed case in their report.
if [ -n "$failed_log" ] && [ -s "$failed_log" ]; then
    for prog in $(sed 's/^[0-9]*://' "$failed_log"); do
        if [ ! -f "$xml/$prog.xml" ]; then
            echo "  FAILED: $prog: no report of its cases (it crashed, timed out or was not built)"
            fail=$((fail + 1))
        elif ! printf '%s\n' "$cases" | grep -q "^fail$tab$prog: "; then
            echo "  FAILED: $prog: failed after its cases (a sanitizer report at exit?), see its output above"
            fail=$((fail + 1))
        fi
    done
fi
exec sh "$here/count-line.sh" "$stage" "$pass" "$fail" "$skip"
