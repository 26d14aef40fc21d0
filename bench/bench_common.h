// Shared bits of the benchmark programs: the test frame layout, clocks and
// the receiver socket of the reference programs.
#ifndef MCGRAB_BENCH_COMMON_H
#define MCGRAB_BENCH_COMMON_H

#include <arpa/inet.h>
#include <signal.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// A test frame: 1424 bytes.  Bytes 0-3 carry the sequence number
// (big-endian, as header mode reads it); the payload (from byte 16) begins
// with the same number and a marker, so that a recorded datagram and a
// recorded payload slot can both be checked, and a zero slot is not taken
// for frame 0.
constexpr size_t kFrameSize = 1424;
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kMarker = 0xa5c3e1f0u;

inline void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t get_be32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// A test frame of size bytes (at least kHeaderSize + 8) with the same layout.
inline void fill_frame(unsigned char *f, uint32_t seq, size_t size = kFrameSize)
{
    for (size_t i = 0; i < size; i++) {
        f[i] = static_cast<unsigned char>(i * 31 + 7);
    }
    put_be32(f, seq);
    put_be32(f + kHeaderSize, seq);
    put_be32(f + kHeaderSize + 4, kMarker);
}

inline int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] inline void die(const char *what)
{
    std::perror(what);
    std::exit(1);
}

inline struct sockaddr_in6 group_addr(const char *group, int port)
{
    struct sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, group, &a.sin6_addr) != 1) {
        std::fprintf(stderr, "not an IPv6 address: %s\n", group);
        std::exit(2);
    }
    return a;
}

// group as a socket address with port: an IPv4 group in dotted-quad form
// as a sockaddr_in, else an IPv6 address as a sockaddr_in6; *len is its
// length.
inline struct sockaddr_storage any_group_addr(const char *group, int port, socklen_t *len)
{
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    auto *in = reinterpret_cast<struct sockaddr_in *>(&ss);
    if (inet_pton(AF_INET, group, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in;
        return ss;
    }
    struct sockaddr_in6 a = group_addr(group, port);
    std::memcpy(&ss, &a, sizeof a);
    *len = sizeof a;
    return ss;
}

// A receiver bound to group:port on ifname, joined, with a receive buffer
// of rcvbuf bytes (forced where permitted); an IPv4 group (dotted quad) on
// an IPv4 socket.
inline int open_receiver(const char *group, int port, const char *ifname, int rcvbuf)
{
    socklen_t len = 0;
    struct sockaddr_storage a = any_group_addr(group, port, &len);
    const bool v4 = a.ss_family == AF_INET;
    int s = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        die("socket");
    }
    int one = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0 &&
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) < 0) {
        die("setsockopt(SO_RCVBUF)");
    }
    (void)setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, ifname,
                     static_cast<socklen_t>(std::strlen(ifname) + 1));
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), len) < 0) {
        die("bind");
    }
    if (v4) {
        struct ip_mreqn mreq;
        std::memset(&mreq, 0, sizeof mreq);
        mreq.imr_multiaddr = reinterpret_cast<struct sockaddr_in *>(&a)->sin_addr;
        mreq.imr_ifindex = static_cast<int>(if_nametoindex(ifname));
        if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
            die("setsockopt(IP_ADD_MEMBERSHIP)");
        }
        return s;
    }
    struct ipv6_mreq mreq;
    mreq.ipv6mr_multiaddr = reinterpret_cast<struct sockaddr_in6 *>(&a)->sin6_addr;
    mreq.ipv6mr_interface = if_nametoindex(ifname);
    if (setsockopt(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
        die("setsockopt(IPV6_ADD_MEMBERSHIP)");
    }
    return s;
}

// Set by SIGINT and SIGTERM once catch_stop_signals() ran.  The handler
// has no SA_RESTART, so a receive that waits ends with EINTR.
inline volatile sig_atomic_t stop_requested = 0;

inline void on_stop_signal(int)
{
    stop_requested = 1;
}

inline void catch_stop_signals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace bench

#endif
