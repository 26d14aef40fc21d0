// Source-specific channels of module mcast: joins and leaves of (group,
// source), the kernel's source filter they set, and the receiver that
// joins no group any-source.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "mcast.h"
#include "netns.h"
#include "process.h"

namespace {

// The tests put both sources on veth0 and receive on veth1, so either one can reach the receiver
// and only the filter tells them apart.
constexpr const char *kChosen = "fd00::3";  // the source a receiver asks for
constexpr const char *kOther = "fd00::4";   // another source to the same group

// Port, flow label and scope stay 0 from the braces, and a caller that needs a port sets it
// afterwards. The text must be a valid IPv6 literal, as the result of inet_pton is not looked at.
sockaddr_in6 address(const char *text)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

const sockaddr *sa(const sockaddr_in6 &a)
{
    return reinterpret_cast<const sockaddr *>(&a);
}

// One line in the form testns::source_filters gives for an interface and a source. Comparing the
// whole text with it also shows that no second source is in the filter.
std::string filter_line(const char *ifname, const char *source)
{
    return std::string(ifname) + " " + testns::hex_address(source) + "\n";
}

// A failed getsockopt leaves -1 in v, which no caller expects, so the caller's comparison fails as
// well. EXPECT is used because a fatal ASSERT works only in a function returning void.
int int_option(int sock, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(sock, level, name, &v, &len), 0);
    return v;
}

class source_groups : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This must come first: addresses and interface indexes belong to a network namespace, so
        // the lines below have to run inside the new one.
        MCGRAB_ENTER_NETNS();
        ASSERT_TRUE(testns::add_address("veth0", kChosen));
        ASSERT_TRUE(testns::add_address("veth0", kOther));
        veth1_ = static_cast<int>(if_nametoindex("veth1"));
        // Static, so that tests run in one process get ports of their own: 32400, then 32401 and
        // so on.
        static int next_port = 32400;
        port_ = next_port++;
    }

    int veth1_ = 0;
    int port_ = 0;
};

TEST_F(source_groups, receiver_gets_the_joined_source_only)
{
    const char *group = "ff18:5100::21";
    // Another socket of the host joins the group any-source, so that the
    // interface takes every source: only the receiver's own filter can keep
    // the other source out.
    int asm_sock = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(asm_sock, 0);
    sockaddr_in6 g = address(group);
    // This socket stays a member until the end of the test, also after the receiver has left the
    // group.
    ASSERT_EQ(udp_join_multicast_group(asm_sock, veth1_, sa(g)), 0);

    udp_context *rx = client_udp_open_ssm(port_, "veth1");
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->ifindex, static_cast<uint32_t>(veth1_));
    EXPECT_EQ(rx->is_multicast, 0);
    // With the default of 1, a socket bound to :: also gets groups that only another socket has
    // joined. asm_sock is such a socket, so the check after the leave depends on this being 0.
    EXPECT_EQ(int_option(rx->sock, IPPROTO_IPV6, IPV6_MULTICAST_ALL), 0);
    sockaddr_in6 bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(rx->sock, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&bound.sin6_addr));
    EXPECT_EQ(ntohs(bound.sin6_port), port_);
    EXPECT_EQ(testns::source_filters(group), "") << "the open joins nothing";

    sockaddr_in6 s = address(kChosen);
    s.sin6_port = htons(7);  // only the addresses count
    g.sin6_port = htons(9);
    ASSERT_EQ(udp_join_source_group(rx->sock, static_cast<int>(rx->ifindex), sa(g), sa(s)), 0);
    EXPECT_EQ(testns::source_filters(group), filter_line("veth1", kChosen));

    testproc::sender chosen(group, port_, "veth0", kChosen), other(group, port_, "veth0", kOther);
    ASSERT_TRUE(chosen.ok());
    ASSERT_TRUE(other.ok());
    // The other source sends first in each round, so its datagrams lie before and between the
    // wanted ones and not just behind them.
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(other.send("other " + std::to_string(i)));
        ASSERT_TRUE(chosen.send("chosen " + std::to_string(i)));
    }
    std::vector<std::string> got;
    unsigned char buf[256];
    sockaddr_storage from{};
    // The first negative result ends the loop, which is what a read gives once nothing more
    // arrives in the time allowed. An empty datagram (n of 0) would not end it but show up in got.
    for (int n; (n = udp_read(rx, buf, sizeof buf, 300000, &from)) >= 0;) {
        got.emplace_back(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        const auto &f = reinterpret_cast<const sockaddr_in6 &>(from);
        // Only the address is compared: s carries port 7, which is not the sender's port.
        EXPECT_EQ(std::memcmp(&f.sin6_addr, &s.sin6_addr, sizeof s.sin6_addr), 0);
    }
    // Comparing the whole list catches loss, duplicates and a changed order as well as datagrams
    // of the other source.
    EXPECT_EQ(got, (std::vector<std::string>{"chosen 0", "chosen 1", "chosen 2", "chosen 3",
                                             "chosen 4"}));

    // Leaving the last source leaves the group.
    ASSERT_EQ(udp_leave_source_group(rx->sock, static_cast<int>(rx->ifindex), sa(g), sa(s)), 0);
    EXPECT_EQ(testns::source_filters(group), "");
    // asm_sock still holds the group on veth1, so the interface goes on taking it. The -1 below
    // therefore comes from the receiver's own state.
    ASSERT_TRUE(chosen.send("after the leave"));
    EXPECT_EQ(udp_read(rx, buf, sizeof buf, 300000, nullptr), -1);
    udp_close(rx);
    close(asm_sock);
}

TEST_F(source_groups, closing_the_receiver_ends_every_channel)
{
    udp_context *rx = client_udp_open_ssm(port_, "veth1");
    ASSERT_NE(rx, nullptr);
    const sockaddr_in6 g1 = address("ff18::31"), g2 = address("ff18::32");
    const sockaddr_in6 s1 = address(kChosen), s2 = address(kOther);
    const int ifindex = static_cast<int>(rx->ifindex);
    // Three channels in two groups: the first group has two sources, so the close has to clear a
    // filter with several entries as well as several memberships.
    ASSERT_EQ(udp_join_source_group(rx->sock, ifindex, sa(g1), sa(s1)), 0);
    ASSERT_EQ(udp_join_source_group(rx->sock, ifindex, sa(g1), sa(s2)), 0);
    ASSERT_EQ(udp_join_source_group(rx->sock, ifindex, sa(g2), sa(s1)), 0);
    const std::string both = testns::source_filters("ff18::31");
    // The two lines may come in either order, so each is searched for. The total of twice one line
    // then rules out a third entry, which counts on the lines of both sources being equally long.
    EXPECT_NE(both.find(filter_line("veth1", kChosen)), std::string::npos) << both;
    EXPECT_NE(both.find(filter_line("veth1", kOther)), std::string::npos) << both;
    EXPECT_EQ(both.size(), 2 * filter_line("veth1", kChosen).size());
    EXPECT_EQ(testns::source_filters("ff18::32"), filter_line("veth1", kChosen));
    // Seen before the close, so that the EXPECT_FALSE after it shows a membership that ended and
    // not one that never was.
    EXPECT_TRUE(testns::wait_for_membership("ff18::31", "veth1", 1000));

    // No channel is left beforehand: the kernel drops a socket's memberships when the socket is
    // closed.
    EXPECT_EQ(udp_close(rx), 0);
    EXPECT_EQ(testns::source_filters("ff18::31"), "");
    EXPECT_EQ(testns::source_filters("ff18::32"), "");
    EXPECT_FALSE(testns::wait_for_membership("ff18::31", "veth1", 200));
    EXPECT_FALSE(testns::wait_for_membership("ff18::32", "veth1", 200));
}

TEST_F(source_groups, receiver_without_interface_name_lets_the_system_choose)
{
    udp_context *rx = client_udp_open_ssm(port_, nullptr);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->ifindex, 0u);
    const sockaddr_in6 g = address("ff18::33"), s = address(kChosen);
    // With index 0 the kernel picks the interface by its route to the group. The test cannot know
    // which, so the filter is not compared with a filter_line.
    EXPECT_EQ(udp_join_source_group(rx->sock, 0, sa(g), sa(s)), 0);
    EXPECT_NE(testns::source_filters("ff18::33"), "");
    udp_close(rx);
}

TEST_F(source_groups, receiver_that_cannot_bind_reports_and_gives_null)
{
    // The port is taken by a socket that does not share it.
    int taken = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 any = address("::");
    any.sin6_port = htons(static_cast<uint16_t>(port_));
    // Linux shares a UDP port only when both sockets ask for it. This one sets no reuse option, so
    // the receiver's bind fails whatever options it has set.
    ASSERT_EQ(bind(taken, sa(any), sizeof any), 0);
    testio::capture err;
    EXPECT_EQ(client_udp_open_ssm(port_, "veth1"), nullptr);
    // The messages are compared whole, numbers included, so a change to either one has to be made
    // here too.
    EXPECT_EQ(err.text(), "mcast:280: bind failed\nmcast:323: socket error !\n");
    close(taken);
}

TEST_F(source_groups, failures_give_minus_one_with_errno)
{
    int sock = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    const sockaddr_in6 g = address("ff18::41"), s = address(kChosen);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "239.1.1.1", &v4.sin_addr);
    // This points to a sockaddr_in of 16 bytes, while a sockaddr_in6 has 28. The family must be
    // checked before an IPv6 address is read through it.
    const sockaddr *v4sa = reinterpret_cast<const sockaddr *>(&v4);
    const sockaddr_in6 unicast = address("2001:db8::5");
    const std::string join_text = "setsockopt(MCAST_JOIN_SOURCE_GROUP): ";
    const std::string leave_text = "setsockopt(MCAST_LEAVE_SOURCE_GROUP): ";

    using call = int (*)(int, int, const sockaddr *, const sockaddr *);
    // One call and its expected outcome: fn gets the socket, index and two addresses, returns -1,
    // leaves err in errno and prints printed. Join and leave have the same signature, so one table
    // serves both.
    struct failure {
        const char *what;
        call fn;
        int sock;
        int ifindex;
        const sockaddr *group;
        const sockaddr *source;
        int err;
        std::string printed;
    };
    const failure cases[] = {
        // Refused before the kernel is asked: nothing printed.
        {"null group", udp_join_source_group, sock, veth1_, nullptr, sa(s), EINVAL, ""},
        {"null source", udp_leave_source_group, sock, veth1_, sa(g), nullptr, EINVAL, ""},
        {"IPv4 group", udp_join_source_group, sock, veth1_, v4sa, sa(s), EINVAL, ""},
        {"IPv4 source", udp_join_source_group, sock, veth1_, sa(g), v4sa, EINVAL, ""},
        {"IPv4 leave", udp_leave_source_group, sock, veth1_, v4sa, v4sa, EINVAL, ""},
        // Refused by the kernel: a perror line names the option.
        {"unicast group", udp_join_source_group, sock, veth1_, sa(unicast), sa(s), EINVAL,
         join_text + std::strerror(EINVAL) + "\n"},
        {"no such interface", udp_join_source_group, sock, 999999, sa(g), sa(s), ENODEV,
         join_text + std::strerror(ENODEV) + "\n"},
        {"group not joined", udp_leave_source_group, sock, veth1_, sa(g), sa(s), EINVAL,
         leave_text + std::strerror(EINVAL) + "\n"},
        {"no socket", udp_join_source_group, -1, veth1_, sa(g), sa(s), EBADF,
         join_text + std::strerror(EBADF) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testio::capture err;
        // Several cases in a row expect EINVAL; without the reset, a call that set no errno could
        // pass on the value of the case before.
        errno = 0;
        EXPECT_EQ(c.fn(c.sock, c.ifindex, c.group, c.source), -1);
        // Checked before the captured text is read, as further calls may change errno.
        EXPECT_EQ(errno, c.err) << std::strerror(errno);
        EXPECT_EQ(err.text(), c.printed);
    }
    EXPECT_EQ(testns::source_filters("ff18::41"), "");

    // Leaving a source that a joined group does not have.
    const sockaddr_in6 s2 = address(kOther);
    // The join has to follow the table, whose "group not joined" case needs a socket that is not
    // yet a member.
    ASSERT_EQ(udp_join_source_group(sock, veth1_, sa(g), sa(s)), 0);
    {
        testio::capture err;
        errno = 0;
        // The group is joined but lacks this source, which gives EADDRNOTAVAIL; the table's leave
        // without any membership gives EINVAL. The filter check below shows that the refused leave
        // removed nothing.
        EXPECT_EQ(udp_leave_source_group(sock, veth1_, sa(g), sa(s2)), -1);
        EXPECT_EQ(errno, EADDRNOTAVAIL);
        EXPECT_EQ(err.text(), leave_text + std::strerror(EADDRNOTAVAIL) + "\n");
    }
    EXPECT_EQ(testns::source_filters("ff18::41"), filter_line("veth1", kChosen));
    close(sock);
}

TEST_F(source_groups, a_source_join_narrows_an_any_source_membership)
{
    // The kernel turns a membership without sources into one that includes
    // the joined source only.
    int sock = socket(AF_INET6, SOCK_DGRAM, 0);
    const sockaddr_in6 g = address("ff18::42"), s = address(kChosen);
    ASSERT_EQ(udp_join_multicast_group(sock, veth1_, sa(g)), 0);
    EXPECT_EQ(testns::source_filters("ff18::42"), "");
    // Same socket, group and interface, so this changes the existing membership instead of adding
    // a second one.
    ASSERT_EQ(udp_join_source_group(sock, veth1_, sa(g), sa(s)), 0);
    EXPECT_EQ(testns::source_filters("ff18::42"), filter_line("veth1", kChosen));
    // It is then an include-mode membership: an any-source join is refused.
    {
        testio::capture err;
        errno = 0;
        // Linux gives EADDRINUSE when the socket already holds the group on that interface, so
        // going back to any-source takes a leave first.
        EXPECT_EQ(udp_join_multicast_group(sock, veth1_, sa(g)), -1);
        EXPECT_EQ(errno, EADDRINUSE);
    }
    close(sock);
}

}  // namespace
