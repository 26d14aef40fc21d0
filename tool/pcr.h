// The stream clock of an MPEG transport stream, from its program clock
// reference (PCR): for every byte offset of the stream, the time at which
// that byte is due, in 27 MHz ticks from the first PCR.
//
// The clock follows the first PID that carries a PCR.  Between two PCRs of
// that PID the time grows linearly with the byte offset.  A PCR whose
// packet sets discontinuity_indicator, one that lies more than one second
// after the previous one, or one that lies before it (the 2^33 wrap of the
// PCR base taken into account), starts a new time base: the bytes since the
// previous PCR then take the time the last regular interval's byte rate
// gives them, and the clock goes on from there.  Bytes before the first PCR
// and after the last one take the byte rate of the nearest interval.
#ifndef MCGRAB_PCR_H
#define MCGRAB_PCR_H

#include <cstddef>
#include <cstdint>
#include <deque>

constexpr int TS_SYNC_BYTE = 0x47;
constexpr int64_t PCR_HZ = 27000000;                    // PCR ticks per second
constexpr int64_t PCR_WRAP = (int64_t{1} << 33) * 300;  // PCR values are modulo this
constexpr int64_t PCR_MAX_STEP = PCR_HZ;                // a larger step is a discontinuity
// How far -R pcr looks into standard input for the first PCR, and ahead of
// the datagram in hand for the next one.  The 4194304 bytes are named in a
// message of mcgrab(1), DIAGNOSTICS.
constexpr size_t PCR_SEARCH_LIMIT = 4 * 1024 * 1024;
// Packets in a row whose sync bytes take a packet boundary (see
// pcr_clock_scan).
constexpr int PCR_SYNC_PACKETS = 5;

// A PCR seen in the stream: the offset of its packet's first byte, and the
// stream clock there.
struct pcr_point {
    uint64_t offset;
    int64_t ticks;
};

struct pcr_clock {
    uint64_t scanned = 0;     // offset of the next byte to look at
    bool in_sync = false;     // scanned stands on a packet boundary
    int pid = -1;             // the PID followed; -1 before the first PCR
    int64_t last_pcr = 0;     // PCR value of the latest point
    int64_t rate_ticks = 0;   // the last regular interval: ticks ...
    uint64_t rate_bytes = 0;  // ... for that many bytes; 0 = none yet
    uint64_t pcr_count = 0;   // PCRs taken, for the caller's reports
    uint64_t discontinuities = 0;
    std::deque<pcr_point> points;  // the ones still needed, in stream order
};

// Looks at the stream bytes [offset, offset + len), which must begin at or
// before c->scanned and hold every byte from there on that the caller has.
// Parses each whole 188-byte packet from c->scanned on; a packet needs the
// sync byte 0x47.  At the start and after a loss of sync the next packet
// boundary is taken where sync bytes begin PCR_SYNC_PACKETS packets in a row
// (with at_end, fewer when the input ends before), so that bytes which are
// no transport stream do not pass for a packet with a PCR.  Packets with
// transport_error_indicator set are skipped.
void pcr_clock_scan(pcr_clock *c, const unsigned char *data, uint64_t offset, size_t len,
                    bool at_end);

// The stream clock at byte offset x.  Returns false while it is not yet
// known: when no PCR after x has been scanned, or none before x that gives
// a rate, unless final is set (end of input, or no more look-ahead); with
// final, x beyond the last PCR takes the last regular rate (the last PCR's
// time when there is none), and false means there is no PCR at all.
bool pcr_clock_ticks(const pcr_clock *c, uint64_t x, bool final, int64_t *ticks);

// Drops the points that no offset from x on needs.
void pcr_clock_forget(pcr_clock *c, uint64_t x);

// Reads the PCR of one 188-byte packet.  Returns true and sets *pcr (27 MHz
// ticks, base * 300 + extension), *pid and *discontinuity when the packet
// carries one.
bool ts_packet_pcr(const unsigned char *packet, int64_t *pcr, int *pid, bool *discontinuity);

#endif
