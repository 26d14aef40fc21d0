// Receive mode: recording periods to standard output or to log files.
//
// Two threads share the work, joined by a bounded queue (datagram_queue):
// this one receives datagrams in batches straight into the queue's slots,
// keeps only those sent to one of the groups (and with -s from one of the
// sources), and decides where periods end (stop request or --duration,
// idle time-out, the count of -c) and when SIGHUP came; the writer thread
// plans header-mode frames, writes what is queued with vectored writes
// straight from the slots, and owns the files (recording_output: their
// ends, rotation, reports, summaries, hooks and the status line).  The
// receiving never waits for the output: when the queue is full, the
// datagrams wait in the socket while it has room, and those that then find
// no room are counted and reported.  A stop request still takes what the
// socket holds at that moment.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "datagram_queue.h"
#include "frame_sequencer.h"
#include "mcast.h"
#include "mcgrab.h"
#include "pacer.h"  // monotonic_ns
#include "receiver_failure.h"
#include "report.h"
#include "recording_output.h"
#include "sources.h"

std::atomic<int> stop_requested{0};

std::atomic<int> hup_requested{0};

extern "C" void stop_signal_handler(int)
{
    stop_requested.store(1, std::memory_order_relaxed);
}

extern "C" void hup_signal_handler(int)
{
    hup_requested.store(1, std::memory_order_relaxed);
}

namespace {

// Interrupts a write of the writer thread that blocks (see give_up).
constexpr int kWakeSignal = SIGURG;

extern "C" void wake_signal_handler(int) {}

constexpr int kReceiveWaitUs = 1000;       // each wait for datagrams; then the checks
constexpr int kBatch = 64;                 // datagrams per receive at most
constexpr size_t kLongRoom = 65536;        // where the rest of a datagram longer than a slot goes
constexpr size_t kWakeBytes = 256 * 1024;  // the writer is woken for this much data
constexpr int64_t kWakeMs = 10;            // or when the oldest has waited this long
constexpr int kDrainAfterStopMs = 750;     // what is left to write after a stop may take this long
// A stop request still takes what the socket holds at that moment.  A
// datagram of it that finds the queue full waits for room up to this long
// after the request (the writer gives up at kDrainAfterStopMs and then goes
// through the queue without writing); then it counts as dropped by the queue.
constexpr int kStopTakeMs = 900;
// Bytes of the receive buffer a datagram takes beyond its own at least (the
// kernel's record of it is larger): what a stop takes is bounded by the
// buffer's use at the request.
constexpr uint64_t kDatagramOverhead = 64;
constexpr int kWriterTickMs = 10;
constexpr int kHupDrainBatches = 64;  // received at most before a hang-up is queued
// After a batch of fewer than kGatherBelow datagrams the receiving thread
// pauses kGatherNs, where the receive buffer holds at least kGatherBuffer
// bytes (several milliseconds of any stream).
constexpr int kGatherBelow = 16;
constexpr long kGatherNs = 200000;
constexpr int kGatherBuffer = 1 << 20;  // the writer's checks (-G, status line) while idle
// The monotonic clock when the process started (--duration counts from
// here): taken as the program's globals are initialised.
const int64_t process_start_ns = monotonic_ns();

// The message number of a further group that cannot be joined, fixed by
// mcgrab(1), DIAGNOSTICS ("err:mcgrab:105: ... Cannot join multicast group !"),
// reported as the library reports its fatal errors (report.h), then abort(3)
// without any clean-up.  A message number names the message, it is not a
// line of this file.
constexpr const char *kModule = "mcgrab";
constexpr int kMessageJoinFailed = 105;

// Zero frames are written from this block, up to kZeroChunkFrames at a
// time; between chunks a longer fill checks for a failed write, a stop
// request and the idle time-out.
constexpr uint32_t kZeroChunkFrames = 64;
const unsigned char zero_block[kZeroChunkFrames * FRAME_PAYLOAD_SIZE] = {};

int64_t monotonic_ms()
{
    return monotonic_ns() / 1000000;
}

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

// Why a zero fill ended before its last frame.
enum class fill_cut {
    none,
    stopped,      // a stop request
    idle,         // the idle time-out, counted from the datagram that asked for it
    broken_pipe,  // standard output's reader is gone
    failed,       // the file in progress is gone (reported)
};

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

// ---- The writer thread ------------------------------------------------------

class writer {
public:
    writer(const mcgrab_settings *s, datagram_queue *q, const std::atomic<bool> *give_up,
           const std::atomic<uint32_t> *queue_drops)
        : s_(s), q_(q), out_(s, give_up, queue_drops)
    {}

    bool start(udp_context *ctx, int64_t now_ms) { return out_.start(ctx, now_ms); }
    void run();
    int state() const { return state_.load(std::memory_order_acquire); }

private:
    void release_written(uint64_t done);
    void make_room(uint64_t at, int vectors);
    void fail(writer_state st);
    bool check_writes();

    void begin_period();
    bool begin_file();
    bool finish_file(summary_end end, const frame_counters &frames);
    bool next_file(summary_end end);
    void end_period(const period_mark &m);
    void hangup();

    void add_datagram(uint64_t at, const queue_slot &e);
    void add_frame(uint64_t at, const queue_slot &e, const struct timespec &arrival);
    fill_cut add_frames(uint64_t at, const queue_slot &e, int64_t arrival_ms, bool *wrote_slots,
                        uint32_t *payloads);
    fill_cut add_zeros(uint64_t at, uint32_t count, int64_t arrival_ms, uint32_t *written);
    void cut_period(fill_cut why);

    const mcgrab_settings *s_;
    datagram_queue *q_;
    recording_output out_;
    std::atomic<int> state_{writer_ok};
    bool discarding_ = false;  // the run ends: nothing more is written
    bool in_period_ = false;
    bool cut_ = false;  // the period was cut short within a fill: nothing more of it is written
    // The numbering of the period; its counters are those of the file in
    // progress.
    frame_sequencer seq_{};
    // A payload planned from the sequencer's own copy of a held frame is
    // waiting to be written: write it before the sequencer plans again.
    bool held_pending_ = false;
};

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

// Writes what was gathered and releases the slots before done.
void writer::release_written(uint64_t done)
{
    if (in_period_) {
        out_.write_pending();
        (void)check_writes();
    }
    held_pending_ = false;
    q_->release(done);
}

// Room for this many vectors more; the slot at `at` is kept.
void writer::make_room(uint64_t at, int vectors)
{
    if (out_.room() < vectors) {
        release_written(at);
    }
}

void writer::run()
{
    q_->make_resident();
    uint64_t from = 0, to = 0;
    for (;;) {
        const datagram_queue::taken got = q_->take(&from, &to, kWriterTickMs);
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
                    if (in_period_ && !cut_) {
                        add_datagram(i, e);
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
                }
            }
            release_written(to);
        }
        const int64_t now = monotonic_ms();
        out_.poll_hooks(now);
        if (in_period_ && !cut_) {
            out_.tick(now);
            // -G while no datagram comes: everything received is written.
            if (got == datagram_queue::taken::timeout && out_.time_up(now) && !out_.giving_up()) {
                (void)next_file(summary_end::rotate);
            }
        }
    }
    out_.clear_status();
    out_.end_run();
}

// Opens the output of a new file; fails the run when it cannot.
bool writer::begin_file()
{
    switch (out_.begin()) {
    case output_begin::ok:
        return true;
    case output_begin::refused:
        fail(writer_failed);
        return false;
    case output_begin::no_file:
        break;
    }
    fail(writer_no_file);
    return false;
}

// Ends the file in progress with the given header-mode counters.
bool writer::finish_file(summary_end end, const frame_counters &frames)
{
    if (!out_.finish(end, s_->header_mode ? &frames : nullptr)) {
        fail(writer_failed);
        return false;
    }
    return true;
}

// Finishes the file in progress and begins the next one of the same period
// (the header-mode numbering goes on, its counters start again).
bool writer::next_file(summary_end end)
{
    if (!finish_file(end, seq_.counters)) {
        return false;
    }
    frame_sequencer_new_file(&seq_);
    return begin_file();
}

void writer::begin_period()
{
    frame_sequencer_init(&seq_);
    held_pending_ = false;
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
    frame_sequencer_finish(&seq_);
    if (finish_file(m.reason == period_end::stopped ? summary_end::stop : summary_end::idle,
                    seq_.counters)) {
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

void writer::add_datagram(uint64_t at, const queue_slot &e)
{
    struct timespec arrival;
    arrival.tv_sec = static_cast<time_t>(e.arrival_ns / 1000000000);
    arrival.tv_nsec = static_cast<long>(e.arrival_ns % 1000000000);
    if (out_.giving_up()) {
        // A stop was given up on: what is left is counted in the file in
        // progress, its bytes as not written, and no further file begins.
        uint64_t slots = 1;
        uint32_t payloads = 1;
        if (s_->header_mode) {
            frame_plan plan;
            frame_sequencer_plan(&seq_, e.data, static_cast<int>(e.len), &plan);
            slots = 0;
            payloads = 0;
            for (int k = 0; k < plan.count; k++) {
                const frame_step &step = plan.steps[k];
                slots += step.kind == FRAME_STEP_ZEROS ? step.zero_frames : 0;
                payloads += step.kind == FRAME_STEP_PAYLOAD ? 1 : 0;
            }
            slots += payloads;
        }
        out_.unwritten(s_->header_mode ? slots * FRAME_PAYLOAD_SIZE : e.len);
        if (payloads > 0) {
            out_.datagram(arrival, payloads);
        }
        return;
    }
    if (s_->header_mode) {
        add_frame(at, e, arrival);
        return;
    }
    // -G by the datagram's arrival: one that comes SECONDS after the
    // file's first begins the next file.
    if (out_.time_up_ns(e.arrival_ns) && !next_file(summary_end::rotate)) {
        return;
    }
    if (out_.full_before(e.len) && !next_file(summary_end::rotate)) {
        return;
    }
    make_room(at, 1);
    out_.add(e.data, e.len);
    out_.wrote(e.len);
    out_.datagram(arrival);
    (void)check_writes();
}

// A header-mode datagram: only one that brings slots counts as a datagram
// of the file (its first names the file); a late, repeated, stray, held or
// short one is only counted in the sequencer's counters.
void writer::add_frame(uint64_t at, const queue_slot &e, const struct timespec &arrival)
{
    bool wrote_slots = false;
    uint32_t payloads = 0;
    const fill_cut cut = add_frames(at, e, e.arrival_ns / 1000000, &wrote_slots, &payloads);
    if (cut == fill_cut::failed) {
        return;  // the file in progress is gone
    }
    if (wrote_slots) {
        out_.datagram(arrival, payloads);
    }
    if (!check_writes()) {
        return;
    }
    if (cut != fill_cut::none) {
        cut_period(cut);  // a stop request or the idle time-out within a fill
    }
}

// Plans a header-mode datagram and gathers the plan's slots: payloads
// straight from the queue, zero frames from the zero block.  A file whose
// -G time is up, or that -C would take past its size, ends before the
// datagram's slots (a datagram that brings none ends no file); a restart
// of the sender's numbering ends the file with the slots before it.
// *wrote_slots tells whether any slot was written, *payloads how many
// payloads.  Returns why the period ends within a fill (the counters then
// hold only the slots written), or failed when the file in progress is
// gone.
fill_cut writer::add_frames(uint64_t at, const queue_slot &e, int64_t arrival_ms, bool *wrote_slots,
                            uint32_t *payloads)
{
    if (held_pending_) {
        release_written(at);  // the sequencer's copy of a held frame may change now
    }
    frame_plan plan;
    frame_sequencer_plan(&seq_, e.data, static_cast<int>(e.len), &plan);
    if (plan.length_mismatch) {
        out_.clear_status();
        std::fprintf(stderr, "Expected header length mismatch %u != %d!\n", e.len, FRAME_SIZE);
    }
    if (plan.count > 0 && plan.steps[0].kind != FRAME_STEP_RESTART) {
        const frame_counters slots = plan_slots(plan, 0);
        if (out_.time_up_ns(e.arrival_ns) ||
            out_.full_before(uint64_t{slots.frames} * FRAME_PAYLOAD_SIZE)) {
            // The planned slots belong to the next file.
            frame_counters done = seq_.counters;
            done.frames -= slots.frames;
            done.lost -= slots.lost;
            if (!finish_file(summary_end::rotate, done) || !begin_file()) {
                return fill_cut::failed;
            }
            frame_sequencer_new_file(&seq_);
            seq_.counters.frames = slots.frames;
            seq_.counters.lost = slots.lost;
        }
    }
    for (int k = 0; k < plan.count; k++) {
        const frame_step &step = plan.steps[k];
        switch (step.kind) {
        case FRAME_STEP_RESTART:
            // The sender restarted its numbering: the file so far is kept
            // and reported, and the next one begins here, with the held
            // frame's datagram.  On standard output the stream goes on.
            if (s_->write_files) {
                if (!finish_file(summary_end::restart, step.finished) || !begin_file()) {
                    return fill_cut::failed;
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
            out_.add(step.data, step.len);
            if (step.pad != 0) {
                out_.add(zero_block, step.pad);
            }
            out_.wrote(FRAME_PAYLOAD_SIZE);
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
fill_cut writer::add_zeros(uint64_t at, uint32_t count, int64_t arrival_ms, uint32_t *written)
{
    *written = count;
    if (count <= kZeroChunkFrames) {
        make_room(at, 1);
        out_.add(zero_block, static_cast<size_t>(count) * FRAME_PAYLOAD_SIZE);
        out_.wrote(uint64_t{count} * FRAME_PAYLOAD_SIZE);
        return fill_cut::none;
    }
    release_written(at);
    if (discarding_) {
        return fill_cut::failed;
    }
    const uint64_t failed_before = out_.failed_bytes();
    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t chunk = count - done < kZeroChunkFrames ? count - done : kZeroChunkFrames;
        out_.add(zero_block, static_cast<size_t>(chunk) * FRAME_PAYLOAD_SIZE);
        out_.wrote(uint64_t{chunk} * FRAME_PAYLOAD_SIZE);
        out_.write_pending();
        done += chunk;
        if (done == count) {
            break;
        }
        if (out_.broken_pipe()) {
            *written = done;
            return fill_cut::broken_pipe;
        }
        if (out_.failed_bytes() != failed_before) {
            out_.unwritten(static_cast<uint64_t>(count - done) * FRAME_PAYLOAD_SIZE);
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

// A fill was cut short: nothing more of the period is written.  On a stop
// request its end comes from the receiving side; on the idle time-out the
// period ends here, as if the time-out had come before the datagram that
// asked for the fill, and with -l the next one begins.
void writer::cut_period(fill_cut why)
{
    switch (why) {
    case fill_cut::none:
    case fill_cut::failed:
        return;
    case fill_cut::broken_pipe:
        fail(writer_failed);
        return;
    case fill_cut::stopped:
        cut_ = true;
        return;
    case fill_cut::idle:
        break;
    }
    frame_sequencer_finish(&seq_);
    if (!finish_file(summary_end::idle, seq_.counters)) {
        return;
    }
    in_period_ = false;
    if (s_->loop_mode) {
        begin_period();
    } else {
        fail(writer_done);
    }
}

// ---- The receiving thread ---------------------------------------------------

class recorder {
public:
    explicit recorder(const mcgrab_settings *s) : s_(s), writer_(s, &q_, &give_up_, &queue_drops_)
    {}

    int run();

private:
    enum class outcome { idle, stopped, writer_failed };

    bool open_receiver();
    void set_receive_buffer();
    void join_groups();
    outcome receive_period();
    enum class batch_result { nothing, recorded, held_back };
    batch_result receive_batch(int max, int64_t *now, int wait_us);
    bool socket_has_room();
    bool addressed_to_a_group(const udp_datagram &d) const;
    bool queue_may_free();
    void take_what_the_socket_holds();
    int brings_output(const unsigned char *data, uint32_t len);
    bool push_mark(slot_kind kind, const period_mark *m);
    void wake_writer();
    void wait_for_writer();
    bool stop_deadline_passed();

    const mcgrab_settings *s_;
    udp_context *ctx_ = nullptr;
    datagram_queue q_;
    std::atomic<bool> give_up_{false};
    std::atomic<uint32_t> queue_drops_{0};  // of the whole run; the writer reports them per file
    writer writer_;
    std::thread writer_thread_;

    std::vector<struct in6_addr> groups_;  // every group in use
    bool several_groups_ = false;
    bool gather_ = false;  // the receive buffer is large enough to gather batches in
    // Header mode: the numbering as the writer's sequencer sees it, fed the
    // same datagrams in the same order from the same period begin.
    frame_sequencer probe_{};

    // Receiving.
    udp_datagram dgrams_[kBatch]{};
    struct iovec iov_[kBatch][2]{};
    // kBatch areas of kLongRoom bytes, left uninitialised: only what long
    // datagrams touch becomes resident.
    std::unique_ptr<unsigned char[]> long_room_;
    uint64_t unwoken_bytes_ = 0;  // committed since the writer was last woken
    int64_t unwoken_since_ = 0;
    int64_t stop_seen_ms_ = -1;
    bool taking_rest_ = false;    // a stop request takes what the socket holds
    uint64_t socket_bytes_ = 0;   // taken from the socket, with kDatagramOverhead each
    uint64_t queued_ = 0;         // datagrams queued to be written in the whole run (-c)
    bool count_reached_ = false;  // -c: as many as it asks for are queued
};

bool recorder::open_receiver()
{
    ctx_ = s_->source_count > 0 ? open_source_receiver(s_)  // -s: joins every group itself
           : several_groups_    ? client_udp_open_any(&groups_[0], s_->port, s_->ifname)
                                : client_udp_open(&groups_[0], s_->port, s_->ifname);
    if (ctx_ == nullptr && s_->source_count == 0) {
        report_receiver_failure(s_, several_groups_, errno);
    }
    if (ctx_ != nullptr && s_->source_count == 0 && !several_groups_) {
        // Bound to its one group and checking no sender: the addresses of
        // the datagrams tell nothing.
        (void)udp_set_batch_addresses(ctx_, 0);
    }
    return ctx_ != nullptr;
}

// -b: one notice line when the kernel grants less than asked.
void recorder::set_receive_buffer()
{
    if (s_->rcvbuf <= 0) {
        return;  // keep the buffer the endpoint was opened with
    }
    int granted = udp_set_receive_buffer(ctx_, s_->rcvbuf);
    if (granted < 0) {
        std::perror("setsockopt(SO_RCVBUF)");
        return;
    }
    gather_ = granted >= kGatherBuffer;
    if (granted < s_->rcvbuf) {
        std::fprintf(stderr,
                     "mcgrab: receive buffer of %d bytes granted instead of %d; raise the sysctl "
                     "net.core.rmem_max for more\n",
                     granted, s_->rcvbuf);
    }
}

void recorder::join_groups()
{
    struct sockaddr_in6 join_addr {};
    join_addr.sin6_family = AF_INET6;
    join_addr.sin6_port = htons(static_cast<uint16_t>(s_->port));
    for (int i = 1; s_->source_count == 0 && i < s_->received_group_count; i++) {
        print_group_line(s_->groups[i].text);
        join_addr.sin6_addr = groups_[static_cast<size_t>(i)];
        if (udp_join_multicast_group(ctx_->sock, static_cast<int>(ctx_->ifindex),
                                     reinterpret_cast<const struct sockaddr *>(&join_addr)) < 0) {
            mcast_report::fatal(kModule, kMessageJoinFailed, "Cannot join multicast group !\n");
        }
    }
}

// Only datagrams sent to one of the groups are recorded: not those sent to
// this host's own address and port (a socket bound to the wildcard address
// for several groups gets them too), nor those of other groups.
bool recorder::addressed_to_a_group(const udp_datagram &d) const
{
    if (s_->source_count > 0 &&
        !source_filter_allows(s_, reinterpret_cast<const struct sockaddr *>(&d.from))) {
        return false;  // the kernel's source filter passes unicast datagrams to the port
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&d.dest)) {
        // The kernel did not tell: a socket bound to its one group gets
        // nothing else.
        return !several_groups_;
    }
    for (const auto &g : groups_) {
        if (std::memcmp(&g, &d.dest, sizeof g) == 0) {
            return true;
        }
    }
    return false;
}

// How many datagrams a datagram handed to the writer brings to the output
// (and so whether it starts or keeps a period alive): 1, and in header mode
// the datagrams whose payloads its plan writes: none for a late, repeated,
// stray or short one, or a far frame held for its successor; 2 for the
// successor that brings the held frame along.  -c counts them, as the
// summary's "datagrams" does.  This side's sequencer gets exactly the
// datagrams queued for the writer's, so the two agree.  Those the full
// queue drops reach neither; when the writer ends a period itself within
// a fill, its numbering starts again while this one goes on until the
// period's end: a datagram may then keep the period alive that the writer
// drops, and a file that gets no slot leaves nothing.
int recorder::brings_output(const unsigned char *data, uint32_t len)
{
    if (!s_->header_mode) {
        return 1;
    }
    frame_plan plan;
    frame_sequencer_plan(&probe_, data, static_cast<int>(len), &plan);
    int payloads = 0;
    for (int k = 0; k < plan.count; k++) {
        if (plan.steps[k].kind == FRAME_STEP_PAYLOAD) {
            payloads++;
        }
    }
    return payloads;
}

// While the queue is full: true when the socket's receive buffer has room
// for a good part of what it may hold, so that nothing is lost yet by
// leaving the datagrams there.  Once it is near full, datagrams are taken
// (and, finding no room in the queue, counted as dropped), so that the
// count tells where the loss came from.
bool recorder::socket_has_room()
{
    uint32_t used = 0, size = 0;
    if (udp_receive_buffer_use(ctx_, &used, &size) != 0) {
        return false;
    }
    return used < size - size / 4;
}

// While the queue is full: true when waiting for the writer to release
// slots loses nothing.  Before a stop request that is while the socket has
// room; after it, until kStopTakeMs (from kDrainAfterStopMs on the writer
// gives up its writes and releases what is queued at once).
bool recorder::queue_may_free()
{
    if (!taking_rest_) {
        return socket_has_room();
    }
    if (stop_deadline_passed()) {
        pthread_kill(writer_thread_.native_handle(), kWakeSignal);
    }
    return monotonic_ms() - stop_seen_ms_ < kStopTakeMs;
}

// Receives one batch into the queue.  When it is full, waits a moment for
// the writer while that loses nothing (held_back), else receives the batch
// only to count what finds no room.  recorded: a datagram that brings
// something to the output came (see brings_output); in header mode a batch
// dropped whole counts as held_back.  *now is the time the receive (or the
// wait) returned.  Once -c has its count, nothing more is received.
recorder::batch_result recorder::receive_batch(int max, int64_t *now, int wait_us)
{
    if (count_reached_) {
        *now = monotonic_ms();
        return batch_result::nothing;
    }
    uint64_t first = 0;
    const int room = q_.reserve(max, &first);
    if (room == 0 && queue_may_free()) {
        // The queue is full: the socket's own buffer takes the stream for
        // as long as it can, and the writer gets the time to catch up.
        if (unwoken_bytes_ != 0) {
            q_.wake();
            unwoken_bytes_ = 0;
        }
        q_.wait_released(1);
        *now = monotonic_ms();
        return batch_result::held_back;
    }
    const int want = room > 0 ? room : max;
    for (int i = 0; i < want; i++) {
        if (room > 0) {
            iov_[i][0] = {q_.bytes(first + static_cast<uint64_t>(i)), QUEUE_SLOT_SIZE};
            dgrams_[i].iov = iov_[i];
            dgrams_[i].iovcnt = 2;
        } else {
            dgrams_[i].iov = &iov_[i][1];  // only to count them
            dgrams_[i].iovcnt = 1;
        }
    }
    const int n = udp_read_batch(ctx_, dgrams_, want, wait_us);
    if (gather_ && n > 0 && n < kGatherBelow) {
        // A short batch: let the next one gather in the socket for a moment
        // instead of waking for every few datagrams (each wake-up costs more
        // than receiving a datagram).
        struct timespec pause = {0, kGatherNs};
        (void)nanosleep(&pause, nullptr);
    }
    const int64_t now_ns = monotonic_ns();
    *now = now_ns / 1000000;
    if (n <= 0) {
        if (unwoken_bytes_ != 0) {
            q_.wake();  // the stream paused: hand over what is queued
            unwoken_bytes_ = 0;
        }
        return batch_result::nothing;
    }
    bool recorded = false;
    bool dropped = false;
    uint64_t end = first + (room > 0 ? static_cast<uint64_t>(n) : 0);
    for (int i = 0; i < n; i++) {
        const udp_datagram &d = dgrams_[i];
        socket_bytes_ += static_cast<uint64_t>(d.len) + kDatagramOverhead;
        // An empty datagram is ignored and keeps no period alive, as
        // mcgrab(1), RUN MODES has it; after the count of -c nothing is
        // recorded.
        const bool wanted = d.len > 0 && !count_reached_ && addressed_to_a_group(d);
        if (room == 0) {
            if (wanted) {
                queue_drops_.fetch_add(1, std::memory_order_relaxed);
                dropped = true;
            }
            continue;
        }
        const uint64_t at = first + static_cast<uint64_t>(i);
        queue_slot &slot = q_.slot(at);
        slot.kind = slot_kind::skip;
        if (!wanted) {
            continue;
        }
        const auto len = static_cast<size_t>(d.len);
        const unsigned char *data = q_.bytes(at);
        if (len > QUEUE_SLOT_SIZE) {
            // Too long for its slot: it moves to slots of its own behind
            // the batch.
            unsigned char *whole = q_.reserve_long(len, &end);
            if (whole == nullptr) {
                queue_drops_.fetch_add(1, std::memory_order_relaxed);
                dropped = true;
                continue;
            }
            std::memcpy(whole, data, QUEUE_SLOT_SIZE);
            std::memcpy(whole + QUEUE_SLOT_SIZE, iov_[i][1].iov_base, len - QUEUE_SLOT_SIZE);
            data = whole;
        }
        slot.data = data;
        slot.len = static_cast<uint32_t>(len);
        slot.kind = slot_kind::datagram;
        const int brought = brings_output(data, slot.len);
        recorded = recorded || brought > 0;
        slot.arrival_ns = now_ns;
        queued_ += static_cast<uint64_t>(brought);
        count_reached_ = s_->count > 0 && queued_ >= static_cast<uint64_t>(s_->count);
        if (unwoken_bytes_ == 0) {
            unwoken_since_ = *now;
        }
        unwoken_bytes_ += len;
    }
    if (room > 0) {
        const bool wake = unwoken_bytes_ >= kWakeBytes ||
                          (unwoken_bytes_ != 0 && *now - unwoken_since_ >= kWakeMs);
        q_.commit(end, wake);
        if (wake) {
            unwoken_bytes_ = 0;
        }
    }
    if (dropped && !recorded) {
        // Whether a dropped datagram would have brought slots is not
        // known; the output is behind, which is not idle time.
        return s_->header_mode ? batch_result::held_back : batch_result::recorded;
    }
    return recorded ? batch_result::recorded : batch_result::nothing;
}

// Queues a mark between periods and wakes the writer for it.  When the
// queue is full, waits for room (the writer is behind, not the network);
// false when the writer fails meanwhile.
bool recorder::push_mark(slot_kind kind, const period_mark *m)
{
    uint64_t first = 0;
    while (q_.reserve(1, &first) == 0) {
        if (writer_.state() != writer_ok) {
            return false;
        }
        if (unwoken_bytes_ != 0) {
            // What fills the queue may not have been handed over yet: the
            // writer would wait for it as this waits for the writer.
            q_.wake();
            unwoken_bytes_ = 0;
        }
        q_.wait_released(10);
        if (stop_deadline_passed()) {
            pthread_kill(writer_thread_.native_handle(), kWakeSignal);
        }
    }
    queue_slot &slot = q_.slot(first);
    slot = {nullptr, 0, kind, 0};
    if (m != nullptr) {
        std::memcpy(q_.bytes(first), m, sizeof *m);
    }
    q_.commit(first + 1, true);
    unwoken_bytes_ = 0;
    return true;
}

// After a stop request the writer may take kDrainAfterStopMs for what is
// left; then it gives up, and a write that blocks is interrupted.
bool recorder::stop_deadline_passed()
{
    if (stop_requested.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    const int64_t now = monotonic_ms();
    if (stop_seen_ms_ < 0) {
        stop_seen_ms_ = now;
    }
    if (now - stop_seen_ms_ < kDrainAfterStopMs) {
        return false;
    }
    give_up_.store(true, std::memory_order_relaxed);
    return true;
}

// Waits until the writer has written everything queued (or given up on a
// stop request).
void recorder::wait_for_writer()
{
    q_.wake();
    while (!q_.wait_drained(10)) {
        if (stop_deadline_passed()) {
            pthread_kill(writer_thread_.native_handle(), kWakeSignal);
        }
    }
}

// A stop request: what the socket holds at this moment is still taken,
// into the queue, or counted as dropped by it when it stays full (see
// queue_may_free).  At most the bytes of the buffer's use at the request
// are taken, so that a sender that goes on cannot hold the stop off.
void recorder::take_what_the_socket_holds()
{
    (void)stop_deadline_passed();  // the stop's clock starts
    uint32_t used = 0;
    const uint64_t bound = udp_receive_buffer_use(ctx_, &used, nullptr) == 0
                               ? socket_bytes_ + used
                               : UINT64_MAX;  // not told: until the socket is empty
    taking_rest_ = true;
    int64_t now = 0;
    while (socket_bytes_ < bound && !count_reached_ && writer_.state() == writer_ok) {
        const uint64_t before = socket_bytes_;
        if (receive_batch(kBatch, &now, 0) != batch_result::held_back && socket_bytes_ == before) {
            break;  // the socket is empty
        }
    }
    taking_rest_ = false;
}

recorder::outcome recorder::receive_period()
{
    period_mark mark{};
    bool have_datagram = false;
    int64_t last_ms = 0;
    int64_t now = monotonic_ms();
    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    // --duration: the run ends as by a stop request at this time.
    const int64_t end_ms =
        s_->duration > 0 ? process_start_ns / 1000000 + int64_t{s_->duration} * 1000 : INT64_MAX;
    outcome end;
    for (;;) {
        if (now >= end_ms) {
            stop_requested.store(1, std::memory_order_relaxed);
        }
        if (stop_requested.load(std::memory_order_relaxed) != 0) {
            take_what_the_socket_holds();
            end = outcome::stopped;
            break;
        }
        if (count_reached_) {
            end = outcome::stopped;  // -c: the period ends as by a stop request
            break;
        }
        if (writer_.state() != writer_ok) {
            return outcome::writer_failed;
        }
        if (hup_requested.load(std::memory_order_relaxed) != 0) {
            hup_requested.store(0, std::memory_order_relaxed);
            // What came before the hang-up belongs to the file it ends.
            for (int i = 0; i < kHupDrainBatches; i++) {
                const batch_result r = receive_batch(kBatch, &now, 0);
                if (r == batch_result::recorded) {
                    last_ms = now;
                    have_datagram = true;
                } else {
                    break;
                }
            }
            if (!push_mark(slot_kind::hangup, nullptr)) {
                return outcome::writer_failed;  // the writer had failed meanwhile
            }
        }
        if (have_datagram && s_->idle_timeout != 0 && now - last_ms >= idle_ms) {
            end = outcome::idle;
            break;
        }
        switch (receive_batch(kBatch, &now, kReceiveWaitUs)) {
        case batch_result::recorded:
            last_ms = now;  // the arrival of the latest datagram
            have_datagram = true;
            break;
        case batch_result::held_back:
            // Waiting for the output is not idle time (what waits in the
            // socket is not seen yet).
            last_ms = now;
            break;
        case batch_result::nothing:
            break;
        }
    }
    mark.reason = end == outcome::idle ? period_end::idle : period_end::stopped;
    if (!push_mark(slot_kind::period_end, &mark)) {
        return outcome::writer_failed;
    }
    return end;
}

int recorder::run()
{
    // IPv6: the only family of the command line's groups (the datagrams'
    // destinations are IPv6 addresses).
    several_groups_ = s_->received_group_count > 1;
    groups_.clear();
    for (int i = 0; i < s_->received_group_count; i++) {
        groups_.push_back(s_->groups[i].addr.in6.sin6_addr);
    }
    // The handlers first: a signal that comes while the receiver opens is
    // seen at the first check.  No SA_RESTART: a signal ends a blocking
    // write of the writer thread.
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = stop_signal_handler;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = hup_signal_handler;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = wake_signal_handler;
    sigaction(kWakeSignal, &sa, nullptr);
    // A closed pipe shows as EPIPE: the run ends with status 1, not by the
    // signal (mcgrab(1), DIAGNOSTICS and EXIT STATUS).
    std::signal(SIGPIPE, SIG_IGN);

    if (!open_receiver()) {
        return EXIT_STATUS_FAILURE;
    }
    set_receive_buffer();
    join_groups();
    if (!writer_.start(ctx_, monotonic_ms())) {
        udp_close(ctx_);
        ctx_ = nullptr;
        return EXIT_STATUS_USAGE;  // 255 for a file error: mcgrab(1), EXIT STATUS
    }

    if (!q_.init(s_->queue_size)) {
        std::fprintf(stderr, "mcgrab: no memory for a queue of %llu bytes (see -Q)\n",
                     static_cast<unsigned long long>(s_->queue_size));
        udp_close(ctx_);
        return EXIT_STATUS_FAILURE;
    }
    long_room_.reset(new unsigned char[kBatch * kLongRoom]);
    for (int i = 0; i < kBatch; i++) {
        iov_[i][1] = {long_room_.get() + static_cast<size_t>(i) * kLongRoom, kLongRoom};
    }

    // The stop and hang-up signals go to this thread (they end its waits at
    // once); the writer gets only the wake signal.
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    writer_thread_ = std::thread([this] { writer_.run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    for (;;) {
        if (!push_mark(slot_kind::period_begin, nullptr)) {
            break;
        }
        frame_sequencer_init(&probe_);  // as the writer's, at the period's begin
        outcome end = receive_period();
        if (end == outcome::writer_failed) {
            break;
        }
        if (!s_->loop_mode || end != outcome::idle ||
            stop_requested.load(std::memory_order_relaxed) != 0) {
            break;
        }
    }
    wait_for_writer();
    q_.close();
    writer_thread_.join();
    udp_close(ctx_);
    ctx_ = nullptr;
    switch (writer_.state()) {
    case writer_no_file:
        return EXIT_STATUS_USAGE;  // 255 for a file error: mcgrab(1), EXIT STATUS
    case writer_failed:
        return EXIT_STATUS_FAILURE;
    case writer_done:
    default:
        return EXIT_STATUS_OK;
    }
}

}  // namespace

int run_recorder(const mcgrab_settings *s)
{
    auto *r = new recorder(s);
    int status = r->run();
    delete r;
    return status;
}
