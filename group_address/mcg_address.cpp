// Group address layout: base group and single-field accessors.
#include "mcg.h"
#include "mcg_words.h"

#include <cstdint>

using mcg_detail::word_get;
using mcg_detail::word_put;

namespace {

constexpr int W_GROUP = 1;     // streaming group, priority, reception system
constexpr int W_CAM = 2;       // CAM handling
constexpr int W_SAT = 3;       // polarisation, satellite position
constexpr int W_FREQ_PID = 7;  // frequency steps 18-16, PID

std::uint32_t as_bits(int v)
{
    return static_cast<std::uint32_t>(v);
}

void put_out(int *out, std::uint32_t v)
{
    if (out) {
        *out = static_cast<int>(v);
    }
}

}  // namespace

extern "C" {

// Priority 1, all other fields 0: ff18:<g>100:: (mcg(3), DESCRIPTION,
// Field accessors).
void mcg_base_group_init(struct in6_addr *addr, int streaming_group)
{
    word_put(addr, 0, 0xff18);
    word_put(addr, W_GROUP, (as_bits(streaming_group) << 12) + 0x0100);
    for (int i = 2; i < mcg_detail::WORD_COUNT; ++i) {
        word_put(addr, i, 0);
    }
}

// Also clears the CAM handling word and the PID, keeping the frequency
// bits of word 7 (mcg(3), DESCRIPTION, Field accessors).
void mcg_streaming_group_set(struct in6_addr *addr, int streaming_group)
{
    word_put(addr, W_GROUP,
             (as_bits(streaming_group) & 0xf) << 12 | (word_get(addr, W_GROUP) & 0x0fff));
    word_put(addr, W_CAM, 0);
    word_put(addr, W_FREQ_PID, word_get(addr, W_FREQ_PID) & 0xe000);
}

void mcg_streaming_group_get(const struct in6_addr *addr, int *streaming_group)
{
    put_out(streaming_group, word_get(addr, W_GROUP) >> 12);
}

void mcg_priority_set(struct in6_addr *addr, int priority)
{
    word_put(addr, W_GROUP, (word_get(addr, W_GROUP) & 0xf0ff) | (as_bits(priority) & 0xf) << 8);
}

void mcg_priority_get(const struct in6_addr *addr, int *priority)
{
    put_out(priority, word_get(addr, W_GROUP) >> 8 & 0xf);
}

void mcg_sat_position_set(struct in6_addr *addr, int position)
{
    word_put(addr, W_SAT, (word_get(addr, W_SAT) & 0xf000) | (as_bits(position) & 0xfff));
}

void mcg_sat_position_get(const struct in6_addr *addr, int *position)
{
    put_out(position, word_get(addr, W_SAT) & 0xfff);
}

// The PID is not masked: a value above 8191 runs into the frequency bits
// of word 7 (mcg(3), DESCRIPTION, Field accessors).
void mcg_pid_set(struct in6_addr *addr, int pid)
{
    word_put(addr, W_FREQ_PID, (word_get(addr, W_FREQ_PID) & 0xe000) | as_bits(pid));
}

void mcg_pid_get(const struct in6_addr *addr, int *pid)
{
    put_out(pid, word_get(addr, W_FREQ_PID) & 0x1fff);
}

void mcg_cam_handling_set(struct in6_addr *addr, int value)
{
    word_put(addr, W_CAM, as_bits(value));
}

void mcg_cam_handling_get(const struct in6_addr *addr, int *value)
{
    put_out(value, word_get(addr, W_CAM));
}

}  // extern "C"
