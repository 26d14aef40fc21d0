#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kPollMs = 100;  // a non-blocking descriptor is waited for this long at a time

}  // namespace

void output_sink::attach(int fd)
{
    fd_ = fd;
    struct stat st;
    regular_file_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    acct_ = output_account{};
    count_ = 0;
    pending_ = 0;
}

void output_sink::flush()
{
    struct iovec *v = iov_;
    int left = count_;
    size_t rest = pending_;
    count_ = 0;
    pending_ = 0;
    if (acct_.broken_pipe || fd_ < 0 || (giving_up() && !regular_file_)) {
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
