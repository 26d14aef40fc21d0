// Placeholder: writes datagrams through unchanged until header mode lands.
#include "frame_sequencer.h"

void frame_sequencer_write(frame_sequencer *seq, const unsigned char *data, int len, FILE *out)
{
    std::fwrite(data, 1, static_cast<size_t>(len), out);
    seq->bytes_requested += static_cast<uint64_t>(len);
}
