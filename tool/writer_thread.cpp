#include "writer_thread.h"

#include <cstring>

#include "clock.h"
#include "coalesced.h"

void writer::fail(writer_state st)
{
    if (discarding_) {
        return;
    }
    discarding_ = true;
    in_period_ = false;
    if (st != writer_done) {
        out_.abandon();  // a temporary file stays as it is
    }
    state_.store(st, std::memory_order_release);
    pthread_kill(receiver_, RECORDER_WAKE_SIGNAL);  // it may be waiting for a datagram
}

// Reports the first write failure of the file in progress; the run ends
// when the reader of standard output is gone.
bool writer::check_writes()
{
    if (!out_.check_writes()) {
        fail(writer_failed);
        return false;
    }
    return true;
}

// The run ends when a file could not be ended or begun.
bool writer::check(output_status st)
{
    switch (st) {
    case output_status::ok:
        return true;
    case output_status::failed:
        fail(writer_failed);
        return false;
    case output_status::no_file:
        break;
    }
    fail(writer_no_file);
    return false;
}

// Writes what was gathered and releases the slots before done.
void writer::release_written(uint64_t done)
{
    if (in_period_) {
        out_.write_pending();
        (void)check_writes();
    }
    q_->release(done);
}

void writer::run()
{
    q_->make_resident();
    uint64_t from = 0, to = 0;
    int64_t wait = 0;
    for (;;) {
        // Work, or the writer's own next timer, and nothing else ends the
        // wait.
        const datagram_queue::taken got =
            q_->take(&from, &to, wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait));
        if (got == datagram_queue::taken::closed) {
            break;
        }
        if (got == datagram_queue::taken::slots) {
            for (uint64_t i = from; i < to; i++) {
                const queue_slot &e = q_->slot(i);
                if (discarding_) {
                    continue;
                }
                switch (e.kind) {
                case slot_kind::datagram:
                    if (in_period_ && !cut_ && !s_->header_mode && !out_.giving_up()) {
                        add_buffer(i, e);
                        break;
                    }
                    // Header mode, behind a cut fill, after a stop was
                    // given up on: a coalesced buffer's datagrams one by
                    // one.
                    for (uint32_t k = 0, n = coalesced_count(e.len, e.segment); k < n; k++) {
                        const queue_slot d = coalesced_datagram(e, k);
                        if (in_period_ && !cut_) {
                            add_datagram(i, d);
                        } else if (in_period_) {
                            // Behind a fill that a stop cut short: counted,
                            // not written.
                            add_unwritten(d);
                        }
                    }
                    break;
                case slot_kind::skip:
                    break;
                case slot_kind::period_begin:
                    release_written(i);
                    begin_period();
                    break;
                case slot_kind::period_end: {
                    period_mark m;
                    std::memcpy(&m, q_->bytes(i), sizeof m);
                    release_written(i);
                    end_period(m);
                    break;
                }
                case slot_kind::hangup:
                    release_written(i);
                    hangup();
                    break;
                case slot_kind::status:
                    out_.print_status(monotonic_ms());
                    break;
                }
            }
            release_written(to);
        }
        const int64_t now = monotonic_ms();
        out_.poll_hooks(now);
        out_.check_space(now, false);
        out_.notify_tick(now);
        if (in_period_ && !cut_) {
            out_.tick(now);
            // -G while no datagram comes: everything received is written.
            if (got == datagram_queue::taken::timeout) {
                bool ended = false;
                const output_status st = out_.end_if_due(now, file_frames(), &ended);
                if (ended) {
                    frames_.new_file();
                }
                (void)check(st);
            }
        }
        wait = out_.wait_ms(monotonic_ms(), in_period_ && !cut_ && !discarding_);
    }
    out_.clear_status();
    out_.end_run();
}

// Opens the output of a new file; fails the run when it cannot.
bool writer::begin_file()
{
    return check(out_.begin());
}

// Ends the file in progress (in header mode with the frame writer's
// counters).
bool writer::finish_file(summary_end end)
{
    if (!out_.finish(end, file_frames())) {
        fail(writer_failed);
        return false;
    }
    return true;
}

// Finishes the file in progress and begins the next one of the same period
// (the header-mode numbering goes on, its counters start again).
bool writer::next_file(summary_end end)
{
    const output_status st = out_.next_file(end, file_frames());
    frames_.new_file();
    return check(st);
}

void writer::begin_period()
{
    frames_.begin_period();
    out_.new_stream();
    cut_ = false;
    in_period_ = begin_file();
}

// A stop request finishes the file in progress as an idle time-out does;
// a far frame still held is a stray of this file.
void writer::end_period(const period_mark &m)
{
    if (!in_period_) {
        return;
    }
    (void)frames_.finish_period();
    if (finish_file(m.reason == period_end::stopped ? summary_end::stop : summary_end::idle)) {
        in_period_ = false;
    }
    cut_ = false;
}

// SIGHUP: with -f the file in progress is finished and the next one
// begins; without -f what is written so far is flushed (it is, at every
// batch).  The period, and with it the header-mode numbering, goes on.
void writer::hangup()
{
    if (!in_period_ || cut_ || out_.giving_up()) {
        return;
    }
    if (!s_->write_files) {
        (void)out_.flush();
        (void)check_writes();
    } else if (out_.has_datagram()) {
        (void)next_file(summary_end::hup);
    }
}

// A datagram of the file in progress that is not written: counted in it,
// its bytes (in header mode those of the slots it plans) as not written.
void writer::add_unwritten(const queue_slot &e)
{
    if (s_->header_mode) {
        frames_.add_unwritten(e);
    } else {
        out_.record_unwritten(e.data, e.len, e.arrival_ns);
    }
}

void writer::add_datagram(uint64_t at, const queue_slot &e)
{
    if (out_.giving_up()) {
        // A stop was given up on: what is left is counted in the file in
        // progress, its bytes as not written, and no further file begins.
        add_unwritten(e);
        return;
    }
    if (s_->header_mode) {
        cut_period(frames_.add(at, e));
        return;
    }
    if (out_.room() < 1) {
        release_written(at);
    }
    (void)check(out_.record(e.data, e.len, e.arrival_ns));
}

// Outside header mode: a slot's datagram, or the datagrams of a coalesced
// buffer in one go.
void writer::add_buffer(uint64_t at, const queue_slot &e)
{
    if (out_.room() < 1) {
        release_written(at);
    }
    (void)check(out_.record_coalesced(e.data, e.len, e.segment, e.arrival_ns));
}

// How a header-mode datagram ended.  A fill cut short: nothing more of the
// period is written.  On a stop request its end comes from the receiving
// side; on the idle time-out the period ends here, as if the time-out had
// come before the datagram that asked for the fill, and with -l the next
// one begins.
void writer::cut_period(fill_cut why)
{
    switch (why) {
    case fill_cut::none:
        return;
    case fill_cut::failed:
    case fill_cut::broken_pipe:
        fail(writer_failed);
        return;
    case fill_cut::no_file:
        fail(writer_no_file);
        return;
    case fill_cut::stopped:
        cut_ = true;
        return;
    case fill_cut::idle:
        break;
    }
    (void)frames_.finish_period();
    if (!finish_file(summary_end::idle)) {
        return;
    }
    in_period_ = false;
    if (s_->loop_mode) {
        begin_period();
    } else {
        fail(writer_done);
    }
}
