#include "frame_sequencer.h"

#include <cstring>

namespace {

uint32_t read_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// The payload bytes of a datagram of len >= FRAME_HEADER_SIZE bytes that
// go into its slot; the rest of the slot is padding.
uint32_t slot_bytes(int len)
{
    const auto payload = static_cast<uint32_t>(len - FRAME_HEADER_SIZE);
    return payload < FRAME_PAYLOAD_SIZE ? payload : FRAME_PAYLOAD_SIZE;
}

void add_payload(frame_plan *plan, const unsigned char *data, uint32_t len)
{
    frame_step &s = plan->steps[plan->count++];
    s.kind = FRAME_STEP_PAYLOAD;
    s.data = data;
    s.len = len;
    s.pad = FRAME_PAYLOAD_SIZE - len;
}

void add_zeros(frame_plan *plan, uint32_t count)
{
    frame_step &s = plan->steps[plan->count++];
    s.kind = FRAME_STEP_ZEROS;
    s.zero_frames = count;
}

// The held frame's successor came: the sender restarted its numbering at
// the held frame, or (held_fills) the gap before the held frame is filled.
void plan_successor(frame_sequencer *seq, const unsigned char *payload, uint32_t len,
                    frame_plan *plan)
{
    if (seq->held_fills) {
        const uint32_t gap = seq->held_number - seq->expected;
        add_zeros(plan, gap);
        seq->counters.frames += gap;
        seq->counters.lost += gap;
    } else if (seq->counters.frames != 0) {
        frame_step &s = plan->steps[plan->count++];
        s.kind = FRAME_STEP_RESTART;
        s.finished = seq->counters;
        seq->counters = frame_counters{};
    }
    add_payload(plan, seq->held, seq->held_len);
    add_payload(plan, payload, len);
    seq->counters.frames += 2;
    seq->expected = seq->held_number + 2;
    seq->holding = false;
}

// A frame far from the numbering waits for the next datagram; its payload
// is copied, since the caller's buffer will hold that next datagram.
void hold(frame_sequencer *seq, uint32_t number, bool fills, const unsigned char *payload,
          uint32_t len)
{
    seq->holding = true;
    seq->held_fills = fills;
    seq->held_number = number;
    seq->held_len = len;
    std::memcpy(seq->held, payload, len);
}

}  // namespace

void frame_sequencer_init(frame_sequencer *seq)
{
    seq->expected = 0;
    seq->counters = frame_counters{};
    seq->holding = false;
    seq->held_fills = false;
    seq->held_number = 0;
    seq->held_len = 0;
}

void frame_sequencer_new_file(frame_sequencer *seq)
{
    seq->counters = frame_counters{};
}

void frame_sequencer_plan(frame_sequencer *seq, const unsigned char *data, int len,
                          frame_plan *plan)
{
    plan->count = 0;
    plan->length_mismatch = len != FRAME_SIZE;
    if (len < FRAME_HEADER_SIZE) {
        seq->counters.shorts++;  // no complete header: not a frame at all
        return;
    }
    const uint32_t number = read_be32(data);
    const unsigned char *payload = data + FRAME_HEADER_SIZE;
    const uint32_t bytes = slot_bytes(len);

    if (seq->holding) {
        if (number == seq->held_number + 1) {
            plan_successor(seq, payload, bytes, plan);
            return;
        }
        seq->holding = false;
        seq->counters.stray++;
    }

    const auto d = static_cast<int32_t>(number - seq->expected);
    if (d == 0) {
        add_payload(plan, payload, bytes);
        seq->counters.frames++;
        seq->expected = number + 1;
    } else if (d > 0 && static_cast<uint32_t>(d) <= FRAME_FILL_LIMIT) {
        const auto gap = static_cast<uint32_t>(d);
        add_zeros(plan, gap);
        add_payload(plan, payload, bytes);
        seq->counters.frames += gap + 1;
        seq->counters.lost += gap;
        seq->expected = number + 1;
    } else if (d < 0 && d >= -static_cast<int32_t>(FRAME_JUMP_LIMIT)) {
        seq->counters.late++;
    } else {
        // Far ahead (a gap filled only when the successor follows) or
        // distant (a restart when it does).
        const bool fills = d > 0 && static_cast<uint32_t>(d) <= FRAME_JUMP_LIMIT;
        hold(seq, number, fills, payload, bytes);
    }
}

void frame_sequencer_finish(frame_sequencer *seq)
{
    if (seq->holding) {
        seq->holding = false;
        seq->counters.stray++;
    }
}
