// Counts the test frames a recorded file holds: records of RECSIZE bytes,
// each checked for the sequence number and marker at OFFSET (16 for whole
// datagrams, 0 for header-mode payload slots).  Prints
// "received N lost L bad B repeated R disordered D" for frames 0 .. COUNT-1:
// a frame recorded twice counts once in N and once in R; D counts the
// frames whose number is not above the one before.
//
//   bench_check FILE COUNT RECSIZE OFFSET
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <vector>

#include "bench_common.h"

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FILE COUNT RECSIZE OFFSET\n", argv[0]);
        return 2;
    }
    long count = std::atol(argv[2]);
    size_t rec = static_cast<size_t>(std::atol(argv[3]));
    size_t off = static_cast<size_t>(std::atol(argv[4]));
    if (count <= 0 || rec < off + 8) {
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        bench::die(argv[1]);
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        bench::die("fstat");
    }
    size_t size = static_cast<size_t>(st.st_size);
    std::vector<bool> seen(static_cast<size_t>(count), false);
    long received = 0, bad = 0, repeated = 0, disordered = 0;
    bool have_last = false;
    uint32_t last = 0;
    if (size > 0) {
        void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            bench::die("mmap");
        }
        const auto *p = static_cast<const unsigned char *>(map);
        for (size_t at = 0; at + rec <= size; at += rec) {
            uint32_t seq = bench::get_be32(p + at + off);
            if (bench::get_be32(p + at + off + 4) != bench::kMarker) {
                bad++;  // a zero slot, or not a test frame
                continue;
            }
            if (have_last && seq <= last) {
                disordered++;
            }
            have_last = true;
            last = seq;
            if (seq < static_cast<uint32_t>(count) && !seen[seq]) {
                seen[seq] = true;
                received++;
            } else if (seq < static_cast<uint32_t>(count)) {
                repeated++;
            }
        }
        if (size % rec != 0) {
            bad++;
        }
        munmap(map, size);
    }
    close(fd);
    std::printf("received %ld lost %ld bad %ld repeated %ld disordered %ld\n", received,
                count - received, bad, repeated, disordered);
    return 0;
}
