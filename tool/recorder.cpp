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
#include "report.h"

volatile sig_atomic_t stop_requested = 0;

extern "C" void stop_signal_handler(int)
{
    stop_requested = 1;
}

namespace {

constexpr int kReadTimeoutUs = 50;  // 1 ms per wait
constexpr int kLineJoinFailed = 105;
constexpr int kMaxNameSuffix = 100000;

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
    stopped,      // stop request: the file is dropped
    broken_pipe,  // standard output's reader is gone
    no_file,      // the temporary file cannot be created
};

struct period {
    output_account acct;
    FILE *out;
    const char *out_name;  // for messages
    frame_sequencer seq;
    uint64_t datagrams;
    bool have_datagram;
    time_t first_time;
    int64_t last_ms;
    bool unflushed;
};

// Reports the first write failure of the period, once.
void report_write_error(period *p, bool *reported)
{
    if (p->acct.first_error != 0 && !*reported) {
        std::fprintf(stderr, "mcgrab: write error on %s: %s\n", p->out_name,
                     std::strerror(p->acct.first_error));
        *reported = true;
    }
}

// Renames the temporary file to name, or to the first free name with a
// suffix when name is taken.  Never replaces an existing file.  Returns 0
// with the final name in final_name, or -1 with errno.
int keep_file(time_t first_time, char *final_name, size_t size)
{
    for (int suffix = 0; suffix <= kMaxNameSuffix; suffix++) {
        if (make_log_name(first_time, suffix, final_name, size) != 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (renameat2(AT_FDCWD, TEMP_FILE_NAME, AT_FDCWD, final_name, RENAME_NOREPLACE) == 0) {
            return 0;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return -1;
        }
        // A file system without RENAME_NOREPLACE: a hard link never
        // replaces either.
        if (link(TEMP_FILE_NAME, final_name) == 0) {
            unlink(TEMP_FILE_NAME);
            return 0;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

class recorder {
public:
    explicit recorder(const mcgrab_settings *s) : s_(s) {}

    int run();

private:
    period_end record_period();
    int finish_period(period_end end);
    void report_host_drops();

    const mcgrab_settings *s_;
    udp_context *ctx_ = nullptr;
    period p_{};
    bool error_reported_ = false;
    uint32_t drops_seen_ = 0;  // kernel drop count at the end of the last period
    static unsigned char buffer_[DATAGRAM_BUFFER_SIZE];
};

unsigned char recorder::buffer_[DATAGRAM_BUFFER_SIZE];

period_end recorder::record_period()
{
    std::memset(&p_, 0, sizeof p_);
    error_reported_ = false;
    int fd = STDOUT_FILENO;
    p_.out_name = "standard output";
    if (s_->write_files) {
        fd = open(TEMP_FILE_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::perror("Cannot open file for writing\n");
            return period_end::no_file;
        }
        p_.out_name = TEMP_FILE_NAME;
    }
    p_.out = output_open(&p_.acct, fd, s_->write_files);
    if (p_.out == nullptr) {
        std::perror("Cannot open file for writing\n");
        if (s_->write_files) {
            close(fd);
        }
        return period_end::no_file;
    }

    const int64_t idle_ms = static_cast<int64_t>(s_->idle_timeout) * 1000;
    for (;;) {
        if (stop_requested) {
            return period_end::stopped;
        }
        if (p_.have_datagram && s_->idle_timeout != 0 && monotonic_ms() - p_.last_ms >= idle_ms) {
            return period_end::idle;
        }
        int n = udp_read(ctx_, buffer_, DATAGRAM_BUFFER_SIZE, kReadTimeoutUs, nullptr);
        if (n <= 0) {
            if (p_.unflushed) {
                // The stream paused: hand what is buffered to the reader.
                std::fflush(p_.out);
                p_.unflushed = false;
                report_write_error(&p_, &error_reported_);
                if (p_.acct.broken_pipe) {
                    return period_end::broken_pipe;
                }
            }
            continue;
        }
        if (s_->header_mode) {
            frame_sequencer_write(&p_.seq, buffer_, n, p_.out);
        } else {
            std::fwrite(buffer_, 1, static_cast<size_t>(n), p_.out);
        }
        p_.datagrams++;
        p_.unflushed = true;
        if (p_.acct.first_error != 0) {
            report_write_error(&p_, &error_reported_);
            if (p_.acct.broken_pipe) {
                return period_end::broken_pipe;
            }
        }
        p_.last_ms = monotonic_ms();
        if (!p_.have_datagram) {
            p_.first_time = time(nullptr);
            p_.have_datagram = true;
        }
    }
}

// Ends the period's output; in file mode keeps or drops the file and prints
// the report.  Returns the exit status to end the run with, or -2 to go on.
int recorder::finish_period(period_end end)
{
    constexpr int kGoOn = -2;
    std::fflush(p_.out);
    report_write_error(&p_, &error_reported_);
    std::fclose(p_.out);
    p_.out = nullptr;

    if (end == period_end::broken_pipe) {
        return EXIT_STATUS_FAILURE;
    }
    uint64_t packets = s_->header_mode ? static_cast<uint32_t>(p_.seq.expected_seq) : p_.datagrams;
    if (!s_->write_files) {
        if (p_.acct.failed != 0) {
            std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                         static_cast<unsigned long long>(p_.acct.failed), p_.out_name);
        }
        return kGoOn;
    }
    if (end == period_end::stopped) {
        unlink(TEMP_FILE_NAME);  // a stopped period is dropped
        return kGoOn;
    }
    char name[80];
    if (keep_file(p_.first_time, name, sizeof name) != 0) {
        std::fprintf(stderr, "mcgrab: cannot rename %s to %s: %s (the recording stays in %s)\n",
                     TEMP_FILE_NAME, name, std::strerror(errno), TEMP_FILE_NAME);
        return EXIT_STATUS_FAILURE;
    }
    std::fprintf(stderr, "[%s] New log file: %s (%llu packets)\n",
                 s_->ifname != nullptr ? s_->ifname : "", name,
                 static_cast<unsigned long long>(packets));
    if (s_->header_mode && p_.seq.lost_frames != 0) {
        std::fprintf(stderr,
                     "Warning: Lost %d frames of %d payload bytes, now filled with padding bytes "
                     "(0)\n",
                     p_.seq.lost_frames, FRAME_PAYLOAD_SIZE);
    }
    if (p_.acct.failed != 0) {
        std::fprintf(stderr, "Warning: %llu bytes were not written to %s\n",
                     static_cast<unsigned long long>(p_.acct.failed), name);
    }
    return kGoOn;
}

// One warning line when the kernel dropped datagrams on the socket since the
// last period ended: losses of this host, not of the network.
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

    std::signal(SIGTERM, stop_signal_handler);
    std::signal(SIGINT, stop_signal_handler);
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as EPIPE

    int status = EXIT_STATUS_OK;
    for (;;) {
        period_end end = record_period();
        if (end == period_end::no_file) {
            status = EXIT_STATUS_USAGE;
            break;
        }
        int r = finish_period(end);
        if (end != period_end::broken_pipe) {
            report_host_drops();
        }
        if (r != -2) {
            status = r;
            break;
        }
        if (!s_->loop_mode || stop_requested || end != period_end::idle) {
            break;
        }
    }
    udp_close(ctx_);
    ctx_ = nullptr;
    return status;
}

}  // namespace

int make_log_name(time_t t, int suffix, char *buf, size_t size)
{
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        return -1;
    }
    int n;
    if (suffix > 0) {
        n = std::snprintf(buf, size, "%04d%02d%02d-%02d%02d%02d-%d.raw", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, suffix);
    } else {
        n = std::snprintf(buf, size, "%04d%02d%02d-%02d%02d%02d.raw", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int run_recorder(const mcgrab_settings *s)
{
    recorder r(s);
    return r.run();
}
