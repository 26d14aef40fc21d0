// Header-mode frame assembly.  Frames of 1424 bytes carry a 16-byte header
// that begins with a big-endian 32-bit sequence number, then a 1408-byte
// payload.  The sequencer plans, for each datagram, the 1408-byte slots the
// output gets: payloads in number order, one zero frame for every number
// that never arrived.  It is a pure unit: it performs no I/O, reads no
// global state and allocates nothing; the caller writes what it plans.
#ifndef MCGRAB_FRAME_SEQUENCER_H
#define MCGRAB_FRAME_SEQUENCER_H

#include <cstdint>

constexpr int FRAME_SIZE = 1424;
constexpr int FRAME_HEADER_SIZE = 16;
constexpr int FRAME_PAYLOAD_SIZE = 1408;

// A frame further than this from the number expected next (ahead or
// behind, in serial-number arithmetic) is never filled up to: it is either
// the first frame of a sender that restarted its numbering (when its
// successor follows it) or a stray.
constexpr uint32_t FRAME_JUMP_LIMIT = 65536;

// Counters of one file (or, without files, of one report).
struct frame_counters {
    uint32_t frames;  // slots planned: payloads and zero frames
    uint32_t lost;    // zero frames planned in place of missing frames
    uint32_t late;    // late or repeated frames dropped
    uint32_t stray;   // frames far from the numbering, dropped
};

enum frame_step_kind : int {
    // The sender restarted its numbering: the current file ends here with
    // the counters in `finished`; the steps after this one begin the next.
    FRAME_STEP_RESTART,
    // `zero_frames` slots of 1408 zero bytes.
    FRAME_STEP_ZEROS,
    // One slot: `len` bytes from `data`, then `pad` zero bytes
    // (len + pad == FRAME_PAYLOAD_SIZE).  `data` points into the datagram
    // handed to frame_sequencer_plan or into the sequencer itself, and stays
    // valid until the next call on the sequencer.
    FRAME_STEP_PAYLOAD,
};

struct frame_step {
    frame_step_kind kind;
    uint32_t zero_frames;       // FRAME_STEP_ZEROS
    const unsigned char *data;  // FRAME_STEP_PAYLOAD
    uint32_t len;               // FRAME_STEP_PAYLOAD
    uint32_t pad;               // FRAME_STEP_PAYLOAD
    frame_counters finished;    // FRAME_STEP_RESTART
};

constexpr int FRAME_PLAN_MAX_STEPS = 4;

// What one datagram asks of the output, in order.
struct frame_plan {
    int count;                              // steps in use
    frame_step steps[FRAME_PLAN_MAX_STEPS];
    bool length_mismatch;  // the datagram was not 1424 bytes long (the caller reports it)
};

// State of the numbering.  Initialise with frame_sequencer_init.
struct frame_sequencer {
    uint32_t expected;        // number expected next
    frame_counters counters;  // of the current file
    bool holding;             // a far frame waits for its successor
    uint32_t held_number;
    uint32_t held_len;
    unsigned char held[FRAME_PAYLOAD_SIZE];
};

// A new period: the first frame is expected to carry number 0, all counters 0.
void frame_sequencer_init(frame_sequencer *seq);

// A new file within the period: the counters restart at 0, the numbering
// goes on.
void frame_sequencer_new_file(frame_sequencer *seq);

// Plans one datagram of len bytes (len >= 0) into plan.  A datagram shorter
// than its 16-byte header plans nothing (length_mismatch is set).
void frame_sequencer_plan(frame_sequencer *seq, const unsigned char *data, int len,
                          frame_plan *plan);

// The period ends: a far frame still waiting for its successor is a stray.
void frame_sequencer_finish(frame_sequencer *seq);

#endif
