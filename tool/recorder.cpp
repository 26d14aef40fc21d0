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
    time_t first_time;     // of the period's first datagram; names the file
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
};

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
    void begin_period();
    void end_period(const period_mark &m);
    void fail(writer_state st);
    void report_write_error();
    void report_drops(const period_mark &m);

    // Header mode, through the frame sequencer's stream.
    void open_frame_stream();
    void close_frame_stream();

    const mcgrab_settings *s_;
    datagram_queue *q_;
    output_sink sink_;
    std::atomic<int> state_{writer_ok};
    bool discarding_ = false;  // the run ends: nothing more is written
    bool in_period_ = false;
    const char *out_name_ = "standard output";
    bool error_reported_ = false;
    uint64_t datagrams_ = 0;  // of the period
    frame_sequencer seq_{};
    FILE *frames_ = nullptr;
};

// The header-mode stream hands its buffer to the sink.
ssize_t frame_stream_write(void *cookie, const char *buf, size_t size)
{
    auto *sink = static_cast<output_sink *>(cookie);
    sink->add(buf, size);
    sink->flush();
    return sink->account().broken_pipe ? -1 : static_cast<ssize_t>(size);
}

void writer::open_frame_stream()
{
    cookie_io_functions_t io = {nullptr, frame_stream_write, nullptr, nullptr};
    frames_ = fopencookie(&sink_, "w", io);
    if (frames_ != nullptr) {
        static char buffer[256 * 1024];
        (void)setvbuf(frames_, buffer, _IOFBF, sizeof buffer);
    }
}

void writer::close_frame_stream()
{
    if (frames_ != nullptr) {
        std::fclose(frames_);
        frames_ = nullptr;
    }
}

void writer::fail(writer_state st)
{
    discarding_ = true;
    state_.store(st, std::memory_order_release);
}

// Reports the first write failure of the period, once.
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
    q_->release(done);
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
                datagrams_++;
                if (frames_ != nullptr) {
                    frame_sequencer_write(&seq_, e.data, static_cast<int>(e.len), frames_);
                    report_write_error();
                    break;
                }
                if (sink_.full()) {
                    write_out(i);
                }
                sink_.add(e.data, e.len);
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
    close_frame_stream();
}

void writer::begin_period()
{
    datagrams_ = 0;
    error_reported_ = false;
    std::memset(&seq_, 0, sizeof seq_);
    if (s_->write_files) {
        if (sink_.open_temp() != 0) {
            std::perror("Cannot open file for writing\n");
            fail(writer_no_file);
            return;
        }
        out_name_ = TEMP_FILE_NAME;
    } else {
        sink_.open_stdout();
        out_name_ = "standard output";
    }
    if (s_->header_mode) {
        open_frame_stream();
    }
    in_period_ = true;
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
    close_frame_stream();
    report_write_error();
    if (discarding_) {
        return;
    }
    const uint64_t packets =
        s_->header_mode ? static_cast<uint32_t>(seq_.expected_seq) : datagrams_;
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
    if (m.reason == period_end::stopped) {
        sink_.drop();  // a stopped period is dropped
        report_drops(m);
        return;
    }
    char name[80];
    if (sink_.keep(m.first_time, name, sizeof name) != 0) {
        std::fprintf(stderr, "mcgrab: cannot rename %s to %s: %s (the recording stays in %s)\n",
                     TEMP_FILE_NAME, name, std::strerror(errno), TEMP_FILE_NAME);
        fail(writer_not_kept);
        return;
    }
    std::fprintf(stderr, "[%s] New log file: %s (%llu packets)\n",
                 s_->ifname != nullptr ? s_->ifname : "", name,
                 static_cast<unsigned long long>(packets));
    if (s_->header_mode && seq_.lost_frames != 0) {
        std::fprintf(stderr,
                     "Warning: Lost %d frames of %d payload bytes, now filled with padding bytes "
                     "(0)\n",
                     seq_.lost_frames, FRAME_PAYLOAD_SIZE);
    }
    if (a.failed != 0) {
        std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                     static_cast<unsigned long long>(a.failed), name);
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
    bool receive_batch(int max, int64_t *now);
    bool addressed_to_a_group(const udp_datagram &d) const;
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
    ctx_ = several_groups_ ? client_udp_open_any_str(s_->mcg_list[0], s_->port, s_->ifname)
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
    for (int i = 1; i < s_->mcg_count; i++) {
        std::fprintf(stderr, "mcg: [%s]\n", s_->mcg_list[i]);
        join_addr.sin6_addr = groups_[static_cast<size_t>(i)];
        if (udp_join_multicast_group(ctx_->sock, static_cast<int>(ctx_->ifindex),
                                     reinterpret_cast<const struct sockaddr *>(&join_addr)) < 0) {
            fatal(kLineJoinFailed, "Cannot join multicast group !\n");
        }
    }
}

// Only datagrams sent to one of the groups are recorded: not those sent to
// this host's own address and port (a socket bound to the wildcard address
// for several groups gets them too), nor those of other groups.
bool recorder::addressed_to_a_group(const udp_datagram &d) const
{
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

// Receives one batch into the queue (or, when it is full, counts what
// finds no room).  Returns true when a datagram to record came; *now is
// the time the receive returned.
bool recorder::receive_batch(int max, int64_t *now)
{
    uint64_t first = 0;
    const int room = q_.reserve(max, &first);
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
        return false;
    }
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
    return recorded;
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
    slot.kind = kind;
    slot.data = nullptr;
    slot.len = 0;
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
    // A negative idle time-out ends a period after its first datagram: one
    // datagram per receive, so that each one gets its own period.
    const int max = s_->idle_timeout < 0 ? 1 : kBatch;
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
        if (receive_batch(max, &now)) {
            last_ms = now;  // the arrival of the latest datagram
            if (!have_datagram) {
                mark.first_time = time(nullptr);
                have_datagram = true;
            }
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
