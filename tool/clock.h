// The monotonic clock that the recorder's deadlines and the senders' pacing
// count on: wall-clock changes do not move it.
#ifndef MCGRAB_CLOCK_H
#define MCGRAB_CLOCK_H

#include <cstdint>
#include <ctime>

// The monotonic clock in nanoseconds.
inline int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The monotonic clock in milliseconds.
inline int64_t monotonic_ms()
{
    return monotonic_ns() / 1'000'000;
}

// A time of the monotonic clock in nanoseconds as a timespec.
inline struct timespec ns_timespec(int64_t ns)
{
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return t;
}

#endif
