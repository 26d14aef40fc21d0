# Sourced by the scripts that run inside a private network namespace of
# their own (unshare -n): veth_pair_up brings up lo and a veth pair
# veth0 <-> veth1, with duplicate address detection off so that the
# link-local addresses are usable at once.
veth_pair_up() {
    echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad
    ip link set lo up
    ip link add veth0 type veth peer name veth1
    ip link set veth0 up
    ip link set veth1 up
}
