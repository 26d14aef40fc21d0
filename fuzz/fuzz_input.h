// What the fuzz targets share: reading their input as numbers, and the
// end of a run that found a fault.
#ifndef MCGRAB_FUZZ_INPUT_H
#define MCGRAB_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz_input {

// The input, read from the front: take(n) is the next n bytes as a
// big-endian number, zeros once the input is used up.
struct reader {
    const uint8_t *p;
    size_t left;
    uint32_t take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            v <<= 8;
            if (left > 0) {
                v |= *p++;
                left--;
            }
        }
        return v;
    }
};

// Ends the run as a crash, which libFuzzer keeps the input of: target's
// datagram index does what.
[[noreturn]] inline void fail(const char *target, const char *what, size_t index)
{
    std::fprintf(stderr, "%s: datagram %zu: %s\n", target, index, what);
    std::abort();
}

}  // namespace fuzz_input

#endif
