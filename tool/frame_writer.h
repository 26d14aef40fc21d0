// Header mode on the writer's side: each datagram taken from the queue is
// planned with the frame sequencer, and the plan is carried out into the
// recording output: payloads straight from the queue's slots, gaps filled
// with zero frames chunk by chunk, a restart of the sender's numbering
// ending the file in progress.  This unit alone owns the sequencer and with
// it the counters of the file in progress; the writer thread reads them
// when a file ends and says when a period or a file begins.
#ifndef MCGRAB_FRAME_WRITER_H
#define MCGRAB_FRAME_WRITER_H

#include <cstdint>

#include "datagram_queue.h"
#include "frame_sequencer.h"

struct mcgrab_settings;
class recording_output;

// How the carrying out of a datagram's plan ended.
enum class fill_cut {
    none,
    stopped,      // a stop request within a fill
    idle,         // the idle time-out within a fill, counted from the datagram's arrival
    broken_pipe,  // standard output's reader is gone
    failed,       // the file in progress is gone (reported): status 1
    no_file,      // the next file cannot be created (reported): status 255
};

class frame_writer {
public:
    // out: where the slots go; q: the queue the datagrams are in, whose
    // slots are released once what they hold is written.
    frame_writer(const mcgrab_settings *s, recording_output *out, datagram_queue *q)
        : s_(s), out_(out), q_(q)
    {}

    // A new period: numbering from 0, every counter 0.
    void begin_period();
    // The period ends: a far frame still held is a stray of the file in
    // progress.  Returns the counters of that file.
    const frame_counters &finish_period();
    // A new file within the period: its counters start at 0, the numbering
    // goes on.
    void new_file();
    // The counters of the file in progress.
    const frame_counters &counters() const { return seq_.counters; }

    // Writes the datagram of slot `at` of the queue: plans it, lets the
    // output end a file that -G or -C ends before its slots, and writes the
    // slots.  A datagram that brings slots is counted as one of the file
    // (its first names the file); a late, repeated, stray, held or short
    // one only in the counters.  Anything but none: the period, or the
    // run, ends (the counters then hold only the slots written).
    fill_cut add(uint64_t at, const queue_slot &e);

    // After a stop was given up on: the datagram's slots are counted in
    // the file in progress as bytes not written.
    void add_unwritten(const queue_slot &e);

private:
    fill_cut add_frames(uint64_t at, const queue_slot &e, bool *wrote_slots, uint32_t *payloads);
    fill_cut add_zeros(uint64_t at, uint32_t count, int64_t arrival_ms, uint32_t *written);
    void release_before(uint64_t at);
    void make_room(uint64_t at, int vectors);

    const mcgrab_settings *s_;
    recording_output *out_;
    datagram_queue *q_;
    frame_sequencer seq_{};
    // A payload planned from the sequencer's own copy of a held frame is
    // waiting to be written: write it before the sequencer plans again.
    bool held_pending_ = false;
};

#endif
