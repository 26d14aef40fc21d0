#include "frame_sequencer.h"

#include "mcgrab.h"

namespace {

// Written for every missing frame; never the datagram buffer.
const unsigned char zero_frame[FRAME_PAYLOAD_SIZE] = {};

uint32_t read_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// The counters grow in 32-bit two's complement; going past INT32_MAX wraps
// (the report prints the count unsigned) instead of overflowing.
int32_t add_wrapping(int32_t a, uint32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + b);
}

}  // namespace

void frame_sequencer_write(frame_sequencer *seq, const unsigned char *data, int len, FILE *out)
{
    if (len != FRAME_SIZE) {
        std::fprintf(stderr, "Expected header length mismatch %d != %d!\n", len, FRAME_SIZE);
        if (len < FRAME_HEADER_SIZE) {
            return;  // no complete header: nothing to go by
        }
    }
    const uint32_t number = read_be32(data);
    const auto signed_number = static_cast<int32_t>(number);
    if (signed_number < seq->expected_seq) {
        return;  // late or repeated
    }
    if (signed_number > seq->expected_seq) {
        const uint32_t gap = number - static_cast<uint32_t>(seq->expected_seq);
        uint32_t filled = 0;
        while (filled < gap && !stop_requested && std::ferror(out) == 0) {
            std::fwrite(zero_frame, 1, sizeof zero_frame, out);
            filled++;
        }
        seq->lost_frames = add_wrapping(seq->lost_frames, filled);
        seq->expected_seq = add_wrapping(seq->expected_seq, filled);
        seq->bytes_requested += static_cast<uint64_t>(filled) * sizeof zero_frame;
        if (filled < gap) {
            return;  // stopped, or the output is gone: the period ends without this payload
        }
    }
    const auto payload = static_cast<size_t>(len - FRAME_HEADER_SIZE);
    std::fwrite(data + FRAME_HEADER_SIZE, 1, payload, out);
    seq->bytes_requested += payload;
    seq->expected_seq = add_wrapping(seq->expected_seq, 1);
}
