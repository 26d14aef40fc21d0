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
    int32_t seq_base;  // header mode: the sequencer's counters when the file began
    int32_t lost_base;
    uint32_t drops_base;  // the kernel's drop count when the file began
    bool error_reported;
};

// One recording period: from its start to an idle time-out or a stop.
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

// Header mode: the bytes the sequencer will write for a datagram of len
// bytes, zero frames of a gap included.
uint64_t header_mode_bytes(const frame_sequencer &seq, const unsigned char *data, int len)
{
    if (len < FRAME_HEADER_SIZE) {
        return 0;
    }
    const uint32_t number = static_cast<uint32_t>(data[0]) << 24 |
                            static_cast<uint32_t>(data[1]) << 16 |
                            static_cast<uint32_t>(data[2]) << 8 | static_cast<uint32_t>(data[3]);
    if (static_cast<int32_t>(number) < seq.expected_seq) {
        return 0;
    }
    const uint64_t gap = number - static_cast<uint32_t>(seq.expected_seq);
    return gap * FRAME_PAYLOAD_SIZE + static_cast<uint64_t>(len - FRAME_HEADER_SIZE);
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
    bool open_file(period_end *failure);
    bool finish_file(summary_end end);
    bool next_file(summary_end end, period_end *failure);
    bool flush_output();
    void write_summary(summary_end end, const char *path, uint32_t new_drops);
    uint32_t host_drop_count();
    void report_host_drops(uint32_t new_drops);
    void tick(int64_t now_ms);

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
// standard output.  Returns false with the period's end in *failure.
bool recorder::open_file(period_end *failure)
{
    std::memset(&f_, 0, sizeof f_);
    f_.fd = -1;
    f_.out_name = "standard output";
    f_.seq_base = p_.seq.expected_seq;
    f_.lost_base = p_.seq.lost_frames;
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

void recorder::write_summary(summary_end end, const char *path, uint32_t new_drops)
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
        sum.frames = static_cast<uint32_t>(p_.seq.expected_seq - f_.seq_base);
        sum.lost_frames = static_cast<uint32_t>(p_.seq.lost_frames - f_.lost_base);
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
// summary and starts the hook.  Returns false when the run must end with
// status 1 (reported).
bool recorder::finish_file(summary_end end)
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
        write_summary(end, nullptr, new_drops);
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
    const uint64_t packets = s_->header_mode
                                 ? static_cast<uint32_t>(p_.seq.expected_seq - f_.seq_base)
                                 : f_.datagrams;
    const int32_t lost = p_.seq.lost_frames - f_.lost_base;
    std::fprintf(stderr, "[%s] New log file: %s (%llu packets)\n",
                 s_->ifname != nullptr ? s_->ifname : "", path,
                 static_cast<unsigned long long>(packets));
    if (s_->header_mode && lost != 0) {
        std::fprintf(stderr,
                     "Warning: Lost %d frames of %d payload bytes, now filled with padding bytes "
                     "(0)\n",
                     lost, FRAME_PAYLOAD_SIZE);
    }
    if (f_.acct.failed != 0) {
        std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                     static_cast<unsigned long long>(f_.acct.failed), path);
    }
    report_host_drops(new_drops);
    write_summary(end, path, new_drops);
    if (s_->hook != nullptr && hook_run(s_->hook, path) < 0) {
        std::fprintf(stderr, "mcgrab: cannot run %s for %s: %s\n", s_->hook, path,
                     std::strerror(errno));
    }
    return true;
}

// Finishes the file in progress and begins the next one of the same period.
bool recorder::next_file(summary_end end, period_end *failure)
{
    if (!finish_file(end)) {
        *failure = period_end::failed;
        return false;
    }
    return open_file(failure);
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

period_end recorder::record_period()
{
    std::memset(&p_, 0, sizeof p_);
    period_end failure = period_end::failed;
    if (!open_file(&failure)) {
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
        const uint64_t adds = s_->header_mode ? header_mode_bytes(p_.seq, buffer_, n)
                                              : static_cast<uint64_t>(n);
        if (rotation_before(policy_, f_.have_datagram, f_.bytes, adds)) {
            if (!next_file(summary_end::rotate, &failure)) {
                return failure;
            }
        }
        if (s_->header_mode) {
            const uint64_t before = p_.seq.bytes_requested;
            frame_sequencer_write(&p_.seq, buffer_, n, f_.out);
            f_.bytes += p_.seq.bytes_requested - before;
            total_bytes_ += p_.seq.bytes_requested - before;
        } else {
            std::fwrite(buffer_, 1, static_cast<size_t>(n), f_.out);
            f_.bytes += adds;
            total_bytes_ += adds;
        }
        f_.datagrams++;
        total_datagrams_++;
        p_.unflushed = true;
        if (f_.acct.first_error != 0) {
            report_write_error(&f_);
            if (f_.acct.broken_pipe) {
                return period_end::broken_pipe;
            }
        }
        p_.last_ms = monotonic_ms();
        p_.have_datagram = true;
        clock_gettime(CLOCK_REALTIME, &f_.last_real);
        if (!f_.have_datagram) {
            f_.first_real = f_.last_real;
            f_.first_ms = p_.last_ms;
            f_.have_datagram = true;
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
        // A stop request finishes the file in progress as an idle time-out does.
        if (!finish_file(end == period_end::stopped ? summary_end::stop : summary_end::idle)) {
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
