// Receive mode: recording periods to standard output or to log files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame_sequencer.h"
#include "mcast.h"
#include "mcast_internal.h"
#include "mcgrab.h"
#include "output.h"
#include "recording_files.h"
#include "report.h"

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
    idle,         // idle time-out: the file is kept
    stopped,      // stop request: the file is kept too
    broken_pipe,  // standard output's reader is gone
    no_file,      // the temporary file cannot be created
    refused,      // rawfile.temp is held by another recorder or is not a regular file
    failed,       // reported where it happened: status 1
};

// ---- file handling (glue of recording_files to this loop) ----

// Why a file (or, without -f, a stretch of standard output) ended.
enum class file_end {
    idle,
    stop,
    hup,
};

// The file in progress, or the stretch of standard output since the last
// flush that a SIGHUP asked for.
struct file_state {
    output_account acct;
    FILE *out;
    int fd;                // the temporary file; -1 for standard output
    const char *out_name;  // for messages
    uint64_t datagrams;
    bool have_datagram;
    time_t first_time;
    int32_t seq_base;   // header mode: the sequencer's counters when the file began
    int32_t lost_base;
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

class recorder {
public:
    explicit recorder(const mcgrab_settings *s) : s_(s) {}

    int run();

private:
    period_end record_period();
    bool open_file(period_end *failure);
    bool finish_file(file_end end);
    bool flush_output();
    void report_host_drops();

    const mcgrab_settings *s_;
    udp_context *ctx_ = nullptr;
    int dirfd_ = -1;  // where the files go, with -f
    period p_{};
    file_state f_{};
    uint32_t drops_seen_ = 0;  // kernel drop count at the end of the last file or period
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
    int fd = STDOUT_FILENO;
    if (s_->write_files) {
        temp_file_result r;
        fd = temp_file_create(dirfd_, &r);
        temp_file_report(&r, nullptr, stderr);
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

// Ends the file's output; in file mode keeps the file under its log name
// (or removes it when no datagram came) and prints the report.  Returns
// false when the run must end with status 1 (reported).
bool recorder::finish_file(file_end end)
{
    (void)end;
    std::fflush(f_.out);
    report_write_error(&f_);
    std::fclose(f_.out);
    f_.out = nullptr;
    if (f_.acct.broken_pipe) {
        return false;
    }
    uint64_t packets = s_->header_mode
                           ? static_cast<uint32_t>(p_.seq.expected_seq - f_.seq_base)
                           : f_.datagrams;
    int32_t lost = p_.seq.lost_frames - f_.lost_base;
    if (!s_->write_files) {
        if (f_.acct.failed != 0) {
            std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                         static_cast<unsigned long long>(f_.acct.failed), f_.out_name);
        }
        report_host_drops();
        return true;
    }
    if (!f_.have_datagram) {
        temp_file_discard(dirfd_, f_.fd);  // a file without a datagram leaves nothing
        close(f_.fd);
        return true;
    }
    char name[LOG_NAME_SIZE];
    int kept = temp_file_keep(dirfd_, f_.fd, f_.first_time, name, sizeof name);
    int err = errno;
    close(f_.fd);
    if (kept != 0) {
        std::fprintf(stderr,
                     "mcgrab: cannot rename rawfile.temp to %s: %s (the recording stays in "
                     "rawfile.temp)\n",
                     name, std::strerror(err));
        return false;
    }
    std::fprintf(stderr, "[%s] New log file: %s (%llu packets)\n",
                 s_->ifname != nullptr ? s_->ifname : "", name,
                 static_cast<unsigned long long>(packets));
    if (s_->header_mode && lost != 0) {
        std::fprintf(stderr,
                     "Warning: Lost %d frames of %d payload bytes, now filled with padding bytes "
                     "(0)\n",
                     lost, FRAME_PAYLOAD_SIZE);
    }
    if (f_.acct.failed != 0) {
        std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                     static_cast<unsigned long long>(f_.acct.failed), name);
    }
    report_host_drops();
    return true;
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
        if (p_.have_datagram && s_->idle_timeout != 0 && monotonic_ms() - p_.last_ms >= idle_ms) {
            return period_end::idle;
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
            } else if (f_.have_datagram) {
                if (!finish_file(file_end::hup)) {
                    return period_end::failed;
                }
                if (!open_file(&failure)) {
                    return failure;
                }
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
        if (s_->header_mode) {
            frame_sequencer_write(&p_.seq, buffer_, n, f_.out);
        } else {
            std::fwrite(buffer_, 1, static_cast<size_t>(n), f_.out);
        }
        f_.datagrams++;
        p_.unflushed = true;
        if (f_.acct.first_error != 0) {
            report_write_error(&f_);
            if (f_.acct.broken_pipe) {
                return period_end::broken_pipe;
            }
        }
        p_.last_ms = monotonic_ms();
        p_.have_datagram = true;
        if (!f_.have_datagram) {
            f_.first_time = time(nullptr);
            f_.have_datagram = true;
        }
    }
}

// One warning line when the kernel dropped datagrams on the socket since the
// last file or period ended: losses of this host, not of the network.
void recorder::report_host_drops()
{
    uint32_t drops = 0;
    if (!host_drops(ctx_->sock, &drops)) {
        return;
    }
    uint32_t new_drops = drops - drops_seen_;  // the count wraps at 2^32
    drops_seen_ = drops;
    if (new_drops != 0) {
        std::fprintf(stderr,
                     "Warning: %u datagrams dropped by this host, its receive buffer was full "
                     "(see -b)\n",
                     new_drops);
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
    (void)host_drops(ctx_->sock, &drops_seen_);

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
        dirfd_ = recording_dir_open(nullptr);
        if (dirfd_ < 0) {
            std::perror("Cannot open file for writing\n");
            udp_close(ctx_);
            return EXIT_STATUS_USAGE;
        }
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
            if (f_.out != nullptr) {
                std::fclose(f_.out);  // standard output stays open; a file stays as it is
                f_.out = nullptr;
            }
            break;
        }
        // A stop request finishes the file in progress as an idle time-out does.
        if (!finish_file(end == period_end::stopped ? file_end::stop : file_end::idle)) {
            status = EXIT_STATUS_FAILURE;
            break;
        }
        if (!s_->loop_mode || stop_requested || end != period_end::idle) {
            break;
        }
    }
    if (dirfd_ >= 0) {
        close(dirfd_);
        dirfd_ = -1;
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
