// The status line of a recording on a terminal: rewritten in place about
// once a second on standard error, only when standard error is a terminal
// (never into a pipe or a file), turned off by -q.
#ifndef MCGRAB_STATUS_LINE_H
#define MCGRAB_STATUS_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>

struct status_counters {
    int64_t elapsed_ms;    // since the recording began
    uint64_t datagrams;    // recorded since it began
    uint64_t bytes;        // written since it began
    uint64_t drops;        // datagrams the kernel dropped since it began
    const char *file;      // the current file, or "standard output"
    uint64_t queue_drops;  // datagrams the recorder's full queue dropped since it began
    // The stream inspection since it began: shown once a file of TS (of
    // RTP) came.
    bool show_cc_errors = false;
    uint64_t cc_errors = 0;  // continuity errors
    bool show_rtp_lost = false;
    uint64_t rtp_lost = 0;  // RTP datagrams lost
};

// The text of the line: elapsed time, datagrams, bytes, rate (from the
// bytes of the last interval_ms), drops (the kernel's and the queue's),
// the continuity errors and RTP losses when shown, and the file, cut to
// width
// columns (width 0: not cut).
std::string status_text(const status_counters &c, uint64_t interval_bytes, int64_t interval_ms,
                        size_t width);

class status_line {
public:
    // Draws on fd when wanted (not quiet, fd a terminal).
    status_line(int fd, bool quiet);

    bool active() const { return active_; }

    // True when a tick at now_ms would draw.
    bool due(int64_t now_ms) const;
    // When the line is due next (the first time: now), or -1 when it is
    // never shown.
    int64_t next_ms(int64_t now_ms) const;

    // Draws the line anew when a second has passed since the last time.
    void tick(int64_t now_ms, const status_counters &c);

    // Removes the line, so that a message can be printed in its place; the
    // next tick draws it again.
    void clear();

private:
    int fd_;
    bool active_;
    bool shown_ = false;
    int64_t last_ms_ = -1;
    uint64_t last_bytes_ = 0;
};

#endif
