// Reference sender: reads a file in 1316-byte blocks and sends each block
// with one sendto, as fast as it goes.  Prints "sent N in S s".
//
//   bench_refsend FILE GROUP PORT IFNAME
#include <net/if.h>
#include <sys/socket.h>

#include "bench_common.h"

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FILE GROUP PORT IFNAME\n", argv[0]);
        return 2;
    }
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
    static unsigned char block[1316];
    long sent = 0;
    int64_t start = bench::now_ns();
    while (std::fread(block, sizeof block, 1, in) == 1) {
        if (sendto(s, block, sizeof block, 0, reinterpret_cast<struct sockaddr *>(&dest),
                   sizeof dest) == static_cast<ssize_t>(sizeof block)) {
            sent++;
        }
    }
    std::fprintf(stderr, "sent %ld in %.3f s\n", sent,
                 static_cast<double>(bench::now_ns() - start) / 1e9);
    close(s);
    std::fclose(in);
    return 0;
}
