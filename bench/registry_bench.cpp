// 128 receivers on 128 groups with traffic on all of them: the library's
// registered callback receivers (one shared thread) against a plain epoll
// loop on the same kind of sockets.  A forked child sends COUNT datagrams
// round robin over the groups at RATE per second; the parent counts what
// its receivers got and the CPU time it used meanwhile.
//
//   bench_registry registry|epoll RATE COUNT
//
// Prints "delivered N of M in S s, cpu C s, silent receivers K" on standard
// output.
//
//   bench_registry full SECONDS
//
// One buffered receiver whose buffer is full, with more datagrams waiting
// in its socket, left unread for SECONDS; then read.  Prints "full for S s,
// cpu C s, then read N of M in R s".
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "mcast.h"

namespace {

constexpr int kReceivers = 128;
constexpr int kPort = 26000;

std::atomic<long> g_delivered{0};
std::atomic<long> g_per_receiver[kReceivers];

std::string group_of(int i)
{
    char g[64];
    std::snprintf(g, sizeof g, "ff18:5100::7:%x", i + 1);
    return g;
}

extern "C" void on_datagram(const unsigned char *, int, void *arg)
{
    auto i = reinterpret_cast<intptr_t>(arg);
    g_per_receiver[i].fetch_add(1, std::memory_order_relaxed);
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

double cpu_now()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void send_all(double rate, long count)
{
    int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        bench::die("socket");
    }
    int ifindex = static_cast<int>(if_nametoindex("veth0"));
    if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) < 0) {
        bench::die("IPV6_MULTICAST_IF");
    }
    std::vector<struct sockaddr_in6> dest;
    for (int i = 0; i < kReceivers; i++) {
        dest.push_back(bench::group_addr(group_of(i).c_str(), kPort));
    }
    constexpr int kBatch = 16;
    static unsigned char frame[bench::kFrameSize];
    bench::fill_frame(frame, 0);
    struct iovec iov = {frame, sizeof frame};
    struct mmsghdr msgs[kBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (auto &m : msgs) {
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
        m.msg_hdr.msg_namelen = sizeof(struct sockaddr_in6);
    }
    const int64_t start = bench::now_ns();
    const int64_t deadline = start + 60LL * 1000000000;
    long sent = 0;
    while (sent < count && bench::now_ns() < deadline) {
        long due = static_cast<long>(static_cast<double>(bench::now_ns() - start) * rate / 1e9) + 1;
        long n = std::min(std::min(due, count) - sent, static_cast<long>(kBatch));
        if (n <= 0) {
            continue;
        }
        for (long i = 0; i < n; i++) {
            msgs[i].msg_hdr.msg_name = &dest[static_cast<size_t>((sent + i) % kReceivers)];
        }
        int r = sendmmsg(s, msgs, static_cast<unsigned>(n), 0);
        if (r > 0) {
            sent += r;
        }
    }
    _exit(sent == count ? 0 : 1);
}

// The plain loop: level-triggered epoll over all sockets, one receive per
// ready socket and wake-up.
void epoll_loop(const std::vector<int> &socks, const std::atomic<bool> &stop)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < socks.size(); i++) {
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, socks[i], &ev);
    }
    static unsigned char buf[65536];
    struct epoll_event evs[kReceivers];
    while (!stop.load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, evs, kReceivers, 100);
        for (int k = 0; k < n; k++) {
            size_t i = evs[k].data.u64;
            if (recv(socks[i], buf, sizeof buf, 0) > 0) {
                g_per_receiver[i].fetch_add(1, std::memory_order_relaxed);
                g_delivered.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    close(ep);
}

// The buffered receiver left full: the process's CPU time while nobody
// reads it, then every datagram read.
int full_buffer(double seconds)
{
    constexpr int kSent = 5;
    const std::string g = group_of(0);
    udp_context *r = client_udp_open_buff_str(g.c_str(), kPort, "veth1", 2048);
    if (r == nullptr) {
        bench::die("client_udp_open_buff_str");
    }
    int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    int ifindex = static_cast<int>(if_nametoindex("veth0"));
    if (s < 0 || setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) < 0) {
        bench::die("sender");
    }
    struct sockaddr_in6 dest = bench::group_addr(g.c_str(), kPort);
    static unsigned char frame[bench::kFrameSize];
    for (int i = 0; i < kSent; i++) {
        bench::fill_frame(frame, static_cast<uint32_t>(i));
        if (sendto(s, frame, sizeof frame, 0, reinterpret_cast<struct sockaddr *>(&dest),
                   sizeof dest) < 0) {
            bench::die("sendto");
        }
    }
    close(s);
    // Until the first datagram is in the buffer (at most 2 s).
    for (int i = 0; i < 200 && __atomic_load_n(&r->buff_len, __ATOMIC_RELAXED) == 0; i++) {
        usleep(10000);
    }
    usleep(100000);  // the rest reaches the socket

    double cpu0 = cpu_now();
    int64_t t0 = bench::now_ns();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    double cpu = cpu_now() - cpu0;
    double secs = static_cast<double>(bench::now_ns() - t0) / 1e9;

    int got = 0;
    int64_t r0 = bench::now_ns();
    const int64_t deadline = r0 + 5LL * 1000000000;
    while (got < kSent && bench::now_ns() < deadline) {
        if (udp_read_buff(r, frame, sizeof frame) == static_cast<int>(sizeof frame) &&
            bench::get_be32(frame) == static_cast<uint32_t>(got)) {
            got++;
        } else {
            usleep(100);
        }
    }
    double read_secs = static_cast<double>(bench::now_ns() - r0) / 1e9;
    std::printf("full for %.3f s, cpu %.3f s, then read %d of %d in %.3f s\n", secs, cpu, got,
                kSent, read_secs);
    udp_close_buff(r);
    return got == kSent ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "full") == 0) {
        return full_buffer(std::atof(argv[2]));
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s registry|epoll RATE COUNT | full SECONDS\n", argv[0]);
        return 2;
    }
    bool registry = std::strcmp(argv[1], "registry") == 0;
    double rate = std::atof(argv[2]);
    long count = std::atol(argv[3]);

    std::vector<udp_context *> ctxs;
    std::vector<int> socks;
    for (int i = 0; i < kReceivers; i++) {
        std::string g = group_of(i);
        if (registry) {
            struct in6_addr a = bench::group_addr(g.c_str(), kPort).sin6_addr;
            udp_context *c = client_udp_open_cb(&a, kPort, "veth1", on_datagram,
                                                reinterpret_cast<void *>(static_cast<intptr_t>(i)));
            if (c == nullptr) {
                bench::die("client_udp_open_cb");
            }
            ctxs.push_back(c);
        } else {
            socks.push_back(bench::open_receiver(g.c_str(), kPort, "veth1", 1048576));
        }
    }
    std::atomic<bool> stop{false};
    std::thread loop;
    if (!registry) {
        loop = std::thread(epoll_loop, std::cref(socks), std::cref(stop));
    }
    usleep(200000);  // memberships settle

    double cpu0 = cpu_now();
    int64_t t0 = bench::now_ns();
    pid_t child = fork();
    if (child == 0) {
        send_all(rate, count);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Until nothing more comes in (at most 2 s).
    long last = -1;
    for (int i = 0; i < 200 && g_delivered.load() != last; i++) {
        last = g_delivered.load();
        usleep(10000);
    }
    double secs = static_cast<double>(bench::now_ns() - t0) / 1e9;
    double cpu = cpu_now() - cpu0;
    stop = true;
    if (loop.joinable()) {
        loop.join();
    }

    int silent = 0;
    for (auto &c : g_per_receiver) {
        silent += c.load() == 0;
    }
    std::printf("delivered %ld of %ld in %.3f s, cpu %.3f s, silent receivers %d\n",
                g_delivered.load(), count, secs, cpu, silent);
    for (udp_context *c : ctxs) {
        udp_close_buff(c);
    }
    for (int s : socks) {
        close(s);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
