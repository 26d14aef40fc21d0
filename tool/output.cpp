#include "output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t kStreamBufferSize = 256 * 1024;

ssize_t account_write(void *cookie, const char *buf, size_t size)
{
    auto *acct = static_cast<output_account *>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(acct->fd, buf + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // A descriptor someone else made non-blocking: wait until it
            // takes data again instead of dropping it.
            struct pollfd pfd = {acct->fd, POLLOUT, 0};
            (void)poll(&pfd, 1, -1);
            continue;
        }
        int err = n < 0 ? errno : ENOSPC;
        if (acct->first_error == 0) {
            acct->first_error = err;
        }
        if (err == EPIPE) {
            acct->broken_pipe = true;
        }
        acct->failed += size - done;
        break;
    }
    acct->written += done;
    if (acct->broken_pipe) {
        // Nothing will ever be read again: the stream's error flag tells
        // its writers to stop.
        return -1;
    }
    // The loss is accounted here; the stream itself carries on.
    return static_cast<ssize_t>(size);
}

int account_close(void *cookie)
{
    auto *acct = static_cast<output_account *>(cookie);
    if (acct->owns_fd) {
        return close(acct->fd);
    }
    return 0;
}

}  // namespace

FILE *output_open(output_account *acct, int fd, bool owns_fd)
{
    acct->fd = fd;
    acct->owns_fd = owns_fd;
    acct->written = 0;
    acct->failed = 0;
    acct->first_error = 0;
    acct->broken_pipe = false;
    cookie_io_functions_t io = {nullptr, account_write, nullptr, account_close};
    FILE *f = fopencookie(acct, "w", io);
    if (f == nullptr) {
        return nullptr;
    }
    (void)setvbuf(f, nullptr, _IOFBF, kStreamBufferSize);
    return f;
}
