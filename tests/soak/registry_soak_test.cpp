// Registered receivers under churn: 8 threads keep opening and closing
// buffered and callback receivers on groups of their own while datagrams
// flow to all of them.  Every receiver must get intact datagrams of its own
// group only, no callback may run after its receiver was closed, and no
// descriptor may be left behind.  Run under ThreadSanitizer in CI.
// MCGRAB_SOAK_CYCLES sets the open/close cycles per thread (default 100).
#include <arpa/inet.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcast.h"
#include "netns.h"
#include "process.h"
#include "wait_until.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kPort = 34100;
constexpr int kWaitMs = 5000;
// Descriptors the receiver thread keeps for the life of the process: its
// wait set (epoll) and its wake-up (eventfd).
constexpr int kThreadDescriptors = 2;

int open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            n++;
        }
    }
    closedir(d);
    return n - 1;  // the directory stream itself
}

std::string group_of(int t)
{
    return "ff18::3" + std::to_string(t);
}

// Datagram number n to group t: its group, its number, then a pattern.
std::string datagram(int t, uint32_t n)
{
    std::string d(8 + n % 1393, '\0');
    d[0] = static_cast<char>(t);
    std::memcpy(&d[1], &n, 4);
    for (size_t k = 5; k < d.size(); k++) {
        d[k] = static_cast<char>(n * 31 + k);
    }
    return d;
}

// True when bytes are an intact datagram of group t.
bool intact(int t, const unsigned char *bytes, int len)
{
    if (len < 8 || bytes[0] != t) {
        return false;
    }
    uint32_t n;
    std::memcpy(&n, bytes + 1, 4);
    std::string want = datagram(t, n);
    return static_cast<size_t>(len) == want.size() &&
           std::memcmp(bytes, want.data(), want.size()) == 0;
}

// Shared with one callback receiver; outlives it, so that a late call
// would be counted rather than touch freed memory.
struct callback_state {
    int group = 0;
    std::atomic<int> calls{0};
    std::atomic<int> bad{0};
    std::atomic<bool> closed{false};
    std::atomic<int> after_close{0};
};

void on_datagram(const unsigned char *bytes, int len, void *arg)
{
    auto *s = static_cast<callback_state *>(arg);
    if (s->closed.load()) {
        s->after_close++;
    }
    if (!intact(s->group, bytes, len)) {
        s->bad++;
    }
    s->calls++;
}

TEST(registry_soak, eight_threads_open_and_close_receivers_while_traffic_flows)
{
    MCGRAB_ENTER_NETNS();
    const char *cycles_text = std::getenv("MCGRAB_SOAK_CYCLES");
    const int cycles = cycles_text != nullptr ? std::atoi(cycles_text) : 100;
    // The first open (below, in this process) starts the receiver thread,
    // which keeps descriptors of its own; no receiver may leave one behind.
    const int fds_before = open_fds() + kThreadDescriptors;

    // Traffic to every group until the workers are done (bounded in time).
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::thread sender([&] {
        std::vector<std::unique_ptr<testproc::sender>> tx;
        for (int t = 0; t < kThreads; t++) {
            tx.push_back(std::make_unique<testproc::sender>(group_of(t).c_str(), kPort));
        }
        const auto deadline = clock_type::now() + std::chrono::seconds(120);
        for (uint32_t n = 0; !done.load() && clock_type::now() < deadline; n++) {
            for (int t = 0; t < kThreads; t++) {
                if (tx[static_cast<size_t>(t)]->send(datagram(t, n))) {
                    sent++;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));  // paced
        }
    });

    std::atomic<int> failures{0};
    std::mutex states_lock;
    std::deque<callback_state> states;
    auto worker = [&](int t) {
        in6_addr group;
        inet_pton(AF_INET6, group_of(t).c_str(), &group);
        for (int i = 0; i < cycles; i++) {
            const auto deadline = clock_type::now() + std::chrono::milliseconds(kWaitMs);
            if (i % 2 == 0) {
                udp_context *r =
                    client_udp_open_buff_str(group_of(t).c_str(), kPort, testns::kRecvIf, 2048);
                if (r == nullptr) {
                    failures++;
                    continue;
                }
                unsigned char buf[2048];
                int n = 0;
                while (n == 0 && clock_type::now() < deadline) {
                    n = udp_read_buff(r, buf, sizeof buf);
                    if (n == 0) {
                        // Polls the buffer until a datagram is there.
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                }
                if (n <= 0 || !intact(t, buf, n)) {
                    failures++;
                }
                udp_close_buff(r);
            } else {
                callback_state *s;
                {
                    std::lock_guard<std::mutex> g(states_lock);
                    s = &states.emplace_back();
                }
                s->group = t;
                udp_context *r = client_udp_open_cb(&group, kPort, testns::kRecvIf, on_datagram, s);
                if (r == nullptr) {
                    failures++;
                    continue;
                }
                while (s->calls.load() == 0 && clock_type::now() < deadline) {
                    // Polls until the first callback came.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                if (s->calls.load() == 0) {
                    failures++;
                }
                udp_close_buff(r);
                s->closed = true;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back(worker, t);
    }
    for (auto &w : workers) {
        w.join();
    }

    // Traffic goes on after the last close, 100 rounds to every group: a
    // late callback shows during them.
    const long sent_at_close = sent.load();
    EXPECT_TRUE(testproc::wait_until([&] { return sent.load() >= sent_at_close + 100 * kThreads; },
                                     kWaitMs))
        << "the traffic stopped";
    done = true;
    sender.join();

    EXPECT_EQ(failures.load(), 0) << "receivers that got no intact datagram of their own group";
    int calls = 0, bad = 0, late = 0;
    for (const auto &s : states) {
        calls += s.calls.load();
        bad += s.bad.load();
        late += s.after_close.load();
    }
    EXPECT_EQ(states.size(), static_cast<size_t>(kThreads * (cycles / 2)));
    EXPECT_GT(calls, 0);
    EXPECT_EQ(bad, 0) << "callbacks that got a foreign or damaged datagram";
    EXPECT_EQ(late, 0) << "callbacks after their receiver was closed";
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(open_fds(), fds_before) << "descriptors left behind";
}

}  // namespace
