// A queue slot that holds a coalesced buffer of receive offload: datagrams
// of one sender, all of segment bytes but the last, which may be shorter,
// one after the other.  Every rule that counts or cuts datagrams takes
// them one by one, as without offload; in raw mode a buffer that no rule
// cuts is written as one piece (recording_output::record_coalesced).
#ifndef MCGRAB_COALESCED_H
#define MCGRAB_COALESCED_H

#include <cstdint>

#include "datagram_queue.h"

// How many datagrams a buffer of len bytes with segment size segment holds
// (0 or at least len: one).
inline uint32_t coalesced_count(uint32_t len, uint32_t segment)
{
    if (segment == 0 || segment >= len) {
        return 1;
    }
    return (len + segment - 1) / segment;
}

// Datagram k of slot e (k below coalesced_count(e.len, e.segment)), as a
// slot of its own.
inline queue_slot coalesced_datagram(const queue_slot &e, uint32_t k)
{
    if (e.segment == 0 || e.segment >= e.len) {
        return e;
    }
    queue_slot d = e;
    const uint32_t at = k * e.segment;
    d.data = e.data + at;
    d.len = e.len - at < e.segment ? e.len - at : e.segment;
    d.segment = 0;
    return d;
}

#endif
