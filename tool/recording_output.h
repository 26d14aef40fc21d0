// Where a recording goes and what happens when a file of it ends: the file
// in progress (with -f, "rawfile.temp" in the recording directory) or
// standard output; at the end of a file its log name, its report lines, its
// summary line (-j) and the hook (-e); the rotation rules (-G, -C) and the
// status line on a terminal.
//
// The recorder's writer thread (and in header mode its frame writer, which
// owns the sequencer) hands this unit the bytes it writes (which must stay
// where they are until the next flush) and tells it of each datagram before
// its bytes: the unit itself ends the file in progress when -G, --align or
// -C says so, and begins the next.  The writer tells it of the other ends
// of a file (idle time-out, stop, hang-up, a restart of the numbering).
// Every call comes from the writer thread; the receiving thread only counts
// the datagrams its full queue had to drop.
#ifndef MCGRAB_RECORDING_OUTPUT_H
#define MCGRAB_RECORDING_OUTPUT_H

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "file_ring.h"
#include "frame_sequencer.h"
#include "hook.h"
#include "notify.h"
#include "output.h"
#include "recording_files.h"
#include "rotation.h"
#include "status_line.h"
#include "stream_check.h"
#include "summary.h"

struct mcgrab_settings;
struct udp_context;

// Milliseconds of t.
int64_t timespec_ms(const struct timespec &t);

// How a file's end or begin went; anything but ok ends the run.
enum class output_status {
    ok,
    failed,   // reported (closed pipe, unnamed file, rawfile.temp held by another recorder
              // or not a regular file): status 1
    no_file,  // the temporary file cannot be created (reported): status 255
};

class recording_output {
public:
    // give_up: see output_sink.  queue_drops: the receiving thread's count
    // of the datagrams its full queue dropped since the run began.
    recording_output(const mcgrab_settings *s, const std::atomic<bool> *give_up,
                     const std::atomic<uint32_t> *queue_drops);
    ~recording_output();
    recording_output(const recording_output &) = delete;
    recording_output &operator=(const recording_output &) = delete;

    // The start of the run, once the receiver is open: ctx is where the
    // kernel's drop counts come from.  Opens the recording directory, the
    // summary file, and installs the reaping of hooks.  Returns false when
    // the directory cannot be opened (reported).
    bool start(udp_context *ctx, int64_t now_ms);

    // Opens the output of a new file: the temporary file with -f, else
    // standard output.
    output_status begin();

    // Ends the file in progress: flushes and closes its stream; with -f
    // keeps the file under its log name (or removes it when it got no
    // datagram), prints the report with frames (header mode: the file's
    // counters, else null), appends the summary line and starts the hook.
    // Returns false when the run must end with status 1: the reader of
    // standard output is gone, or the file cannot be renamed (reported).
    bool finish(summary_end end, const frame_counters *frames);

    // Ends the file in progress for the reason end (finish) and begins the
    // next one (begin).
    output_status next_file(summary_end end, const frame_counters *frames);

    // A datagram that brings bytes to the output arrived at arrival_ns
    // (CLOCK_MONOTONIC): when -G (or --align) has ended the file in
    // progress by then, or -C ends it before these bytes, the file is
    // finished (with frames: its header-mode counters, without this
    // datagram's slots) and the next one begins; *ended tells whether it
    // was.  The caller adds the bytes after this.
    output_status before_datagram(uint64_t bytes, int64_t arrival_ns, const frame_counters *frames,
                                  bool *ended);

    // A datagram outside header mode: len bytes at data (which stay where
    // they are until the next flush) that arrived at arrival_ns; the file
    // in progress ends before it when -G or -C says so.  failed: the
    // reader of standard output is gone.
    // Each datagram is inspected as it came (stream_check); with -u an RTP
    // datagram's payload alone is written, and counted.
    output_status record(const unsigned char *data, uint32_t len, int64_t arrival_ns);
    // A coalesced buffer of receive offload outside header mode (see
    // coalesced.h): its datagrams as record() takes them one by one.  They
    // lie one after the other, so without -u they are added as one piece
    // where no -C end comes inside the buffer (-G ends a file before a
    // datagram that arrives late: all of a buffer arrived at once).
    output_status record_coalesced(const unsigned char *data, uint32_t len, uint32_t segment,
                                   int64_t arrival_ns);
    // A datagram outside header mode that is counted in the file in
    // progress but not written (see writer::add_unwritten).
    void record_unwritten(const unsigned char *data, uint32_t len, int64_t arrival_ns);

    // A new recording period: the stream inspection begins anew (within a
    // period its state goes on from one file into the next).
    void new_stream() { check_.new_stream(); }

    // While no datagram comes: ends the file in progress when its -G time
    // (or --align boundary) is up at now_ms, and begins the next; *ended
    // tells whether it did.  Nothing after a stop was given up on.
    output_status end_if_due(int64_t now_ms, const frame_counters *frames, bool *ended);

    // After an error of the run: closes the stream of the file in progress
    // without keeping anything (a temporary file stays as it is).
    void abandon();

    // Adds n bytes at p to the output of the file in progress; they must
    // stay where they are until the next flush (see room()).
    void add(const void *p, size_t n)
    {
        if (sink_.full()) {
            write_pending();
        }
        sink_.add(p, n);
    }
    // Vectors that can be added before the bytes added so far are written.
    int room() const { return sink_.space(); }
    // Writes what was added (errors go to the account, see check_writes),
    // then inspects the datagrams written (see record).
    void write_pending()
    {
        if (sink_.empty()) {
            // Nothing to write.
        } else if (space_low_) {
            sink_.fail_pending(ENOSPC);  // below --min-free: counted, not written
        } else {
            sink_.flush();
        }
        // Also with nothing to write: a datagram that -u left without bytes
        // is of this file, and its slot is released after this.
        inspect_pending();
    }

    // -G: the file in progress has had its time at now_ms (with --align:
    // its local boundary has come).
    // now_ms: the clock while no datagram comes; with --align a moment
    // later than the boundary, so that a datagram that came before it and
    // is still on its way from the receiving thread is not taken for the
    // next file's first.  now_ns: the arrival of the next datagram.
    bool time_up(int64_t now_ms) const;
    bool time_up_ns(int64_t now_ns) const;
    // -C: the file in progress must end before next_bytes more.
    bool full_before(uint64_t next_bytes) const;

    // Bytes handed to stream() (for -C and the status line).
    void wrote(uint64_t bytes);
    // Bytes given up without a write (a fill that stopped at a failed write).
    void unwritten(uint64_t bytes) { sink_.count_failed(bytes); }
    // A datagram that brought something to the file in progress (in header
    // mode: slots) arrived at arrival (CLOCK_MONOTONIC); count datagrams
    // are counted as written (in header mode those whose payloads it
    // brought: 2 with a held frame, 0 for a fill cut short before its
    // payload).  The wall-clock times of the file (its name, the summary)
    // are the arrivals moved by the difference of the two clocks when its
    // first datagram came, so that they agree with -G.  A file that never
    // got one leaves nothing.
    void datagram(const struct timespec &arrival, uint32_t count = 1);

    bool has_datagram() const { return have_datagram_; }
    bool broken_pipe() const { return sink_.account().broken_pipe; }
    uint64_t failed_bytes() const { return sink_.account().failed; }
    // Reports the first write failure of the file in progress, once.
    // Returns false when the reader of standard output is gone.
    bool check_writes();

    // Hands what is buffered to the descriptor when datagrams were taken
    // since the last flush.  Returns false when the reader is gone.
    bool flush_if_due();
    bool flush();

    // True once a stop has been given up on (see output_sink): nothing more
    // is written, and no further file begins.
    bool giving_up() const { return give_up_->load(std::memory_order_relaxed); }

    // Reaps ended hooks and starts waiting ones, at most every
    // kHookPollMs (and at every file's end).
    void poll_hooks(int64_t now_ms);
    // The end of the run: every hook still waiting is started.
    void end_run();

    // How long the writer may wait for datagrams from now_ms before it has
    // something to do of its own: the status line, and while a file is in
    // progress (in_file) the -G or --align end of it (see time_up); the
    // hooks that run or wait are looked after every kHookPollMs.  -1: no
    // limit.
    int64_t wait_ms(int64_t now_ms, bool in_file) const;

    // The status line, about once a second on a terminal.
    void tick(int64_t now_ms);
    // Removes the status line before a message.
    void clear_status() { status_.clear(); }

    // SIGUSR1: one line of the status line's fields on standard error,
    // with or without a terminal; the rate is that since the line before
    // (or since the run began).
    void print_status(int64_t now_ms);

    // --min-free: at most once a second (every time with now), checks the
    // free space of the recording's file system; below the floor the
    // oldest finished files of this run whose hooks have ended are removed
    // until it is above, and with none left nothing is written until it
    // is above again.
    void check_space(int64_t now_ms, bool now);

    // The service manager's STATUS and WATCHDOG, when they are due.
    void notify_tick(int64_t now_ms);
    const service_notifier &notifier() const { return notify_; }

private:
    // The datagrams recorded since the last write, inspected once their
    // bytes are written: the write has just brought them into this
    // thread's cache, where the packet headers are read at little cost
    // (read before it, each header is a cache miss the copy of the write
    // would have prefetched).  Each file's are inspected before it ends.
    // A coalesced buffer is one entry: datagrams of segment bytes (0: one
    // datagram of len).
    struct inspection {
        const unsigned char *data;
        uint32_t len;
        uint32_t segment;
    };
    void inspect_later(const unsigned char *data, uint32_t len, uint32_t segment = 0)
    {
        if (pending_count_ == kPendingMax) {
            inspect_pending();
        }
        pending_[pending_count_++] = {data, len, segment};
    }
    void inspect_pending()
    {
        for (int i = 0; i < pending_count_; i++) {
            const inspection &p = pending_[i];
            if (p.segment == 0) {
                check_.datagram(p.data, p.len);
                continue;
            }
            for (uint32_t at = 0; at < p.len; at += p.segment) {
                check_.datagram(p.data + at, p.len - at < p.segment ? p.len - at : p.segment);
            }
        }
        pending_count_ = 0;
    }
    uint32_t host_drop_count() const;
    status_counters counters(int64_t now_ms, std::string *file) const;
    // -W: removes the oldest files while there are too many (in_order:
    // only once the oldest one's hook has ended).
    void trim_files(bool in_order);
    uint32_t queue_drop_count() const { return queue_drops_->load(std::memory_order_relaxed); }
    void write_summary(summary_end end, const char *path, const frame_counters *frames,
                       uint32_t new_drops, uint32_t new_queue_drops);

    const mcgrab_settings *s_;
    const std::atomic<bool> *give_up_;
    udp_context *ctx_ = nullptr;
    const std::atomic<uint32_t> *queue_drops_;
    std::unique_ptr<hook_runner> hooks_;  // -e
    static constexpr int64_t kHookPollMs = 10;
    int64_t hooks_polled_ms_ = 0;
    // With -G or -C the files of the run are numbered in their names.
    uint64_t files_kept_ = 0;
    log_name_search names_{};  // where the search for a free name goes on
    status_line status_;
    rotation_policy policy_;
    int64_t start_ms_ = 0;
    uint64_t total_datagrams_ = 0;  // of the whole run, for the status line
    uint64_t total_bytes_ = 0;

    // The file in progress; without -f the stretch of standard output of
    // one period.
    output_sink sink_;
    const char *out_name_ = "";  // for messages
    uint64_t datagrams_ = 0;
    uint64_t bytes_ = 0;             // handed to the stream
    struct timespec first_real_ {};  // wall clock of the first datagram: names the file
    struct timespec last_real_ {};
    int64_t real_offset_ns_ = 0;  // wall clock minus monotonic clock, as datagram() last took it
    static constexpr int64_t kClockStepNs = 1000000000;  // a larger change: the clock was set
    int64_t first_ms_ = 0;                               // monotonic clock of the first datagram
    static constexpr int64_t kAlignLateNs = 200000000;   // see time_up
    int64_t aligned_end_ns_ = 0;  // --align: the file's end on the monotonic clock

    // -W and --min-free: the finished files of this run that may be removed.
    std::unique_ptr<file_ring> ring_;
    int64_t space_checked_ms_ = -1;
    static constexpr int64_t kSpaceCheckMs = 1000;
    service_notifier notify_;
    int64_t printed_ms_ = -1;  // SIGUSR1: the line before
    uint64_t printed_bytes_ = 0;
    int64_t notified_ms_ = -1;  // the STATUS before
    uint64_t notified_bytes_ = 0;
    stream_check check_;  // outside header mode: the datagrams of the file in progress
    static constexpr int kPendingMax = 1024;
    inspection pending_[kPendingMax] = {};
    // The small fields together, where they leave no padding between them.
    int dirfd_ = -1;       // where the files go, with -f
    int summary_fd_ = -1;  // -j
    int fd_ = -1;          // the file in progress; -1 for standard output
    int pending_count_ = 0;
    uint32_t drops_base_ = 0;        // the kernel's drop count in the last report
    uint32_t queue_drops_base_ = 0;  // and the queue's
    bool open_ = false;              // a file or period is in progress
    bool have_datagram_ = false;
    bool unflushed_ = false;
    bool have_offset_ = false;  // real_offset_ns_ was read (kept from file to file)
    bool error_reported_ = false;
    bool space_low_ = false;  // below --min-free with nothing left to remove
};

#endif
