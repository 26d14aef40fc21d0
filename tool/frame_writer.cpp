#include "frame_writer.h"

#include <cstdio>

#include "clock.h"
#include "recording_output.h"
#include "settings.h"
#include "signal_flags.h"

namespace {

// Zero frames are written from this block, up to kZeroChunkFrames at a
// time; between chunks a longer fill checks for a failed write, a stop
// request and the idle time-out.
constexpr uint32_t kZeroChunkFrames = 64;
const unsigned char zero_block[kZeroChunkFrames * FRAME_PAYLOAD_SIZE] = {};

// The slots of the steps of plan from step `from` on, up to the next
// restart: their zero frames and payloads.
frame_counters plan_slots(const frame_plan &plan, int from)
{
    frame_counters c{};
    for (int i = from; i < plan.count && plan.steps[i].kind != FRAME_STEP_RESTART; i++) {
        if (plan.steps[i].kind == FRAME_STEP_ZEROS) {
            c.frames += plan.steps[i].zero_frames;
            c.lost += plan.steps[i].zero_frames;
        } else {
            c.frames++;
        }
    }
    return c;
}

fill_cut cut_of(output_status st)
{
    switch (st) {
    case output_status::ok:
        return fill_cut::none;
    case output_status::failed:
        return fill_cut::failed;
    case output_status::no_file:
        break;
    }
    return fill_cut::no_file;
}

}  // namespace

void frame_writer::begin_period()
{
    frame_sequencer_init(&seq_);
    held_pending_ = false;
}

const frame_counters &frame_writer::finish_period()
{
    frame_sequencer_finish(&seq_);
    return seq_.counters;
}

void frame_writer::new_file()
{
    frame_sequencer_new_file(&seq_);
}

// Writes what was gathered and releases the slots before at.
void frame_writer::release_before(uint64_t at)
{
    out_->write_pending();
    held_pending_ = false;
    q_->release(at);
}

// Room for this many vectors more; the slot at `at` is kept.
void frame_writer::make_room(uint64_t at, int vectors)
{
    if (out_->room() < vectors) {
        release_before(at);
    }
}

void frame_writer::add_unwritten(const queue_slot &e)
{
    frame_plan plan;
    frame_sequencer_plan(&seq_, e.data, static_cast<int>(e.len), &plan);
    uint64_t slots = 0;
    uint32_t payloads = 0;
    for (int k = 0; k < plan.count; k++) {
        const frame_step &step = plan.steps[k];
        slots += step.kind == FRAME_STEP_ZEROS ? step.zero_frames : 0;
        payloads += step.kind == FRAME_STEP_PAYLOAD ? 1 : 0;
    }
    slots += payloads;
    out_->unwritten(slots * FRAME_PAYLOAD_SIZE);
    if (payloads > 0) {
        out_->datagram(ns_timespec(e.arrival_ns), payloads);
    }
}

fill_cut frame_writer::add(uint64_t at, const queue_slot &e)
{
    bool wrote_slots = false;
    uint32_t payloads = 0;
    const fill_cut cut = add_frames(at, e, &wrote_slots, &payloads);
    if (cut == fill_cut::failed || cut == fill_cut::no_file) {
        return cut;  // the file in progress is gone
    }
    if (wrote_slots) {
        out_->datagram(ns_timespec(e.arrival_ns), payloads);
    }
    if (!out_->check_writes()) {
        return fill_cut::broken_pipe;
    }
    return cut;
}

// Plans a header-mode datagram and gathers the plan's slots: payloads
// straight from the queue, zero frames from the zero block.  The output
// ends a file whose -G time is up, or that -C would take past its size,
// before the datagram's slots (a datagram that brings none ends no file);
// a restart of the sender's numbering ends the file with the slots before
// it.  *wrote_slots tells whether any slot was written, *payloads how many
// payloads.
fill_cut frame_writer::add_frames(uint64_t at, const queue_slot &e, bool *wrote_slots,
                                  uint32_t *payloads)
{
    if (held_pending_) {
        release_before(at);  // the sequencer's copy of a held frame may change now
    }
    frame_plan plan;
    frame_sequencer_plan(&seq_, e.data, static_cast<int>(e.len), &plan);
    if (plan.length_mismatch) {
        out_->clear_status();
        std::fprintf(stderr, "Expected header length mismatch %u != %d!\n", e.len, FRAME_SIZE);
    }
    if (plan.count > 0 && plan.steps[0].kind != FRAME_STEP_RESTART) {
        // The planned slots belong to the next file when the output ends
        // the file in progress before them.
        const frame_counters slots = plan_slots(plan, 0);
        frame_counters done = seq_.counters;
        done.frames -= slots.frames;
        done.lost -= slots.lost;
        bool ended = false;
        const output_status st = out_->before_datagram(uint64_t{slots.frames} * FRAME_PAYLOAD_SIZE,
                                                       e.arrival_ns, &done, &ended);
        if (st != output_status::ok) {
            return cut_of(st);
        }
        if (ended) {
            frame_sequencer_new_file(&seq_);
            seq_.counters.frames = slots.frames;
            seq_.counters.lost = slots.lost;
        }
    }
    const int64_t arrival_ms = e.arrival_ns / 1000000;
    for (int k = 0; k < plan.count; k++) {
        const frame_step &step = plan.steps[k];
        switch (step.kind) {
        case FRAME_STEP_RESTART:
            // The sender restarted its numbering: the file so far is kept
            // and reported, and the next one begins here, with the held
            // frame's datagram.  On standard output the stream goes on.
            if (s_->write_files) {
                const output_status st = out_->next_file(summary_end::restart, &step.finished);
                if (st != output_status::ok) {
                    return cut_of(st);
                }
            } else {
                frame_counters &c = seq_.counters;  // one stream: the counts go on
                c.frames += step.finished.frames;
                c.lost += step.finished.lost;
                c.late += step.finished.late;
                c.stray += step.finished.stray;
                c.shorts += step.finished.shorts;
            }
            break;
        case FRAME_STEP_ZEROS: {
            uint32_t written = 0;
            const fill_cut why = add_zeros(at, step.zero_frames, arrival_ms, &written);
            *wrote_slots = true;
            if (why != fill_cut::none) {
                // The rest of this plan is not written: take it out of the
                // counters.
                frame_counters left = plan_slots(plan, k);
                left.frames -= written;
                left.lost -= written;
                seq_.counters.frames -= left.frames;
                seq_.counters.lost -= left.lost;
                return why;
            }
            break;
        }
        case FRAME_STEP_PAYLOAD:
            make_room(at, 2);
            out_->add(step.data, step.len);
            if (step.pad != 0) {
                out_->add(zero_block, step.pad);
            }
            out_->wrote(FRAME_PAYLOAD_SIZE);
            *wrote_slots = true;
            ++*payloads;
            if (step.data < e.data || step.data >= e.data + e.len) {
                held_pending_ = true;
            }
            break;
        }
    }
    return fill_cut::none;
}

// Gathers count zero frames.  A longer fill is written chunk by chunk: it
// stops at the first failed write (the frames it leaves out count as bytes
// not written), and is cut short by a closed pipe, a stop request or the
// idle time-out, counted from the datagram's arrival; *written then tells
// the frames written.
fill_cut frame_writer::add_zeros(uint64_t at, uint32_t count, int64_t arrival_ms, uint32_t *written)
{
    *written = count;
    if (count <= kZeroChunkFrames) {
        make_room(at, 1);
        out_->add(zero_block, static_cast<size_t>(count) * FRAME_PAYLOAD_SIZE);
        out_->wrote(uint64_t{count} * FRAME_PAYLOAD_SIZE);
        return fill_cut::none;
    }
    release_before(at);
    if (out_->broken_pipe()) {
        *written = 0;
        return fill_cut::broken_pipe;
    }
    const uint64_t failed_before = out_->failed_bytes();
    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t chunk = count - done < kZeroChunkFrames ? count - done : kZeroChunkFrames;
        out_->add(zero_block, static_cast<size_t>(chunk) * FRAME_PAYLOAD_SIZE);
        out_->wrote(uint64_t{chunk} * FRAME_PAYLOAD_SIZE);
        out_->write_pending();
        done += chunk;
        if (done == count) {
            break;
        }
        if (out_->broken_pipe()) {
            *written = done;
            return fill_cut::broken_pipe;
        }
        if (out_->failed_bytes() != failed_before) {
            out_->unwritten(static_cast<uint64_t>(count - done) * FRAME_PAYLOAD_SIZE);
            break;
        }
        if (stop_requested.load(std::memory_order_relaxed) != 0) {
            *written = done;
            return fill_cut::stopped;
        }
        if (s_->idle_timeout > 0 && monotonic_ms() - arrival_ms >= idle_ms) {
            *written = done;
            return fill_cut::idle;
        }
    }
    return fill_cut::none;
}
