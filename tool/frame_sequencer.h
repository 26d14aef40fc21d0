// Header-mode frame assembly: 1424-byte frames with a 16-byte header that
// begins with a big-endian 32-bit sequence number are written as their
// 1408-byte payloads in number order, with a frame of zeros for every
// number that never arrived.
#ifndef MCGRAB_FRAME_SEQUENCER_H
#define MCGRAB_FRAME_SEQUENCER_H

#include <cstdint>
#include <cstdio>

constexpr int FRAME_SIZE = 1424;
constexpr int FRAME_HEADER_SIZE = 16;
constexpr int FRAME_PAYLOAD_SIZE = 1408;

// State of one recording period; reset to all zero when a period starts.
struct frame_sequencer {
    int32_t expected_seq;      // number expected next; the report's packet count
    int32_t lost_frames;       // zero frames written in place of missing frames
    uint64_t bytes_requested;  // bytes handed to the output stream
};

// Handles one datagram of len bytes (at least 1): writes zero frames for
// missing numbers, then its payload, to out, and updates seq.
void frame_sequencer_write(frame_sequencer *seq, const unsigned char *data, int len, FILE *out);

#endif
