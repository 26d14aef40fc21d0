#!/bin/sh
# Runs inside a private network namespace (unshare -n): sets up lo and the
# veth pair veth0 <-> veth1, starts a receiver program on veth1, sends one
# file with the installed mcgrab -t out of veth0 to ff18:5100:: once the
# receiver has joined, and waits for the receiver.
# Usage: netns_receive.sh MCGRAB PORT INPUT OUTPUT RECEIVER [ARGS...]
# The receiver's standard output goes to OUTPUT; its exit status is ours.
set -eu
mcgrab=$1; port=$2; input=$3; output=$4; shift 4
group=ff18:5100::

echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad
ip link set lo up
ip link add veth0 type veth peer name veth1
ip link set veth0 up
ip link set veth1 up

# A receiver that hangs is ended after 20 s, a sender after 10 s.
timeout 20 "$@" > "$output" &
receiver=$!
trap '[ -z "$receiver" ] || kill "$receiver" 2>/dev/null || true' EXIT

tries=0
joined() {
    ip -6 maddr show dev veth1 | awk -v g="$group" '$1 == "inet6" && $2 == g { f = 1 } END { exit !f }'
}
until joined; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$receiver" 2>/dev/null; then
        echo "netns_receive: the receiver did not join $group on veth1" >&2
        exit 1
    fi
    sleep 0.05
done

timeout 10 "$mcgrab" -t -g "$group" -p "$port" -i veth0 < "$input"

status=0
wait "$receiver" || status=$?
receiver=""
exit "$status"
