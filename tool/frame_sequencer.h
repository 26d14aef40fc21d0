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

// Handles one datagram of len bytes (at least 1) and updates seq.
//
// A length other than 1424 is reported on standard error ("Expected header
// length mismatch <len> != 1424!"); the datagram is handled all the same,
// except one shorter than its 16-byte header, which is then dropped.  A
// number equal to expected_seq writes the bytes after the header; a greater
// number first writes one 1408-byte zero frame per missing number (counted
// in lost_frames); a smaller one (signed comparison) is dropped.  One
// fwrite per zero frame and one per payload; write errors are left to the
// stream's owner.
//
// A stop request (stop_requested) cuts a zero fill short: the frames
// written so far are counted, and the datagram's payload is not written.
void frame_sequencer_write(frame_sequencer *seq, const unsigned char *data, int len, FILE *out);

#endif
