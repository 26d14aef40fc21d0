// A reader of a pipe that stalls: it copies FIFO to OUTFILE and stops
// reading for STALL_MS every PERIOD_MS (default 100 of every 1000), the
// first time 200 ms after the first data, as a slow disk or a busy
// consumer of standard output would.  Ends at the end of the pipe (when its
// writer has gone).
//
//   bench_stalled_reader FIFO OUTFILE [STALL_MS [PERIOD_MS]]
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "bench_common.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FIFO OUTFILE [STALL_MS [PERIOD_MS]]\n", argv[0]);
        return 2;
    }
    const int64_t stall_ns = (argc > 3 ? std::atol(argv[3]) : 100) * 1000000LL;
    const int64_t period_ns = (argc > 4 ? std::atol(argv[4]) : 1000) * 1000000LL;
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);  // waits for the writer
    if (in < 0) {
        bench::die(argv[1]);
    }
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        bench::die(argv[2]);
    }
    std::vector<char> buf(1 << 20);
    int64_t next_stall = -1;
    for (;;) {
        if (next_stall >= 0 && bench::now_ns() >= next_stall) {
            usleep(static_cast<useconds_t>(stall_ns / 1000));
            next_stall += period_ns;
        }
        ssize_t n = read(in, buf.data(), buf.size());
        if (n == 0) {
            break;
        }
        if (n < 0) {
            bench::die("read");
        }
        if (next_stall < 0) {
            next_stall = bench::now_ns() + 200000000;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) {
                bench::die("write");
            }
            done += w;
        }
    }
    close(out);
    close(in);
    return 0;
}
