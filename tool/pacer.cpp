/*
 * Holds a sender to its stream's clock: the first wait pins stream time to the monotonic clock,
 * and later ones sleep until the matching moment or record why it was missed.
 */
#include "pacer.h"

#include <cerrno>
#include <ctime>

namespace {

__extension__ typedef unsigned __int128 uwide;

constexpr int64_t kNsPerSecond = 1'000'000'000;

void sleep_until(int64_t deadline_ns)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline_ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(deadline_ns % kNsPerSecond);
    // The deadline is absolute, so a sleep cut short by a signal resumes without growing longer.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

int64_t bits_to_ns(uint64_t bits, uint64_t rate)
{
    // The product needs 128 bits, as it outgrows 64 above about 18 Gbit. 10528 bits at 1000000
    // bit/s give 10528000 ns; rate must not be 0.
    return static_cast<int64_t>(static_cast<uwide>(bits) * kNsPerSecond / rate);
}

pacer_behind pacer_wait(pacer *p, int64_t stream_ns, int64_t read_start_ns)
{
    const int64_t now = monotonic_ns();
    if (!p->started) {
        p->started = true;
        p->anchor_ns = now;
        p->anchor_stream = stream_ns;
        p->last_deadline = now;
        p->last_wait_ns = now;
        return pacer_behind::no;
    }
    int64_t deadline = p->anchor_ns + (stream_ns - p->anchor_stream);
    // Stream time that steps back cannot pull a deadline before the previous one.
    if (deadline < p->last_deadline) {
        deadline = p->last_deadline;
    }
    if (deadline > now) {
        sleep_until(deadline);
        p->last_deadline = deadline;
        p->last_wait_ns = deadline;
        p->late_sending = 0;
        p->late_input = 0;
        return pacer_behind::no;
    }
    // Late: when its input was asked for, was the deadline already past?
    if (read_start_ns > deadline) {
        p->late_sending++;
    } else {
        p->late_input++;
    }
    // Too far behind, the clock is pinned anew, so the lost time is dropped instead of being made
    // up in a burst.
    if (now - deadline > PACER_MAX_LATE_NS) {
        p->anchor_ns = now;
        p->anchor_stream = stream_ns;
        deadline = now;
        p->restarts++;
    }
    p->last_deadline = deadline;
    if (!p->reported && now - p->last_wait_ns > PACER_BEHIND_REPORT_NS) {
        p->reported = true;
        return p->late_input > p->late_sending ? pacer_behind::input : pacer_behind::sending;
    }
    return pacer_behind::no;
}
