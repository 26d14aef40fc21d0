// The summary of each finished file (or, without -f, of each period): one
// line of JSON appended to the file named by -j.  Its keys, their order
// and the "end" words are fixed by mcgrab(1), CONTINUOUS RECORDING (The
// summary): readers parse them.
#ifndef MCGRAB_SUMMARY_H
#define MCGRAB_SUMMARY_H

#include <cstdint>
#include <ctime>
#include <string>

#include "stream_check.h"

// Why a file, or a period without -f, ended: the "end" of its summary.
enum class summary_end {
    idle,     // idle time-out
    stop,     // SIGINT or SIGTERM
    rotate,   // -G or -C
    hup,      // SIGHUP
    restart,  // header mode: the sender restarted its numbering
};

// What a summary line tells of one file.
struct file_summary {
    const char *file;           // the file's path; null without -f
    const char *const *groups;  // the group texts
    int group_count;
    int port;
    const char *interface;  // null without -i
    bool have_datagram;     // first and last are set
    struct timespec first;  // wall-clock time of the first datagram
    struct timespec last;   // and of the latest
    uint64_t datagrams;
    uint64_t bytes;            // bytes written
    uint64_t unwritten_bytes;  // bytes lost to write errors or given up after a stop
    uint64_t frames;           // header mode: 1408-byte slots written
    uint64_t lost_frames;
    uint64_t late_frames;
    uint64_t stray_frames;
    uint64_t short_datagrams;  // header mode: datagrams shorter than a frame header
    uint64_t host_drops;       // datagrams the kernel dropped meanwhile
    uint64_t queue_drops;      // datagrams the recorder's full queue dropped meanwhile
    summary_end end;
    // What the datagrams carry: "rtp-ts", "ts", "rtp", "other", "frames"
    // (header mode); null when the file had no datagram.
    const char *payload = nullptr;
    // The stream counters, with their keys: the TS ones when payload is
    // "ts" or "rtp-ts", the RTP ones when it is "rtp" or "rtp-ts".
    stream_counters stream = {};
};

// The text of end ("idle", "stop", ...).
const char *summary_end_name(summary_end end);

// "YYYY-MM-DDThh:mm:ss.mmmZ" (UTC) for t.
std::string iso8601_utc(const struct timespec &t);

// The JSON object of s on one line, with its line break.  Keys: file,
// groups, port, interface, first_utc, last_utc, datagrams, bytes,
// unwritten_bytes, frames, lost_frames, late_frames, stray_frames,
// short_datagrams, host_drops, queue_drops, end, payload; with a payload of
// TS ts_packets, ts_sync_errors, ts_transport_errors, cc_errors and pids,
// with one of RTP rtp_lost, rtp_duplicates and rtp_reordered.  Bytes that
// are not UTF-8 in a text are replaced by U+FFFD.
std::string summary_line(const file_summary &s);

// Opens path for appending summary lines (created 0666 less the umask)
// without blocking in the open: a FIFO with no reader fails with ENXIO.
// Returns a descriptor (close-on-exec, blocking writes), or -1 with errno.
int summary_open(const char *path);

// Appends line with one write(2) on the O_APPEND descriptor fd, so that it
// is never left half written and no concurrent writer's line gets inside it.
// A short write (full disk) is taken back.  Returns 0, or -1 with errno
// (ENOSPC for a short write).
int summary_append(int fd, const std::string &line);

#endif
