#!/bin/sh
# Receivers and senders side by side in a private network namespace:
# mcgrab (raw and -H), socat, multicat and the reference programs of this
# folder, at paced rates from 50,000 to 500,000 datagrams/s, and mcgrab and
# the reference with an output reader that stalls; losses found from the
# sequence numbers in the recorded files, CPU time per million datagrams and
# the largest resident memory.  Then the wake-ups of idle recorders, and 50
# recorders at once against 50 reference receivers.
#
# Usage: bench/run.sh [--quick] [driver options...]
#   --quick            one run per cell, 100,000 datagrams (default: 3 runs
#                      of 200,000, medians)
#   --runs N --count N --rates 50000,100000 --senders K --only NAME,...
#   --plain-sender     the paced sender of the receiver tables sends with
#                      sendmmsg, one datagram per message (default: UDP
#                      segmentation offload, which receive offload coalesces)
#   --train N          that sender sends only once N datagrams are due, as
#                      one train (1 to 45; default 1: each as soon as due)
#   --stalled-rates 100000,200000   rates of the stalled-reader runs (the
#                      output read by a reader that stops for 100 ms every
#                      second; mcgrab and the reference)
#   --no-receive, --no-send, --no-registry, --no-rotation, --no-stalled
#                      skip the receivers, the send side, the registered
#                      receivers, the rotated files, the stalled-reader runs
#   --no-idle, --idle-seconds S   skip the idle recorders, or count their
#                      wake-ups over S seconds (default 10)
#   --no-channels, --channels N, --channel-rate R, --channel-seconds S
#                      skip the many-channels runs, or set their receivers
#                      (default 50), each group's datagrams/s (1000) and the
#                      length of a run (10 s)
#   --channel-senders K   K paced senders for the many-channels runs, each
#                      sending to every K-th group (default 1)
#   --only-idle, --only-channels   just those (one or both; --runs applies)
#   --ipv4             the receivers record IPv4 groups (239.255.0.0/16)
#   --rtp-ts           the receivers get 1328-byte RTP datagrams of 7 TS
#                      packets, which mcgrab inspects: the reference, mcgrab
#                      and mcgrab -u (no rotated files then)
#   --base-mcgrab PATH also the mcgrab at PATH (another build), "mcgrab (base)",
#                      side by side
# Environment: BUILD (build folder, default out/bench), OUT (tmpfs folder,
# default /dev/shm/mcgrab-bench.<pid>).  Must run as root (namespace,
# SO_RCVBUFFORCE); installs the missing Debian packages (scripts/deps.sh).
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$SRC/out/bench}

. "$SRC/bench/build.sh"
bench_needs_root bench/run.sh
bench_build bench_driver bench_sender bench_refrecv bench_grorecv bench_refsend bench_check bench_registry \
    bench_stalled_reader

OUT=${OUT:-/dev/shm/mcgrab-bench.$$}
mkdir -p "$OUT"
trap 'rm -rf "$OUT"' EXIT INT TERM

# Everything below runs in a network namespace of its own: lo and a veth
# pair, nothing else.  The namespace ends with the shell that holds it.
SRC=$SRC unshare -n sh -eu -c '
    . "$SRC/scripts/veth.sh"
    veth_pair_up
    # Joins without an interface index go out on veth1.
    ip -6 route add multicast ff18::/16 dev veth1 table local 2>/dev/null || true
    # IPv4 (--ipv4): link-local addresses on the pair, and a datagram sent
    # from one end taken at the other (both ends are this one host).
    ip addr add 169.254.1.1/16 dev veth0
    ip addr add 169.254.1.2/16 dev veth1
    for c in all default veth0 veth1; do
        echo 0 >/proc/sys/net/ipv4/conf/$c/rp_filter
        echo 1 >/proc/sys/net/ipv4/conf/$c/accept_local
    done
    sleep 1
    exec "$@"
' bench "$BUILD/bench/bench_driver" "$@" "$BUILD/bench" "$BUILD/tool/mcgrab" "$OUT"
