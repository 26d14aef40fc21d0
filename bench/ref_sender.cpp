// Reference sender: reads a file in 1316-byte blocks and sends them as fast
// as it goes: one sendto per block; with "sendmmsg" 64 blocks per fread
// and one sendmmsg of 64 datagrams; with "gso" 48 blocks per fread and one
// sendmsg with UDP segmentation offload (UDP_SEGMENT), which the kernel
// cuts into the 48 datagrams.  Prints "sent N in S s".
//
//   bench_refsend FILE GROUP PORT IFNAME [sendmmsg|gso]
#include <net/if.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <vector>

#include "bench_common.h"

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FILE GROUP PORT IFNAME [sendmmsg|gso]\n", argv[0]);
        return 2;
    }
    const bool mmsg = argc > 5 && std::strcmp(argv[5], "sendmmsg") == 0;
    const bool gso = argc > 5 && std::strcmp(argv[5], "gso") == 0;
    FILE *in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        bench::die(argv[1]);
    }
    int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        bench::die("socket");
    }
    int ifindex = static_cast<int>(if_nametoindex(argv[4]));
    if (ifindex == 0 ||
        setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) < 0) {
        bench::die("IPV6_MULTICAST_IF");
    }
    struct sockaddr_in6 dest = bench::group_addr(argv[2], std::atoi(argv[3]));
    constexpr size_t kBlock = 1316;
    const size_t per_call = mmsg ? 64 : gso ? 48 : 1;
    std::vector<unsigned char> blocks(per_call * kBlock);
    std::vector<struct iovec> iov(per_call);
    std::vector<struct mmsghdr> msgs(per_call);
    for (size_t i = 0; i < per_call; i++) {
        iov[i] = {&blocks[i * kBlock], kBlock};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &dest;
        msgs[i].msg_hdr.msg_namelen = sizeof dest;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    if (gso) {
        int seg = static_cast<int>(kBlock);
        if (setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) < 0) {
            bench::die("UDP_SEGMENT");
        }
    }
    long sent = 0;
    int64_t start = bench::now_ns();
    size_t n;
    while ((n = std::fread(blocks.data(), kBlock, per_call, in)) > 0) {
        if (mmsg) {
            for (size_t done = 0; done < n;) {
                int r = sendmmsg(s, msgs.data(), static_cast<unsigned>(n - done), 0);
                if (r <= 0) {
                    break;
                }
                done += static_cast<size_t>(r);
                sent += r;
            }
        } else if (gso) {
            struct iovec all = {blocks.data(), n * kBlock};
            struct msghdr mh;
            std::memset(&mh, 0, sizeof mh);
            mh.msg_name = &dest;
            mh.msg_namelen = sizeof dest;
            mh.msg_iov = &all;
            mh.msg_iovlen = 1;
            if (sendmsg(s, &mh, 0) == static_cast<ssize_t>(n * kBlock)) {
                sent += static_cast<long>(n);
            }
        } else if (sendto(s, blocks.data(), kBlock, 0, reinterpret_cast<struct sockaddr *>(&dest),
                          sizeof dest) == static_cast<ssize_t>(kBlock)) {
            sent++;
        }
    }
    std::fprintf(stderr, "sent %ld in %.3f s\n", sent,
                 static_cast<double>(bench::now_ns() - start) / 1e9);
    close(s);
    std::fclose(in);
    return 0;
}
