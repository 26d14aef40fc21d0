// With batched reads, udp_read takes every queued datagram with one receive
// and hands them out one per call: the caller must see exactly what one receive per call
// would give (bytes, lengths, truncation, sender address, order), and
// nothing of an endpoint that was closed.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcast.h"
#include "mcast_internal.h"
#include "netns.h"
#include "process.h"

namespace {

constexpr const char *kGroup = "ff18:5100::b";

// A sender on veth0 bound to a port of its own, so that the source address
// of the received datagrams is known.
class bound_sender {
public:
    bound_sender(int dest_port, int own_port) : own_port_(own_port)
    {
        sock_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int index = static_cast<int>(if_nametoindex("veth0"));
        setsockopt(sock_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
        struct sockaddr_in6 own;
        std::memset(&own, 0, sizeof own);
        own.sin6_family = AF_INET6;
        own.sin6_port = htons(static_cast<uint16_t>(own_port));
        bound_ = bind(sock_, reinterpret_cast<struct sockaddr *>(&own), sizeof own) == 0;
        std::memset(&dest_, 0, sizeof dest_);
        dest_.sin6_family = AF_INET6;
        dest_.sin6_port = htons(static_cast<uint16_t>(dest_port));
        inet_pton(AF_INET6, kGroup, &dest_.sin6_addr);
    }
    ~bound_sender() { close(sock_); }
    bool ok() const { return sock_ >= 0 && bound_; }
    bool send(const std::string &d)
    {
        return sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&dest_),
                      sizeof dest_) == static_cast<ssize_t>(d.size());
    }
    int own_port() const { return own_port_; }

private:
    int sock_ = -1;
    bool bound_ = false;
    int own_port_;
    struct sockaddr_in6 dest_;
};

std::string datagram(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed * 131 + i * 7 + 1);
    return s;
}

// Gives the datagrams sent time to reach the socket.
void settle()
{
    testproc::sleep_ms(100);
}

class batched_read : public ::testing::Test {
protected:
    void SetUp() override
    {
        MCGRAB_ENTER_NETNS();
        static int next_port = 33000;
        port_ = next_port++;
    }

    udp_context *open_receiver()
    {
        udp_context *ctx = client_udp_open_str(kGroup, port_, "veth1");
        EXPECT_NE(ctx, nullptr);
        EXPECT_TRUE(mcast_internal::enable_batched_reads(ctx));
        EXPECT_TRUE(testns::wait_for_membership(kGroup, "veth1"));
        return ctx;
    }

    int port_ = 0;
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(131072);
};

TEST_F(batched_read, queued_datagrams_come_one_per_call_as_sent)
{
    udp_context *ctx = open_receiver();
    ASSERT_NE(ctx, nullptr);
    bound_sender tx(port_, port_ + 500);
    ASSERT_TRUE(tx.ok());
    // More than one batch, with an empty datagram, small ones and one that
    // needs IPv6 fragments.
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 60; i++) {
        size_t n = i == 10 ? 0 : i == 20 ? 20000 : i == 30 ? 1 : 1316 + i;
        sent.push_back(datagram(n, i));
        ASSERT_TRUE(tx.send(sent.back()));
    }
    settle();
    for (size_t i = 0; i < sent.size(); i++) {
        struct sockaddr_storage from;
        std::memset(&from, 0xee, sizeof from);
        int n = udp_read(ctx, buf_.data(), static_cast<int>(buf_.size()), 0, &from);
        ASSERT_EQ(n, static_cast<int>(sent[i].size())) << "datagram " << i;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_.data()), static_cast<size_t>(n)),
                  sent[i]) << "datagram " << i;
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&from);
        EXPECT_EQ(sin6->sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(sin6->sin6_port), tx.own_port());
    }
    errno = 4242;
    EXPECT_EQ(udp_read(ctx, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr), -1);
    EXPECT_EQ(errno, 4242) << "a time-out leaves errno alone";
    udp_close(ctx);
}

TEST_F(batched_read, a_short_buffer_cuts_only_the_datagram_it_reads)
{
    udp_context *ctx = open_receiver();
    ASSERT_NE(ctx, nullptr);
    bound_sender tx(port_, port_ + 500);
    ASSERT_TRUE(tx.ok());
    std::vector<std::string> sent = {datagram(2000, 1), datagram(9000, 2), datagram(2000, 3),
                                     datagram(700, 4)};
    for (const auto &d : sent) ASSERT_TRUE(tx.send(d));
    settle();
    // A 100-byte read gets the first 100 bytes; the rest of that datagram
    // is gone, the following ones are whole.
    ASSERT_EQ(udp_read(ctx, buf_.data(), 100, 0, nullptr), 100);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_.data()), 100), sent[0].substr(0, 100));
    ASSERT_EQ(udp_read(ctx, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr), 9000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_.data()), 9000), sent[1]);
    EXPECT_EQ(udp_read(ctx, buf_.data(), 0, 0, nullptr), 0) << "a zero-size read takes one";
    ASSERT_EQ(udp_read(ctx, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr), 700);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_.data()), 700), sent[3]);
    EXPECT_EQ(udp_read(ctx, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr), -1);
    udp_close(ctx);
}

TEST_F(batched_read, a_closed_endpoint_leaves_nothing_to_the_next_one)
{
    udp_context *first = open_receiver();
    ASSERT_NE(first, nullptr);
    bound_sender tx(port_, port_ + 500);
    ASSERT_TRUE(tx.ok());
    for (unsigned i = 0; i < 6; i++) ASSERT_TRUE(tx.send(datagram(500, i)));
    settle();
    ASSERT_EQ(udp_read(first, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr), 500);
    int fd = first->sock;
    udp_close(first);  // five datagrams were still to be handed out

    udp_context *second = open_receiver();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->sock, fd) << "the test wants the descriptor used again";
    EXPECT_EQ(udp_read(second, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr), -1);
    ASSERT_TRUE(tx.send(datagram(77, 9)));
    settle();
    ASSERT_EQ(udp_read(second, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr), 77);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_.data()), 77), datagram(77, 9));
    udp_close(second);
}

TEST_F(batched_read, two_endpoints_read_in_turns_keep_their_own_datagrams)
{
    udp_context *a = open_receiver();
    ASSERT_NE(a, nullptr);
    int other_port = port_ + 1000;
    udp_context *b = client_udp_open_str(kGroup, other_port, "veth1");
    ASSERT_TRUE(mcast_internal::enable_batched_reads(b));
    ASSERT_NE(b, nullptr);
    bound_sender to_a(port_, port_ + 500);
    bound_sender to_b(other_port, other_port + 500);
    ASSERT_TRUE(to_a.ok() && to_b.ok());
    for (unsigned i = 0; i < 40; i++) {
        ASSERT_TRUE(to_a.send(datagram(100 + i, i)));
        ASSERT_TRUE(to_b.send(datagram(300 + i, i + 1000)));
    }
    settle();
    for (unsigned i = 0; i < 40; i++) {
        ASSERT_EQ(udp_read(a, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr),
                  static_cast<int>(100 + i));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_.data()), 100 + i), datagram(100 + i, i));
        ASSERT_EQ(udp_read(b, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr),
                  static_cast<int>(300 + i));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf_.data()), 300 + i),
                  datagram(300 + i, i + 1000));
    }
    udp_close(a);
    udp_close(b);
}

TEST_F(batched_read, plain_endpoints_leave_the_rest_on_the_socket)
{
    // Without batched reads each udp_read takes one datagram, so a caller
    // that waits on the socket itself still sees the others waiting.
    udp_context *ctx = client_udp_open_str(kGroup, port_, "veth1");
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, "veth1"));
    bound_sender tx(port_, port_ + 500);
    ASSERT_TRUE(tx.ok());
    for (unsigned i = 0; i < 3; i++) {
        ASSERT_TRUE(tx.send(datagram(100 + i, i)));
    }
    settle();
    for (unsigned i = 0; i < 3; i++) {
        struct pollfd pfd = {ctx->sock, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 0), 1) << "datagram " << i << " not on the socket";
        ASSERT_EQ(udp_read(ctx, buf_.data(), static_cast<int>(buf_.size()), 0, nullptr),
                  static_cast<int>(100 + i));
    }
    udp_close(ctx);
}

TEST_F(batched_read, waits_as_long_as_its_time_out_says)
{
    udp_context *ctx = open_receiver();
    ASSERT_NE(ctx, nullptr);
    // Nothing comes: a short wait ends with -1 and errno as it was.
    errno = 4242;
    EXPECT_EQ(udp_read(ctx, buf_.data(), static_cast<int>(buf_.size()), 50, nullptr), -1);
    EXPECT_EQ(errno, 4242);
    // A datagram that comes during a long wait ends it, and so does one
    // during a wait without limit.
    for (int timeout_us : {2000000, -1000}) {
        SCOPED_TRACE(timeout_us);
        std::thread late([this] {
            testproc::sleep_ms(100);
            bound_sender tx(port_, port_ + 600);
            tx.send(datagram(321, 5));
        });
        EXPECT_EQ(udp_read(ctx, buf_.data(), static_cast<int>(buf_.size()), timeout_us, nullptr),
                  321);
        late.join();
    }
    // A signal ends a timed wait (the stop request of a recorder).
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t self = pthread_self();
    std::thread poke([self] {
        testproc::sleep_ms(100);
        pthread_kill(self, SIGUSR1);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(udp_read(ctx, buf_.data(), static_cast<int>(buf_.size()), 5000000, nullptr), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    poke.join();
    sigaction(SIGUSR1, &old, nullptr);
    udp_close(ctx);
}

}  // namespace
