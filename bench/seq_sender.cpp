// Paced test sender: COUNT frames with sequence numbers FIRST, FIRST+STEP,
// ... to a multicast group, at RATE frames per second, sent in small
// batches whenever the schedule says they are due (at most 16 frames, one
// sendmmsg; or with "gso" one send that the kernel splits into datagrams,
// which costs the sending CPU far less per datagram).  Ends after the last
// frame or after the time limit, whichever comes first.
//
// GROUP may be a comma-separated list of groups: the frames then go round
// robin over them (frame k to group k mod G), each group with its own
// numbers (frame k carries FIRST + (k / G) * STEP), so that every group's
// recording can be checked on its own; "gso" is ignored then, as one
// segmented send has a single destination.  "size=N" makes the frames N
// bytes long (default 1424, at least 24) with the same layout.  "train=N"
// holds the frames back until N are due (the last ones excepted), so that
// each send is a train of N, as from a sender that wakes up less often; at
// most 64.  "rtp-ts" makes each frame an RTP datagram of 1328 bytes carrying
// 7 transport stream packets (PIDs 0x100 to 0x102 in turn, their continuity
// counters running on from frame to frame; the RTP sequence number is the
// low 16 bits of the number), the number and marker at byte 16 as ever, in
// the payload of the first packet.
//
//   bench_sender GROUP[,GROUP...] PORT IFNAME RATE COUNT [FIRST [STEP [LIMIT_S [gso] [size=N]
//                [train=N] [rtp-ts]]]]
//
// Prints "sent N in S s" on standard error.
#include <net/if.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "bench_common.h"

namespace {

constexpr size_t kRtpTsSize = 12 + 7 * 188;

// The RTP header and the 7 packet headers of the frame of number seq: the
// packets are those numbered 7 * seq to 7 * seq + 6 of the stream.
void put_rtp_ts(unsigned char *f, uint32_t seq)
{
    f[0] = 0x80;
    f[1] = 33;  // MP2T
    f[2] = static_cast<unsigned char>(seq >> 8);
    f[3] = static_cast<unsigned char>(seq);
    bench::put_be32(f + 4, seq * 3003u);  // timestamp
    bench::put_be32(f + 8, 0x6d636772u);  // SSRC
    for (uint32_t j = 0; j < 7; j++) {
        const uint64_t g = uint64_t{seq} * 7 + j;
        const unsigned pid = 0x100u + static_cast<unsigned>(g % 3);
        unsigned char *p = f + 12 + 188 * j;
        p[0] = 0x47;
        p[1] = static_cast<unsigned char>(pid >> 8);
        p[2] = static_cast<unsigned char>(pid);
        p[3] = static_cast<unsigned char>(0x10u | (g / 3 & 15u));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s GROUP[,GROUP...] PORT IFNAME RATE COUNT [FIRST [STEP [LIMIT_S "
                     "[gso] [size=N]]]]\n",
                     argv[0]);
        return 2;
    }
    std::vector<std::string> groups;
    for (const char *g = argv[1];;) {
        const char *comma = std::strchr(g, ',');
        groups.emplace_back(g, comma != nullptr ? static_cast<size_t>(comma - g) : std::strlen(g));
        if (comma == nullptr) {
            break;
        }
        g = comma + 1;
    }
    int port = std::atoi(argv[2]);
    const char *ifname = argv[3];
    double rate = std::atof(argv[4]);
    long count = std::atol(argv[5]);
    uint32_t first = argc > 6 ? static_cast<uint32_t>(std::atol(argv[6])) : 0;
    uint32_t step = argc > 7 ? static_cast<uint32_t>(std::atol(argv[7])) : 1;
    double limit_s = argc > 8 ? std::atof(argv[8]) : 60.0;
    bool gso = false;
    bool rtp_ts = false;
    size_t size = bench::kFrameSize;
    long train = 1;
    for (int i = 9; i < argc; i++) {
        if (std::strcmp(argv[i], "gso") == 0) {
            gso = true;
        } else if (std::strcmp(argv[i], "rtp-ts") == 0) {
            rtp_ts = true;
            size = kRtpTsSize;
        } else if (std::strncmp(argv[i], "size=", 5) == 0) {
            size = static_cast<size_t>(std::atol(argv[i] + 5));
        } else if (std::strncmp(argv[i], "train=", 6) == 0) {
            train = std::atol(argv[i] + 6);
        } else {
            return 2;
        }
    }
    if (groups.size() > 1) {
        gso = false;
    }
    if (rate <= 0 || count <= 0 || step == 0 || size < bench::kHeaderSize + 8 || size > 65000 ||
        train < 1 || train > 64 || (gso && static_cast<size_t>(train) * size > 65000)) {
        return 2;
    }

    // The family of the first group: IPv4 groups in dotted-quad form, all
    // of one family.
    std::vector<struct sockaddr_storage> dests;
    socklen_t dest_len = 0;
    for (const auto &g : groups) {
        dests.push_back(bench::any_group_addr(g.c_str(), port, &dest_len));
    }
    const bool v4 = dests[0].ss_family == AF_INET;
    int s = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        bench::die("socket");
    }
    int ifindex = static_cast<int>(if_nametoindex(ifname));
    int hops = 1;
    if (v4) {
        struct ip_mreqn mreq;
        std::memset(&mreq, 0, sizeof mreq);
        mreq.imr_ifindex = ifindex;
        if (ifindex == 0 || setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) < 0) {
            bench::die("IP_MULTICAST_IF");
        }
        (void)setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
    } else {
        if (ifindex == 0 ||
            setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) < 0) {
            bench::die("IPV6_MULTICAST_IF");
        }
        (void)setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    }
    int sndbuf = 4 * 1024 * 1024;
    (void)setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
    const long ngroups = static_cast<long>(dests.size());
    if (gso) {
        int seg = static_cast<int>(size);
        if (setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) < 0) {
            bench::die("UDP_SEGMENT");
        }
    }

    const long kBatch = train > 16 ? train : 16;
    std::vector<unsigned char> frames(static_cast<size_t>(kBatch) * size);
    std::vector<struct iovec> iov(static_cast<size_t>(kBatch));
    std::vector<struct mmsghdr> msgs(static_cast<size_t>(kBatch));
    std::memset(msgs.data(), 0, msgs.size() * sizeof msgs[0]);
    for (size_t i = 0; i < static_cast<size_t>(kBatch); i++) {
        bench::fill_frame(&frames[i * size], 0, size);
        iov[i].iov_base = &frames[i * size];
        iov[i].iov_len = size;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &dests[0];
        msgs[i].msg_hdr.msg_namelen = dest_len;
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
        if (n <= 0 || (n < train && due < count)) {
            continue;  // busy wait: pacing finer than any sleep
        }
        if (n > kBatch) {
            n = kBatch;
        }
        for (long i = 0; i < n; i++) {
            const long k = sent + i;
            const uint32_t seq = first + static_cast<uint32_t>(k / ngroups) * step;
            unsigned char *f = &frames[static_cast<size_t>(i) * size];
            if (rtp_ts) {
                put_rtp_ts(f, seq);
            } else {
                bench::put_be32(f, seq);
            }
            bench::put_be32(f + bench::kHeaderSize, seq);
            msgs[i].msg_hdr.msg_name = &dests[static_cast<size_t>(k % ngroups)];
        }
        if (gso) {
            struct iovec all = {frames.data(), static_cast<size_t>(n) * size};
            struct msghdr mh;
            std::memset(&mh, 0, sizeof mh);
            mh.msg_name = &dests[0];
            mh.msg_namelen = dest_len;
            mh.msg_iov = &all;
            mh.msg_iovlen = 1;
            if (sendmsg(s, &mh, 0) >= 0) {
                sent += n;
            }
        } else {
            int r = sendmmsg(s, msgs.data(), static_cast<unsigned>(n), 0);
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
