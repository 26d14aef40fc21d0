// A constant-bit-rate MPEG transport stream for the pacing benchmark, on
// standard output: 188-byte packets of two PIDs, PID 0x100 carrying a PCR
// every 200 packets, every packet with its continuity counter and its own
// number (32 bits, big-endian) at the start of its payload.  The packet
// count is a multiple of 7, so that the stream is whole 1316-byte blocks.
//
//   bench_tsgen BITS_PER_SECOND SECONDS > stream.ts
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kPacket = 188;
constexpr int kPcrEvery = 200;
constexpr int64_t kHz = 27000000;

void put_pcr(unsigned char *p, int64_t pcr)
{
    const int64_t base = pcr / 300 % (int64_t{1} << 33);
    const int64_t ext = pcr % 300;
    p[0] = static_cast<unsigned char>(base >> 25);
    p[1] = static_cast<unsigned char>(base >> 17);
    p[2] = static_cast<unsigned char>(base >> 9);
    p[3] = static_cast<unsigned char>(base >> 1);
    p[4] = static_cast<unsigned char>(((base & 1) << 7) | 0x7e | (ext >> 8));
    p[5] = static_cast<unsigned char>(ext & 0xff);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || std::atoll(argv[1]) <= 0 || std::atof(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: %s BITS_PER_SECOND SECONDS > stream.ts\n", argv[0]);
        return 2;
    }
    const int64_t rate = std::atoll(argv[1]);
    const double seconds = std::atof(argv[2]);
    int64_t packets = static_cast<int64_t>(static_cast<double>(rate) * seconds / (8 * kPacket));
    packets -= packets % 7;
    unsigned cc[2] = {0, 0};
    unsigned char p[kPacket];
    for (int64_t i = 0; i < packets; i++) {
        const bool pcr = i % kPcrEvery == 0;
        const int pid = pcr ? 0x100 : 0x101;
        std::memset(p, 0xff, sizeof p);
        p[0] = 0x47;
        p[1] = static_cast<unsigned char>(pid >> 8);
        p[2] = static_cast<unsigned char>(pid & 0xff);
        unsigned &counter = cc[pid - 0x100];
        int at = 4;
        if (pcr) {
            p[3] = static_cast<unsigned char>(0x30 | counter);
            p[4] = 7;     // adaptation field: flags and the PCR
            p[5] = 0x10;  // PCR_flag
            // The PCR of the packet's place at the constant rate, from a
            // start of one hour.
            put_pcr(p + 6, 3600 * kHz + i * kPacket * 8 * kHz / rate);
            at = 12;
        } else {
            p[3] = static_cast<unsigned char>(0x10 | counter);
        }
        counter = (counter + 1) & 0xf;
        const auto n = static_cast<uint32_t>(i);
        p[at] = static_cast<unsigned char>(n >> 24);
        p[at + 1] = static_cast<unsigned char>(n >> 16);
        p[at + 2] = static_cast<unsigned char>(n >> 8);
        p[at + 3] = static_cast<unsigned char>(n);
        if (std::fwrite(p, sizeof p, 1, stdout) != 1) {
            std::perror("bench_tsgen: write");
            return 1;
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
