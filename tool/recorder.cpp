// Receive mode: recording periods to standard output or to log files.
//
// Two threads share the work, joined by a bounded queue (datagram_queue):
// this one receives datagrams in batches straight into the queue's slots,
// keeps only those sent to one of the groups, and decides where periods end
// (stop request, idle time-out); the writer thread writes what is queued to
// the output with vectored writes straight from the slots, opens and
// finishes the files and prints the reports.  The receiving never waits
// for the output: when the queue is full, the datagrams that find no room
// are counted and reported.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "datagram_queue.h"
#include "frame_sequencer.h"
#include "mcast.h"
#include "mcgrab.h"
#include "output.h"
#include "sources.h"

std::atomic<int> stop_requested{0};

extern "C" void stop_signal_handler(int)
{
    stop_requested.store(1, std::memory_order_relaxed);
}

namespace {

// Interrupts a write of the writer thread that blocks (see give_up).
constexpr int kWakeSignal = SIGURG;

extern "C" void wake_signal_handler(int) {}

constexpr int kReceiveWaitUs = 1000;  // each wait for datagrams; then the checks
constexpr int kBatch = 64;            // datagrams per receive at most
constexpr size_t kLongRoom = 65536;   // where the rest of a datagram longer than a slot goes
constexpr size_t kWakeBytes = 256 * 1024;  // the writer is woken for this much data
constexpr int64_t kWakeMs = 10;            // or when the oldest has waited this long
constexpr int kDrainAfterStopMs = 750;     // what is left to write after a stop may take this long
constexpr int kLineJoinFailed = 105;

// Zero frames are written from this block, up to kZeroChunkFrames at a
// time; between chunks a longer fill checks for a failed write, a stop
// request and the idle time-out.
constexpr uint32_t kZeroChunkFrames = 64;
const unsigned char zero_block[kZeroChunkFrames * FRAME_PAYLOAD_SIZE] = {};

// The tool's own fatal report: "err:mcgrab:<line>: <strerror> (<errno>): <text>", then abort.
[[noreturn]] void fatal(int line, const char *text)
{
    int err = errno;
    std::fprintf(stderr, "err:mcgrab:%d: %s (%d): %s", line, std::strerror(err), err, text);
    std::fflush(stderr);
    std::abort();
}

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class period_end : uint32_t {
    idle,     // idle time-out: the file is kept
    stopped,  // stop request: the file is dropped
};

// The details of a period's end, in the bytes of its queue slot.
struct period_mark {
    period_end reason;
    bool drops_known;      // the kernel tells its drop count
    uint32_t host_drops;   // dropped by the kernel since the last period ended
    uint32_t queue_drops;  // found the queue full, this period
};

static_assert(sizeof(period_mark) <= QUEUE_SLOT_SIZE, "a period mark fits a slot");

// How the writer is doing; anything but ok ends the run.
enum writer_state : int {
    writer_ok,
    writer_no_file,      // the temporary file cannot be created: status 255
    writer_broken_pipe,  // standard output's reader is gone: status 1
    writer_not_kept,     // a file could not be renamed: status 1
    writer_done,         // the run ended on the writer's side (a fill cut short by the
                         // idle time-out, without -l): status 0
};

// Why a zero fill ended before its last frame.
enum class fill_cut {
    none,
    stopped,      // a stop request
    idle,         // the idle time-out, counted from the datagram that asked for it
    broken_pipe,  // standard output's reader is gone
};

// The report of a kept file: its name and packet count, and in header mode
// the warnings of its counters; then the bytes that did not reach it.
void print_file_report(const char *ifname, const char *name, uint64_t packets,
                       const frame_counters *frames, uint64_t failed)
{
    std::fprintf(stderr, "[%s] New log file: %s (%llu packets)\n", ifname != nullptr ? ifname : "",
                 name, static_cast<unsigned long long>(packets));
    if (frames != nullptr && frames->lost != 0) {
        std::fprintf(stderr,
                     "Warning: Lost %u frames of %d payload bytes, now filled with padding bytes "
                     "(0)\n",
                     frames->lost, FRAME_PAYLOAD_SIZE);
    }
    if (frames != nullptr && frames->late != 0) {
        std::fprintf(stderr, "Warning: %u late or repeated frames dropped\n", frames->late);
    }
    if (frames != nullptr && frames->stray != 0) {
        std::fprintf(stderr, "Warning: %u stray frames dropped\n", frames->stray);
    }
    if (failed != 0) {
        std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                     static_cast<unsigned long long>(failed), name);
    }
}

// ---- The writer thread ------------------------------------------------------

class writer {
public:
    writer(const mcgrab_settings *s, datagram_queue *q, const std::atomic<bool> *give_up)
        : s_(s), q_(q), sink_(give_up)
    {
    }

    void run();
    int state() const { return state_.load(std::memory_order_acquire); }

private:
    void write_out(uint64_t done);
    void make_room(uint64_t at, int vectors);
    void begin_period();
    bool open_output();
    bool keep_file(const frame_counters *frames);
    void end_period(const period_mark &m);
    void fail(writer_state st);
    void report_write_error();
    void report_drops(const period_mark &m);

    void add_datagram(uint64_t at, const queue_slot &e);
    void add_frames(uint64_t at, const queue_slot &e);
    fill_cut add_zeros(uint64_t at, uint32_t count, int64_t arrival_ms, uint32_t *written);
    void cut_period(fill_cut why);

    const mcgrab_settings *s_;
    datagram_queue *q_;
    output_sink sink_;
    std::atomic<int> state_{writer_ok};
    bool discarding_ = false;  // the run ends: nothing more is written
    bool in_period_ = false;
    bool cut_ = false;  // the period was cut short within a fill: nothing more of it is written
    const char *out_name_ = "standard output";
    bool error_reported_ = false;
    // The file (or, on standard output, the period) in progress.
    uint64_t datagrams_ = 0;
    bool have_datagram_ = false;
    time_t first_time_ = 0;  // of its first datagram; names the file
    frame_sequencer seq_{};
    // A payload planned from the sequencer's own copy of a held frame is
    // waiting to be written: write it before the sequencer plans again.
    bool held_pending_ = false;
};

void writer::fail(writer_state st)
{
    discarding_ = true;
    state_.store(st, std::memory_order_release);
}

// Reports the first write failure of the file, once.
void writer::report_write_error()
{
    if (sink_.account().first_error != 0 && !error_reported_) {
        std::fprintf(stderr, "mcgrab: write error on %s: %s\n", out_name_,
                     std::strerror(sink_.account().first_error));
        error_reported_ = true;
    }
    if (sink_.account().broken_pipe && !discarding_) {
        fail(writer_broken_pipe);
    }
}

// Writes what was gathered and releases the slots before done.
void writer::write_out(uint64_t done)
{
    if (!sink_.empty()) {
        sink_.flush();
        report_write_error();
    }
    held_pending_ = false;
    q_->release(done);
}

// Room for this many vectors more; the slot at `at` is kept.
void writer::make_room(uint64_t at, int vectors)
{
    if (sink_.space() < vectors) {
        write_out(at);
    }
}

void writer::run()
{
    uint64_t from = 0, to = 0;
    while (q_->take(&from, &to)) {
        for (uint64_t i = from; i < to; i++) {
            const queue_slot &e = q_->slot(i);
            if (e.kind == slot_kind::wrap) {
                i = q_->next_lap(i) - 1;
                continue;
            }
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
            case slot_kind::wrap:
                break;
            case slot_kind::period_begin:
                write_out(i);
                begin_period();
                break;
            case slot_kind::period_end: {
                period_mark m;
                std::memcpy(&m, q_->bytes(i), sizeof m);
                write_out(i);
                end_period(m);
                break;
            }
            }
        }
        write_out(to);
    }
}

// Opens the output of a period, or of the next file of one.  Reports and
// fails the run when the temporary file cannot be created.
bool writer::open_output()
{
    error_reported_ = false;
    datagrams_ = 0;
    have_datagram_ = false;
    if (s_->write_files) {
        if (sink_.open_temp() != 0) {
            std::perror("Cannot open file for writing\n");
            fail(writer_no_file);
            return false;
        }
        out_name_ = TEMP_FILE_NAME;
    } else {
        sink_.open_stdout();
        out_name_ = "standard output";
    }
    return true;
}

void writer::begin_period()
{
    frame_sequencer_init(&seq_);
    held_pending_ = false;
    cut_ = false;
    in_period_ = open_output();
}

// Gives the temporary file (everything written) its name and prints its
// report; fails the run when it cannot be renamed.
bool writer::keep_file(const frame_counters *frames)
{
    char name[80];
    if (sink_.keep(first_time_, name, sizeof name) != 0) {
        std::fprintf(stderr, "mcgrab: cannot rename %s to %s: %s (the recording stays in %s)\n",
                     TEMP_FILE_NAME, name, std::strerror(errno), TEMP_FILE_NAME);
        fail(writer_not_kept);
        return false;
    }
    const uint64_t packets = frames != nullptr ? frames->frames : datagrams_;
    print_file_report(s_->ifname, name, packets, frames, sink_.account().failed);
    return true;
}

void writer::add_datagram(uint64_t at, const queue_slot &e)
{
    if (!have_datagram_) {
        first_time_ = static_cast<time_t>(e.wall);
        have_datagram_ = true;
    }
    datagrams_++;
    if (s_->header_mode) {
        add_frames(at, e);
        return;
    }
    make_room(at, 1);
    sink_.add(e.data, e.len);
}

// Plans a header-mode datagram and gathers the plan's slots: payloads
// straight from the queue, zero frames from the zero block.
void writer::add_frames(uint64_t at, const queue_slot &e)
{
    if (held_pending_) {
        write_out(at);  // the sequencer's copy of a held frame may change now
    }
    frame_plan plan;
    frame_sequencer_plan(&seq_, e.data, static_cast<int>(e.len), &plan);
    if (plan.length_mismatch) {
        std::fprintf(stderr, "Expected header length mismatch %u != %d!\n", e.len, FRAME_SIZE);
    }
    for (int k = 0; k < plan.count; k++) {
        const frame_step &step = plan.steps[k];
        switch (step.kind) {
        case FRAME_STEP_RESTART:
            // The sender restarted its numbering.  In file mode the file so
            // far is kept and reported, and the next one begins here; on
            // standard output the stream goes on.
            if (s_->write_files) {
                write_out(at);
                if (!keep_file(&step.finished) || !open_output()) {
                    return;
                }
                first_time_ = static_cast<time_t>(e.wall);
                have_datagram_ = true;
                datagrams_ = 1;
            }
            break;
        case FRAME_STEP_ZEROS: {
            uint32_t written = 0;
            const fill_cut why = add_zeros(at, step.zero_frames, e.arrival_ms, &written);
            if (why != fill_cut::none) {
                // The rest of this plan is not written: take it out of the
                // counters.
                frame_counters &c = seq_.counters;
                c.frames -= step.zero_frames - written;
                c.lost -= step.zero_frames - written;
                for (int j = k + 1; j < plan.count; j++) {
                    if (plan.steps[j].kind == FRAME_STEP_PAYLOAD) {
                        c.frames--;
                    } else if (plan.steps[j].kind == FRAME_STEP_ZEROS) {
                        c.frames -= plan.steps[j].zero_frames;
                        c.lost -= plan.steps[j].zero_frames;
                    }
                }
                cut_period(why);
                return;
            }
            break;
        }
        case FRAME_STEP_PAYLOAD:
            make_room(at, 2);
            sink_.add(step.data, step.len);
            if (step.pad != 0) {
                sink_.add(zero_block, step.pad);
            }
            if (step.data < e.data || step.data >= e.data + e.len) {
                held_pending_ = true;
            }
            break;
        }
    }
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
        sink_.add(zero_block, static_cast<size_t>(count) * FRAME_PAYLOAD_SIZE);
        return fill_cut::none;
    }
    write_out(at);
    const uint64_t failed_before = sink_.account().failed;
    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t chunk = count - done < kZeroChunkFrames ? count - done : kZeroChunkFrames;
        sink_.add(zero_block, static_cast<size_t>(chunk) * FRAME_PAYLOAD_SIZE);
        sink_.flush();
        done += chunk;
        if (done == count) {
            break;
        }
        if (sink_.account().broken_pipe) {
            *written = done;
            return fill_cut::broken_pipe;
        }
        if (sink_.account().failed != failed_before) {
            sink_.count_failed(static_cast<uint64_t>(count - done) * FRAME_PAYLOAD_SIZE);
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
    report_write_error();
    return fill_cut::none;
}

// A fill was cut short: nothing more of the period is written.  On a stop
// request its end comes from the receiving side; on the idle time-out the
// period ends here, as if the time-out had come before the datagram that
// asked for the fill, and with -l the next one begins.
void writer::cut_period(fill_cut why)
{
    report_write_error();
    switch (why) {
    case fill_cut::none:
        return;
    case fill_cut::broken_pipe:
        if (!discarding_) {
            fail(writer_broken_pipe);
        }
        return;
    case fill_cut::stopped:
        cut_ = true;
        return;
    case fill_cut::idle:
        break;
    }
    period_mark m{};
    m.reason = period_end::idle;
    end_period(m);
    if (discarding_) {
        return;
    }
    if (s_->loop_mode) {
        begin_period();
    } else {
        fail(writer_done);
    }
}

void writer::report_drops(const period_mark &m)
{
    if (m.drops_known && m.host_drops != 0) {
        std::fprintf(stderr,
                     "Warning: %u datagrams dropped by this host, its receive buffer was full "
                     "(see -b)\n",
                     m.host_drops);
    }
    if (m.queue_drops != 0) {
        std::fprintf(stderr,
                     "Warning: %u datagrams dropped by this recorder, its queue to the output "
                     "was full (see -Q)\n",
                     m.queue_drops);
    }
}

void writer::end_period(const period_mark &m)
{
    if (!in_period_) {
        return;
    }
    in_period_ = false;
    cut_ = false;
    if (!sink_.empty()) {
        sink_.flush();
    }
    report_write_error();
    if (discarding_) {
        return;
    }
    frame_sequencer_finish(&seq_);
    const output_account &a = sink_.account();
    if (!s_->write_files) {
        sink_.close_stdout();
        if (a.failed != 0) {
            std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                         static_cast<unsigned long long>(a.failed), out_name_);
        }
        report_drops(m);
        return;
    }
    if (m.reason == period_end::stopped || !have_datagram_) {
        sink_.drop();  // a stopped period, or one that got no datagram, is dropped
        report_drops(m);
        return;
    }
    if (!keep_file(s_->header_mode ? &seq_.counters : nullptr)) {
        return;
    }
    report_drops(m);
}

// ---- The receiving thread ---------------------------------------------------

class recorder {
public:
    explicit recorder(const mcgrab_settings *s) : s_(s), writer_(s, &q_, &give_up_) {}

    int run();

private:
    enum class outcome { idle, stopped, writer_failed };

    bool open_receiver();
    void set_receive_buffer();
    void join_groups();
    outcome receive_period();
    enum class batch_result { nothing, recorded, held_back };
    batch_result receive_batch(int max, int64_t *now);
    bool socket_has_room();
    bool addressed_to_a_group(const udp_datagram &d) const;
    bool from_a_source(const udp_datagram &d) const;
    bool push_mark(slot_kind kind, const period_mark *m);
    void wake_writer();
    void wait_for_writer();
    bool stop_deadline_passed();

    const mcgrab_settings *s_;
    udp_context *ctx_ = nullptr;
    datagram_queue q_;
    std::atomic<bool> give_up_{false};
    writer writer_;
    std::thread writer_thread_;

    std::vector<struct in6_addr> groups_;  // every group in use
    bool several_groups_ = false;
    source_filter sources_{};  // -s: the only senders recorded; count 0 = any

    // Receiving.
    udp_datagram dgrams_[kBatch]{};
    struct iovec iov_[kBatch][2]{};
    std::vector<unsigned char> long_room_;  // kBatch areas of kLongRoom bytes
    uint64_t unwoken_bytes_ = 0;            // committed since the writer was last woken
    int64_t unwoken_since_ = 0;
    uint32_t queue_drops_ = 0;  // this period
    uint32_t drops_seen_ = 0;   // the kernel's drop count at the last period end
    bool drops_known_ = false;
    int64_t stop_seen_ms_ = -1;
};

bool recorder::open_receiver()
{
    source_filter_init(&sources_, s_);
    ctx_ = s_->source_count > 0 ? open_source_receiver(s_)  // -s: joins every group itself
           : several_groups_    ? client_udp_open_any_str(s_->mcg_list[0], s_->port, s_->ifname)
                                : client_udp_open_str(s_->mcg_list[0], s_->port, s_->ifname);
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
    if (granted < s_->rcvbuf) {
        std::fprintf(stderr,
                     "mcgrab: receive buffer of %d bytes granted instead of %d; raise the sysctl "
                     "net.core.rmem_max for more\n",
                     granted, s_->rcvbuf);
    }
}

void recorder::join_groups()
{
    struct sockaddr_in6 join_addr;
    std::memset(&join_addr, 0, sizeof join_addr);
    join_addr.sin6_family = AF_INET6;
    join_addr.sin6_port = htons(static_cast<uint16_t>(s_->port));
    for (int i = 1; s_->source_count == 0 && i < s_->mcg_count; i++) {
        std::fprintf(stderr, "mcg: [%s]\n", s_->mcg_list[i]);
        join_addr.sin6_addr = groups_[static_cast<size_t>(i)];
        if (udp_join_multicast_group(ctx_->sock, static_cast<int>(ctx_->ifindex),
                                     reinterpret_cast<const struct sockaddr *>(&join_addr)) < 0) {
            fatal(kLineJoinFailed, "Cannot join multicast group !\n");
        }
    }
}

// With -s: the datagram comes from one of the sources.
bool recorder::from_a_source(const udp_datagram &d) const
{
    for (int i = 0; i < sources_.count; i++) {
        if (std::memcmp(&d.from.sin6_addr, &sources_.addr[i], sizeof sources_.addr[i]) == 0) {
            return true;
        }
    }
    return false;
}

// Only datagrams sent to one of the groups are recorded: not those sent to
// this host's own address and port (a socket bound to the wildcard address
// for several groups gets them too), nor those of other groups.
bool recorder::addressed_to_a_group(const udp_datagram &d) const
{
    if (sources_.count > 0 && !from_a_source(d)) {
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

// Receives one batch into the queue.  When it is full, waits a moment for
// the writer while the socket still has room (held_back), else receives
// the batch only to count what finds no room.  recorded: a datagram to
// record came.  *now is the time the receive (or the wait) returned.
recorder::batch_result recorder::receive_batch(int max, int64_t *now)
{
    uint64_t first = 0;
    const int room = q_.reserve(max, &first);
    if (room == 0 && socket_has_room()) {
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
    const int n = udp_read_batch(ctx_, dgrams_, want, kReceiveWaitUs);
    *now = monotonic_ms();
    if (n <= 0) {
        if (unwoken_bytes_ != 0) {
            q_.wake();  // the stream paused: hand over what is queued
            unwoken_bytes_ = 0;
        }
        return batch_result::nothing;
    }
    const auto wall = static_cast<int64_t>(time(nullptr));
    bool recorded = false;
    uint64_t end = first + (room > 0 ? static_cast<uint64_t>(n) : 0);
    for (int i = 0; i < n; i++) {
        const udp_datagram &d = dgrams_[i];
        const bool wanted = d.len > 0 && addressed_to_a_group(d);
        recorded = recorded || wanted;
        if (room == 0) {
            queue_drops_ += wanted ? 1 : 0;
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
                queue_drops_++;
                continue;
            }
            std::memcpy(whole, data, QUEUE_SLOT_SIZE);
            std::memcpy(whole + QUEUE_SLOT_SIZE, iov_[i][1].iov_base, len - QUEUE_SLOT_SIZE);
            data = whole;
        }
        slot.data = data;
        slot.len = static_cast<uint32_t>(len);
        slot.kind = slot_kind::datagram;
        slot.arrival_ms = *now;
        slot.wall = wall;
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
        q_.wait_released(10);
        if (stop_deadline_passed()) {
            pthread_kill(writer_thread_.native_handle(), kWakeSignal);
        }
    }
    queue_slot &slot = q_.slot(first);
    slot = {nullptr, 0, kind, 0, 0};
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

recorder::outcome recorder::receive_period()
{
    queue_drops_ = 0;
    period_mark mark{};
    bool have_datagram = false;
    int64_t last_ms = 0;
    int64_t now = monotonic_ms();
    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    outcome end;
    for (;;) {
        if (stop_requested.load(std::memory_order_relaxed) != 0) {
            end = outcome::stopped;
            break;
        }
        if (writer_.state() != writer_ok) {
            return outcome::writer_failed;
        }
        if (have_datagram && s_->idle_timeout != 0 && now - last_ms >= idle_ms) {
            end = outcome::idle;
            break;
        }
        switch (receive_batch(kBatch, &now)) {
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
    uint32_t drops = 0;
    mark.drops_known = drops_known_ && udp_receive_drops(ctx_, &drops) == 0;
    if (mark.drops_known) {
        mark.host_drops = drops - drops_seen_;  // the count wraps at 2^32
        drops_seen_ = drops;
    }
    mark.queue_drops = queue_drops_;
    if (!push_mark(slot_kind::period_end, &mark)) {
        return outcome::writer_failed;
    }
    return end;
}

int recorder::run()
{
    const int n = s_->mcg_count > 0 ? s_->mcg_count : 1;
    several_groups_ = s_->mcg_count > 1;
    groups_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        (void)inet_pton(AF_INET6, s_->mcg_list[i], &groups_[static_cast<size_t>(i)]);  // checked by main
    }
    if (!open_receiver()) {
        return EXIT_STATUS_FAILURE;
    }
    set_receive_buffer();
    drops_known_ = udp_receive_drops(ctx_, &drops_seen_) == 0;
    join_groups();

    if (!q_.init(s_->queue_size)) {
        std::fprintf(stderr, "mcgrab: no memory for a queue of %llu bytes (see -Q)\n",
                     static_cast<unsigned long long>(s_->queue_size));
        udp_close(ctx_);
        return EXIT_STATUS_FAILURE;
    }
    long_room_.resize(kBatch * kLongRoom);
    for (int i = 0; i < kBatch; i++) {
        iov_[i][1] = {long_room_.data() + static_cast<size_t>(i) * kLongRoom, kLongRoom};
    }

    // No SA_RESTART: a signal ends a blocking write of the writer thread.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = stop_signal_handler;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = wake_signal_handler;
    sigaction(kWakeSignal, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as EPIPE

    // The stop signals go to this thread (they end its waits at once); the
    // writer gets only the wake signal.
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    writer_thread_ = std::thread([this] { writer_.run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    for (;;) {
        if (!push_mark(slot_kind::period_begin, nullptr)) {
            break;
        }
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
        return EXIT_STATUS_USAGE;
    case writer_broken_pipe:
    case writer_not_kept:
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
