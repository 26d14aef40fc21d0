// The output of the recorder: standard output or one file at a time,
// written with vectored writes straight from where the data lies, with
// exact accounting of what reached the descriptor and what did not.  The
// writer thread of the recorder is its only user.
#ifndef MCGRAB_OUTPUT_H
#define MCGRAB_OUTPUT_H

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct output_account {
    uint64_t written;  // bytes the descriptor accepted
    uint64_t failed;   // bytes lost to write errors, or given up on a stop
    int first_error;   // errno of the first write failure, 0 if none
    bool broken_pipe;  // EPIPE seen: the reader is gone
};

class output_sink {
public:
    // Vectors gathered before they are written; one writev each time.
    static constexpr int kMaxVectors = 1024;

    // give_up: once it is true, nothing more is written but to a regular
    // file (whose writes never wait for a reader), and a write that was
    // interrupted is not tried again; those bytes count as failed without
    // being an error.
    explicit output_sink(const std::atomic<bool> *give_up) : give_up_(give_up) {}
    ~output_sink() = default;
    output_sink(const output_sink &) = delete;
    output_sink &operator=(const output_sink &) = delete;

    // Starts the output of a file or period on fd, which stays the
    // caller's (it is never closed here); the account starts at zero.
    void attach(int fd);
    // Ends it: nothing more is written to the descriptor.
    void detach() { fd_ = -1; }

    // Adds n bytes at p to the output, after what was added before.  The
    // bytes must stay where they are until the next flush; when room for
    // vectors runs out, the caller flushes first (see full()).
    void add(const void *p, size_t n)
    {
        iov_[count_].iov_base = const_cast<void *>(p);
        iov_[count_].iov_len = n;
        count_++;
        pending_ += n;
    }
    bool full() const { return count_ == kMaxVectors; }
    // Vectors that can still be added before a flush.
    int space() const { return kMaxVectors - count_; }
    // Counts n bytes that were never handed to the descriptor as failed
    // (the rest of a fill given up after a failed write).
    void count_failed(uint64_t n) { acct_.failed += n; }
    // Counts everything added as failed by err without writing it (the
    // first failure is kept in the account, as a write's would be).
    void fail_pending(int err)
    {
        if (acct_.first_error == 0) {
            acct_.first_error = err;
        }
        acct_.failed += pending_;
        count_ = 0;
        pending_ = 0;
    }
    bool empty() const { return count_ == 0; }

    // Writes everything added: partial writes and interruptions go on, a
    // descriptor made non-blocking is waited for; any other failure counts
    // the rest of this flush as failed (the first one is kept in the
    // account) and the next flush tries again.  After EPIPE nothing more
    // is written.
    void flush();

    // The current period's account; reset when a period's output opens.
    const output_account &account() const { return acct_; }
    // Forgets the period's first write failure once it has been reported.
    void clear_first_error() { acct_.first_error = 0; }

private:
    bool giving_up() const { return give_up_->load(std::memory_order_relaxed); }

    const std::atomic<bool> *give_up_;
    int fd_ = -1;
    // A regular file: its writes never wait for a reader, so they are
    // still made once a stop has been given up on.
    bool regular_file_ = false;
    output_account acct_{};
    struct iovec iov_[kMaxVectors];
    int count_ = 0;
    size_t pending_ = 0;
};

#endif
