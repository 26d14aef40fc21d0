#!/bin/sh
# Paced and unpaced sending to receivers with default receive buffers, in a
# private network namespace: a constant-bit-rate transport stream (with a
# PCR) sent by `mcgrab -t` as fast as it goes, with `-R pcr` and with
# `-R RATE` at the stream's own rate, recorded by socat (default buffer) and
# by `mcgrab -b 0`.  Losses come from the size of each recorded file (every
# datagram is one 1316-byte block; a file without loss must equal the
# stream byte for byte), host drops from the growth of Udp6RcvbufErrors.
#
# Usage: bench/pacing.sh [--runs N] [--seconds S] [--rate BITS_PER_SECOND]
#   (default 3 runs per cell of a 10-second stream of 16000000 bits/s)
# Environment: BUILD (build folder, default out/bench), OUT (tmpfs folder,
# default /dev/shm/mcgrab-pacing.<pid>).  Must run as root (namespace).
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$SRC/out/bench}
runs=3
seconds=10
rate=16000000
while [ "$#" -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    *) echo "usage: bench/pacing.sh [--runs N] [--seconds S] [--rate BITS_PER_SECOND]" >&2
       exit 2 ;;
    esac
done

if [ "${MCGRAB_PACING_INSIDE:-}" != 1 ]; then
    . "$SRC/bench/build.sh"
    bench_needs_root bench/pacing.sh
    bench_build bench_tsgen
    OUT=${OUT:-/dev/shm/mcgrab-pacing.$$}
    mkdir -p "$OUT"
    trap 'rm -rf "$OUT"' EXIT INT TERM
    export MCGRAB_PACING_INSIDE=1 BUILD OUT
    # Everything else in a network namespace of its own (lo and a veth
    # pair); it ends with the shell that holds it.
    unshare -n sh "$0" --runs "$runs" --seconds "$seconds" --rate "$rate"
    exit
fi

# Inside the private namespace from here on.
MCGRAB=$BUILD/tool/mcgrab
group=ff18:5100::
port=24000
. "$SRC/scripts/veth.sh"
veth_pair_up
sleep 1

stream=$OUT/stream.ts
"$BUILD/bench/bench_tsgen" "$rate" "$seconds" >"$stream"
size=$(stat -c %s "$stream")
datagrams=$((size / 1316))
receiver=""
trap '[ -n "$receiver" ] && kill "$receiver" 2>/dev/null; true' EXIT INT TERM

udp_drops() { awk '$1 == "Udp6RcvbufErrors" { print $2 }' /proc/net/snmp6; }

# Median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# trial RECEIVER SENDER-OPTIONS: one run; prints "lost drops seconds".  It
# runs in this shell, so that the trap ends a receiver left by a failure.
trial() {
    port=$((port + 1))
    rec=$OUT/rec
    rm -f "$rec"
    case $1 in
    socat)
        /usr/bin/socat -u "UDP6-RECV:$port,bind=[$group],ipv6-join-group=[$group]:veth1" \
            "CREATE:$rec" &
        ;;
    mcgrab)
        "$MCGRAB" -b 0 -g "$group" -p "$port" -i veth1 >"$rec" 2>>"$OUT/recorder.log" &
        ;;
    esac
    receiver=$!
    joined=0
    for _ in $(seq 100); do
        if grep -q "veth1 *ff185100000000000000000000000000" /proc/net/igmp6; then
            joined=1
            break
        fi
        sleep 0.05
    done
    [ "$joined" = 1 ] || { echo "pacing: $1 never joined $group" >&2; exit 1; }
    sleep 0.2
    drops=$(udp_drops)
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    "$MCGRAB" -t $2 -g "$group" -p "$port" -i veth0 <"$stream" 2>"$OUT/sender.log"
    took=$(( ($(date +%s%N) - start) / 1000000 ))
    grep -v '^mode:' "$OUT/sender.log" >&2 || true
    # Until the file has stopped growing for half a second.
    last=-1
    for _ in $(seq 50); do
        now=$(stat -c %s "$rec" 2>/dev/null || echo 0)
        [ "$now" = "$last" ] && break
        last=$now
        sleep 0.5
    done
    kill "$receiver"
    wait "$receiver" || true
    receiver=""
    got=$(( $(stat -c %s "$rec") / 1316 ))
    lost=$((datagrams - got))
    if [ "$lost" -eq 0 ] && ! cmp -s "$rec" "$stream"; then
        echo "pacing: $1 recorded every datagram, but not the stream as sent" >&2
        exit 1
    fi
    echo "$lost $(( $(udp_drops) - drops )) $(awk "BEGIN { printf \"%.2f\", $took / 1000 }")"
}

echo "Stream: $((rate / 1000000)) Mbit/s for $seconds s, $datagrams datagrams of 1316 bytes," \
     "PCR every 200 packets; $runs run(s) per cell (medians); receive buffers:" \
     "net.core.rmem_default $(cat /proc/sys/net/core/rmem_default) bytes for socat," \
     "the endpoint's 128 KiB for mcgrab -b 0."
echo
echo "| sender | receiver | lost (median) | lost per run | host drops per run | send time s (median) |"
echo "|---|---|---:|---|---|---:|"
# The rate as one would write it: 16M rather than 16000000.
rate_text=$rate
for unit in G:1000000000 M:1000000 k:1000; do
    if [ $((rate % ${unit#*:})) -eq 0 ]; then
        rate_text=$((rate / ${unit#*:}))${unit%%:*}
        break
    fi
done
for sender in "unpaced" "-R pcr" "-R $rate_text"; do
    opts=$sender
    [ "$sender" = unpaced ] && opts=""
    for r in socat mcgrab; do
        results=$OUT/results
        : >"$results"
        for i in $(seq "$runs"); do
            trial "$r" "$opts" >"$OUT/line"
            echo "$sender / $r, run $i: lost, host drops, seconds: $(cat "$OUT/line")" >&2
            cat "$OUT/line" >>"$results"
        done
        name="mcgrab -t${opts:+ $opts}"
        rname=$r
        [ "$r" = mcgrab ] && rname="mcgrab -b 0"
        printf '| %s | %s | %s | %s | %s | %s |\n' "$name" "$rname" \
            "$(cut -d' ' -f1 "$results" | median)" \
            "$(cut -d' ' -f1 "$results" | paste -sd/)" \
            "$(cut -d' ' -f2 "$results" | paste -sd/)" \
            "$(cut -d' ' -f3 "$results" | median)"
    done
done
