// Receive mode: recording periods to standard output or to log files.  This
// loop owns the socket, the periods and the header-mode numbering; the
// files themselves, their ends, reports, summaries, hooks and the status
// line are recording_output's.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame_sequencer.h"
#include "mcast.h"
#include "mcast_internal.h"
#include "mcgrab.h"
#include "recording_output.h"
#include "report.h"
#include "sources.h"

volatile sig_atomic_t stop_requested = 0;

volatile sig_atomic_t hup_requested = 0;

extern "C" void stop_signal_handler(int)
{
    stop_requested = 1;
}

extern "C" void hup_signal_handler(int)
{
    hup_requested = 1;
}

namespace {

constexpr int kReadTimeoutUs = 50;  // 1 ms per wait
constexpr int kLineJoinFailed = 105;

// Zero frames are written from this block, up to kZeroChunkFrames at a
// time; between chunks a fill checks for a failed write, a stop request and
// the idle time-out.
constexpr uint32_t kZeroChunkFrames = 64;
const unsigned char zero_block[kZeroChunkFrames * FRAME_PAYLOAD_SIZE] = {};

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timespec_ms(ts);
}

// Sets the receive buffer of sock to bytes: SO_RCVBUFFORCE where the process
// may exceed net.core.rmem_max, else SO_RCVBUF, which the kernel caps there.
// One notice line when the kernel grants less than asked.
void set_receive_buffer(int sock, int32_t bytes)
{
    if (bytes <= 0) {
        return;  // keep the buffer the endpoint was opened with
    }
    int value = bytes;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof value) < 0 &&
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) < 0) {
        std::perror("setsockopt(SO_RCVBUF)");
        return;
    }
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &len) < 0) {
        return;
    }
    granted /= 2;  // Linux reports twice the value, the half it keeps for its own use included
    if (granted < bytes) {
        std::fprintf(stderr,
                     "mcgrab: receive buffer of %d bytes granted instead of %d; raise the sysctl "
                     "net.core.rmem_max for more\n",
                     granted, bytes);
    }
}

enum class period_end {
    idle,         // idle time-out
    stopped,      // stop request
    broken_pipe,  // standard output's reader is gone
    no_file,      // the temporary file cannot be created
    refused,      // rawfile.temp is held by another recorder or is not a regular file
    failed,       // reported where it happened: status 1
};

// One recording period: from its start to an idle time-out or a stop.  The
// sequencer's counters are those of the file in progress; its numbering
// runs through the whole period.
struct period {
    frame_sequencer seq;
    int64_t last_ms;
    bool have_datagram;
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

class recorder {
public:
    explicit recorder(const mcgrab_settings *s) : s_(s), out_(s) {}

    int run();

private:
    period_end record_period();
    bool begin_file(period_end *failure);
    bool finish_file(summary_end end);
    bool finish_file(summary_end end, const frame_counters &frames);
    bool next_file(summary_end end, period_end *failure);
    bool write_frames(int len, int64_t arrival_ms, period_end *end);
    bool write_zero_frames(uint32_t count, int64_t arrival_ms, uint32_t *written,
                           period_end *end);

    const mcgrab_settings *s_;
    udp_context *ctx_ = nullptr;
    recording_output out_;
    period p_{};
    source_filter sources_{};  // -s: the only senders recorded; count 0 = any
    static unsigned char buffer_[DATAGRAM_BUFFER_SIZE];
};

unsigned char recorder::buffer_[DATAGRAM_BUFFER_SIZE];

// Opens the output of a new file.  Returns false with the period's end in
// *failure.
bool recorder::begin_file(period_end *failure)
{
    switch (out_.begin()) {
    case output_begin::ok:
        return true;
    case output_begin::refused:
        *failure = period_end::refused;
        return false;
    case output_begin::no_file:
        break;
    }
    *failure = period_end::no_file;
    return false;
}

// Ends the file in progress with the given header-mode counters.
bool recorder::finish_file(summary_end end, const frame_counters &frames)
{
    return out_.finish(end, s_->header_mode ? &frames : nullptr);
}

bool recorder::finish_file(summary_end end)
{
    return finish_file(end, p_.seq.counters);
}

// Finishes the file in progress and begins the next one of the same period
// (the header-mode numbering goes on, its counters start again).
bool recorder::next_file(summary_end end, period_end *failure)
{
    if (!finish_file(end)) {
        *failure = period_end::failed;
        return false;
    }
    frame_sequencer_new_file(&p_.seq);
    return begin_file(failure);
}

// Writes count zero frames.  The fill stops at the first failed write (the
// frames it leaves out count as bytes not written), and ends the period
// (false, with *end) on a closed pipe, a stop request or the idle time-out,
// measured from the datagram's arrival; *written then tells the frames
// written.
bool recorder::write_zero_frames(uint32_t count, int64_t arrival_ms, uint32_t *written,
                                 period_end *end)
{
    const uint64_t failed_before = out_.failed_bytes();
    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t chunk = count - done < kZeroChunkFrames ? count - done : kZeroChunkFrames;
        std::fwrite(zero_block, FRAME_PAYLOAD_SIZE, chunk, out_.stream());
        out_.wrote(uint64_t{chunk} * FRAME_PAYLOAD_SIZE);
        done += chunk;
        if (done == count) {
            break;
        }
        if (out_.broken_pipe()) {
            *written = done;
            *end = period_end::broken_pipe;
            return false;
        }
        if (out_.failed_bytes() != failed_before) {
            out_.unwritten(static_cast<uint64_t>(count - done) * FRAME_PAYLOAD_SIZE);
            break;
        }
        if (stop_requested) {
            *written = done;
            *end = period_end::stopped;
            return false;
        }
        // A negative time-out means one datagram per period: it is
        // written whole.
        if (s_->idle_timeout > 0 && monotonic_ms() - arrival_ms >= idle_ms) {
            *written = done;
            *end = period_end::idle;
            return false;
        }
    }
    *written = count;
    return true;
}

// Plans the header-mode datagram of len bytes in the buffer and writes the
// plan: a file that -C would take past its size ends before the
// datagram's slots, a restart of the sender's numbering ends the file with
// the slots before it.  Returns false with *end when the period ends within
// it; the counters then hold only the slots written.
bool recorder::write_frames(int len, int64_t arrival_ms, period_end *end)
{
    frame_plan plan;
    frame_sequencer_plan(&p_.seq, buffer_, len, &plan);
    if (plan.length_mismatch) {
        out_.clear_status();
        std::fprintf(stderr, "Expected header length mismatch %d != %d!\n", len, FRAME_SIZE);
    }
    if (plan.count > 0 && plan.steps[0].kind != FRAME_STEP_RESTART) {
        const frame_counters slots = plan_slots(plan, 0);
        if (out_.full_before(uint64_t{slots.frames} * FRAME_PAYLOAD_SIZE)) {
            // The planned slots belong to the next file.
            frame_counters done = p_.seq.counters;
            done.frames -= slots.frames;
            done.lost -= slots.lost;
            if (!finish_file(summary_end::rotate, done)) {
                *end = period_end::failed;
                return false;
            }
            if (!begin_file(end)) {
                return false;
            }
            frame_sequencer_new_file(&p_.seq);
            p_.seq.counters.frames = slots.frames;
            p_.seq.counters.lost = slots.lost;
        }
    }
    for (int i = 0; i < plan.count; i++) {
        const frame_step &step = plan.steps[i];
        switch (step.kind) {
        case FRAME_STEP_RESTART:
            // The sender restarted its numbering: the file so far is kept
            // and reported, and the next one begins here, with the held
            // frame's datagram.  On standard output the stream goes on.
            if (s_->write_files) {
                out_.move_out();
                if (!finish_file(summary_end::restart, step.finished)) {
                    *end = period_end::failed;
                    return false;
                }
                if (!begin_file(end)) {
                    return false;
                }
                out_.moved_in();
            } else {
                frame_counters &c = p_.seq.counters;  // one stream: the counts go on
                c.frames += step.finished.frames;
                c.lost += step.finished.lost;
                c.late += step.finished.late;
                c.stray += step.finished.stray;
            }
            break;
        case FRAME_STEP_ZEROS: {
            uint32_t written = 0;
            if (!write_zero_frames(step.zero_frames, arrival_ms, &written, end)) {
                // The rest of this plan is not written: take it out of the
                // counters.
                frame_counters left = plan_slots(plan, i);
                left.frames -= written;
                left.lost -= written;
                p_.seq.counters.frames -= left.frames;
                p_.seq.counters.lost -= left.lost;
                return false;
            }
            break;
        }
        case FRAME_STEP_PAYLOAD:
            std::fwrite(step.data, 1, step.len, out_.stream());
            if (step.pad != 0) {
                std::fwrite(zero_block, 1, step.pad, out_.stream());
            }
            out_.wrote(FRAME_PAYLOAD_SIZE);
            break;
        }
    }
    return true;
}

period_end recorder::record_period()
{
    std::memset(&p_, 0, sizeof p_);
    frame_sequencer_init(&p_.seq);
    period_end failure = period_end::failed;
    if (!begin_file(&failure)) {
        return failure;
    }

    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    for (;;) {
        if (stop_requested) {
            return period_end::stopped;
        }
        const int64_t now = monotonic_ms();
        if (p_.have_datagram && s_->idle_timeout != 0 && now - p_.last_ms >= idle_ms) {
            return period_end::idle;
        }
        out_.tick(now);
        if (out_.time_up(now) && !next_file(summary_end::rotate, &failure)) {
            return failure;
        }
        if (hup_requested) {
            // SIGHUP: with -f the file in progress is finished and the next
            // one begins; without -f what is buffered goes out.  The period,
            // and with it the header-mode numbering, goes on.
            hup_requested = 0;
            if (!s_->write_files) {
                if (!out_.flush()) {
                    return period_end::broken_pipe;
                }
            } else if (out_.has_datagram() && !next_file(summary_end::hup, &failure)) {
                return failure;
            }
        }
        struct sockaddr_storage from;
        int n = udp_read(ctx_, buffer_, DATAGRAM_BUFFER_SIZE, kReadTimeoutUs,
                         sources_.count > 0 ? &from : nullptr);
        if (n <= 0) {
            // The stream paused: hand what is buffered to the reader.
            if (!out_.flush_if_due()) {
                return period_end::broken_pipe;
            }
            continue;
        }
        if (sources_.count > 0 && !source_filter_allows(&sources_, &from)) {
            continue;  // the kernel's source filter passes unicast datagrams to the port
        }
        struct timespec arrival;
        clock_gettime(CLOCK_MONOTONIC, &arrival);
        const int64_t arrival_ms = timespec_ms(arrival);
        // -G by the datagram's arrival: one that comes SECONDS after the
        // file's first begins the next file.
        if (out_.time_up(arrival_ms) && !next_file(summary_end::rotate, &failure)) {
            return failure;
        }
        period_end end = period_end::idle;
        bool goes_on = true;
        if (s_->header_mode) {
            goes_on = write_frames(n, arrival_ms, &end);
            if (!goes_on && (end == period_end::no_file || end == period_end::refused ||
                             end == period_end::failed)) {
                return end;  // the file in progress is gone
            }
        } else {
            if (out_.full_before(static_cast<uint64_t>(n)) &&
                !next_file(summary_end::rotate, &failure)) {
                return failure;
            }
            std::fwrite(buffer_, 1, static_cast<size_t>(n), out_.stream());
            out_.wrote(static_cast<uint64_t>(n));
        }
        p_.last_ms = monotonic_ms();  // the idle clock starts when the datagram is written
        p_.have_datagram = true;
        out_.datagram(arrival);
        if (!out_.check_writes()) {
            return period_end::broken_pipe;
        }
        if (!goes_on) {
            return end;  // a stop request or the idle time-out within a fill
        }
    }
}

int recorder::run()
{
    const bool several = s_->mcg_count > 1;
    const bool with_sources = s_->source_count > 0;  // -s: joins every group itself
    source_filter_init(&sources_, s_);
    ctx_ = with_sources ? open_source_receiver(s_)
           : several    ? client_udp_open_any_str(s_->mcg_list[0], s_->port, s_->ifname)
                        : client_udp_open_str(s_->mcg_list[0], s_->port, s_->ifname);
    if (ctx_ == nullptr) {
        return EXIT_STATUS_FAILURE;
    }
    set_receive_buffer(ctx_->sock, s_->rcvbuf);
    (void)mcast_internal::enable_batched_reads(ctx_);  // this loop reads with udp_read alone

    struct sockaddr_in6 join_addr;
    std::memset(&join_addr, 0, sizeof join_addr);
    join_addr.sin6_family = AF_INET6;
    join_addr.sin6_port = htons(static_cast<uint16_t>(s_->port));
    for (int i = 1; !with_sources && i < s_->mcg_count; i++) {
        std::fprintf(stderr, "mcg: [%s]\n", s_->mcg_list[i]);
        (void)inet_pton(AF_INET6, s_->mcg_list[i], &join_addr.sin6_addr);  // checked by main
        if (udp_join_multicast_group(ctx_->sock, static_cast<int>(ctx_->ifindex),
                                     reinterpret_cast<const struct sockaddr *>(&join_addr)) < 0) {
            mcast_report::fatal("mcgrab", kLineJoinFailed, "Cannot join multicast group !\n");
        }
    }

    if (!out_.start(ctx_->sock, monotonic_ms())) {
        udp_close(ctx_);
        ctx_ = nullptr;
        return EXIT_STATUS_USAGE;
    }

    std::signal(SIGTERM, stop_signal_handler);
    std::signal(SIGINT, stop_signal_handler);
    std::signal(SIGHUP, hup_signal_handler);
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as EPIPE

    int status = EXIT_STATUS_OK;
    for (;;) {
        period_end end = record_period();
        if (end == period_end::no_file) {
            status = EXIT_STATUS_USAGE;
            break;
        }
        if (end == period_end::refused || end == period_end::failed ||
            end == period_end::broken_pipe) {
            status = EXIT_STATUS_FAILURE;
            out_.abandon();
            break;
        }
        // A stop request finishes the file in progress as an idle time-out
        // does; a far frame still held is a stray of this file.
        frame_sequencer_finish(&p_.seq);
        if (!finish_file(end == period_end::stopped ? summary_end::stop : summary_end::idle)) {
            status = EXIT_STATUS_FAILURE;
            break;
        }
        if (!s_->loop_mode || stop_requested || end != period_end::idle) {
            break;
        }
    }
    out_.clear_status();
    udp_close(ctx_);
    ctx_ = nullptr;
    return status;
}

}  // namespace

int run_recorder(const mcgrab_settings *s)
{
    recorder r(s);
    return r.run();
}
