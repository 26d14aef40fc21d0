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

// Numbers compare in 32-bit serial-number arithmetic: with
// d = (int32_t)(number - expected),
//   d == 0                        the payload takes the next slot;
//   0 < d <= FRAME_FILL_LIMIT     d zero frames (counted as lost), then the
//                                 payload;
//   FRAME_FILL_LIMIT < d <= FRAME_JUMP_LIMIT
//                                 a frame far ahead: held until the next
//                                 datagram of 16 bytes or more.  When that
//                                 is its successor (number + 1), d zero
//                                 frames and both payloads are planned;
//                                 otherwise the held frame is a stray;
//   -FRAME_JUMP_LIMIT <= d < 0    a late or repeated frame: dropped, counted
//                                 in `late`;
//   any other d (INT32_MIN too)   a distant frame: never filled up to.  It
//                                 is held until the next datagram of 16
//                                 bytes or more.  When that is its
//                                 successor, the sender restarted its
//                                 numbering: both payloads are planned,
//                                 numbering goes on after the successor.
// A held frame that its successor does not follow is a stray (counted in
// `stray`, dropped), and that next datagram is planned by these rules,
// which may hold it in turn.  So no single datagram asks for more than
// FRAME_FILL_LIMIT zero frames: a longer fill takes two frames in a row.
// 0x80000000 follows 0x7fffffff, and 0 follows 0xffffffff.
//
// A frame further than FRAME_JUMP_LIMIT from the number expected next
// (ahead or behind) is never filled up to: it is either the first frame of
// a sender that restarted its numbering (when its successor follows it) or
// a stray.
constexpr uint32_t FRAME_JUMP_LIMIT = 65536;
// A gap of up to this many frames is filled at once; a longer one (up to
// FRAME_JUMP_LIMIT) only when the frame after the gap is followed by its
// successor.
constexpr uint32_t FRAME_FILL_LIMIT = 1024;

// Counters of one file (or, without files, of one report).
struct frame_counters {
    uint32_t frames;  // slots planned: payloads and zero frames
    uint32_t lost;    // zero frames planned in place of missing frames
    uint32_t late;    // late or repeated frames dropped
    uint32_t stray;   // frames far from the numbering, dropped
    uint32_t shorts;  // datagrams shorter than a frame header, dropped
};

enum frame_step_kind : int {
    // The sender restarted its numbering: the current file ends here with
    // the counters in `finished`; the steps after this one begin the next.
    // The sequencer has already begun the new file's counters (they count
    // the steps after this one), so the caller does not call
    // frame_sequencer_new_file for it.  Planned only when the current file
    // holds at least one slot: a restart before the file's first slot (the
    // first frame of a period far from 0, say) just numbers the file from
    // the restarted frames, and its counters go on.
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
    int count;  // steps in use
    frame_step steps[FRAME_PLAN_MAX_STEPS];
    bool length_mismatch;  // the datagram was not 1424 bytes long (the caller reports it)
};

// State of the numbering.  Initialise with frame_sequencer_init.
struct frame_sequencer {
    uint32_t expected;        // number expected next
    frame_counters counters;  // of the current file
    bool holding;             // a far frame waits for its successor
    bool held_fills;          // its successor fills the gap before it (no restart)
    uint32_t held_number;
    uint32_t held_len;
    unsigned char held[FRAME_PAYLOAD_SIZE];
};

// A new period: the first frame is expected to carry number 0, all counters 0.
void frame_sequencer_init(frame_sequencer *seq);

// A new file within the period, started by the caller on its own account
// (a RESTART step needs no call): the counters restart at 0, the numbering
// and a held frame go on.
void frame_sequencer_new_file(frame_sequencer *seq);

// Plans one datagram of len bytes (len >= 0) into plan and counts it in
// seq->counters.  Every frame keeps its 1408-byte slot: the payload of a
// datagram of another length is planned cut or padded with zeros to 1408
// bytes (length_mismatch is set).  A datagram shorter than its 16-byte
// header plans nothing, is counted in `shorts` only and leaves the
// numbering and a held frame as they were (length_mismatch is set).  At
// most 3 steps.  A plan asks for at most FRAME_FILL_LIMIT zero frames,
// except the one that takes a held frame and its successor: at most
// FRAME_JUMP_LIMIT zero frames, then the two payloads.  A datagram brings
// slots to the output exactly when its plan has a payload step.  A caller
// that writes only part of a plan (its period ends within a fill) takes
// the slots it left out of seq->counters (frames, and lost for zero
// frames) itself.
void frame_sequencer_plan(frame_sequencer *seq, const unsigned char *data, int len,
                          frame_plan *plan);

// The period ends: a far frame still waiting for its successor is a stray
// (counted in seq->counters.stray).  Call it before reporting the counters.
void frame_sequencer_finish(frame_sequencer *seq);

#endif
