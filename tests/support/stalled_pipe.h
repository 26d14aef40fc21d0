// A FIFO for a recorder's standard output whose reader reads only when
// told to: until then the recorder's writes block once the pipe is full.
#ifndef MCGRAB_TEST_STALLED_PIPE_H
#define MCGRAB_TEST_STALLED_PIPE_H

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "process.h"
#include "wait_until.h"

namespace testproc {

class stalled_pipe {
public:
    explicit stalled_pipe(const std::string &dir) : path_(dir + "/out.fifo")
    {
        unlink(path_.c_str());
        if (mkfifo(path_.c_str(), 0600) == 0) {
            fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    ~stalled_pipe()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    stalled_pipe(const stalled_pipe &) = delete;
    stalled_pipe &operator=(const stalled_pipe &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    // Bytes written into the pipe and not read yet.
    int waiting() const
    {
        int n = 0;
        return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
    }
    // Reads what is there now.
    std::string read_now()
    {
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // Reads on until the recorder c has ended, up to timeout_ms, into
    // *got; true when it ended.
    bool read_until_end(child &c, std::string *got, int timeout_ms, int poll_ms = 5)
    {
        const bool ended = wait_until(
            [&] {
                *got += read_now();
                return c.wait(0);
            },
            timeout_ms, poll_ms);
        *got += read_now();
        return ended;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace testproc

#endif
