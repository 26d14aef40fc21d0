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

int parse_decimal(const char *text, int64_t min, int64_t max, int64_t *value)
{
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    int64_t v = 0;
    for (const char *c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') {
            return -1;
        }
        const int digit = *c - '0';
        if (v > (max - digit) / 10) {
            return -1;  // past max, and no overflow on the way there
        }
        v = v * 10 + digit;
    }
    if (v < min) {
        return -1;
    }
    *value = v;
    return 0;
}

int parse_size(const char *text, uint64_t min, uint64_t max, uint64_t *bytes)
{
    if (text == nullptr || *text < '0' || *text > '9') {
        return -1;
    }
    uint64_t v = 0;
    const char *c = text;
    for (; *c >= '0' && *c <= '9'; c++) {
        const auto digit = static_cast<uint64_t>(*c - '0');
        if (v > (max - digit) / 10) {
            return -1;
        }
        v = v * 10 + digit;
    }
    int shift = 0;
    switch (*c) {
    case '\0':
        break;
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    default:
        return -1;
    }
    if (shift != 0 && c[1] != '\0') {
        return -1;
    }
    if (v > (max >> shift) || (v << shift) < min) {
        return -1;
    }
    *bytes = v << shift;
    return 0;
}
