// Receive mode: recording periods to standard output or to log files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame_sequencer.h"
#include "hook.h"
#include "mcast.h"
#include "mcast_internal.h"
#include "mcgrab.h"
#include "output.h"
#include "recording_files.h"
#include "report.h"
#include "rotation.h"
#include "status_line.h"
#include "summary.h"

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
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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

// The count of datagrams the kernel dropped on sock since it was opened
// (receive buffer full), or false when the kernel does not tell.
bool host_drops(int sock, uint32_t *drops)
{
    uint32_t info[SK_MEMINFO_VARS];
    socklen_t len = sizeof info;
    if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, info, &len) < 0 ||
        len < sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1)) {
        return false;
    }
    *drops = info[SK_MEMINFO_DROPS];
    return true;
}

enum class period_end {
    idle,         // idle time-out
    stopped,      // stop request
    broken_pipe,  // standard output's reader is gone
    no_file,      // the temporary file cannot be created
    refused,      // rawfile.temp is held by another recorder or is not a regular file
    failed,       // reported where it happened: status 1
};

// ---- file handling: the glue of recording_files, rotation, summary,
// hook and status_line to this loop ----

// The file in progress; without -f the stretch of standard output of one
// period.
struct file_state {
    output_account acct;
    FILE *out;
    int fd;                // the temporary file; -1 for standard output
    const char *out_name;  // for messages
    uint64_t datagrams;
    uint64_t bytes;        // handed to the output
    bool have_datagram;
    struct timespec first_real;  // wall clock of the first datagram: names the file
    struct timespec last_real;
    int64_t first_ms;            // monotonic clock of the first datagram
    uint32_t drops_base;  // the kernel's drop count when the file began
    bool error_reported;
};

// One recording period: from its start to an idle time-out or a stop.  The
// sequencer's counters are those of the file in progress; its numbering
// runs through the whole period.
struct period {
    frame_sequencer seq;
    int64_t last_ms;
    bool have_datagram;
    bool unflushed;
};

// Reports the first write failure of the file, once.
void report_write_error(file_state *f)
{
    if (f->acct.first_error != 0 && !f->error_reported) {
        std::fprintf(stderr, "mcgrab: write error on %s: %s\n", f->out_name,
                     std::strerror(f->acct.first_error));
        f->error_reported = true;
    }
}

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

class recorder {
public:
    explicit recorder(const mcgrab_settings *s)
        : s_(s), status_(STDERR_FILENO, s->quiet),
          policy_{static_cast<int64_t>(s->rotate_seconds) * 1000, s->rotate_size}
    {
    }

    int run();

private:
    period_end record_period();
    bool open_file(bool new_counters, period_end *failure);
    bool finish_file(summary_end end, const frame_counters &frames);
    bool next_file(summary_end end, period_end *failure);
    bool flush_output();
    void write_summary(summary_end end, const char *path, const frame_counters &frames,
                       uint32_t new_drops);
    uint32_t host_drop_count();
    void report_host_drops(uint32_t new_drops);
    void tick(int64_t now_ms);
    bool write_frames(int len, int64_t arrival_ms, period_end *end);
    bool write_zero_frames(uint32_t count, int64_t arrival_ms, uint32_t *written,
                           period_end *end);
    void wrote(uint64_t bytes);

    const mcgrab_settings *s_;
    udp_context *ctx_ = nullptr;
    int dirfd_ = -1;       // where the files go, with -f
    int summary_fd_ = -1;  // -j
    status_line status_;
    rotation_policy policy_;
    period p_{};
    file_state f_{};
    uint32_t drops_start_ = 0;  // the kernel's drop count when the run began
    int64_t start_ms_ = 0;
    uint64_t total_datagrams_ = 0;  // of the whole run, for the status line
    uint64_t total_bytes_ = 0;
    static unsigned char buffer_[DATAGRAM_BUFFER_SIZE];
};

unsigned char recorder::buffer_[DATAGRAM_BUFFER_SIZE];

// Opens the output of a new file: the temporary file with -f, else
// standard output.  new_counters: the header-mode counters start again
// (not after a restart, whose step has begun them).  Returns false with
// the period's end in *failure.
bool recorder::open_file(bool new_counters, period_end *failure)
{
    std::memset(&f_, 0, sizeof f_);
    f_.fd = -1;
    f_.out_name = "standard output";
    if (new_counters) {
        frame_sequencer_new_file(&p_.seq);
    }
    f_.drops_base = host_drop_count();
    int fd = STDOUT_FILENO;
    if (s_->write_files) {
        temp_file_result r;
        fd = temp_file_create(dirfd_, &r);
        status_.clear();
        temp_file_report(&r, s_->dir, stderr);
        if (fd < 0) {
            if (r.status != TEMP_FILE_CANNOT_CREATE) {
                *failure = period_end::refused;
                return false;
            }
            errno = r.error;
            std::perror("Cannot open file for writing\n");
            *failure = period_end::no_file;
            return false;
        }
        f_.fd = fd;
        f_.out_name = "rawfile.temp";
    }
    f_.out = output_open(&f_.acct, fd, false);
    if (f_.out == nullptr) {
        std::perror("Cannot open file for writing\n");
        if (f_.fd >= 0) {
            temp_file_discard(dirfd_, f_.fd);
            close(f_.fd);
        }
        *failure = period_end::no_file;
        return false;
    }
    return true;
}

// Hands what is buffered to standard output.  Returns false when its
// reader is gone.
bool recorder::flush_output()
{
    std::fflush(f_.out);
    p_.unflushed = false;
    report_write_error(&f_);
    return !f_.acct.broken_pipe;
}

// The kernel's count of datagrams it dropped on the socket (receive buffer
// full), 0 when it does not tell.
uint32_t recorder::host_drop_count()
{
    uint32_t drops = 0;
    return host_drops(ctx_->sock, &drops) ? drops : 0;
}

// One warning line when the kernel dropped datagrams during the file or
// period: losses of this host, not of the network.
void recorder::report_host_drops(uint32_t new_drops)
{
    if (new_drops != 0) {
        std::fprintf(stderr,
                     "Warning: %u datagrams dropped by this host, its receive buffer was full "
                     "(see -b)\n",
                     new_drops);
    }
}

void recorder::write_summary(summary_end end, const char *path, const frame_counters &frames,
                             uint32_t new_drops)
{
    if (summary_fd_ < 0) {
        return;
    }
    const char *groups[MCG_LIST_MAX];
    const int count = s_->mcg_count > 0 ? s_->mcg_count : 1;  // entry 0 is always received
    for (int i = 0; i < count; i++) {
        groups[i] = s_->mcg_list[i];
    }
    file_summary sum = {};
    sum.file = path;
    sum.groups = groups;
    sum.group_count = count;
    sum.port = s_->port;
    sum.interface = s_->ifname;
    sum.have_datagram = f_.have_datagram;
    sum.first = f_.first_real;
    sum.last = f_.last_real;
    sum.datagrams = f_.datagrams;
    sum.bytes = f_.acct.written;
    sum.unwritten_bytes = f_.acct.failed;
    if (s_->header_mode) {
        sum.frames = frames.frames;
        sum.lost_frames = frames.lost;
        sum.late_frames = frames.late;
        sum.stray_frames = frames.stray;
    }
    sum.host_drops = new_drops;
    sum.end = end;
    if (summary_append(summary_fd_, summary_line(sum)) != 0) {
        std::fprintf(stderr, "mcgrab: cannot write the summary to %s: %s\n", s_->summary_path,
                     std::strerror(errno));
    }
}

// Ends the file's output; in file mode keeps the file under its log name
// (or removes it when no datagram came), prints the report, appends the
// summary and starts the hook.  frames: the file's header-mode counters.
// Returns false when the run must end with status 1 (reported).
bool recorder::finish_file(summary_end end, const frame_counters &frames)
{
    std::fflush(f_.out);
    status_.clear();
    report_write_error(&f_);
    std::fclose(f_.out);
    f_.out = nullptr;
    if (f_.acct.broken_pipe) {
        return false;
    }
    const uint32_t new_drops = host_drop_count() - f_.drops_base;  // the count wraps at 2^32
    if (!s_->write_files) {
        if (f_.acct.failed != 0) {
            std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                         static_cast<unsigned long long>(f_.acct.failed), f_.out_name);
        }
        report_host_drops(new_drops);
        write_summary(end, nullptr, frames, new_drops);
        return true;
    }
    if (!f_.have_datagram) {
        temp_file_discard(dirfd_, f_.fd);  // a file without a datagram leaves nothing
        close(f_.fd);
        return true;
    }
    char name[LOG_NAME_SIZE];
    int kept = temp_file_keep(dirfd_, f_.fd, f_.first_real.tv_sec, name, sizeof name);
    int err = errno;
    close(f_.fd);
    char temp[PATH_MAX + LOG_NAME_SIZE];
    (void)recording_path(s_->dir, "rawfile.temp", temp, sizeof temp);
    if (kept != 0) {
        std::fprintf(stderr, "mcgrab: cannot rename %s to %s: %s (the recording stays in %s)\n",
                     temp, name, std::strerror(err), temp);
        return false;
    }
    char path[PATH_MAX + LOG_NAME_SIZE];
    (void)recording_path(s_->dir, name, path, sizeof path);
    print_file_report(s_->ifname, path, s_->header_mode ? frames.frames : f_.datagrams,
                      s_->header_mode ? &frames : nullptr, f_.acct.failed);
    report_host_drops(new_drops);
    write_summary(end, path, frames, new_drops);
    if (s_->hook != nullptr && hook_run(s_->hook, path) < 0) {
        std::fprintf(stderr, "mcgrab: cannot run %s for %s: %s\n", s_->hook, path,
                     std::strerror(errno));
    }
    return true;
}

// Finishes the file in progress and begins the next one of the same period
// (the header-mode numbering goes on).
bool recorder::next_file(summary_end end, period_end *failure)
{
    if (!finish_file(end, p_.seq.counters)) {
        *failure = period_end::failed;
        return false;
    }
    return open_file(true, failure);
}

// The status line, about once a second on a terminal.
void recorder::tick(int64_t now_ms)
{
    if (!status_.due(now_ms)) {
        return;
    }
    status_counters c;
    c.elapsed_ms = now_ms - start_ms_;
    c.datagrams = total_datagrams_;
    c.bytes = total_bytes_;
    c.drops = host_drop_count() - drops_start_;
    char temp[PATH_MAX + LOG_NAME_SIZE];
    (void)recording_path(s_->dir, "rawfile.temp", temp, sizeof temp);
    c.file = s_->write_files ? temp : "standard output";
    status_.tick(now_ms, c);
}

// ---- end of file handling ----

void recorder::wrote(uint64_t bytes)
{
    f_.bytes += bytes;
    total_bytes_ += bytes;
}

// Writes count zero frames.  The fill stops at the first failed write (the
// frames it leaves out count as bytes not written), and ends the period
// (false, with *end) on a closed pipe, a stop request or the idle time-out,
// measured from the datagram's arrival; *written then tells the frames
// written.
bool recorder::write_zero_frames(uint32_t count, int64_t arrival_ms, uint32_t *written,
                                 period_end *end)
{
    const uint64_t failed_before = f_.acct.failed;
    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t chunk = count - done < kZeroChunkFrames ? count - done : kZeroChunkFrames;
        std::fwrite(zero_block, FRAME_PAYLOAD_SIZE, chunk, f_.out);
        wrote(uint64_t{chunk} * FRAME_PAYLOAD_SIZE);
        done += chunk;
        if (done == count) {
            break;
        }
        if (f_.acct.broken_pipe) {
            *written = done;
            *end = period_end::broken_pipe;
            return false;
        }
        if (f_.acct.failed != failed_before) {
            f_.acct.failed += static_cast<uint64_t>(count - done) * FRAME_PAYLOAD_SIZE;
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
        status_.clear();
        std::fprintf(stderr, "Expected header length mismatch %d != %d!\n", len, FRAME_SIZE);
    }
    if (plan.count > 0 && plan.steps[0].kind != FRAME_STEP_RESTART) {
        const frame_counters slots = plan_slots(plan, 0);
        if (rotation_before(policy_, f_.have_datagram, f_.bytes,
                            uint64_t{slots.frames} * FRAME_PAYLOAD_SIZE)) {
            // The planned slots belong to the next file.
            frame_counters done = p_.seq.counters;
            done.frames -= slots.frames;
            done.lost -= slots.lost;
            if (!finish_file(summary_end::rotate, done)) {
                *end = period_end::failed;
                return false;
            }
            if (!open_file(true, end)) {
                return false;
            }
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
                if (f_.datagrams > 0) {
                    f_.datagrams--;
                }
                if (!finish_file(summary_end::restart, step.finished)) {
                    *end = period_end::failed;
                    return false;
                }
                if (!open_file(false, end)) {
                    return false;
                }
                f_.datagrams = 1;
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
            std::fwrite(step.data, 1, step.len, f_.out);
            if (step.pad != 0) {
                std::fwrite(zero_block, 1, step.pad, f_.out);
            }
            wrote(FRAME_PAYLOAD_SIZE);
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
    if (!open_file(true, &failure)) {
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
        tick(now);
        if (rotation_time_up(policy_, f_.have_datagram, f_.first_ms, now)) {
            if (!next_file(summary_end::rotate, &failure)) {
                return failure;
            }
        }
        if (hup_requested) {
            // SIGHUP: with -f the file in progress is finished and the next
            // one begins; without -f what is buffered goes out.  The period,
            // and with it the header-mode numbering, goes on.
            hup_requested = 0;
            if (!s_->write_files) {
                if (!flush_output()) {
                    return period_end::broken_pipe;
                }
            } else if (f_.have_datagram && !next_file(summary_end::hup, &failure)) {
                return failure;
            }
        }
        int n = udp_read(ctx_, buffer_, DATAGRAM_BUFFER_SIZE, kReadTimeoutUs, nullptr);
        if (n <= 0) {
            // The stream paused: hand what is buffered to the reader.
            if (p_.unflushed && !flush_output()) {
                return period_end::broken_pipe;
            }
            continue;
        }
        const int64_t arrival_ms = monotonic_ms();
        period_end end = period_end::idle;
        bool goes_on = true;
        if (s_->header_mode) {
            goes_on = write_frames(n, arrival_ms, &end);
            if (!goes_on && (end == period_end::no_file || end == period_end::refused ||
                             end == period_end::failed)) {
                return end;  // the file in progress is gone
            }
        } else {
            if (rotation_before(policy_, f_.have_datagram, f_.bytes, static_cast<uint64_t>(n)) &&
                !next_file(summary_end::rotate, &failure)) {
                return failure;
            }
            std::fwrite(buffer_, 1, static_cast<size_t>(n), f_.out);
            wrote(static_cast<uint64_t>(n));
        }
        f_.datagrams++;
        total_datagrams_++;
        p_.unflushed = true;
        p_.last_ms = monotonic_ms();
        p_.have_datagram = true;
        clock_gettime(CLOCK_REALTIME, &f_.last_real);
        if (!f_.have_datagram) {
            f_.first_real = f_.last_real;
            f_.first_ms = p_.last_ms;
            f_.have_datagram = true;
        }
        if (f_.acct.first_error != 0) {
            report_write_error(&f_);
            if (f_.acct.broken_pipe) {
                return period_end::broken_pipe;
            }
        }
        if (!goes_on) {
            return end;  // a stop request or the idle time-out within a fill
        }
    }
}

int recorder::run()
{
    const bool several = s_->mcg_count > 1;
    ctx_ = several ? client_udp_open_any_str(s_->mcg_list[0], s_->port, s_->ifname)
                   : client_udp_open_str(s_->mcg_list[0], s_->port, s_->ifname);
    if (ctx_ == nullptr) {
        return EXIT_STATUS_FAILURE;
    }
    set_receive_buffer(ctx_->sock, s_->rcvbuf);
    (void)mcast_internal::enable_batched_reads(ctx_);  // this loop reads with udp_read alone
    drops_start_ = host_drop_count();

    struct sockaddr_in6 join_addr;
    std::memset(&join_addr, 0, sizeof join_addr);
    join_addr.sin6_family = AF_INET6;
    join_addr.sin6_port = htons(static_cast<uint16_t>(s_->port));
    for (int i = 1; i < s_->mcg_count; i++) {
        std::fprintf(stderr, "mcg: [%s]\n", s_->mcg_list[i]);
        (void)inet_pton(AF_INET6, s_->mcg_list[i], &join_addr.sin6_addr);  // checked by main
        if (udp_join_multicast_group(ctx_->sock, static_cast<int>(ctx_->ifindex),
                                     reinterpret_cast<const struct sockaddr *>(&join_addr)) < 0) {
            mcast_report::fatal("mcgrab", kLineJoinFailed, "Cannot join multicast group !\n");
        }
    }

    if (s_->write_files) {
        dirfd_ = recording_dir_open(s_->dir);
        if (dirfd_ < 0) {
            std::perror("Cannot open file for writing\n");
            udp_close(ctx_);
            return EXIT_STATUS_USAGE;
        }
    }
    if (s_->summary_path != nullptr) {
        summary_fd_ = summary_open(s_->summary_path);
        if (summary_fd_ < 0) {
            std::fprintf(stderr, "mcgrab: cannot open summary file %s: %s\n", s_->summary_path,
                         std::strerror(errno));
        }
    }
    if (s_->hook != nullptr) {
        hook_install();
    }

    std::signal(SIGTERM, stop_signal_handler);
    std::signal(SIGINT, stop_signal_handler);
    std::signal(SIGHUP, hup_signal_handler);
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as EPIPE
    start_ms_ = monotonic_ms();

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
            if (f_.out != nullptr) {
                std::fclose(f_.out);  // standard output stays open; a file stays as it is
                f_.out = nullptr;
            }
            break;
        }
        // A stop request finishes the file in progress as an idle time-out
        // does; a far frame still held is a stray of this file.
        frame_sequencer_finish(&p_.seq);
        if (!finish_file(end == period_end::stopped ? summary_end::stop : summary_end::idle,
                         p_.seq.counters)) {
            status = EXIT_STATUS_FAILURE;
            break;
        }
        if (!s_->loop_mode || stop_requested || end != period_end::idle) {
            break;
        }
    }
    status_.clear();
    if (dirfd_ >= 0) {
        close(dirfd_);
        dirfd_ = -1;
    }
    if (summary_fd_ >= 0) {
        close(summary_fd_);
        summary_fd_ = -1;
    }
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
