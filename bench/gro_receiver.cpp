// Reference receiver with receive offload: UDP_GRO on, a plain recvmsg loop
// into a 64 KiB buffer, each buffer (one datagram, or several of one
// sender coalesced, all of the segment size the kernel gives but the last)
// written with one write to the output file, where the datagrams then lie
// one after the other as if received one by one.  Ends on SIGINT or
// SIGTERM and prints "buffers B datagrams D" on standard error.
//
//   bench_grorecv GROUP PORT IFNAME OUTFILE [RCVBUF]
#include <fcntl.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "bench_common.h"

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s GROUP PORT IFNAME OUTFILE [RCVBUF]\n", argv[0]);
        return 2;
    }
    int rcvbuf = argc > 5 ? std::atoi(argv[5]) : 8 * 1024 * 1024;
    int s = bench::open_receiver(argv[1], std::atoi(argv[2]), argv[3], rcvbuf);
    int on = 1;
    if (setsockopt(s, SOL_UDP, UDP_GRO, &on, sizeof on) < 0) {
        bench::die("UDP_GRO");
    }
    int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        bench::die("open");
    }
    bench::catch_stop_signals();

    std::vector<unsigned char> buf(65536);
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    long buffers = 0, datagrams = 0;
    while (!bench::stop_requested) {
        struct iovec iov = {buf.data(), buf.size()};
        struct msghdr h;
        std::memset(&h, 0, sizeof h);
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        ssize_t n = recvmsg(s, &h, 0);
        if (n < 0) {
            if (errno != EINTR) {
                bench::die("recvmsg");
            }
            continue;
        }
        int segment = static_cast<int>(n);
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            }
        }
        buffers++;
        datagrams += segment > 0 ? (n + segment - 1) / segment : 1;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR) {
                bench::die("write");
            }
            done += w > 0 ? w : 0;
        }
    }
    std::fprintf(stderr, "buffers %ld datagrams %ld\n", buffers, datagrams);
    close(out);
    close(s);
    return 0;
}
