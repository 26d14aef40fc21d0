// Registered receivers and the shared receiver thread, on real sockets in
// the private namespace.  The thread and its registry live as long as the
// process, so every test closes all of its receivers, and no test expects a
// fresh thread.
#include <arpa/inet.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcast.h"
#include "mcast_internal.h"
#include "capture.h"
#include "netns.h"
#include "process.h"
#include "wait_until.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char *kGroup = "ff18:5100::52";
constexpr const char *kRecvIf = "veth1";
constexpr int kWaitMs = 5000;
// Descriptors the receiver thread keeps for the life of the process: its
// wait set (epoll) and its wake-up (eventfd).
constexpr int kThreadDescriptors = 2;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using testio::open_descriptors;
int process_threads()
{
    return testio::count_entries("/proc/self/task");
}

bool wait_until(const std::function<bool()> &done, int timeout_ms = kWaitMs)
{
    return testproc::wait_until(done, timeout_ms);
}

struct in6_addr address(const char *text)
{
    struct in6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
    }
    return s;
}

// Datagrams that callbacks got, tagged by receiver, with the calling thread.
struct delivery_log {
    struct entry {
        std::string tag;
        std::string data;
        pthread_t thread;
    };
    std::mutex m;
    std::vector<entry> entries;

    size_t size()
    {
        std::lock_guard<std::mutex> g(m);
        return entries.size();
    }
    std::vector<entry> take()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<entry> out;
        out.swap(entries);
        return out;
    }
};

// The callback argument: which receiver, and where to log.
struct tagged {
    delivery_log *log;
    std::string tag;
};

void log_datagram(const unsigned char *data, int len, void *arg)
{
    auto *t = static_cast<tagged *>(arg);
    std::lock_guard<std::mutex> g(t->log->m);
    t->log->entries.push_back(
        {t->tag, std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(len)),
         pthread_self()});
}

// A callback that, once armed, holds the receiver thread inside it until
// released (at most kWaitMs).
struct blocker {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false;
    bool entered = false;
    bool released = false;
    int calls = 0;

    void arm()
    {
        std::lock_guard<std::mutex> g(m);
        armed = true;
    }
    bool wait_entered()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    int call_count()
    {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }

    static void callback(const unsigned char *, int, void *arg)
    {
        auto *b = static_cast<blocker *>(arg);
        std::unique_lock<std::mutex> g(b->m);
        b->calls++;
        if (!b->armed) {
            return;
        }
        b->entered = true;
        b->cv.notify_all();
        b->cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [b] { return b->released; });
    }
};

// Reads a buffered receiver until a datagram comes (empty string if none).
std::string read_next(udp_context *r, int want = 65536, int timeout_ms = kWaitMs)
{
    std::vector<unsigned char> out(static_cast<size_t>(want > 0 ? want : 1));
    int n = 0;
    wait_until([&] { return (n = udp_read_buff(r, out.data(), want)) > 0; }, timeout_ms);
    return n > 0 ? std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n))
                 : std::string();
}

// Size of the next datagram waiting in the receiver's socket, 0 if none.
int pending(udp_context *r)
{
    int n = 0;
    return ioctl(r->sock, FIONREAD, &n) == 0 ? n : -1;
}

// True when the receiver thread waits for its sockets again (the only
// thread of the process that waits in epoll): the turn it was in, with
// every callback of it, is over.
bool receiver_thread_waits()
{
    return testproc::some_thread_blocked_in(getpid(), {SYS_epoll_wait, SYS_epoll_pwait});
}

int receive_buffer(udp_context *r)
{
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(r->sock, SOL_SOCKET, SO_RCVBUF, &v, &len);
    return v;
}

int stored_len(udp_context *r)
{
    return __atomic_load_n(&r->buff_len, __ATOMIC_RELAXED);
}

class registered_receivers : public ::testing::Test {
protected:
    void SetUp() override
    {
        MCGRAB_ENTER_NETNS();
        ASSERT_TRUE(sending_works()) << testproc::read_file("/proc/net/if_inet6");
    }

    // Until the kernel has finished with veth0's link-local address (still
    // flagged tentative for a moment on a busy machine), sending finds no
    // source address (EADDRNOTAVAIL): wait until a probe goes out.
    static bool sending_works()
    {
        static bool ready = false;
        if (!ready) {
            testproc::sender probe(kGroup, 9);
            ready = wait_until([&] { return probe.send(""); });
        }
        return ready;
    }

    // Receivers that a failed test left open are closed, so that they do
    // not hold slots of the process-wide registry for the tests after it.
    void TearDown() override
    {
        for (udp_context *r : open_) {
            udp_close_buff(r);
        }
    }

    udp_context *keep(udp_context *r)
    {
        if (r != nullptr) {
            open_.push_back(r);
        }
        return r;
    }

    int close_buff(udp_context *r)
    {
        std::erase(open_, r);
        return udp_close_buff(r);
    }

    // A port of its own for every receiver group of every test.
    static int next_port()
    {
        static int port = 33000;
        return port++;
    }

private:
    std::vector<udp_context *> open_;
};

TEST_F(registered_receivers, callback_gets_every_datagram_on_the_receiver_thread)
{
    int port = next_port();
    struct in6_addr group = address(kGroup);
    bool was_running = mcast_internal::registry_running();
    int threads = process_threads();

    delivery_log log;
    tagged arg{&log, "cb"};
    udp_context *r = keep(client_udp_open_cb(&group, port, kRecvIf, log_datagram, &arg));
    ASSERT_NE(r, nullptr);
    // The first open starts the thread; no later open starts another.  (A
    // sanitizer may add a thread of its own with the first thread start.)
    EXPECT_TRUE(mcast_internal::registry_running());
    int threads_now = process_threads();
    if (was_running) {
        EXPECT_EQ(threads_now, threads);
    } else {
        EXPECT_GT(threads_now, threads);
    }
    udp_context *other = keep(client_udp_open_buff(&group, next_port(), kRecvIf, 16));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(process_threads(), threads_now);

    EXPECT_EQ(r->callback, &log_datagram);
    EXPECT_EQ(r->callback_arg, &arg);
    EXPECT_EQ(r->buff, nullptr);
    EXPECT_EQ(r->is_multicast, 1);
    EXPECT_GE(mcast_internal::registry_slot_of(r), 0);
    // Kernel receive buffers: 1 MiB asked for with a callback, 128 KiB
    // without (the kernel caps the request at rmem_max and doubles it).
    int rmem_max = std::stoi(testproc::read_file("/proc/sys/net/core/rmem_max"));
    EXPECT_EQ(receive_buffer(r), 2 * std::min(1048576, rmem_max));
    EXPECT_EQ(receive_buffer(other), 2 * std::min(131072, rmem_max));

    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    testproc::sender tx(kGroup, port);
    ASSERT_TRUE(tx.ok());
    // Up to the largest datagram that fits an IPv6 UDP packet; the empty
    // one reaches no callback.
    std::vector<std::string> sent = {"a", pattern(1316, 1), "", pattern(9000, 2),
                                     pattern(65527, 3)};
    for (const auto &d : sent) {
        ASSERT_TRUE(tx.send(d)) << d.size() << ": " << std::strerror(errno);
    }
    ASSERT_TRUE(wait_until([&] { return log.size() >= 4; })) << log.size();
    // Everything is taken from the socket and served: a wrong fifth
    // delivery has come by now.
    ASSERT_TRUE(wait_until([&] { return pending(r) == 0 && receiver_thread_waits(); }));

    auto got = log.take();
    ASSERT_EQ(got.size(), 4u);
    std::vector<std::string> expect = {sent[0], sent[1], sent[3], sent[4]};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].data.size(), expect[i].size()) << i;
        EXPECT_TRUE(got[i].data == expect[i]) << i;
        EXPECT_FALSE(pthread_equal(got[i].thread, pthread_self())) << i;
        EXPECT_TRUE(pthread_equal(got[i].thread, got[0].thread)) << i;
    }
    // A callback receiver has no buffer to read.
    unsigned char out[16];
    EXPECT_EQ(udp_read_buff(r, out, sizeof out), 0);

    EXPECT_EQ(close_buff(r), 0);
    EXPECT_EQ(close_buff(other), 0);
}

TEST_F(registered_receivers, buffered_receiver_holds_one_datagram_until_it_is_read)
{
    int port = next_port();
    udp_context *r = keep(client_udp_open_buff_str(kGroup, port, kRecvIf, 2048));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->callback, nullptr);
    EXPECT_NE(r->buff, nullptr);
    EXPECT_EQ(r->buff_max, 2048);
    unsigned char out[4096];
    // Empty: 0 at once, without waiting.
    auto start = clock_type::now();
    EXPECT_EQ(udp_read_buff(r, out, sizeof out), 0);
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(500));

    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    testproc::sender tx(kGroup, port);
    std::string d1 = pattern(100, 1), d2 = pattern(2048, 2), d3 = pattern(300, 3),
                d4 = pattern(50, 4);
    ASSERT_TRUE(tx.send(""));  // stored by no one
    ASSERT_TRUE(tx.send(d1));
    ASSERT_TRUE(tx.send(d2));
    // One datagram at a time, whole, in order; the next one waits in the
    // socket until the buffer is read.
    EXPECT_EQ(read_next(r, sizeof out), d1);
    EXPECT_EQ(read_next(r, 2048), d2);
    EXPECT_EQ(udp_read_buff(r, out, sizeof out), 0);

    // A read of 0 bytes leaves the stored datagram alone; a short read gets
    // its first bytes, and the rest of that datagram is gone.
    ASSERT_TRUE(tx.send(d3));
    ASSERT_TRUE(wait_until([&] { return stored_len(r) == 300; }));
    EXPECT_EQ(udp_read_buff(r, out, 0), 0);
    EXPECT_EQ(stored_len(r), 300);
    EXPECT_EQ(udp_read_buff(r, out, 10), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 10), d3.substr(0, 10));
    EXPECT_EQ(stored_len(r), 0);
    EXPECT_EQ(udp_read_buff(r, out, sizeof out), 0);
    ASSERT_TRUE(tx.send(d4));
    EXPECT_EQ(read_next(r, sizeof out), d4);

    EXPECT_EQ(close_buff(r), 0);
}

double process_cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How long the next datagram takes to reach a buffered receiver that is
// read again (the thread is woken at once; only a lost wake-up would wait
// for the thread's one-second time-out).
constexpr int kServedAgainMs = 400;

TEST_F(registered_receivers, receiver_that_cannot_take_a_datagram_costs_no_cpu_until_read)
{
    int port = next_port(), bare_port = next_port();
    struct in6_addr group = address(kGroup);
    udp_context *full = keep(client_udp_open_buff(&group, port, kRecvIf, 2048));
    // No callback and no buffer: nothing can ever be taken for it.
    udp_context *bare = keep(client_udp_open_cb(&group, bare_port, kRecvIf, nullptr, nullptr));
    ASSERT_TRUE(full != nullptr && bare != nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    testproc::sender tx(kGroup, port), tx_bare(kGroup, bare_port);
    std::vector<std::string> sent;
    for (int i = 0; i < 5; i++) {
        sent.push_back(pattern(100 + static_cast<size_t>(i), i));
        ASSERT_TRUE(tx.send(sent.back()));
    }
    ASSERT_TRUE(tx_bare.send("never taken"));
    // One datagram in the buffer, the next ones waiting in the socket.
    ASSERT_TRUE(wait_until([&] { return stored_len(full) == 100 && pending(full) > 0; }));
    ASSERT_TRUE(wait_until([&] { return pending(bare) > 0; }));

    double cpu = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the idle second measured
    cpu = process_cpu_seconds() - cpu;
    EXPECT_LT(cpu, 0.2) << "CPU seconds in one second with the receivers full";

    // Read, it is served again at once: every datagram, in order.
    for (size_t i = 0; i < sent.size(); i++) {
        auto start = clock_type::now();
        EXPECT_EQ(read_next(full, 4096, kWaitMs), sent[i]) << i;
        EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(kServedAgainMs)) << i;
    }
    EXPECT_EQ(close_buff(full), 0);
    EXPECT_EQ(close_buff(bare), 0);
}

TEST_F(registered_receivers, receiver_opened_while_the_thread_waits_is_served_at_once)
{
    struct in6_addr group = address(kGroup);
    int port = next_port();
    udp_context *first = keep(client_udp_open_buff(&group, port, kRecvIf, 256));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    testproc::sender tx(kGroup, port);

    for (int buffered = 0; buffered < 2; buffered++) {
        // The thread has just served a datagram and begun a new wait.
        ASSERT_TRUE(tx.send("wake"));
        ASSERT_EQ(read_next(first), "wake");

        int new_port = next_port();
        delivery_log log;
        tagged arg{&log, "new"};
        auto start = clock_type::now();
        udp_context *r =
            keep(buffered != 0 ? client_udp_open_buff(&group, new_port, kRecvIf, 256)
                               : client_udp_open_cb(&group, new_port, kRecvIf, log_datagram, &arg));
        ASSERT_NE(r, nullptr);
        testproc::sender to_new(kGroup, new_port);
        ASSERT_TRUE(to_new.send("first"));
        std::string got;
        if (buffered != 0) {
            got = read_next(r);
        } else if (wait_until([&] { return log.size() > 0; })) {
            got = log.take()[0].data;
        }
        EXPECT_EQ(got, "first") << buffered;
        EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(300)) << buffered;
        EXPECT_EQ(close_buff(r), 0);
    }
    EXPECT_EQ(close_buff(first), 0);
}

TEST_F(registered_receivers, negative_sizes_and_lengths_are_refused)
{
    struct in6_addr group = address(kGroup);
    int fds = open_descriptors();
    {
        testio::capture err;
        for (int size : {-1, INT_MIN}) {
            errno = 0;
            EXPECT_EQ(client_udp_open_buff(&group, next_port(), kRecvIf, size), nullptr) << size;
            EXPECT_EQ(errno, EINVAL) << size;
            errno = 0;
            EXPECT_EQ(client_udp_open_buff_str(kGroup, next_port(), kRecvIf, size), nullptr)
                << size;
            EXPECT_EQ(errno, EINVAL) << size;
        }
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(open_descriptors(), fds);

    int port = next_port();
    udp_context *r = keep(client_udp_open_buff(&group, port, kRecvIf, 64));
    udp_context *watch = client_udp_open(&group, port, kRecvIf);
    udp_context *tx = server_udp_open_str(kGroup, port, testns::kSendIf);
    ASSERT_TRUE(r != nullptr && watch != nullptr && tx != nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    const unsigned char data[] = "data";
    for (int len : {-1, INT_MIN}) {
        errno = 0;
        EXPECT_EQ(udp_write(tx, data, len), -1) << len;
        EXPECT_EQ(errno, EINVAL) << len;
    }
    // Nothing was sent: the first datagram to arrive is the next one.
    EXPECT_EQ(udp_write(tx, data, 4), 4);
    unsigned char buf[64];
    EXPECT_EQ(udp_read(watch, buf, sizeof buf, 2000000, nullptr), 4);
    ASSERT_TRUE(wait_until([&] { return stored_len(r) == 4; }));
    for (int len : {-1, INT_MIN}) {
        errno = 0;
        EXPECT_EQ(udp_read_buff(r, buf, len), -1) << len;
        EXPECT_EQ(errno, EINVAL) << len;
        EXPECT_EQ(stored_len(r), 4) << len;
    }
    EXPECT_EQ(read_next(r), "data");
    udp_close(tx);
    udp_close(watch);
    EXPECT_EQ(close_buff(r), 0);
}

TEST_F(registered_receivers, datagram_longer_than_the_buffer_is_cut_to_its_size)
{
    int port = next_port();
    udp_context *r = keep(client_udp_open_buff_str(kGroup, port, kRecvIf, 64));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    testproc::sender tx(kGroup, port);
    std::string big = pattern(1000, 5), small = pattern(10, 6);
    ASSERT_TRUE(tx.send(big));
    ASSERT_TRUE(tx.send(small));
    EXPECT_EQ(read_next(r, 4096), big.substr(0, 64));
    EXPECT_EQ(read_next(r, 4096), small);  // the rest of the long one is lost
    EXPECT_EQ(close_buff(r), 0);
}

TEST_F(registered_receivers, text_that_is_not_an_address_is_refused)
{
    int fds = open_descriptors();
    for (const char *text :
         {"not-an-address", "239.1", "300.1.1.1", "10.0.0.1", "ff18::1::2", ""}) {
        errno = 0;
        EXPECT_EQ(client_udp_open_buff_str(text, next_port(), kRecvIf, 64), nullptr) << text;
        EXPECT_EQ(errno, EINVAL) << text;
    }
    errno = 0;
    EXPECT_EQ(client_udp_open_buff_str(nullptr, next_port(), kRecvIf, 64), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(open_descriptors(), fds);
}

TEST_F(registered_receivers, ready_receivers_are_served_newest_first_a_batch_each_turn)
{
    constexpr int kBatch = mcast_internal::registry_batch;
    constexpr int kSent = kBatch + 4;
    int port = next_port(), block_port = next_port();
    struct in6_addr group = address(kGroup);
    delivery_log log;
    tagged arg_a{&log, "A"}, arg_b{&log, "B"};
    blocker hold;
    udp_context *a = keep(client_udp_open_cb(&group, port, kRecvIf, log_datagram, &arg_a));
    udp_context *b = keep(client_udp_open_cb(&group, port, kRecvIf, log_datagram, &arg_b));
    udp_context *c =
        keep(client_udp_open_cb(&group, block_port, kRecvIf, blocker::callback, &hold));
    // A plain receiver on the same group and port shows when A and B have
    // their copies of a datagram in their sockets.
    udp_context *watch = client_udp_open(&group, port, kRecvIf);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr && watch != nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    testproc::sender tx(kGroup, port), tx_block(kGroup, block_port);
    unsigned char buf[64];

    ASSERT_TRUE(tx.send("w"));
    ASSERT_TRUE(wait_until([&] { return log.size() >= 2; }));
    EXPECT_EQ(udp_read(watch, buf, sizeof buf, 2000000, nullptr), 1);
    log.take();

    // Hold the thread in C's callback while more than a batch of datagrams
    // reaches A and B.
    hold.arm();
    ASSERT_TRUE(tx_block.send("c"));
    ASSERT_TRUE(hold.wait_entered());
    for (int i = 1; i <= kSent; i++) {
        ASSERT_TRUE(tx.send(std::to_string(i)));
    }
    for (int i = 1; i <= kSent; i++) {
        EXPECT_GT(udp_read(watch, buf, sizeof buf, 2000000, nullptr), 0) << i;
    }
    ASSERT_TRUE(wait_until([&] { return pending(a) > 0 && pending(b) > 0; }));
    // The thread is held: a wrong delivery could only come from elsewhere,
    // and no event marks that none comes, so a fixed time for it to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.size(), 0u);
    hold.release();

    // Each turn: up to a batch from each ready receiver, the newest (B)
    // first; what is left waits for the next turn.  So the log is made of
    // turns "B run, A run" with equal runs of at most a batch, every
    // datagram once and in order.
    ASSERT_TRUE(wait_until([&] { return log.size() >= 2 * kSent; }));
    // Both sockets are empty and every turn is served: a wrong extra
    // delivery has come by now.
    ASSERT_TRUE(
        wait_until([&] { return pending(a) == 0 && pending(b) == 0 && receiver_thread_waits(); }));
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    std::string order;
    for (const auto &e : log.take()) {
        order += e.tag + e.data + " ";
        if (runs.empty() || runs.back().first != e.tag) {
            runs.push_back({e.tag, {}});
        }
        runs.back().second.push_back(e.data);
    }
    std::vector<std::string> all, each;
    for (int i = 1; i <= kSent; i++) {
        all.push_back(std::to_string(i));
    }
    ASSERT_EQ(runs.size() % 2, 0u) << order;
    EXPECT_GE(runs.size(), 4u) << "more than a batch in one turn: " << order;
    for (size_t i = 0; i + 1 < runs.size(); i += 2) {
        EXPECT_EQ(runs[i].first, "B") << order;
        EXPECT_EQ(runs[i + 1].first, "A") << order;
        EXPECT_EQ(runs[i].second, runs[i + 1].second) << order;
        EXPECT_LE(runs[i].second.size(), static_cast<size_t>(kBatch)) << order;
        each.insert(each.end(), runs[i].second.begin(), runs[i].second.end());
    }
    EXPECT_EQ(each, all) << order;
    // With datagrams queued, a turn takes more than one of them.
    size_t longest = 0;
    for (const auto &r : runs) {
        longest = std::max(longest, r.second.size());
    }
    EXPECT_GT(longest, 1u) << order;

    udp_close(watch);
    for (udp_context *r : {a, b, c}) {
        EXPECT_EQ(close_buff(r), 0);
    }
}

TEST_F(registered_receivers, close_waits_for_a_running_callback_which_is_never_called_again)
{
    int port = next_port();
    struct in6_addr group = address(kGroup);
    blocker hold;
    udp_context *r = keep(client_udp_open_cb(&group, port, kRecvIf, blocker::callback, &hold));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    testproc::sender tx(kGroup, port);
    hold.arm();
    ASSERT_TRUE(tx.send("x"));
    ASSERT_TRUE(hold.wait_entered());
    ASSERT_TRUE(tx.send("y"));  // waits in the socket

    std::atomic<bool> closed{false};
    std::atomic<int> calls_at_close{0};
    std::atomic<pid_t> closer_tid{0};
    std::thread closer([&] {
        closer_tid = gettid();
        close_buff(r);
        calls_at_close = hold.call_count();
        closed = true;
    });
    // The close must not return while the callback runs: it waits (on a
    // lock) instead.
    EXPECT_TRUE(wait_until([&] {
        return closed.load() ||
               (closer_tid != 0 && testproc::blocked_in(getpid(), closer_tid) == SYS_futex);
    }));
    EXPECT_FALSE(closed.load()) << "closed while its callback was running";
    hold.release();
    closer.join();
    EXPECT_TRUE(closed.load());
    // "y" may have been served before the close got in, never after it:
    // once the thread waits again, a wrong call has come.
    ASSERT_TRUE(wait_until(receiver_thread_waits));
    EXPECT_EQ(hold.call_count(), calls_at_close.load());
}

TEST_F(registered_receivers, close_while_the_thread_waits_frees_the_receiver_at_once)
{
    int port = next_port(), other_port = next_port();
    struct in6_addr group = address(kGroup);
    delivery_log log;
    tagged arg{&log, "B"};
    udp_context *a = keep(client_udp_open_buff(&group, port, kRecvIf, 256));
    udp_context *b = keep(client_udp_open_cb(&group, other_port, kRecvIf, log_datagram, &arg));
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    testproc::sender tx(kGroup, port), tx_other(kGroup, other_port);
    ASSERT_TRUE(tx.send("a1"));
    ASSERT_TRUE(tx_other.send("b1"));
    EXPECT_EQ(read_next(a), "a1");
    ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    // Nothing is ready now: the thread waits, with A in its wait set.
    ASSERT_TRUE(wait_until(receiver_thread_waits));

    auto start = clock_type::now();
    EXPECT_EQ(close_buff(a), 0);
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(mcast_internal::registry_slot_of(a), -1);

    // A new receiver on the same port (likely with A's descriptor, maybe its
    // memory) is served; so is B; the freed A is never touched.
    udp_context *c = keep(client_udp_open_buff(&group, port, kRecvIf, 256));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(tx.send("c1"));
    ASSERT_TRUE(tx_other.send("b2"));
    EXPECT_EQ(read_next(c), "c1");
    ASSERT_TRUE(wait_until([&] { return log.size() == 2; }));
    auto got = log.take();
    EXPECT_EQ(got[1].data, "b2");
    EXPECT_EQ(close_buff(c), 0);
    EXPECT_EQ(close_buff(b), 0);
}

TEST_F(registered_receivers, failed_open_prints_why_and_leaves_no_socket_behind)
{
    // A unicast address that is not on any interface cannot be bound.
    struct in6_addr nowhere = address("2001:db8::1");
    delivery_log log;
    tagged arg{&log, "x"};
    // Should the first open start the thread, the thread keeps its own
    // descriptors (wait set and wake-up).
    int fds = open_descriptors() + (mcast_internal::registry_running() ? 0 : kThreadDescriptors);
    for (int buffered = 0; buffered < 2; buffered++) {
        testio::capture err;
        errno = 0;
        udp_context *r =
            buffered != 0 ? client_udp_open_buff(&nowhere, next_port(), nullptr, 64)
                          : client_udp_open_cb(&nowhere, next_port(), nullptr, log_datagram, &arg);
        int saved = errno;
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(saved, EADDRNOTAVAIL);
        EXPECT_EQ(err.text(), "mcast:554: bind failed\nmcast:615: socket error !\n");
    }
    EXPECT_EQ(open_descriptors(), fds);

    // The thread that the first open may have started goes on serving.
    EXPECT_TRUE(mcast_internal::registry_running());
    int port = next_port();
    udp_context *r = keep(client_udp_open_buff_str(kGroup, port, kRecvIf, 64));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    {
        testproc::sender tx(kGroup, port);
        ASSERT_TRUE(tx.send("ok"));
    }
    EXPECT_EQ(read_next(r), "ok");
    EXPECT_EQ(close_buff(r), 0);
    EXPECT_EQ(open_descriptors(), fds);
}

TEST_F(registered_receivers, registry_serves_128_receivers_and_reuses_the_lowest_free_slot)
{
    const std::string no_slot =
        "mcast:611: ---------------------------------------------No slot found!\n";
    struct in6_addr group = address(kGroup);
    int fds = open_descriptors();
    int base = next_port();
    for (int i = 1; i < UDP_REGISTRY_SLOTS + 4; i++) {
        next_port();
    }

    std::vector<udp_context *> r;
    {
        testio::capture err;
        for (int i = 0; i < UDP_REGISTRY_SLOTS; i++) {
            r.push_back(keep(client_udp_open_buff(&group, base + i, kRecvIf, 64)));
        }
        EXPECT_EQ(err.text(), "");
    }
    for (int i = 0; i < UDP_REGISTRY_SLOTS; i++) {
        ASSERT_NE(r[static_cast<size_t>(i)], nullptr) << i;
        ASSERT_EQ(mcast_internal::registry_slot_of(r[static_cast<size_t>(i)]), i)
            << "receivers of an earlier test still registered?";
    }
    // The 129th is open but not registered, and never served.
    udp_context *extra;
    {
        testio::capture err;
        extra = keep(client_udp_open_buff(&group, base + UDP_REGISTRY_SLOTS, kRecvIf, 64));
        EXPECT_EQ(err.text(), no_slot);
    }
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(mcast_internal::registry_slot_of(extra), -1);
    EXPECT_EQ(extra->is_multicast, 1);

    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    {
        testproc::sender tx_extra(kGroup, base + UDP_REGISTRY_SLOTS);
        ASSERT_TRUE(tx_extra.send("never"));
    }
    for (int i = 0; i < UDP_REGISTRY_SLOTS; i++) {
        testproc::sender to(kGroup, base + i);
        ASSERT_TRUE(to.send("d" + std::to_string(i)));
    }
    // One thread and one poll serve all 128.
    std::vector<std::string> got(UDP_REGISTRY_SLOTS);
    int missing = UDP_REGISTRY_SLOTS;
    wait_until([&] {
        for (size_t i = 0; i < got.size(); i++) {
            unsigned char out[64];
            int n;
            if (got[i].empty() && (n = udp_read_buff(r[i], out, sizeof out)) > 0) {
                got[i].assign(reinterpret_cast<char *>(out), static_cast<size_t>(n));
                missing--;
            }
        }
        return missing == 0;
    });
    for (int i = 0; i < UDP_REGISTRY_SLOTS; i++) {
        EXPECT_EQ(got[static_cast<size_t>(i)], "d" + std::to_string(i));
    }
    unsigned char out[64];
    EXPECT_EQ(udp_read_buff(extra, out, sizeof out), 0);

    // Closing frees slots; the next opens take the lowest free one first.
    EXPECT_EQ(close_buff(r[70]), 0);
    EXPECT_EQ(close_buff(r[5]), 0);
    udp_context *again[3];
    {
        testio::capture err;
        again[0] = keep(client_udp_open_buff(&group, base + UDP_REGISTRY_SLOTS + 1, kRecvIf, 64));
        again[1] = keep(client_udp_open_buff(&group, base + UDP_REGISTRY_SLOTS + 2, kRecvIf, 64));
        EXPECT_EQ(err.text(), "");
    }
    {
        testio::capture err;
        again[2] = keep(client_udp_open_buff(&group, base + UDP_REGISTRY_SLOTS + 3, kRecvIf, 64));
        EXPECT_EQ(err.text(), no_slot);
    }
    ASSERT_TRUE(again[0] != nullptr && again[1] != nullptr && again[2] != nullptr);
    EXPECT_EQ(mcast_internal::registry_slot_of(again[0]), 5);
    EXPECT_EQ(mcast_internal::registry_slot_of(again[1]), 70);
    EXPECT_EQ(mcast_internal::registry_slot_of(again[2]), -1);

    // A re-registered receiver is served again.
    {
        testproc::sender tx_again(kGroup, base + UDP_REGISTRY_SLOTS + 1);
        ASSERT_TRUE(tx_again.send("back"));
    }
    EXPECT_EQ(read_next(again[0]), "back");

    // Unregistered receivers close like any other.
    EXPECT_EQ(close_buff(extra), 0);
    EXPECT_EQ(close_buff(again[2]), 0);
    EXPECT_EQ(mcast_internal::registry_slot_of(again[0]), 5);
    EXPECT_EQ(mcast_internal::registry_slot_of(again[1]), 70);
    EXPECT_EQ(close_buff(again[0]), 0);
    EXPECT_EQ(close_buff(again[1]), 0);
    for (int i = 0; i < UDP_REGISTRY_SLOTS; i++) {
        if (i != 5 && i != 70) {
            EXPECT_EQ(close_buff(r[static_cast<size_t>(i)]), 0);
        }
    }
    EXPECT_EQ(open_descriptors(), fds);
}

TEST_F(registered_receivers, cancelled_thread_forgets_its_receivers_and_the_next_open_starts_anew)
{
    if (kThreadSanitizer) {
        // Its epoll_wait interceptor does not unwind on cancellation, so it misses
        // the locks of the clean-up handler and reports races that are not.
        GTEST_SKIP() << "thread cancellation inside epoll_wait is not modelled by ThreadSanitizer";
    }
    int port1 = next_port(), port2 = next_port();
    struct in6_addr group = address(kGroup);
    delivery_log log;
    tagged arg1{&log, "1"}, arg2{&log, "2"};
    udp_context *r1 = keep(client_udp_open_cb(&group, port1, kRecvIf, log_datagram, &arg1));
    ASSERT_NE(r1, nullptr);
    ASSERT_TRUE(testns::wait_for_membership(kGroup, kRecvIf));
    testproc::sender tx1(kGroup, port1), tx2(kGroup, port2);
    ASSERT_TRUE(tx1.send("a"));
    ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    pthread_t thread = log.take()[0].thread;

    // Cancelled from outside, the thread acts on it in its wait, and its
    // clean-up empties the registry.
    ASSERT_EQ(pthread_cancel(thread), 0);
    ASSERT_TRUE(wait_until([] { return !mcast_internal::registry_running(); }));
    EXPECT_EQ(mcast_internal::registry_slot_of(r1), -1);
    ASSERT_TRUE(tx1.send("b"));  // never served now

    // The next open starts a new thread with an empty registry.
    udp_context *r2 = keep(client_udp_open_cb(&group, port2, kRecvIf, log_datagram, &arg2));
    ASSERT_NE(r2, nullptr);
    EXPECT_TRUE(mcast_internal::registry_running());
    EXPECT_EQ(mcast_internal::registry_slot_of(r2), 0);
    ASSERT_TRUE(tx2.send("c"));
    ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    // Once the new thread waits again, a wrong "b" has come.
    ASSERT_TRUE(wait_until(receiver_thread_waits));
    auto got = log.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag + got[0].data, "2c");

    // The forgotten receiver is still released by its close.
    EXPECT_EQ(close_buff(r1), 0);
    EXPECT_EQ(close_buff(r2), 0);
}

}  // namespace
