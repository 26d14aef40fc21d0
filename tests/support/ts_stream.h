// Small MPEG transport streams for the tests of -R pcr: 188-byte packets
// at a constant bit rate, one PID carrying a PCR every few packets.
#ifndef MCGRAB_TEST_TS_STREAM_H
#define MCGRAB_TEST_TS_STREAM_H

#include <cstdint>
#include <string>

namespace tstest {

constexpr size_t kPacket = 188;
constexpr int64_t kHz = 27000000;
constexpr int64_t kWrap = (int64_t{1} << 33) * 300;

// One packet of pid; with pcr >= 0 it carries that PCR (modulo the wrap)
// in its adaptation field, with discontinuity_indicator when asked.
inline std::string packet(int pid, int64_t pcr = -1, bool discontinuity = false,
                          unsigned char fill = 0xff)
{
    std::string p(kPacket, static_cast<char>(fill));
    p[0] = 0x47;
    p[1] = static_cast<char>((pid >> 8) & 0x1f);
    p[2] = static_cast<char>(pid & 0xff);
    if (pcr < 0) {
        p[3] = 0x10;  // payload only
        return p;
    }
    pcr %= kWrap;
    const int64_t base = pcr / 300;
    const int64_t ext = pcr % 300;
    p[3] = 0x30;  // adaptation field and payload
    p[4] = 7;     // flags byte and the 6 PCR bytes
    p[5] = static_cast<char>(0x10 | (discontinuity ? 0x80 : 0));
    p[6] = static_cast<char>(base >> 25);
    p[7] = static_cast<char>(base >> 17);
    p[8] = static_cast<char>(base >> 9);
    p[9] = static_cast<char>(base >> 1);
    p[10] = static_cast<char>(((base & 1) << 7) | 0x7e | (ext >> 8));
    p[11] = static_cast<char>(ext & 0xff);
    return p;
}

// PCR ticks of one packet at bits_per_second.
inline int64_t ticks_per_packet(int64_t bits_per_second)
{
    return static_cast<int64_t>(kPacket) * 8 * kHz / bits_per_second;
}

struct stream_layout {
    int64_t bits_per_second = 3000000;
    size_t packets = 1000;
    int pcr_every = 20;  // packets
    int pcr_pid = 0x100;
    int64_t first_pcr = 0;      // PCR of packet 0
    size_t jump_at = 0;         // packet index of a jump of the PCR (0: none)
    int64_t jump = 0;           // added to the PCRs from jump_at on
    bool jump_flagged = false;  // the packet at jump_at sets discontinuity_indicator
};

// Packets 0, pcr_every, 2 * pcr_every, ... carry the PCR of their place
// at the bit rate (jump_at should be one of them); the others are of a
// second PID, which never carries a PCR.
inline std::string stream(const stream_layout &s)
{
    std::string ts;
    ts.reserve(s.packets * kPacket);
    const int64_t step = ticks_per_packet(s.bits_per_second);
    for (size_t i = 0; i < s.packets; i++) {
        if (i % static_cast<size_t>(s.pcr_every) == 0) {
            int64_t pcr = s.first_pcr + static_cast<int64_t>(i) * step;
            if (s.jump_at != 0 && i >= s.jump_at) {
                pcr += s.jump;
            }
            pcr = (pcr % kWrap + kWrap) % kWrap;
            ts += packet(s.pcr_pid, pcr, s.jump_flagged && i == s.jump_at,
                         static_cast<unsigned char>(i));
        } else {
            ts += packet(0x200, -1, false, static_cast<unsigned char>(i));
        }
    }
    return ts;
}

}  // namespace tstest

#endif
