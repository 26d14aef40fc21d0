/*
 * Turns the figures of one recorded file into a single line of JSON text and appends that line to
 * a descriptor. The steps are separate calls: the line is built purely in memory, the descriptor
 * is opened once for appending, and each append is one write that either lands whole or reports
 * failure through errno. No state is kept between calls, so the caller owns the descriptor and
 * closes it.
 */
#include "summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

const char *summary_end_name(summary_end end)
{
    switch (end) {
    case summary_end::idle:
        return "idle";
    case summary_end::stop:
        return "stop";
    case summary_end::rotate:
        return "rotate";
    case summary_end::hup:
        return "hup";
    case summary_end::restart:
        return "restart";
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return "idle";
}

std::string iso8601_utc(const struct timespec &t)
{
    struct tm tm;
    time_t sec = t.tv_sec;
    if (gmtime_r(&sec, &tm) == nullptr) {
        return "";
    }
    char buf[64];
    // Milliseconds are cut, not rounded: 987654321 ns gives ".987".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(t.tv_nsec / 1000000));
    return buf;
}

std::string summary_line(const file_summary &s)
{
    using nlohmann::json;
    // This json type keeps its keys sorted by name, so the order of the assignments below does not
    // shape the line.
    json j = json::object();
    // A null pointer must not reach the json constructor, which would read it as a C string; the
    // key stays, with JSON null.
    j["file"] = s.file != nullptr ? json(s.file) : json(nullptr);
    json groups = json::array();
    for (int i = 0; i < s.group_count; i++) {
        groups.push_back(s.groups[i]);
    }
    j["groups"] = groups;
    j["port"] = s.port;
    j["interface"] = s.interface != nullptr ? json(s.interface) : json(nullptr);
    j["first_utc"] = s.have_datagram ? json(iso8601_utc(s.first)) : json(nullptr);
    j["last_utc"] = s.have_datagram ? json(iso8601_utc(s.last)) : json(nullptr);
    j["datagrams"] = s.datagrams;
    j["bytes"] = s.bytes;
    j["unwritten_bytes"] = s.unwritten_bytes;
    j["frames"] = s.frames;
    j["lost_frames"] = s.lost_frames;
    j["late_frames"] = s.late_frames;
    j["stray_frames"] = s.stray_frames;
    j["short_datagrams"] = s.short_datagrams;
    j["host_drops"] = s.host_drops;
    j["queue_drops"] = s.queue_drops;
    j["end"] = summary_end_name(s.end);
    j["payload"] = s.payload != nullptr ? json(s.payload) : json(nullptr);
    const std::string payload = s.payload != nullptr ? s.payload : "";
    // "rtp-ts" passes this test and the next, so it gets all eight stream keys; "ts" gets these
    // five only.
    if (payload == "ts" || payload == "rtp-ts") {
        j["ts_packets"] = s.stream.ts_packets;
        j["ts_sync_errors"] = s.stream.ts_sync_errors;
        j["ts_transport_errors"] = s.stream.ts_transport_errors;
        j["cc_errors"] = s.stream.cc_errors;
        j["pids"] = s.stream.pids;
    }
    if (payload == "rtp" || payload == "rtp-ts") {
        j["rtp_lost"] = s.stream.rtp_lost;
        j["rtp_duplicates"] = s.stream.rtp_duplicates;
        j["rtp_reordered"] = s.stream.rtp_reordered;
    }
    // Compact, one line; never throws on bytes that are not UTF-8.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

int summary_open(const char *path)
{
    // Opened without blocking: a FIFO with no reader fails with ENXIO at
    // once instead of holding the open until a reader comes.  The appends
    // then block as usual.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            // Saved because close may overwrite the errno the caller is to see.
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

int summary_append(int fd, const std::string &line)
{
    for (;;) {
        ssize_t n = write(fd, line.data(), line.size());
        if (n == static_cast<ssize_t>(line.size())) {
            return 0;
        }
        if (n < 0 && errno == EINTR) {
            continue;  // nothing was written
        }
        if (n > 0) {
            // A short write (a full disk): take the piece back, so that no
            // half line stays at the end of the file.
            const off_t end = lseek(fd, 0, SEEK_END);
            // On a FIFO lseek gives -1, so nothing is cut. In a file, 120 bytes written of 300
            // that bring the end to 5120 are cut back to 5000.
            if (end >= n) {
                (void)ftruncate(fd, end - n);
            }
        }
        // Set after the clean-up, whose calls may change errno; a failed write keeps its own.
        if (n >= 0) {
            errno = ENOSPC;
        }
        return -1;
    }
}
