// Private network namespace for tests that send or receive multicast.
//
// The first call moves the calling process into a network namespace of its
// own (a user namespace too when that is the only way in), brings lo up and
// adds the veth pair veth0 <-> veth1 with duplicate address detection off.
// Nothing a test sends can reach the machine's own interfaces.
//
// The benchmark driver, run in a namespace of its own, uses the queries.
#ifndef MCGRAB_TEST_NETNS_H
#define MCGRAB_TEST_NETNS_H

#include <string>
#include <vector>

namespace testns {

constexpr const char *kSendIf = "veth0";  // senders go out here
constexpr const char *kRecvIf = "veth1";  // receivers listen here

// Enters the namespace once per process.  Returns "" when the process is in
// it, otherwise the reason why it could not get there.
const std::string &enter();

// True when a skip must count as a failure (MCGRAB_REQUIRE_NETNS=1, as CI sets).
bool required();

// The interfaces on which some socket of the namespace joined group (text),
// from /proc/net/igmp6, in the kernel's order.
std::vector<std::string> joined_on(const char *group);

// Waits until group (text) is joined on interface ifname, up to timeout_ms.
bool wait_for_membership(const char *group, const char *ifname, int timeout_ms = 5000);

// Adds the IPv6 address addr (text, prefix /128, no duplicate address
// detection) to ifname unless it is there already, and waits until it can
// be used as a source.  Returns false when that fails.
bool add_address(const char *ifname, const char *addr);

// The include-mode sources that interfaces of the namespace filter for group,
// from /proc/net/mcfilter6: lines "<interface> <source>" with the source as
// 32 hex digits, in the kernel's order.
std::string source_filters(const char *group);

// The 32 hex digits of an IPv6 address as /proc/net files show it.
std::string hex_address(const char *text);

// The datagrams the namespace's IPv6 layer has handed to UDP so far (every
// delivery but ICMPv6's, from /proc/net/snmp6).  Each is in its socket by
// then, or counted as a drop of it.
long udp_deliveries();

// True when ifname has an IPv6 address and none of its addresses is
// tentative (duplicate address detection is over), from /proc/net/if_inet6.
bool link_local_ready(const std::string &ifname);

}  // namespace testns

// Puts the test into the private namespace that enter_fn() sets up, or
// skips it with the reason (fails instead when the namespace is required).
// For GoogleTest tests: the test's source includes <gtest/gtest.h>.
#define MCGRAB_ENTER_NETNS_BY(enter_fn)                                                            \
    do {                                                                                           \
        const std::string &netns_reason_ = enter_fn();                                             \
        if (!netns_reason_.empty()) {                                                              \
            if (::testns::required()) {                                                            \
                FAIL() << "private network namespace required: " << netns_reason_;                 \
            }                                                                                      \
            GTEST_SKIP() << "no private network namespace: " << netns_reason_;                     \
        }                                                                                          \
    } while (0)

#define MCGRAB_ENTER_NETNS() MCGRAB_ENTER_NETNS_BY(::testns::enter)

#endif
