#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mcgrab.h"

namespace {

constexpr int kMaxNameSuffix = 100000;
constexpr int kPollMs = 100;  // a non-blocking descriptor is waited for this long at a time

}  // namespace

output_sink::~output_sink()
{
    close_file();
}

void output_sink::start(int fd, bool owned)
{
    fd_ = fd;
    owned_ = owned;
    acct_ = output_account{};
    count_ = 0;
    pending_ = 0;
}

void output_sink::open_stdout()
{
    start(STDOUT_FILENO, false);
}

int output_sink::open_temp()
{
    int fd = open(TEMP_FILE_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    start(fd, true);
    return 0;
}

void output_sink::close_file()
{
    if (owned_ && fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
    owned_ = false;
}

void output_sink::flush()
{
    struct iovec *v = iov_;
    int left = count_;
    size_t rest = pending_;
    count_ = 0;
    pending_ = 0;
    if (acct_.broken_pipe || fd_ < 0 || giving_up()) {
        acct_.failed += rest;
        return;
    }
    while (left > 0) {
        ssize_t n = writev(fd_, v, left);
        if (n > 0) {
            auto done = static_cast<size_t>(n);
            rest -= done;
            acct_.written += done;
            while (left > 0 && done >= v->iov_len) {
                done -= v->iov_len;
                v++;
                left--;
            }
            if (left > 0) {
                v->iov_base = static_cast<char *>(v->iov_base) + done;
                v->iov_len -= done;
            }
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN) && !giving_up()) {
            if (errno == EAGAIN) {
                // A descriptor someone else made non-blocking: wait until
                // it takes data again instead of dropping it.
                struct pollfd pfd = {fd_, POLLOUT, 0};
                (void)poll(&pfd, 1, kPollMs);
            }
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            acct_.failed += rest;  // given up on a stop: counted, not an error
            return;
        }
        int err = n < 0 ? errno : ENOSPC;
        if (acct_.first_error == 0) {
            acct_.first_error = err;
        }
        if (err == EPIPE) {
            acct_.broken_pipe = true;  // nothing will ever be read again
        }
        acct_.failed += rest;
        return;
    }
}

int output_sink::keep(time_t first_time, char *name, size_t size)
{
    close_file();
    for (int suffix = 0; suffix <= kMaxNameSuffix; suffix++) {
        if (make_log_name(first_time, suffix, name, size) != 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (renameat2(AT_FDCWD, TEMP_FILE_NAME, AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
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
        if (link(TEMP_FILE_NAME, name) == 0) {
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

void output_sink::drop()
{
    close_file();
    unlink(TEMP_FILE_NAME);
}

void output_sink::close_stdout()
{
    fd_ = -1;
}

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
