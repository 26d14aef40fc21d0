#!/bin/sh
# A real recording end to end, in a private network namespace of its own:
# builds mcgrab, streams a file of test data with `mcgrab -t` from one end of
# a veth pair, records it with `mcgrab -f -w 1` on the other end, and checks
# that the recorded .raw file equals the input, byte for byte.  Then the
# same in header mode: `mcgrab -t -H` sends numbered frames, `mcgrab -H -f
# -w 1` records their payloads, and the file is the input followed by zeros
# up to the next multiple of 1408 bytes.
# Nothing is sent on the machine's own interfaces.
#
# Usage: scripts/demo.sh [blocks]     (default 2000 blocks and a half)
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$SRC/out/release}

if [ "${MCGRAB_DEMO_INSIDE:-}" != 1 ]; then
    "$SRC/scripts/deps.sh"
    cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DMCGRAB_BUILD_TESTS=OFF \
        -DMCGRAB_BUILD_BENCH=OFF >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" --target mcgrab >/dev/null
    export MCGRAB_DEMO_INSIDE=1 BUILD
    # A network namespace of our own: as root, or in a user namespace.
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare -n sh "$0" "$@"
    fi
    exec unshare -rn sh "$0" "$@"
fi

# Inside the private namespace from here on.
MCGRAB=$BUILD/tool/mcgrab
blocks=${1:-2000}
group=ff18:5100::
port=23000
. "$SRC/scripts/veth.sh"
veth_pair_up

work=$(mktemp -d)
recorder=""
cleanup() {
    [ -n "$recorder" ] && kill "$recorder" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Test data: blocks and a half of pseudo-random bytes.
head -c $((blocks * 1316 + 658)) /dev/urandom >"$work/input.ts"
mkdir "$work/rec"

echo "recording: mcgrab -f -w 1 -g $group -p $port -i veth1" >&2
(cd "$work/rec" && exec "$MCGRAB" -f -w 1 -g "$group" -p "$port" -i veth1) &
recorder=$!

# Waits for the recorder's join of the group on veth1 (ff180...0 in igmp6).
wait_for_join() {
    for _ in $(seq 50); do
        if grep -q "veth1 *ff185100000000000000000000000000" /proc/net/igmp6; then
            return 0
        fi
        sleep 0.1
    done
    echo "demo: the recorder never joined $group" >&2
    exit 1
}
wait_for_join

echo "streaming: mcgrab -t -g $group -p $port -i veth0 < input.ts ($blocks.5 blocks)" >&2
"$MCGRAB" -t -g "$group" -p "$port" -i veth0 <"$work/input.ts"

# The recorder ends after one second without datagrams.
wait "$recorder"
status=$?
recorder=""
[ "$status" -eq 0 ] || { echo "demo: recorder ended with status $status" >&2; exit 1; }

raw=$(ls "$work/rec")
if cmp "$work/rec/$raw" "$work/input.ts"; then
    echo "demo: $raw holds exactly the $blocks.5 blocks sent ($(wc -c <"$work/rec/$raw") bytes)" >&2
else
    echo "demo: $raw differs from what was sent" >&2
    exit 1
fi

# Header mode: frames of 1424 bytes (a 16-byte header with the frame number,
# 1408 bytes of input), recorded as their payloads.
mkdir "$work/rec-h"
echo "recording: mcgrab -H -f -w 1 -g $group -p $port -i veth1" >&2
(cd "$work/rec-h" && exec "$MCGRAB" -H -f -w 1 -g "$group" -p "$port" -i veth1) &
recorder=$!
wait_for_join

size=$(wc -c <"$work/input.ts")
frames=$(( (size + 1407) / 1408 ))
echo "streaming: mcgrab -t -H -g $group -p $port -i veth0 < input.ts ($frames frames)" >&2
"$MCGRAB" -t -H -g "$group" -p "$port" -i veth0 <"$work/input.ts"

wait "$recorder"
status=$?
recorder=""
[ "$status" -eq 0 ] || { echo "demo: header-mode recorder ended with status $status" >&2; exit 1; }

# What the file must hold: the input, then zeros up to whole 1408-byte slots.
{ cat "$work/input.ts"; head -c $((frames * 1408 - size)) /dev/zero; } >"$work/padded"
raw=$(ls "$work/rec-h")
if cmp "$work/rec-h/$raw" "$work/padded"; then
    echo "demo: $raw holds the input and $((frames * 1408 - size)) zero bytes of the last" \
         "slot ($frames frames of 1408 bytes)" >&2
else
    echo "demo: $raw differs from the input padded to whole frames" >&2
    exit 1
fi
