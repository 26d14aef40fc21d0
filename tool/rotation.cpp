#include "rotation.h"

bool rotation_time_up(const rotation_policy &p, bool has_datagram, int64_t first_ms, int64_t now_ms)
{
    return p.max_ms > 0 && has_datagram && now_ms - first_ms >= p.max_ms;
}

bool rotation_before(const rotation_policy &p, bool has_datagram, uint64_t file_bytes,
                     uint64_t next_bytes)
{
    if (p.max_bytes == 0 || !has_datagram) {
        return false;  // the first datagram always goes in, however large
    }
    return next_bytes > p.max_bytes || file_bytes > p.max_bytes - next_bytes;
}

namespace {

// The local midnight that begins the day of t, days_after days later.
time_t local_midnight(const struct tm &day, int days_after)
{
    struct tm m = {};
    m.tm_year = day.tm_year;
    m.tm_mon = day.tm_mon;
    m.tm_mday = day.tm_mday + days_after;
    m.tm_isdst = -1;  // whatever holds at that midnight
    return mktime(&m);
}

}  // namespace

time_t rotation_aligned_end(time_t t, int32_t seconds)
{
    struct tm day;
    if (seconds <= 0 || localtime_r(&t, &day) == nullptr) {
        return -1;
    }
    const time_t midnight = local_midnight(day, 0);
    if (midnight == static_cast<time_t>(-1)) {
        return -1;
    }
    if (midnight > t) {
        return midnight;  // a skipped midnight, taken as the next hour that is there
    }
    const time_t next = local_midnight(day, 1);
    if (next == static_cast<time_t>(-1)) {
        return -1;
    }
    const time_t into = t - midnight;
    const time_t end = midnight + (into / seconds + 1) * seconds;
    return end < next ? end : next;
}
