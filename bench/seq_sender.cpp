// Paced test sender: COUNT frames with sequence numbers FIRST, FIRST+STEP,
// ... to a multicast group, at RATE frames per second, sent in small
// batches whenever the schedule says they are due (at most 16 frames, one
// sendmmsg; or with "gso" one send that the kernel splits into datagrams,
// which costs the sending CPU far less per datagram).  Ends after the last
// frame or after the time limit, whichever comes first.
//
//   bench_sender GROUP PORT IFNAME RATE COUNT [FIRST [STEP [LIMIT_S [gso]]]]
//
// Prints "sent N in S s" on standard error.
#include <net/if.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <vector>

#include "bench_common.h"

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s GROUP PORT IFNAME RATE COUNT [FIRST [STEP [LIMIT_S]]]\n",
                     argv[0]);
        return 2;
    }
    const char *group = argv[1];
    int port = std::atoi(argv[2]);
    const char *ifname = argv[3];
    double rate = std::atof(argv[4]);
    long count = std::atol(argv[5]);
    uint32_t first = argc > 6 ? static_cast<uint32_t>(std::atol(argv[6])) : 0;
    uint32_t step = argc > 7 ? static_cast<uint32_t>(std::atol(argv[7])) : 1;
    double limit_s = argc > 8 ? std::atof(argv[8]) : 60.0;
    bool gso = argc > 9 && std::strcmp(argv[9], "gso") == 0;
    if (rate <= 0 || count <= 0 || step == 0) {
        return 2;
    }

    int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        bench::die("socket");
    }
    int ifindex = static_cast<int>(if_nametoindex(ifname));
    if (ifindex == 0 ||
        setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) < 0) {
        bench::die("IPV6_MULTICAST_IF");
    }
    int hops = 1;
    (void)setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    int sndbuf = 4 * 1024 * 1024;
    (void)setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
    struct sockaddr_in6 dest = bench::group_addr(group, port);
    if (gso) {
        int seg = static_cast<int>(bench::kFrameSize);
        if (setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) < 0) {
            bench::die("UDP_SEGMENT");
        }
    }

    constexpr int kBatch = 16;
    std::vector<unsigned char> frames(kBatch * bench::kFrameSize);
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kBatch; i++) {
        bench::fill_frame(&frames[i * bench::kFrameSize], 0);
        iov[i].iov_base = &frames[i * bench::kFrameSize];
        iov[i].iov_len = bench::kFrameSize;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &dest;
        msgs[i].msg_hdr.msg_namelen = sizeof dest;
    }

    const double ns_per_frame = 1e9 / rate;
    const int64_t start = bench::now_ns();
    const int64_t deadline = start + static_cast<int64_t>(limit_s * 1e9);
    long sent = 0;
    while (sent < count) {
        int64_t now = bench::now_ns();
        if (now > deadline) {
            break;
        }
        long due = static_cast<long>(static_cast<double>(now - start) / ns_per_frame) + 1;
        if (due > count) {
            due = count;
        }
        long n = due - sent;
        if (n <= 0) {
            continue;  // busy wait: pacing finer than any sleep
        }
        if (n > kBatch) {
            n = kBatch;
        }
        for (long i = 0; i < n; i++) {
            bench::put_be32(&frames[static_cast<size_t>(i) * bench::kFrameSize],
                            first + static_cast<uint32_t>(sent + i) * step);
            bench::put_be32(
                &frames[static_cast<size_t>(i) * bench::kFrameSize + bench::kHeaderSize],
                first + static_cast<uint32_t>(sent + i) * step);
        }
        if (gso) {
            struct iovec all = {frames.data(), static_cast<size_t>(n) * bench::kFrameSize};
            struct msghdr mh;
            std::memset(&mh, 0, sizeof mh);
            mh.msg_name = &dest;
            mh.msg_namelen = sizeof dest;
            mh.msg_iov = &all;
            mh.msg_iovlen = 1;
            if (sendmsg(s, &mh, 0) >= 0) {
                sent += n;
            }
        } else {
            int r = sendmmsg(s, msgs, static_cast<unsigned>(n), 0);
            if (r > 0) {
                sent += r;
            }
        }
    }
    double secs = static_cast<double>(bench::now_ns() - start) / 1e9;
    std::fprintf(stderr, "sent %ld in %.3f s\n", sent, secs);
    close(s);
    return sent == count ? 0 : 1;
}
