// Reference receiver: a large receive buffer, recvmmsg batches, one writev
// per batch to the output file.  Ends on SIGINT or SIGTERM.  With "poll" it
// first waits with poll for at most 1 ms before each batch, as a receiver
// must that checks something else a thousand times a second.
//
//   bench_refrecv GROUP PORT IFNAME OUTFILE [RCVBUF [poll]]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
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
    bool timed_wait = argc > 6 && std::strcmp(argv[6], "poll") == 0;
    int s = bench::open_receiver(argv[1], std::atoi(argv[2]), argv[3], rcvbuf);
    int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        bench::die("open");
    }

    bench::catch_stop_signals();

    constexpr int kBatch = 64;
    constexpr size_t kSlot = 2048;
    std::vector<unsigned char> buf(kBatch * kSlot);
    struct iovec iov[kBatch];
    struct iovec wiov[kBatch];
    struct mmsghdr msgs[kBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kBatch; i++) {
        iov[i].iov_base = &buf[static_cast<size_t>(i) * kSlot];
        iov[i].iov_len = kSlot;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!bench::stop_requested) {
        if (timed_wait) {
            struct pollfd pfd = {s, POLLIN, 0};
            if (poll(&pfd, 1, 1) <= 0) {
                continue;
            }
        }
        int n = recvmmsg(s, msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            if (n < 0 && errno != EINTR) {
                bench::die("recvmmsg");
            }
            continue;
        }
        for (int i = 0; i < n; i++) {
            wiov[i].iov_base = iov[i].iov_base;
            wiov[i].iov_len = msgs[i].msg_len;
        }
        // Whole, also into a pipe that takes part of it or a signal that
        // comes meanwhile: the entries written are used up from the front.
        int first = 0;
        for (;;) {
            while (first < n && wiov[first].iov_len == 0) {
                first++;
            }
            if (first == n) {
                break;
            }
            ssize_t w = writev(out, wiov + first, n - first);
            if (w < 0 && errno != EINTR) {
                bench::die("writev");
            }
            for (size_t left = w > 0 ? static_cast<size_t>(w) : 0; left > 0; first++) {
                const size_t step = std::min(left, wiov[first].iov_len);
                wiov[first].iov_base = static_cast<char *>(wiov[first].iov_base) + step;
                wiov[first].iov_len -= step;
                left -= step;
                if (wiov[first].iov_len != 0) {
                    break;
                }
            }
        }
    }
    close(out);
    close(s);
    return 0;
}
