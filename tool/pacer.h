// Pacing of the senders on the monotonic clock.
//
// Every datagram has a place on a schedule, in nanoseconds of stream time
// (from its byte count and the rate of -R, or from the PCR of the stream).
// Its deadline is the monotonic time of the anchor plus its distance from
// the anchor on the schedule, so that errors of single waits never add up.
// The first datagram is the anchor and goes at once.  A datagram that is
// ready more than PACER_MAX_LATE_NS after its deadline starts the schedule
// again from itself: a stall of standard input or of the network is not
// made up by a burst.  Deadlines never go backwards.
#ifndef MCGRAB_PACER_H
#define MCGRAB_PACER_H

#include <cstdint>

#include "clock.h"

constexpr int64_t PACER_MAX_LATE_NS = 10'000'000;          // 10 ms
constexpr int64_t PACER_BEHIND_REPORT_NS = 1'000'000'000;  // 1 s without a wait

enum class pacer_behind {
    no,       // on time
    sending,  // behind for a second, the sends were late
    input,    // behind for a second, standard input came late
};

struct pacer {
    bool started = false;
    int64_t anchor_ns = 0;      // monotonic time of the anchor
    int64_t anchor_stream = 0;  // its place on the schedule
    int64_t last_deadline = 0;
    int64_t last_wait_ns = 0;   // monotonic time of the latest datagram that waited
    uint64_t late_sending = 0;  // late datagrams since then, by cause
    uint64_t late_input = 0;
    uint64_t restarts = 0;  // times the schedule started again
    bool reported = false;
};

// Turns the number of bits into nanoseconds at rate bits per second.
int64_t bits_to_ns(uint64_t bits, uint64_t rate);

// Waits until the deadline of the datagram at stream_ns on the schedule
// (read_start_ns: when the reading of its input began).  Returns, once per
// pacer, the cause when no datagram has had to wait for
// PACER_BEHIND_REPORT_NS: the sender cannot keep up.
pacer_behind pacer_wait(pacer *p, int64_t stream_ns, int64_t read_start_ns);

#endif
