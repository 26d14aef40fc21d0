// The recorder's writer thread: takes what the receiving thread queued
// (datagram_queue) and writes it out with vectored writes straight from the
// queue's slots, through the recording output, which owns the files (their
// ends by -G, --align and -C, rotation, reports, summaries, hooks and the
// status line).  In header mode each datagram goes through the frame
// writer.  The marks between the datagrams begin and end periods and carry
// hang-ups.
#ifndef MCGRAB_WRITER_THREAD_H
#define MCGRAB_WRITER_THREAD_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "datagram_queue.h"
#include "frame_writer.h"
#include "recording_output.h"
#include "settings.h"

struct udp_context;

// Interrupts a write of the writer thread that blocks (see give_up), and
// the wait of the receiving thread when the writer fails.
constexpr int RECORDER_WAKE_SIGNAL = SIGURG;

enum class period_end : uint32_t {
    idle,     // idle time-out
    stopped,  // stop request
};

// The details of a period's end, in the bytes of its queue slot.
struct period_mark {
    period_end reason;
};

static_assert(sizeof(period_mark) <= QUEUE_SLOT_SIZE, "a period mark fits a slot");

// How the writer is doing; anything but ok ends the run.
enum writer_state : int {
    writer_ok,
    writer_no_file,  // the temporary file cannot be created: status 255
    writer_failed,   // reported where it happened (closed pipe, refused or unnamed file): status 1
    writer_done,     // the run ended on the writer's side (a fill cut short by the
                     // idle time-out, without -l): status 0
};

class writer {
public:
    // give_up: set by the receiving thread when a stop is given up on;
    // queue_drops: its count of the datagrams the full queue dropped.
    writer(const mcgrab_settings *s, datagram_queue *q, const std::atomic<bool> *give_up,
           const std::atomic<uint32_t> *queue_drops)
        : s_(s), q_(q), out_(s, give_up, queue_drops), frames_(s, &out_, q)
    {}

    // Called on the receiving thread, which the writer wakes when it fails.
    bool start(udp_context *ctx, int64_t now_ms)
    {
        receiver_ = pthread_self();
        return out_.start(ctx, now_ms);
    }
    // The thread's body: until the queue is closed and everything taken.
    void run();
    int state() const { return state_.load(std::memory_order_acquire); }
    // READY and STOPPING come from the receiving thread.
    const service_notifier &notifier() const { return out_.notifier(); }

private:
    void release_written(uint64_t done);
    void fail(writer_state st);
    bool check_writes();
    bool check(output_status st);

    void begin_period();
    bool begin_file();
    bool finish_file(summary_end end);
    bool next_file(summary_end end);
    void end_period(const period_mark &m);
    void hangup();

    void add_datagram(uint64_t at, const queue_slot &e);
    void add_buffer(uint64_t at, const queue_slot &e);
    void add_unwritten(const queue_slot &e);
    void cut_period(fill_cut why);
    const frame_counters *file_frames() const
    {
        return s_->header_mode ? &frames_.counters() : nullptr;
    }

    const mcgrab_settings *s_;
    datagram_queue *q_;
    recording_output out_;
    frame_writer frames_;  // header mode
    std::atomic<int> state_{writer_ok};
    pthread_t receiver_{};
    bool discarding_ = false;  // the run ends: nothing more is written
    bool in_period_ = false;
    bool cut_ = false;  // the period was cut short within a fill: nothing more of it is written
};

#endif
