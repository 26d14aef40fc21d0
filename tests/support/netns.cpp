/*
 * Moves the test process into its own network namespace and answers questions about that
 * namespace's IPv6 state. enter() does the set-up through enter_once() and keeps the outcome for
 * the life of the process. The queries hold no state: they parse text tables under /proc/net
 * afresh on each call, so they describe whichever namespace the process is in, and enter() must
 * come first. Addresses are compared as the 32 hex digits that hex_address() makes, since the
 * tables print them that way. Functions that wait do so by repeating a query with short sleeps.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testns {
namespace {

// Does not create the file, since the /proc entries it is used on exist already. The text goes out
// in one write because the kernel takes an ID map as a single write; a short write counts as
// failure.
bool write_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string enter_once()
{
    // Read before unshare: in a new user namespace with no map yet, these calls would return the
    // overflow ID instead of the real one.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWNET) != 0) {
        // Saved at once, because the second unshare overwrites errno and the message reports both
        // failures.
        int first = errno;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return std::string("unshare(CLONE_NEWNET): ") + std::strerror(first) +
                   "; with a user namespace: " + std::strerror(errno);
        }
        // Must precede gid_map: the kernel refuses a group map from an unprivileged process until
        // setgroups is denied.
        write_file("/proc/self/setgroups", "deny");
        // Each map is "inside outside count": user 1000 gives "0 1000 1", so that one user appears
        // as root inside the namespace.
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return "cannot map the user into the new user namespace";
        }
    }
    // New links without duplicate address detection are usable at once.
    write_file("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
    // The && chain stops at the first command that fails, and its non-zero status reaches rc.
    const char *setup = "ip link set lo up && "
                        "ip link add veth0 type veth peer name veth1 && "
                        "ip link set veth0 up && ip link set veth1 up";
    int rc = std::system(setup);
    if (rc != 0) {
        return "cannot set up lo and the veth pair in the namespace (is iproute2 installed?)";
    }
    // Both ends must be up with their link-local addresses before use, and
    // no longer tentative (flag 0x40): a busy machine may take a moment to
    // settle them even without duplicate address detection, and sends from a
    // tentative address fail.
    for (int i = 0; i < 500; i++) {
        if (link_local_ready("veth0") && link_local_ready("veth1")) {
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the veth pair did not come up";
}

}  // namespace

// True when ifname has an IPv6 address and none of its addresses is
// tentative, from /proc/net/if_inet6 (address, index, prefix, scope, flags, name).
bool link_local_ready(const std::string &ifname)
{
    std::ifstream in("/proc/net/if_inet6");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string addr, index, prefix, scope, flags, name;
        fields >> addr >> index >> prefix >> scope >> flags >> name;
        if (name != ifname) {
            continue;
        }
        // The flags are hex text: "80" has bit 0x40 clear and passes, "c0" has it set and makes
        // the whole interface not ready, even if an earlier address passed.
        if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x40) != 0) {
            return false;
        }
        found = true;
    }
    return found;
}

const std::string &enter()
{
    // The static is initialised once, so a failure is remembered too and not retried. Call this
    // before starting threads: unshare moves the calling thread, later threads inherit its
    // namespace, and a new user namespace is refused to a multithreaded process.
    static const std::string reason = enter_once();
    return reason;
}

bool required()
{
    const char *v = std::getenv("MCGRAB_REQUIRE_NETNS");
    // Unset, empty and exactly "0" mean not required; other values, even "false", mean required.
    return v != nullptr && std::strcmp(v, "0") != 0 && v[0] != '\0';
}

long udp_deliveries()
{
    std::ifstream in("/proc/net/snmp6");
    std::string name;
    long value = 0, delivered = 0, icmp = 0;
    while (in >> name >> value) {
        if (name == "Ip6InDelivers") {
            delivered = value;
        } else if (name == "Icmp6InMsgs") {
            icmp = value;
        }
    }
    // Both are running totals, so 120 deliveries with 20 ICMPv6 messages give 100. Compare two
    // readings to count the datagrams of one test.
    return delivered - icmp;
}

std::string hex_address(const char *text)
{
    struct in6_addr addr;
    if (inet_pton(AF_INET6, text, &addr) != 1) {
        return "";
    }
    // Room for 32 digits and the final NUL. Each snprintf writes two digits and a NUL that the
    // next one overwrites; "::1" becomes 31 zeros and a 1.
    char hex[33];
    for (int i = 0; i < 16; i++) {
        std::snprintf(hex + 2 * i, 3, "%02x", addr.s6_addr[i]);
    }
    return hex;
}

std::vector<std::string> joined_on(const char *group)
{
    const std::string hex = hex_address(group);
    std::vector<std::string> names;
    std::ifstream in("/proc/net/igmp6");
    std::string line;
    while (!hex.empty() && std::getline(in, line)) {
        std::istringstream fields(line);
        std::string index, name, group_hex;
        fields >> index >> name >> group_hex;
        if (group_hex == hex) {
            names.push_back(name);
        }
    }
    return names;
}

bool wait_for_membership(const char *group, const char *ifname, int timeout_ms)
{
    // Text that is no IPv6 address can never show up as joined, so fail now instead of using up
    // the timeout.
    if (hex_address(group).empty()) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The check comes before the deadline test, so even a timeout of 0 looks once.
    do {
        const std::vector<std::string> names = joined_on(group);
        if (std::find(names.begin(), names.end(), ifname) != names.end()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

namespace {

// 1 when ifname has addr (hex) and it is usable, 0 when it has it tentative,
// -1 when it has not.
int address_state(const std::string &ifname, const std::string &hex)
{
    std::ifstream in("/proc/net/if_inet6");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string addr, index, prefix, scope, flags, name;
        fields >> addr >> index >> prefix >> scope >> flags >> name;
        if (name == ifname && addr == hex) {
            return (std::strtoul(flags.c_str(), nullptr, 16) & 0x40) != 0 ? 0 : 1;
        }
    }
    return -1;
}

}  // namespace

bool add_address(const char *ifname, const char *addr)
{
    const std::string hex = hex_address(addr);
    if (hex.empty()) {
        return false;
    }
    // Only a missing address (-1) is added. One that is present but tentative (0) goes straight to
    // the wait below, so repeated calls succeed.
    if (address_state(ifname, hex) < 0) {
        const std::string cmd =
            std::string("ip -6 addr add ") + addr + "/128 dev " + ifname + " nodad";
        if (std::system(cmd.c_str()) != 0) {
            return false;
        }
    }
    for (int i = 0; i < 500; i++) {
        if (address_state(ifname, hex) == 1) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string source_filters(const char *group)
{
    const std::string hex = hex_address(group);
    // Idx Device Multicast-Address Source-Address INC EXC
    std::ifstream in("/proc/net/mcfilter6");
    std::string line, filters;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string index, name, group_hex, source_hex;
        unsigned long inc = 0;
        // The heading has a word where the count is expected, so the extraction fails.
        if (!(fields >> index >> name >> group_hex >> source_hex >> inc)) {
            continue;  // the heading
        }
        // inc is the number of including sockets; a source that is only excluded has 0 and is left
        // out.
        if (group_hex == hex && inc > 0) {
            filters += name + " " + source_hex + "\n";
        }
    }
    return filters;
}

}  // namespace testns
