// The endpoint layer of module mcast: opens, reads, writes, joins, leaves
// and interface selection on real sockets in the private namespace.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mcast.h"
#include "mcast_internal.h"
#include "capture.h"
#include "netns.h"
#include "process.h"

namespace {

// Returns an integer socket option. v starts at -1 and a failed getsockopt is only a non-fatal
// failure, so the test goes on and the caller's comparison then sees -1.
int int_option(int sock, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(sock, level, name, &v, &len), 0);
    return v;
}

// Views the stored destination as an IPv6 address without checking its family, so it suits only
// contexts opened on IPv6 text. The reference points into the context and ends with its close.
const sockaddr_in6 &dest_of(const udp_context *ctx)
{
    return *reinterpret_cast<const sockaddr_in6 *>(&ctx->dest);
}

// Builds an address with port, flow label and scope all 0; a caller that needs a port sets it
// afterwards. It serves for unicast texts as well as groups.
sockaddr_in6 group_address(const char *text)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

// The tests that open a pair on ::1 use kPort + 1, + 2 and + 3, one port each, so a datagram of
// one cannot reach another's receiver.
constexpr int kPort = 32100;

class endpoints : public ::testing::Test {
protected:
    // Runs before each test body, because the bodies look up veth0 and veth1 by name and those
    // interfaces belong to the private namespace.
    void SetUp() override { MCGRAB_ENTER_NETNS(); }
};

TEST(poll_timeout, microseconds_become_milliseconds_divided_by_1024)
{
    // The rows agree with (us + 999) / 1024 rounded down. 24 gives 1023 / 1024 = 0 and 25 gives
    // 1024 / 1024 = 1; -999 gives 0, while -1000 gives -1 / 1024, rounded down to -1. INT_MAX +
    // 999 does not fit an int, so that row also demands a wider sum. The step from -999 to -1000
    // matters because poll takes a negative time-out as no limit.
    const struct {
        int us;
        int ms;
    } cases[] = {
        {0, 0},
        {24, 0},
        {25, 1},
        {50, 1},
        {1048, 1},
        {1049, 2},
        {1000000, 977},
        {-1, 0},
        {-999, 0},
        {-1000, -1},
        {-2048, -2},
        {INT_MAX, 2097152},
        {INT_MIN, -2097152},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mcast_internal::poll_timeout_ms(c.us), c.ms) << c.us;
    }
}

TEST_F(endpoints, multicast_receiver_and_sender_are_built_as_documented)
{
    const unsigned veth0 = if_nametoindex("veth0");
    const unsigned veth1 = if_nametoindex("veth1");
    // The receiver is opened before the sender so that the group is joined by the time the
    // datagram goes out; multicast sent before a join is not delivered later.
    udp_context *rx = client_udp_open_str("ff18:5100::1", kPort, "veth1");
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->is_multicast, 1);
    EXPECT_EQ(rx->ifindex, veth1);
    // local_port is kept in host order, while the port inside dest is in network order and needs
    // ntohs.
    EXPECT_EQ(rx->local_port, kPort);
    // 28 is the size of sockaddr_in6: 2 for the family, 2 for the port, 4 for the flow label, 16
    // for the address and 4 for the scope.
    EXPECT_EQ(rx->dest_len, 28u);
    EXPECT_EQ(dest_of(rx).sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(dest_of(rx).sin6_port), kPort);
    EXPECT_EQ(rx->next, nullptr);
    EXPECT_EQ(rx->buff, nullptr);
    EXPECT_EQ(int_option(rx->sock, SOL_SOCKET, SO_REUSEADDR), 1);
    // The kernel caps a plain SO_RCVBUF request at net.core.rmem_max before doubling it, so the
    // expected 262144 needs that limit to be at least 131072.
    EXPECT_EQ(int_option(rx->sock, SOL_SOCKET, SO_RCVBUF), 2 * 131072);  // Linux doubles it
    EXPECT_TRUE(testns::wait_for_membership("ff18:5100::1", "veth1", 1000));

    udp_context *tx = server_udp_open_str("ff18:5100::1", kPort, "veth0");
    ASSERT_NE(tx, nullptr);
    // A sender to a group still has is_multicast 0 and ifindex 0: it joins nothing, and the
    // interface chosen by name shows only in the socket's IPV6_MULTICAST_IF.
    EXPECT_EQ(tx->is_multicast, 0);
    EXPECT_EQ(tx->ifindex, 0u);
    // The kernel's default multicast hop limit is 1, so 16 shows that the open set it.
    EXPECT_EQ(int_option(tx->sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 16);
    EXPECT_EQ(static_cast<unsigned>(int_option(tx->sock, IPPROTO_IPV6, IPV6_MULTICAST_IF)), veth0);
    EXPECT_EQ(int_option(tx->sock, SOL_SOCKET, SO_SNDBUF), 2 * 131072);

    // A datagram crosses the veth pair whole; the sender's address is given back.
    const std::string d(1316, 'x');
    EXPECT_EQ(udp_write(tx, reinterpret_cast<const unsigned char *>(d.data()), 1316), 1316);
    // The buffer is larger than the datagram, so a result of 1316 means the whole datagram and not
    // a cut at the buffer's end.
    unsigned char buf[2048];
    sockaddr_storage from{};
    EXPECT_EQ(udp_read(rx, buf, sizeof buf, 2000000, &from), 1316);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 1316), d);
    EXPECT_EQ(from.ss_family, AF_INET6);

    // Closing the receiver leaves its group.
    EXPECT_EQ(udp_close(tx), 0);
    EXPECT_EQ(udp_close(rx), 0);
    EXPECT_FALSE(testns::wait_for_membership("ff18:5100::1", "veth1", 200));
}

TEST_F(endpoints, unicast_endpoints_neither_join_nor_select_an_interface)
{
    udp_context *rx = client_udp_open_str("::1", kPort + 1, nullptr);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->is_multicast, 0);
    EXPECT_EQ(rx->ifindex, 0u);
    // A name that matches nothing is ignored for a unicast destination.
    udp_context *tx = server_udp_open_str("::1", kPort + 1, "nosuch0");
    ASSERT_NE(tx, nullptr);

    unsigned char buf[100];
    const unsigned char big[300] = {1, 2, 3};
    struct {
        int len;
        int got;
    } cases[] = {{0, 0}, {5, 5}, {300, 100}};  // empty, whole, cut to the buffer
    // An empty datagram reads as 0, which is distinct from the -1 of a time-out. For the 300-byte
    // one the write reports 300 but the read reports the 100 bytes stored, so the result alone
    // does not tell that bytes were lost.
    for (const auto &c : cases) {
        EXPECT_EQ(udp_write(tx, big, c.len), c.len);
        EXPECT_EQ(udp_read(rx, buf, sizeof buf, 1000000, nullptr), c.got) << c.len;
    }
    // This relies on the 300-byte case being the last row: buf then holds its first 100 bytes. A
    // shorter row placed after it would overwrite the start of buf.
    EXPECT_EQ(std::memcmp(buf, big, 100), 0);
    // The rest of the cut datagram is gone: nothing more is waiting.
    EXPECT_EQ(udp_read(rx, buf, sizeof buf, 0, nullptr), -1);
    udp_close(tx);
    udp_close(rx);
}

TEST_F(endpoints, read_waits_as_its_time_out_says)
{
    udp_context *rx = client_udp_open_str("::1", kPort + 2, "");
    udp_context *tx = server_udp_open_str("::1", kPort + 2, nullptr);
    ASSERT_NE(rx, nullptr);
    unsigned char buf[16];
    // Cleared once for both reads below, so the later check covers the time-out of 0 and the one
    // of 50 microseconds, which becomes (50 + 999) / 1024 = 1 ms.
    errno = 0;
    EXPECT_EQ(udp_read(rx, buf, sizeof buf, 0, nullptr), -1);
    EXPECT_EQ(udp_read(rx, buf, sizeof buf, 50, nullptr), -1);
    EXPECT_EQ(errno, 0) << "a time-out leaves errno alone";
    // -1000 and below: no limit; the datagram sent later is received.
    std::thread late([tx] {
        testproc::sleep_ms(200);  // comes during the wait: the point
        udp_write(tx, reinterpret_cast<const unsigned char *>("late"), 4);
    });
    // -1000 is the value closest to zero that means no limit; -999 would become 0 ms and return at
    // once, before the thread has sent anything.
    EXPECT_EQ(udp_read(rx, buf, sizeof buf, -1000, nullptr), 4);
    // The thread writes through tx, so it must end before tx is closed. A std::thread destroyed
    // while still joinable would also terminate the program.
    late.join();
    udp_close(tx);
    udp_close(rx);
}

TEST_F(endpoints, receiver_open_failures_report_and_leave_nothing_behind)
{
    // Taken before the first capture and compared after the last one has ended, so a difference
    // comes from a socket that a failed open kept.
    const int before = testio::open_descriptors();
    {
        // Not an address of this host: the bind fails.
        testio::capture err;
        errno = 0;
        EXPECT_EQ(client_udp_open_str("2001:db8::1", kPort, nullptr), nullptr);
        // The comparison is exact, numbers included: the bind's own report comes first, then the
        // one for the failed open as a whole.
        EXPECT_EQ(err.text(), "mcast:280: bind failed\nmcast:323: socket error !\n");
    }
    {
        // Not an IPv6 text: refused before anything opens, silently.
        testio::capture err;
        // Cleared so that the EINVAL checked below must come from this call and not from the
        // failed bind above.
        errno = 0;
        EXPECT_EQ(client_udp_open_str("ff18::zz", kPort, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(testio::open_descriptors(), before);
}

TEST_F(endpoints, receiver_without_interface_name_joins_on_index_0)
{
    // The cast gives both list elements the type const char *; a bare nullptr beside "" would
    // leave the loop's list without one deduced type.
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        udp_context *rx = client_udp_open_str("ff18:5100::2", kPort, name);
        ASSERT_NE(rx, nullptr) << (name == nullptr ? "null" : "empty");
        // Index 0 in a join leaves the choice of interface to the kernel, and the context records
        // that 0 and not the interface chosen.
        EXPECT_EQ(rx->ifindex, 0u);
        EXPECT_EQ(rx->is_multicast, 1);
        udp_close(rx);
    }
}

// Every receiver open, the registered ones included, with a name that no
// interface has: null with ENODEV, nothing printed, nothing left open, and
// no receiver thread started for it.  No other test of this executable
// opens a registered receiver, so the thread must still be down after it.
TEST_F(endpoints, receiver_opens_refuse_an_interface_name_that_matches_nothing)
{
    // The group and the text are static because the lambdas below must convert to plain function
    // pointers, which a lambda that captures locals cannot do.
    static const in6_addr group = group_address("ff18:5100::7").sin6_addr;
    static const char *const text = "ff18:5100::7";
    const struct {
        const char *open;
        // Tells which close fits the endpoint: udp_close_buff for the registered opens, udp_close
        // for the others.
        bool registered;
        udp_context *(*call)(const char *ifname);
    } opens[] = {
        {"client_udp_open", false, [](const char *n) { return client_udp_open(&group, kPort, n); }},
        {"client_udp_open_str", false,
         [](const char *n) { return client_udp_open_str(text, kPort, n); }},
        {"client_udp_open_any", false,
         [](const char *n) { return client_udp_open_any(&group, kPort, n); }},
        {"client_udp_open_any_str", false,
         [](const char *n) { return client_udp_open_any_str(text, kPort, n); }},
        {"client_udp_open_ssm", false, [](const char *n) { return client_udp_open_ssm(kPort, n); }},
        {"client_udp_open_ssm_group", false,
         [](const char *n) { return client_udp_open_ssm_group(&group, kPort, n); }},
        {"client_udp_open_cb", true,
         [](const char *n) {
             return client_udp_open_cb(
                 &group, kPort, n, [](const unsigned char *, int, void *) {}, nullptr);
         }},
        {"client_udp_open_buff", true,
         [](const char *n) { return client_udp_open_buff(&group, kPort, n, 64); }},
        {"client_udp_open_buff_str", true,
         [](const char *n) { return client_udp_open_buff_str(text, kPort, n, 64); }},
    };
    // No such name; one that only begins like an interface's; one longer
    // than any interface name may be.
    const char *const names[] = {"nosuch0", "veth1x", "an-interface-name-far-too-long"};
    const int before = testio::open_descriptors();
    for (const auto &o : opens) {
        for (const char *name : names) {
            testio::capture err;
            errno = 0;
            udp_context *rx = o.call(name);
            EXPECT_EQ(rx, nullptr) << o.open << " " << name;
            EXPECT_EQ(errno, ENODEV) << o.open << " " << name;
            EXPECT_EQ(err.text(), "") << o.open << " " << name;
            // Reached only when an open wrongly succeeded: closing the endpoint keeps that one
            // failure from upsetting the descriptor count and the cases that follow.
            if (rx != nullptr) {
                o.registered ? udp_close_buff(rx) : udp_close(rx);
            }
        }
    }
    EXPECT_EQ(testio::open_descriptors(), before);
    EXPECT_FALSE(mcast_internal::registry_running());
}

// A null endpoint is refused, not dereferenced.
TEST_F(endpoints, closes_refuse_a_null_endpoint_with_einval)
{
    const struct {
        const char *call;
        int (*run)();
    } cases[] = {
        {"udp_close(NULL)", [] { return udp_close(nullptr); }},
        {"udp_close_buff(NULL)", [] { return udp_close_buff(nullptr); }},
    };
    for (const auto &c : cases) {
        // Reset for each case, or the EINVAL left by the first call would satisfy the check on the
        // second.
        errno = 0;
        EXPECT_EQ(c.run(), -1) << c.call;
        EXPECT_EQ(errno, EINVAL) << c.call;
    }
}

TEST_F(endpoints, read_with_a_negative_size_is_refused_without_a_wait_or_a_take)
{
    udp_context *rx = client_udp_open_str("::1", kPort + 3, nullptr);
    udp_context *tx = server_udp_open_str("::1", kPort + 3, nullptr);
    ASSERT_NE(rx, nullptr);
    unsigned char buf[16];
    const struct {
        // Negative on every row. Taken as an unsigned length, such a size would become a huge one,
        // far beyond the 16 bytes of buf.
        int size;
        bool waiting;  // a datagram is queued
        int timeout_us;
    } cases[] = {
        // With nothing queued, a wait of 2 s would end in a time-out with
        // errno left alone: EINVAL shows the size was refused first.
        {-1, false, 2000000},
        {INT_MIN, false, 2000000},
        {-1, true, 0},
        {-1316, true, 1000000},
    };
    // The rows without a datagram come first, and each row that queues one reads it back, so every
    // case starts from an empty queue.
    for (const auto &c : cases) {
        if (c.waiting) {
            ASSERT_EQ(udp_write(tx, reinterpret_cast<const unsigned char *>("kept"), 4), 4);
        }
        errno = 0;
        EXPECT_EQ(udp_read(rx, buf, c.size, c.timeout_us, nullptr), -1) << c.size;
        EXPECT_EQ(errno, EINVAL) << c.size;
        if (c.waiting) {
            // The refused read took nothing: the datagram is still there.
            EXPECT_EQ(udp_read(rx, buf, sizeof buf, 1000000, nullptr), 4) << c.size;
            EXPECT_EQ(std::memcmp(buf, "kept", 4), 0);
        }
    }
    udp_close(tx);
    udp_close(rx);
}

TEST_F(endpoints, opens_always_leave_cancellation_enabled)
{
    int old;
    // Cancellation is disabled before each open, so finding it enabled afterwards proves that the
    // open enabled it itself and did not merely leave the state alone.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    udp_context *rx = client_udp_open_str("ff18:5100::3", kPort, "veth1");
    // One call does two jobs: old receives the state the open left behind, and the state is set to
    // disabled again for the next open.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    EXPECT_EQ(old, PTHREAD_CANCEL_ENABLE) << "after a successful receiver open";

    testio::capture err;  // the failing open's report
    EXPECT_EQ(client_udp_open_str("2001:db8::1", kPort, nullptr), nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    EXPECT_EQ(old, PTHREAD_CANCEL_ENABLE) << "after a failed receiver open";

    udp_context *tx = server_udp_open_str("ff18:5100::3", kPort, "veth0");
    // The last query sets the state to enabled, so the thread that runs the tests is not left with
    // cancellation disabled.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    EXPECT_EQ(old, PTHREAD_CANCEL_ENABLE) << "after a sender open";
    udp_close(tx);
    udp_close(rx);
}

TEST_F(endpoints, joins_and_leaves_on_a_socket)
{
    int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    const int veth1 = static_cast<int>(if_nametoindex("veth1"));
    sockaddr_in6 g = group_address("ff18:5100::4");
    g.sin6_port = htons(9);  // only the address matters
    // The calls that take a sockaddr choose by its family; the udp_ipv6_ ones further down take
    // the IPv6 address directly and print the option that failed.
    EXPECT_EQ(udp_join_multicast_group(s, veth1, reinterpret_cast<sockaddr *>(&g)), 0);
    EXPECT_TRUE(testns::wait_for_membership("ff18:5100::4", "veth1", 1000));
    EXPECT_EQ(udp_leave_multicast_group(s, veth1, reinterpret_cast<sockaddr *>(&g)), 0);
    EXPECT_FALSE(testns::wait_for_membership("ff18:5100::4", "veth1", 200));
    {
        testio::capture err;
        // The membership was dropped just above, so a second leave finds none and the kernel
        // answers EADDRNOTAVAIL.
        EXPECT_EQ(udp_ipv6_leave_multicast_group(s, veth1, &g), -1);
        EXPECT_EQ(err.text(), "setsockopt(IPV6_DROP_MEMBERSHIP): " +
                                  std::string(std::strerror(EADDRNOTAVAIL)) + "\n");
    }
    {
        testio::capture err;
        sockaddr_in6 unicast = group_address("2001:db8::5");
        EXPECT_EQ(udp_ipv6_join_multicast_group(s, veth1, &unicast), -1);
        // rfind with position 0 tests for a prefix only, so the reason the kernel gives for
        // refusing a unicast address stays open.
        EXPECT_EQ(err.text().rfind("setsockopt(IPV6_ADD_MEMBERSHIP): ", 0), 0u);
    }
    // Other families are passed over.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "239.1.1.1", &v4.sin_addr);
    // The result is 0 although nothing is joined, so success here does not prove a membership. The
    // endpoint call udp_join_group_str differs: it fails with EAFNOSUPPORT when the group's family
    // is not the socket's.
    EXPECT_EQ(udp_join_multicast_group(s, 0, reinterpret_cast<sockaddr *>(&v4)), 0);
    EXPECT_EQ(udp_leave_multicast_group(s, 0, reinterpret_cast<sockaddr *>(&v4)), 0);
    close(s);
}

TEST_F(endpoints, interface_selection_results)
{
    int s6 = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    int s4 = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int veth0 = static_cast<int>(if_nametoindex("veth0"));
    // The name matches no interface, so success shows that a nonzero index is used without the
    // name having to resolve.
    EXPECT_EQ(mcast_set_if(s6, "nosuch0", veth0), 0) << "an index wins over the name";
    EXPECT_EQ(int_option(s6, IPPROTO_IPV6, IPV6_MULTICAST_IF), veth0);
    EXPECT_EQ(mcast_set_if(s6, "lo", 0), 0);
    // Loopback has index 1 in a network namespace, so this shows the name was looked up once the
    // index was 0.
    EXPECT_EQ(int_option(s6, IPPROTO_IPV6, IPV6_MULTICAST_IF), 1);

    errno = 0;
    // With neither a name nor an index there is nothing to select, which gives EINVAL; a name that
    // resolves to nothing gives ENXIO below, where the receiver opens report ENODEV.
    EXPECT_EQ(mcast_set_if(s6, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mcast_set_if(s6, "nosuch0", 0), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(mcast_set_if(s4, "veth0", 0), -1);
    close(s4);
    close(s6);
}

using endpoints_death = endpoints;

TEST_F(endpoints_death, sender_that_cannot_select_its_interface_aborts)
{
    // The destination has to be a group, since a unicast sender ignores an unknown name. The
    // statement runs in a child process, so the abort does not end the test run, and the anchored
    // pattern must match all of its error output: first the report of the selection, then the
    // fatal one with errno 6, ENXIO.
    EXPECT_EXIT(server_udp_open_str("ff18:5100::", kPort, "nosuch0"),
                ::testing::KilledBySignal(SIGABRT),
                "^mcast:190: mcast_set_if error\n"
                "err:mcast:211: No such device or address \\(6\\): Cannot init udp_server  !\n$");
    // A malformed text is fatal for a sender, while client_udp_open_str returns null with EINVAL
    // for the same text and prints nothing.
    EXPECT_EXIT(server_udp_open_str("ff18::zz", kPort, nullptr), ::testing::KilledBySignal(SIGABRT),
                "^err:mcast:165: Invalid argument \\(22\\): not an IPv6 address: ff18::zz\n$");
}

TEST_F(endpoints, sender_without_interface_name_selects_none)
{
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        testio::capture err;
        udp_context *tx = server_udp_open_str("ff18:5100::", kPort, name);
        ASSERT_NE(tx, nullptr);
        // 0 means no interface was set, so routing picks the outgoing one; the hop limit of 16 is
        // set all the same.
        EXPECT_EQ(int_option(tx->sock, IPPROTO_IPV6, IPV6_MULTICAST_IF), 0);
        EXPECT_EQ(int_option(tx->sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 16);
        udp_close(tx);
        // Read after the close, so it covers both the open and the close: neither may print
        // anything.
        EXPECT_EQ(err.text(), "");
    }
}

}  // namespace
