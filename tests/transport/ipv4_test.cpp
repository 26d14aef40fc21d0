// IPv4 multicast in module mcast: the group-text opens with IPv4 groups,
// reads (one datagram, a batch with v4-mapped addresses), registered
// receivers, writes with their TTL, further groups and source-specific
// channels joined on an endpoint, and the texts that are refused.  Over the
// veth pair of the private namespace with IPv4 link-local addresses.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "ipv4_netns.h"
#include "mcast.h"
#include "wait_until.h"

namespace {

constexpr const char *kOtherSource = "169.254.1.4";  // a second address of veth0

in_addr v4(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

in6_addr mapped(const char *text)
{
    in6_addr m{};
    inet_pton(AF_INET6, (std::string("::ffff:") + text).c_str(), &m);
    return m;
}

sockaddr_in6 mapped_address(const char *text)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = mapped(text);
    return a;
}

const sockaddr *sa(const sockaddr_in6 &a)
{
    return reinterpret_cast<const sockaddr *>(&a);
}

int socket_family(int sock)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len) == 0 ? ss.ss_family : -1;
}

// Every datagram that comes to ctx until none comes for 300 ms.
std::vector<std::string> drain(udp_context *ctx)
{
    std::vector<std::string> got;
    unsigned char buf[2048];
    for (int n; (n = udp_read(ctx, buf, sizeof buf, 300000, nullptr)) >= 0;) {
        got.emplace_back(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    return got;
}

class ipv4 : public ::testing::Test {
protected:
    void SetUp() override
    {
        MCGRAB_ENTER_NETNS_IPV4();
        veth1_ = if_nametoindex(testns::kRecvIf);
        static int next_port = 33100;
        port_ = next_port++;
    }

    unsigned veth1_ = 0;
    int port_ = 0;
};

// Both group-text opens of a plain receiver: the datagrams of an IPv4
// sender come in over an IPv4 socket, with udp_read (the sender as a
// sockaddr_in) and with udp_read_batch (sender and destination v4-mapped,
// the arrival interface), with and without the addresses.
TEST_F(ipv4, text_opens_receive_what_an_ipv4_sender_sends)
{
    const struct {
        const char *open;
        const char *group;
        udp_context *(*call)(const char *group, int port, const char *ifname);
    } opens[] = {
        {"client_udp_open_str", "239.255.0.1", client_udp_open_str},
        {"client_udp_open_any_str", "239.255.0.2", client_udp_open_any_str},
    };
    for (const auto &o : opens) {
        SCOPED_TRACE(o.open);
        const int port = port_ + (&o - opens) * 100;
        udp_context *rx = o.call(o.group, port, testns::kRecvIf);
        ASSERT_NE(rx, nullptr);
        EXPECT_EQ(socket_family(rx->sock), AF_INET);
        EXPECT_EQ(rx->dest.ss_family, AF_INET);
        EXPECT_EQ(rx->is_multicast, 1);
        EXPECT_EQ(rx->ifindex, veth1_);
        const auto &dest = reinterpret_cast<const sockaddr_in &>(rx->dest);
        EXPECT_EQ(dest.sin_addr.s_addr, v4(o.group).s_addr);
        EXPECT_EQ(ntohs(dest.sin_port), port);

        testns::sender4 tx(o.group, port);
        ASSERT_TRUE(tx.ok());
        for (const char *text : {"one", "two", "three", "four", "five"}) {
            ASSERT_TRUE(tx.send(text));
        }

        unsigned char buf[64];
        sockaddr_storage from{};
        ASSERT_EQ(udp_read(rx, buf, sizeof buf, 1000000, &from), 3);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "one");
        ASSERT_EQ(from.ss_family, AF_INET);
        const auto &from4 = reinterpret_cast<const sockaddr_in &>(from);
        EXPECT_EQ(from4.sin_addr.s_addr, v4(testns::kSendAddr4).s_addr);
        EXPECT_EQ(ntohs(from4.sin_port), tx.port());

        // The other four are queued by the time the first one is read out
        // of a batch: they went out before it.
        char room[4][16];
        iovec iov[4];
        udp_datagram d[4];
        std::memset(d, 0, sizeof d);
        for (int i = 0; i < 4; i++) {
            iov[i] = {room[i], sizeof room[i]};
            d[i].iov = &iov[i];
            d[i].iovcnt = 1;
        }
        const in6_addr group6 = mapped(o.group), sender6 = mapped(testns::kSendAddr4);
        int taken = 0;
        ASSERT_TRUE(testproc::wait_until(
            [&] {
                int n = udp_read_batch(rx, d + taken, 2 - taken, 100000);
                taken += n > 0 ? n : 0;
                return taken == 2;
            },
            3000));
        const char *const batch[] = {"two", "three"};
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(batch[i]);
            EXPECT_EQ(std::string(room[i], static_cast<size_t>(d[i].len)), batch[i]);
            EXPECT_EQ(d[i].truncated, 0);
            EXPECT_EQ(d[i].ifindex, veth1_);
            EXPECT_EQ(std::memcmp(&d[i].dest, &group6, sizeof group6), 0);
            EXPECT_EQ(d[i].from.sin6_family, AF_INET6);
            EXPECT_EQ(std::memcmp(&d[i].from.sin6_addr, &sender6, sizeof sender6), 0);
            EXPECT_EQ(ntohs(d[i].from.sin6_port), tx.port());
        }

        // Without the addresses: the bytes only.
        ASSERT_EQ(udp_set_batch_addresses(rx, 0), 0);
        std::memset(d, 0xa5, sizeof d);
        for (int i = 0; i < 2; i++) {
            d[i].iov = &iov[i];
            d[i].iovcnt = 1;
        }
        taken = 0;
        ASSERT_TRUE(testproc::wait_until(
            [&] {
                int n = udp_read_batch(rx, d + taken, 2 - taken, 100000);
                taken += n > 0 ? n : 0;
                return taken == 2;
            },
            3000));
        const sockaddr_in6 zero{};
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(std::string(room[i], static_cast<size_t>(d[i].len)),
                      i == 0 ? "four" : "five");
            EXPECT_EQ(d[i].ifindex, 0u);
            EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&d[i].dest));
            EXPECT_EQ(std::memcmp(&d[i].from, &zero, sizeof zero), 0);
        }
        EXPECT_EQ(udp_close(rx), 0);
    }
}

// A receiver bound to one IPv4 group gets that group only, not another one
// sent to the same port.
TEST_F(ipv4, receiver_bound_to_its_group_gets_no_other)
{
    udp_context *rx = client_udp_open_str("239.255.0.3", port_, testns::kRecvIf);
    ASSERT_NE(rx, nullptr);
    udp_context *other = client_udp_open_str("239.255.0.4", port_, testns::kRecvIf);
    ASSERT_NE(other, nullptr);
    testns::sender4 to_rx("239.255.0.3", port_), to_other("239.255.0.4", port_);
    ASSERT_TRUE(to_other.send("other"));
    ASSERT_TRUE(to_rx.send("mine"));
    EXPECT_EQ(drain(rx), std::vector<std::string>{"mine"});
    EXPECT_EQ(drain(other), std::vector<std::string>{"other"});
    udp_close(other);
    udp_close(rx);
}

// The receive-buffer calls on an IPv4 endpoint: a small buffer fills and
// the kernel counts what it drops.
TEST_F(ipv4, receive_buffer_use_and_drops)
{
    udp_context *rx = client_udp_open_str("239.255.0.5", port_, testns::kRecvIf);
    ASSERT_NE(rx, nullptr);
    EXPECT_GT(udp_set_receive_buffer(rx, 4096), 0);
    uint32_t drops = 1, used = 1, size = 0;
    ASSERT_EQ(udp_receive_drops(rx, &drops), 0);
    EXPECT_EQ(drops, 0u);
    testns::sender4 tx("239.255.0.5", port_);
    const std::string payload(1200, 'x');
    for (int i = 0; i < 64; i++) {
        ASSERT_TRUE(tx.send(payload));
    }
    EXPECT_TRUE(testproc::wait_until(
        [&] { return udp_receive_drops(rx, &drops) == 0 && drops > 0; }, 3000));
    ASSERT_EQ(udp_receive_buffer_use(rx, &used, &size), 0);
    EXPECT_GT(used, 0u);
    EXPECT_GT(size, 0u);
    EXPECT_LT(drops, 64u) << "some datagrams fit";
    udp_close(rx);
}

// Registered receivers over IPv4: a buffered one by text, a callback one by
// the v4-mapped address.
TEST_F(ipv4, registered_receivers_get_ipv4_datagrams)
{
    udp_context *buffered = client_udp_open_buff_str("239.255.0.6", port_, testns::kRecvIf, 64);
    ASSERT_NE(buffered, nullptr);
    EXPECT_EQ(socket_family(buffered->sock), AF_INET);

    struct seen {
        std::atomic<int> count{0};
        std::atomic<int> last_len{0};
    } cb_seen;
    const in6_addr group = mapped("239.255.0.7");
    udp_context *cb = client_udp_open_cb(
        &group, port_, testns::kRecvIf,
        [](const unsigned char *, int len, void *arg) {
            auto *s = static_cast<seen *>(arg);
            s->last_len = len;
            s->count++;
        },
        &cb_seen);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(socket_family(cb->sock), AF_INET);

    testns::sender4 to_buffered("239.255.0.6", port_), to_cb("239.255.0.7", port_);
    ASSERT_TRUE(to_buffered.send("buffered"));
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(to_cb.send(std::string(10 + i, 'c')));
    }
    unsigned char buf[64];
    int n = 0;
    EXPECT_TRUE(
        testproc::wait_until([&] { return (n = udp_read_buff(buffered, buf, 64)) > 0; }, 3000));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n > 0 ? n : 0)),
              "buffered");
    EXPECT_TRUE(testproc::wait_until([&] { return cb_seen.count == 3; }, 3000));
    EXPECT_EQ(cb_seen.last_len, 12);
    EXPECT_EQ(udp_close_buff(cb), 0);
    EXPECT_EQ(udp_close_buff(buffered), 0);
}

// A test receiver of the datagrams to group:port on veth1 that tells each
// datagram's TTL (IP_RECVTTL), to see what a sender puts on the wire.
class ttl_receiver {
public:
    ttl_receiver(const char *group, int port)
    {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr = v4(group);
        ip_mreqn m{};
        m.imr_multiaddr = a.sin_addr;
        m.imr_ifindex = static_cast<int>(if_nametoindex(testns::kRecvIf));
        int on = 1;
        ok_ = sock_ >= 0 &&
              setsockopt(sock_, SOL_SOCKET, SO_BINDTODEVICE, testns::kRecvIf,
                         static_cast<socklen_t>(std::strlen(testns::kRecvIf) + 1)) == 0 &&
              bind(sock_, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 &&
              setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 &&
              setsockopt(sock_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) == 0;
    }
    ~ttl_receiver() { close(sock_); }
    ttl_receiver(const ttl_receiver &) = delete;
    ttl_receiver &operator=(const ttl_receiver &) = delete;
    bool ok() const { return ok_; }

    // The next datagram's bytes and TTL; TTL -1 when none came within a second.
    std::pair<std::string, int> next()
    {
        pollfd p = {sock_, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) {
            return {"", -1};
        }
        char data[256];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec iov = {data, sizeof data};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock_, &h, 0);
        int ttl = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            }
        }
        return {std::string(data, n > 0 ? static_cast<size_t>(n) : 0), ttl};
    }

private:
    int sock_ = -1;
    bool ok_ = false;
};

// udp_write over IPv4 goes out of the named interface with TTL 16, then
// with the TTL udp_set_hops set.
TEST_F(ipv4, write_sends_with_ttl_16_or_the_one_set)
{
    ttl_receiver rx("239.255.0.8", port_);
    ASSERT_TRUE(rx.ok());
    udp_context *tx = server_udp_open_str("239.255.0.8", port_, testns::kSendIf);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(socket_family(tx->sock), AF_INET);
    EXPECT_EQ(tx->dest_len, sizeof(sockaddr_in));

    const struct {
        int hops;  // 0: as opened
        int ttl;
    } cases[] = {{0, 16}, {3, 3}, {1, 1}, {255, 255}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hops);
        if (c.hops != 0) {
            ASSERT_EQ(udp_set_hops(tx, c.hops), 0);
        }
        const std::string text = "ttl " + std::to_string(c.ttl);
        ASSERT_EQ(udp_write(tx, reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size())),
                  static_cast<int>(text.size()));
        EXPECT_EQ(rx.next(), std::make_pair(text, c.ttl));
    }
    udp_close(tx);
}

// udp_set_hops on an IPv6 sender sets its hop limit; out-of-range values
// and a null endpoint are refused, and leave the hop limit as it was.
TEST_F(ipv4, set_hops_on_ipv6_and_its_refusals)
{
    udp_context *tx6 = server_udp_open_str("ff18:5100::40", port_, testns::kSendIf);
    udp_context *tx4 = server_udp_open_str("239.255.0.9", port_, testns::kSendIf);
    ASSERT_NE(tx6, nullptr);
    ASSERT_NE(tx4, nullptr);
    auto option = [](int sock, int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(sock, level, name, &v, &len);
        return v;
    };
    ASSERT_EQ(udp_set_hops(tx6, 7), 0);
    EXPECT_EQ(option(tx6->sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 7);

    const struct {
        udp_context *ctx;
        int hops;
    } refused[] = {{tx6, -1}, {tx6, 256}, {tx4, -1}, {tx4, 256}, {tx4, INT32_MAX}, {nullptr, 1}};
    for (const auto &r : refused) {
        errno = 0;
        EXPECT_EQ(udp_set_hops(r.ctx, r.hops), -1) << r.hops;
        EXPECT_EQ(errno, EINVAL) << r.hops;
    }
    EXPECT_EQ(option(tx6->sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 7);
    EXPECT_EQ(option(tx4->sock, IPPROTO_IP, IP_MULTICAST_TTL), 16);
    udp_close(tx4);
    udp_close(tx6);
}

// A further IPv4 group joined on a wildcard-bound endpoint is received,
// a group not joined is not, and after a leave the group is gone.
TEST_F(ipv4, further_group_joined_on_the_endpoint)
{
    udp_context *rx = client_udp_open_any_str("239.255.0.10", port_, testns::kRecvIf);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(udp_join_group_str(rx, "239.255.0.11"), 0);
    const sockaddr_in6 further = mapped_address("239.255.0.12");
    ASSERT_EQ(udp_join_group(rx, sa(further)), 0);

    // Another socket of the host takes the group not joined here: only
    // the endpoint's own memberships may let datagrams in.
    udp_context *elsewhere = client_udp_open_str("239.255.0.13", port_, testns::kRecvIf);
    ASSERT_NE(elsewhere, nullptr);

    testns::sender4 own("239.255.0.10", port_), by_text("239.255.0.11", port_),
        by_address("239.255.0.12", port_), not_joined("239.255.0.13", port_);
    ASSERT_TRUE(not_joined.send("not joined"));
    ASSERT_TRUE(own.send("own"));
    ASSERT_TRUE(by_text.send("by text"));
    ASSERT_TRUE(by_address.send("by address"));
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"own", "by text", "by address"}));

    // Left by its plain IPv4 address.
    sockaddr_in plain{};
    plain.sin_family = AF_INET;
    plain.sin_addr = v4("239.255.0.11");
    ASSERT_EQ(udp_leave_group(rx, reinterpret_cast<const sockaddr *>(&plain)), 0);
    ASSERT_TRUE(by_text.send("after the leave"));
    ASSERT_TRUE(own.send("own again"));
    EXPECT_EQ(drain(rx), std::vector<std::string>{"own again"});
    udp_close(elsewhere);
    udp_close(rx);
}

// A source-specific join lets the chosen source's datagrams in and keeps
// another source's out, also while another socket of the host takes the
// group from every source.
TEST_F(ipv4, source_specific_join_passes_one_source_and_filters_another)
{
    ASSERT_TRUE(testns::add_ipv4_address(testns::kSendIf, kOtherSource));
    const char *group = "239.255.0.14";
    int asm_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(asm_sock, 0);
    ip_mreqn m{};
    m.imr_multiaddr = v4(group);
    m.imr_ifindex = static_cast<int>(veth1_);
    ASSERT_EQ(setsockopt(asm_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);

    const in6_addr g6 = mapped(group);
    udp_context *rx = client_udp_open_ssm_group(&g6, port_, testns::kRecvIf);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(socket_family(rx->sock), AF_INET);
    EXPECT_EQ(rx->is_multicast, 0);
    ASSERT_EQ(udp_join_source_str(rx, group, testns::kSendAddr4), 0);

    testns::sender4 chosen(group, port_), other(group, port_, testns::kSendIf, kOtherSource);
    ASSERT_TRUE(chosen.ok());
    ASSERT_TRUE(other.ok());
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(other.send("other " + std::to_string(i)));
        ASSERT_TRUE(chosen.send("chosen " + std::to_string(i)));
    }
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"chosen 0", "chosen 1", "chosen 2"}));

    // A second source by address, then the first one left.
    const sockaddr_in6 gsa = mapped_address(group), second = mapped_address(kOtherSource),
                       first = mapped_address(testns::kSendAddr4);
    ASSERT_EQ(udp_join_source(rx, sa(gsa), sa(second)), 0);
    ASSERT_EQ(udp_leave_source(rx, sa(gsa), sa(first)), 0);
    ASSERT_TRUE(chosen.send("first"));
    ASSERT_TRUE(other.send("second"));
    EXPECT_EQ(drain(rx), std::vector<std::string>{"second"});
    udp_close(rx);
    close(asm_sock);
}

// The endpoint-level joins refuse what they cannot do, print nothing, and
// leave the endpoint as it was.
TEST_F(ipv4, endpoint_joins_refuse_bad_addresses)
{
    udp_context *rx4 = client_udp_open_any_str("239.255.0.20", port_, testns::kRecvIf);
    udp_context *rx6 = client_udp_open_any_str("ff18:5100::50", port_, testns::kRecvIf);
    ASSERT_NE(rx4, nullptr);
    ASSERT_NE(rx6, nullptr);
    static udp_context *v4ctx, *v6ctx;
    v4ctx = rx4;
    v6ctx = rx6;
    const struct {
        const char *what;
        int (*call)();
        int err;
    } cases[] = {
        {"short IPv4 text", [] { return udp_join_group_str(v4ctx, "239.1"); }, EINVAL},
        {"IPv4 text out of range", [] { return udp_join_group_str(v4ctx, "300.1.1.1"); }, EINVAL},
        {"IPv4 unicast group", [] { return udp_join_group_str(v4ctx, "10.0.0.1"); }, EINVAL},
        {"null text", [] { return udp_join_group_str(v4ctx, nullptr); }, EINVAL},
        {"null endpoint", [] { return udp_join_group_str(nullptr, "239.255.0.21"); }, EINVAL},
        {"null address", [] { return udp_join_group(v4ctx, nullptr); }, EINVAL},
        {"IPv6 group on IPv4", [] { return udp_join_group_str(v4ctx, "ff18:5100::51"); },
         EAFNOSUPPORT},
        {"IPv4 group on IPv6", [] { return udp_join_group_str(v6ctx, "239.255.0.21"); },
         EAFNOSUPPORT},
        {"own group again", [] { return udp_join_group_str(v4ctx, "239.255.0.20"); }, EADDRINUSE},
        {"IPv6 unicast group", [] { return udp_join_group_str(v6ctx, "fd00::1"); }, EINVAL},
        {"leave not joined",
         [] {
             const sockaddr_in6 g = mapped_address("239.255.0.22");
             return udp_leave_group(v4ctx, sa(g));
         },
         EADDRNOTAVAIL},
        {"bad source text", [] { return udp_join_source_str(v4ctx, "239.255.0.23", "300.1.1.1"); },
         EINVAL},
        {"IPv6 source to IPv4 group",
         [] { return udp_join_source_str(v4ctx, "239.255.0.23", "fd00::3"); }, EAFNOSUPPORT},
        {"unicast group with a source",
         [] { return udp_join_source_str(v4ctx, "169.254.1.2", testns::kSendAddr4); }, EINVAL},
        {"null source", [] { return udp_join_source_str(v4ctx, "239.255.0.23", nullptr); }, EINVAL},
    };
    const int before = testio::open_descriptors();
    for (const auto &c : cases) {
        testio::capture err;
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_EQ(err.text(), "") << c.what;
    }
    EXPECT_EQ(testio::open_descriptors(), before);
    // The own group still comes in.
    testns::sender4 own("239.255.0.20", port_);
    ASSERT_TRUE(own.send("still"));
    EXPECT_EQ(drain(rx4), std::vector<std::string>{"still"});
    udp_close(rx6);
    udp_close(rx4);
}

// Texts that are neither an IPv6 address nor an IPv4 multicast group are
// refused by every receiver's text open: null, EINVAL, nothing printed or
// left open.
TEST_F(ipv4, text_opens_refuse_what_is_no_ipv4_group)
{
    const struct {
        const char *open;
        udp_context *(*call)(const char *text, int port);
    } opens[] = {
        {"client_udp_open_str",
         [](const char *t, int p) { return client_udp_open_str(t, p, testns::kRecvIf); }},
        {"client_udp_open_any_str",
         [](const char *t, int p) { return client_udp_open_any_str(t, p, testns::kRecvIf); }},
        {"client_udp_open_buff_str",
         [](const char *t, int p) { return client_udp_open_buff_str(t, p, testns::kRecvIf, 64); }},
    };
    const char *const texts[] = {"239.1",        "300.1.1.1", "10.0.0.1",     "169.254.1.2",
                                 "239.255.0.1.", "240.0.0.1", " 239.255.0.1", "0xEF.1.1.1"};
    const int before = testio::open_descriptors();
    for (const auto &o : opens) {
        for (const char *text : texts) {
            testio::capture err;
            errno = 0;
            udp_context *rx = o.call(text, port_);
            EXPECT_EQ(rx, nullptr) << o.open << " " << text;
            EXPECT_EQ(errno, EINVAL) << o.open << " " << text;
            EXPECT_EQ(err.text(), "") << o.open << " " << text;
        }
    }
    EXPECT_EQ(testio::open_descriptors(), before);
}

using ipv4_death = ipv4;

// A sender's text open keeps its fatal report for what is no group.
TEST_F(ipv4_death, sender_text_open_aborts_on_what_is_no_ipv4_group)
{
    for (const char *text : {"239.1", "300.1.1.1", "10.0.0.1"}) {
        EXPECT_EXIT(
            server_udp_open_str(text, port_, nullptr), ::testing::KilledBySignal(SIGABRT),
            std::string("^err:mcast:165: Invalid argument \\(22\\): not an IPv6 address: ") + text +
                "\n$")
            << text;
    }
}

}  // namespace
