// udp_read_batch takes every queued datagram with one call into the
// caller's slots: each must hold exactly what one receive would give
// (bytes, lengths, truncation, sender), with the address it was sent to;
// the waits end as their time-outs and signals say.  The receive buffer
// and the drop count of an endpoint come through the library too.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcast.h"
#include "netns.h"
#include "process.h"
#include "wait_until.h"

namespace {

constexpr const char *kGroup = "ff18:5100::b";

// A sender on veth0 bound to a port of its own, so that the source address
// of the received datagrams is known.
class bound_sender {
public:
    bound_sender(int own_port) : own_port_(own_port)
    {
        sock_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int index = static_cast<int>(if_nametoindex("veth0"));
        setsockopt(sock_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
        struct sockaddr_in6 own;
        std::memset(&own, 0, sizeof own);
        own.sin6_family = AF_INET6;
        own.sin6_port = htons(static_cast<uint16_t>(own_port));
        bound_ = bind(sock_, reinterpret_cast<struct sockaddr *>(&own), sizeof own) == 0;
    }
    ~bound_sender() { close(sock_); }
    bool ok() const { return sock_ >= 0 && bound_; }
    // Sends d to address:port; a link-local address goes out on veth0.
    bool send_to(const char *address, int port, const std::string &d)
    {
        struct sockaddr_in6 dest;
        std::memset(&dest, 0, sizeof dest);
        dest.sin6_family = AF_INET6;
        dest.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &dest.sin6_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&dest.sin6_addr)) {
            dest.sin6_scope_id = if_nametoindex("veth0");
        }
        return sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&dest),
                      sizeof dest) == static_cast<ssize_t>(d.size());
    }
    int own_port() const { return own_port_; }

private:
    int sock_ = -1;
    bool bound_ = false;
    int own_port_;
};

std::string datagram(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>(seed * 131 + i * 7 + 1);
    }
    return s;
}

std::string text_of(const struct in6_addr &a)
{
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, buf, sizeof buf) != nullptr ? buf : "?";
}

// The first IPv6 address of ifname (link-local: that is all a veth has).
std::string address_of(const char *ifname)
{
    FILE *f = fopen("/proc/net/if_inet6", "r");
    std::string found;
    char hex[33], name[32];
    unsigned idx, plen, scope, flags;
    while (f != nullptr &&
           fscanf(f, "%32s %x %x %x %x %31s", hex, &idx, &plen, &scope, &flags, name) == 6) {
        if (std::strcmp(name, ifname) != 0) {
            continue;
        }
        struct in6_addr a;
        for (int i = 0; i < 16; i++) {
            unsigned byte;
            sscanf(hex + 2 * i, "%2x", &byte);
            a.s6_addr[i] = static_cast<unsigned char>(byte);
        }
        found = text_of(a);
        break;
    }
    if (f != nullptr) {
        fclose(f);
    }
    return found;
}

// Slots of slot_size bytes each for count datagrams.
class slots {
public:
    slots(int count, size_t slot_size)
        : data_(static_cast<size_t>(count) * slot_size), iov_(static_cast<size_t>(count)),
          d_(static_cast<size_t>(count)), size_(slot_size)
    {
        for (size_t i = 0; i < d_.size(); i++) {
            iov_[i] = {data_.data() + i * slot_size, slot_size};
            d_[i].iov = &iov_[i];
            d_[i].iovcnt = 1;
        }
    }
    udp_datagram *get() { return d_.data(); }
    int count() const { return static_cast<int>(d_.size()); }
    std::string bytes(int i) const
    {
        const udp_datagram &d = d_[static_cast<size_t>(i)];
        return std::string(reinterpret_cast<const char *>(data_.data()) +
                               static_cast<size_t>(i) * size_,
                           static_cast<size_t>(d.len));
    }

private:
    std::vector<unsigned char> data_;
    std::vector<struct iovec> iov_;
    std::vector<udp_datagram> d_;
    size_t size_;
};

class batched_read : public ::testing::Test {
protected:
    void SetUp() override
    {
        MCGRAB_ENTER_NETNS();
        static int next_port = 33000;
        port_ = next_port++;
        deliveries_base_ = testns::udp_deliveries();
    }

    // Waits until the sent datagrams of this test, sent in all, have
    // reached their socket.
    void settle(long sent)
    {
        EXPECT_TRUE(testproc::wait_until(
            [&] { return testns::udp_deliveries() - deliveries_base_ >= sent; }, 5000))
            << testns::udp_deliveries() - deliveries_base_ << " of " << sent << " delivered";
    }

    udp_context *open_receiver()
    {
        udp_context *ctx = client_udp_open_str(kGroup, port_, "veth1");
        EXPECT_NE(ctx, nullptr);
        EXPECT_TRUE(testns::wait_for_membership(kGroup, "veth1"));
        return ctx;
    }

    // The receiver (ctx_, closed when the test ends) and a sender bound to
    // port_ + 500 (tx_) that most tests use.
    void open_receiver_and_sender()
    {
        ctx_ = open_receiver();
        ASSERT_NE(ctx_, nullptr);
        tx_.emplace(port_ + 500);
        ASSERT_TRUE(tx_->ok());
    }

    void TearDown() override
    {
        if (ctx_ != nullptr) {
            udp_close(ctx_);
        }
    }

    int port_ = 0;
    long deliveries_base_ = 0;
    udp_context *ctx_ = nullptr;
    std::optional<bound_sender> tx_;
};

TEST_F(batched_read, queued_datagrams_come_in_batches_as_sent)
{
    ASSERT_NO_FATAL_FAILURE(open_receiver_and_sender());
    udp_context *ctx = ctx_;
    bound_sender &tx = *tx_;
    // More than one batch, with an empty datagram, small ones and one that
    // needs IPv6 fragments.
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 60; i++) {
        size_t n = i == 10 ? 0 : i == 20 ? 20000 : i == 30 ? 1 : 1316 + i;
        sent.push_back(datagram(n, i));
        ASSERT_TRUE(tx.send_to(kGroup, port_, sent.back()));
    }
    settle(60);
    slots s(25, 65536);
    size_t got = 0;
    int calls = 0;
    while (got < sent.size()) {
        int n = udp_read_batch(ctx, s.get(), s.count(), 0);
        ASSERT_GT(n, 0) << "after " << got << " datagrams: " << std::strerror(errno);
        ASSERT_LE(n, s.count());
        calls++;
        for (int i = 0; i < n; i++, got++) {
            const udp_datagram &d = s.get()[i];
            EXPECT_EQ(s.bytes(i), sent[got]) << "datagram " << got;
            EXPECT_EQ(d.truncated, 0);
            EXPECT_EQ(text_of(d.dest), kGroup);
            EXPECT_EQ(d.ifindex, if_nametoindex("veth1"));
            EXPECT_EQ(d.from.sin6_family, AF_INET6);
            EXPECT_EQ(ntohs(d.from.sin6_port), tx.own_port());
        }
    }
    EXPECT_EQ(calls, 3) << "every call takes all it has room for";
    errno = 0;
    EXPECT_EQ(udp_read_batch(ctx, s.get(), s.count(), 0), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(batched_read, datagrams_spread_over_the_slot_buffers_and_are_cut_at_their_end)
{
    ASSERT_NO_FATAL_FAILURE(open_receiver_and_sender());
    udp_context *ctx = ctx_;
    bound_sender &tx = *tx_;
    std::vector<std::string> sent = {datagram(100, 1), datagram(9000, 2), datagram(5000, 3)};
    for (const auto &d : sent) {
        ASSERT_TRUE(tx.send_to(kGroup, port_, d));
    }
    settle(3);
    // Each slot: 1000 bytes, then 6000 more elsewhere.
    std::vector<unsigned char> head(3 * 1000), tail(3 * 6000);
    struct iovec iov[3][2];
    udp_datagram d[3];
    for (int i = 0; i < 3; i++) {
        iov[i][0] = {head.data() + i * 1000, 1000};
        iov[i][1] = {tail.data() + i * 6000, 6000};
        d[i].iov = iov[i];
        d[i].iovcnt = 2;
    }
    ASSERT_EQ(udp_read_batch(ctx, d, 3, 0), 3);
    auto joined = [&](int i) {
        std::string s(reinterpret_cast<const char *>(head.data()) + i * 1000,
                      std::min(1000, d[i].len));
        if (d[i].len > 1000) {
            s.append(reinterpret_cast<const char *>(tail.data()) + i * 6000,
                     static_cast<size_t>(d[i].len - 1000));
        }
        return s;
    };
    EXPECT_EQ(d[0].len, 100);
    EXPECT_EQ(joined(0), sent[0]);
    EXPECT_EQ(d[0].truncated, 0);
    EXPECT_EQ(d[1].len, 7000);
    EXPECT_EQ(joined(1), sent[1].substr(0, 7000));
    EXPECT_EQ(d[1].truncated, 1);
    EXPECT_EQ(d[2].len, 5000);
    EXPECT_EQ(joined(2), sent[2]);
    EXPECT_EQ(d[2].truncated, 0);
    EXPECT_EQ(udp_read_batch(ctx, d, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(batched_read, every_datagram_tells_where_it_was_sent)
{
    // A receiver on the wildcard address with two groups: datagrams to
    // either group and to the host's own address all come in, each with
    // its destination, so that the caller can tell them apart.
    udp_context *ctx = client_udp_open_any_str("ff18::a", port_, "veth1");
    ASSERT_NE(ctx, nullptr);
    struct sockaddr_in6 b = {};
    b.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "ff18::b", &b.sin6_addr);
    ASSERT_EQ(udp_join_multicast_group(ctx->sock, static_cast<int>(ctx->ifindex),
                                       reinterpret_cast<struct sockaddr *>(&b)),
              0);
    ASSERT_TRUE(testns::wait_for_membership("ff18::a", "veth1"));
    ASSERT_TRUE(testns::wait_for_membership("ff18::b", "veth1"));
    const std::string own = address_of("veth1");
    ASSERT_FALSE(own.empty()) << "veth1 has no IPv6 address";
    bound_sender tx(port_ + 500);
    ASSERT_TRUE(tx.ok());
    const std::vector<std::string> to = {"ff18::a", own, "ff18::b", "ff18::a"};
    for (size_t i = 0; i < to.size(); i++) {
        ASSERT_TRUE(tx.send_to(to[i].c_str(), port_, datagram(50 + i, static_cast<unsigned>(i))));
        testproc::sleep_ms(5);  // paced: they arrive in this order
    }
    settle(4);
    slots s(8, 2048);
    ASSERT_EQ(udp_read_batch(ctx, s.get(), s.count(), 0), 4);
    for (size_t i = 0; i < to.size(); i++) {
        EXPECT_EQ(text_of(s.get()[i].dest), to[i]) << "datagram " << i;
        EXPECT_EQ(s.bytes(static_cast<int>(i)), datagram(50 + i, static_cast<unsigned>(i)));
        EXPECT_EQ(s.get()[i].ifindex, if_nametoindex("veth1"));
    }
    udp_close(ctx);
}

TEST_F(batched_read, waits_as_long_as_its_time_out_says)
{
    udp_context *ctx = open_receiver();
    ASSERT_NE(ctx, nullptr);
    slots s(4, 2048);
    // Nothing comes: a short wait ends with EAGAIN.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(udp_read_batch(ctx, s.get(), s.count(), 20000), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(19));
    // A datagram that comes during a long wait ends it, and so does one
    // during a wait without limit; a short wait after those is short again.
    for (int timeout_us : {3000000, -1, 1000}) {
        SCOPED_TRACE(timeout_us);
        std::thread late([this] {
            testproc::sleep_ms(100);  // comes during the wait: the point
            bound_sender tx(port_ + 600);
            tx.send_to(kGroup, port_, datagram(321, 5));
        });
        int n = udp_read_batch(ctx, s.get(), s.count(), timeout_us);
        if (timeout_us == 1000) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EAGAIN);
            late.join();
            settle(3);
            n = udp_read_batch(ctx, s.get(), s.count(), 1000);
        } else {
            late.join();
        }
        ASSERT_EQ(n, 1);
        EXPECT_EQ(s.bytes(0), datagram(321, 5));
    }
    // A signal ends a timed wait (the stop request of a recorder), also
    // with SA_RESTART.
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t self = pthread_self();
    std::thread poke([self] {
        testproc::sleep_ms(100);  // comes during the wait: the point
        pthread_kill(self, SIGUSR1);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(udp_read_batch(ctx, s.get(), s.count(), 5000000), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    poke.join();
    sigaction(SIGUSR1, &old, nullptr);
    udp_close(ctx);
}

// The endpoint that the handler of wake_batch_read wakes.
udp_context *woken_endpoint = nullptr;

extern "C" void wake_batch_read(int)
{
    const int saved = errno;
    (void)udp_wake_batch_read(woken_endpoint);
    errno = saved;
}

// How long a udp_read_batch takes, and what it returns.
struct timed_read {
    int n;
    int err;
    std::chrono::milliseconds took;
};

timed_read read_timed(udp_context *ctx, slots &s, int timeout_us)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int n = udp_read_batch(ctx, s.get(), s.count(), timeout_us);
    const int err = errno;
    return {n, err,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  t0)};
}

TEST_F(batched_read, a_wake_ends_the_next_wait_once)
{
    // A signal whose handler wakes the endpoint ends a wait that begins
    // after it (as when it comes between a check of the handler's flag
    // and the receive), whatever time-out the wait has; the waits after
    // that wait their own time-outs again, the same as before included.
    ASSERT_NO_FATAL_FAILURE(open_receiver_and_sender());
    udp_context *ctx = ctx_;
    woken_endpoint = ctx;
    struct sigaction sa = {};
    sa.sa_handler = wake_batch_read;
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);
    slots s(4, 2048);
    for (int timeout_us : {200000, -1}) {
        SCOPED_TRACE(timeout_us);
        if (timeout_us > 0) {
            // The time-out is set before the wake: the wake must not leave
            // the one it replaces in place.
            timed_read first = read_timed(ctx, s, timeout_us);
            EXPECT_EQ(first.n, -1);
            EXPECT_EQ(first.err, EAGAIN);
        }
        raise(SIGUSR1);
        timed_read woken = read_timed(ctx, s, timeout_us);
        EXPECT_EQ(woken.n, -1);
        EXPECT_EQ(woken.err, EINTR);
        EXPECT_LT(woken.took, std::chrono::milliseconds(150));
        if (timeout_us > 0) {
            timed_read again = read_timed(ctx, s, timeout_us);
            EXPECT_EQ(again.n, -1);
            EXPECT_EQ(again.err, EAGAIN);
            EXPECT_GE(again.took, std::chrono::milliseconds(190)) << "the wake's time-out stayed";
        }
    }
    // Datagrams queued at the wake stay for the read after it.
    ASSERT_TRUE(tx_->send_to(kGroup, port_, datagram(77, 1)));
    settle(1);
    raise(SIGUSR1);
    timed_read woken = read_timed(ctx, s, 1000000);
    EXPECT_EQ(woken.n, -1);
    EXPECT_EQ(woken.err, EINTR);
    ASSERT_EQ(udp_read_batch(ctx, s.get(), s.count(), 1000000), 1);
    EXPECT_EQ(s.bytes(0), datagram(77, 1));
    // A wake during a wait without limit: the signal ends it, the read
    // after it returns at once, and the one after that waits for the next
    // datagram.
    const pid_t reader = static_cast<pid_t>(gettid());
    const pthread_t self = pthread_self();
    std::thread poke([&] {
        EXPECT_TRUE(testproc::wait_until(
            [&] { return testproc::blocked_in(getpid(), reader) == SYS_recvmmsg; }, 5000));
        pthread_kill(self, SIGUSR1);
    });
    woken = read_timed(ctx, s, -1);
    poke.join();
    EXPECT_EQ(woken.n, -1);
    EXPECT_EQ(woken.err, EINTR);
    woken = read_timed(ctx, s, -1);
    EXPECT_EQ(woken.n, -1);
    EXPECT_EQ(woken.err, EINTR);
    std::thread late([&] {
        EXPECT_TRUE(testproc::wait_until(
            [&] { return testproc::blocked_in(getpid(), reader) == SYS_recvmmsg; }, 5000));
        bound_sender tx(port_ + 700);
        tx.send_to(kGroup, port_, datagram(88, 2));
    });
    const int n = udp_read_batch(ctx, s.get(), s.count(), -1);
    late.join();
    ASSERT_EQ(n, 1);
    EXPECT_EQ(s.bytes(0), datagram(88, 2));
    sigaction(SIGUSR1, &old, nullptr);
    woken_endpoint = nullptr;
}

TEST_F(batched_read, single_reads_still_take_one_datagram_each)
{
    // udp_read on an endpoint that batch reads have used: one datagram per
    // call, and the others stay on the socket.
    ASSERT_NO_FATAL_FAILURE(open_receiver_and_sender());
    udp_context *ctx = ctx_;
    bound_sender &tx = *tx_;
    slots s(4, 2048);
    ASSERT_TRUE(tx.send_to(kGroup, port_, datagram(99, 1)));
    ASSERT_EQ(udp_read_batch(ctx, s.get(), s.count(), 1000000), 1);
    for (unsigned i = 0; i < 3; i++) {
        ASSERT_TRUE(tx.send_to(kGroup, port_, datagram(100 + i, i)));
    }
    settle(4);
    std::vector<unsigned char> buf(2048);
    for (unsigned i = 0; i < 3; i++) {
        struct pollfd pfd = {ctx->sock, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 0), 1) << "datagram " << i << " not on the socket";
        ASSERT_EQ(udp_read(ctx, buf.data(), static_cast<int>(buf.size()), 0, nullptr),
                  static_cast<int>(100 + i));
    }
    errno = 4242;
    EXPECT_EQ(udp_read(ctx, buf.data(), static_cast<int>(buf.size()), 50, nullptr), -1);
    EXPECT_EQ(errno, 4242) << "a time-out of udp_read leaves errno alone";
}

TEST_F(batched_read, receive_buffer_and_drop_count)
{
    udp_context *ctx = open_receiver();
    ASSERT_NE(ctx, nullptr);
    // A buffer of 4096 bytes holds a few datagrams; the rest of 100 sent
    // while nobody reads are dropped, and the count says how many.
    const int granted = udp_set_receive_buffer(ctx, 4096);
    ASSERT_GE(granted, 4096) << std::strerror(errno);
    uint32_t before = 0, after = 0;
    ASSERT_EQ(udp_receive_drops(ctx, &before), 0);
    EXPECT_EQ(before, 0u);
    bound_sender tx(port_ + 500);
    ASSERT_TRUE(tx.ok());
    for (unsigned i = 0; i < 100; i++) {
        ASSERT_TRUE(tx.send_to(kGroup, port_, datagram(1400, i)));
    }
    settle(100);
    // The buffer is near its limit now, and empty once read.
    uint32_t used = 0, size = 0;
    ASSERT_EQ(udp_receive_buffer_use(ctx, &used, &size), 0);
    EXPECT_GE(size, 4096u);
    EXPECT_GT(used, size / 2);
    EXPECT_LE(used, size + 4096);
    slots s(128, 2048);
    int kept = 0;
    for (int n; (n = udp_read_batch(ctx, s.get(), s.count(), 0)) > 0;) {
        kept += n;
    }
    ASSERT_EQ(udp_receive_buffer_use(ctx, &used, nullptr), 0);
    EXPECT_EQ(used, 0u);
    ASSERT_EQ(udp_receive_drops(ctx, &after), 0);
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 100);
    EXPECT_EQ(after - before, static_cast<uint32_t>(100 - kept));
    EXPECT_EQ(udp_set_receive_buffer(ctx, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    udp_close(ctx);
}

}  // namespace

TEST_F(batched_read, addresses_can_be_left_out_and_had_again)
{
    udp_context *ctx = open_receiver();
    ASSERT_NE(ctx, nullptr);
    bound_sender tx(port_ + 500);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(udp_set_batch_addresses(ctx, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    slots s(4, 2048);
    // On, off after a read with them (the control messages stop), on again.
    long sent_count = 0;
    for (int on : {1, 0, 1}) {
        ASSERT_EQ(udp_set_batch_addresses(ctx, on), 0);
        const std::string sent = datagram(300 + static_cast<size_t>(on), 7);
        ASSERT_TRUE(tx.send_to(kGroup, port_, sent));
        settle(++sent_count);
        // Slots left over from the last read must not show through.
        std::memset(&s.get()[0].from, 0xff, sizeof s.get()[0].from);
        ASSERT_EQ(udp_read_batch(ctx, s.get(), s.count(), 0), 1) << "on " << on;
        const udp_datagram &d = s.get()[0];
        EXPECT_EQ(s.bytes(0), sent);
        EXPECT_EQ(d.truncated, 0);
        if (on == 1) {
            EXPECT_EQ(text_of(d.dest), kGroup);
            EXPECT_EQ(d.ifindex, if_nametoindex("veth1"));
            EXPECT_EQ(d.from.sin6_family, AF_INET6);
            EXPECT_EQ(ntohs(d.from.sin6_port), tx.own_port());
        } else {
            EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&d.dest));
            EXPECT_EQ(d.ifindex, 0u);
            EXPECT_EQ(d.from.sin6_family, 0);
            EXPECT_EQ(d.from.sin6_port, 0);
        }
    }
    udp_close(ctx);
}
