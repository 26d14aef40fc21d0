/*
 * Formats the counters of a recording into one line of text and redraws it in place on a terminal,
 * at most about once a second. next_ms tells a caller when to call tick, which does nothing until
 * due agrees. tick takes the rate from the bytes added since its last drawing and has status_text
 * build and cut the text. Whether the line is shown at all is settled once, in the constructor.
 * clear erases what tick left, so it belongs before other output to the same terminal.
 */
#include "status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr int64_t kIntervalMs = 1000;

std::string human_bytes(uint64_t n)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    size_t u = 0;
    // Stops at the last unit, so the index stays inside units: 1536 becomes 1.5 KiB, while 2048
    // PiB stays 2048.0 PiB.
    while (v >= 1024.0 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024.0;
        u++;
    }
    char buf[32];
    if (u == 0) {
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    }
    return buf;
}

void write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // a status line is not worth waiting for
        }
    }
}

}  // namespace

std::string status_text(const status_counters &c, uint64_t interval_bytes, int64_t interval_ms,
                        size_t width)
{
    const int64_t s = c.elapsed_ms / 1000;
    // Bits per millisecond divided by 1000 are Mbit/s: 2500000 bytes in 1000 ms give 20.00. An
    // interval of 0, as on the first drawing, gives 0.00 and avoids dividing by zero.
    const double mbit = interval_ms > 0 ? static_cast<double>(interval_bytes) * 8.0 /
                                              (static_cast<double>(interval_ms) * 1000.0)
                                        : 0.0;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "mcgrab: %lld:%02lld:%02lld  %llu datagrams  %s  %.2f Mbit/s  %llu dropped  ",
                  static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                  static_cast<long long>(s % 60), static_cast<unsigned long long>(c.datagrams),
                  human_bytes(c.bytes).c_str(), mbit,
                  static_cast<unsigned long long>(c.drops) + c.queue_drops);
    std::string text = buf;
    if (c.show_cc_errors) {
        std::snprintf(buf, sizeof buf, "%llu cc errors  ",
                      static_cast<unsigned long long>(c.cc_errors));
        text += buf;
    }
    if (c.show_rtp_lost) {
        std::snprintf(buf, sizeof buf, "%llu RTP lost  ",
                      static_cast<unsigned long long>(c.rtp_lost));
        text += buf;
    }
    text += c.file;
    if (width > 0 && text.size() > width) {
        text.resize(width);
    }
    return text;
}

status_line::status_line(int fd, bool quiet) : fd_(fd), active_(!quiet && isatty(fd) == 1) {}

bool status_line::due(int64_t now_ms) const
{
    // A negative last_ms_ means not drawn yet, so now_ms itself must not be negative.
    return active_ && (last_ms_ < 0 || now_ms - last_ms_ >= kIntervalMs);
}

int64_t status_line::next_ms(int64_t now_ms) const
{
    if (!active_) {
        return -1;
    }
    return last_ms_ < 0 ? now_ms : last_ms_ + kIntervalMs;
}

void status_line::tick(int64_t now_ms, const status_counters &c)
{
    if (!due(now_ms)) {
        return;
    }
    const int64_t interval = last_ms_ >= 0 ? now_ms - last_ms_ : 0;
    // Taken before last_bytes_ is overwritten; the subtraction is unsigned, so the byte count must
    // not go down between drawings.
    const uint64_t interval_bytes = c.bytes - last_bytes_;
    last_ms_ = now_ms;
    last_bytes_ = c.bytes;
    // An 80-column terminal gives 79; when the size cannot be read, 0 leaves the text uncut.
    size_t width = 0;
    struct winsize ws;
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) {
        width = ws.ws_col - 1u;  // never into the last column: no wrap
    }
    // Drawn from the line's start, the rest of an older, longer line erased.
    // Appended piece by piece: "\r" + a temporary string would insert at
    // its front, which GCC 12 at -O2 reports as a possible overlap
    // (-Wrestrict) that cannot happen.
    std::string line = "\r";
    line += status_text(c, interval_bytes, interval, width);
    line += "\033[K";
    write_all(fd_, line);
    shown_ = true;
}

void status_line::clear()
{
    // last_ms_ is kept, so the line returns once its interval is over, not sooner.
    if (shown_) {
        write_all(fd_, "\r\033[K");
        shown_ = false;
    }
}
