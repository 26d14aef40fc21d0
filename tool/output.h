// Buffered output of one recording period with exact accounting of what
// reached the file descriptor and what did not.
#ifndef MCGRAB_OUTPUT_H
#define MCGRAB_OUTPUT_H

#include <cstdint>
#include <cstdio>

struct output_account {
    int fd;
    bool owns_fd;           // close fd with the stream (files, not stdout)
    uint64_t written;       // bytes the descriptor accepted
    uint64_t failed;        // bytes lost to write errors
    int first_error;        // errno of the first failure not yet reported, 0 if none
    bool broken_pipe;       // EPIPE seen: the reader is gone
};

// Wraps fd in a buffered standard I/O stream whose writes are accounted in
// acct (which must outlive the stream).  Writes retry partial writes,
// EINTR and EAGAIN; any other failure is counted in acct->failed, never
// retried, and never sets the stream's error flag.  Returns null with errno
// on failure.
FILE *output_open(output_account *acct, int fd, bool owns_fd);

#endif
