// When a recording goes on in a new file: -G SECONDS after the file's first
// datagram, -C SIZE before the datagram that would take the file past SIZE
// bytes.  A datagram larger than SIZE gets a file of its own.  With
// --align the ends of -G are on the local clock instead: at each local
// midnight and every SECONDS after it until the next midnight.
#ifndef MCGRAB_ROTATION_H
#define MCGRAB_ROTATION_H

#include <cstdint>
#include <ctime>

struct rotation_policy {
    int64_t max_ms;      // -G in milliseconds; 0: no limit
    uint64_t max_bytes;  // -C; 0: no limit
};

// True when the file, begun (first datagram) at first_ms, has had its time
// at now_ms.  A file without a datagram never has.
bool rotation_time_up(const rotation_policy &p, bool has_datagram, int64_t first_ms,
                      int64_t now_ms);

// True when the file, holding file_bytes from at least one datagram, must
// end before a datagram that adds next_bytes to it.
bool rotation_before(const rotation_policy &p, bool has_datagram, uint64_t file_bytes,
                     uint64_t next_bytes);

// --align: the first boundary after t (strictly later) of a day cut into
// files of seconds each from its local midnight (localtime(3), so TZ
// applies); the last file of a day ends at the next midnight, however long
// the day is (23 or 25 hours on a change of daylight saving time).
// Returns -1 when the local time of t cannot be had.
time_t rotation_aligned_end(time_t t, int32_t seconds);

#endif
