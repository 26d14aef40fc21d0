/*
 * Turns command-line words into checked numbers digit by digit; the result is stored only after
 * the last check, so a refusal leaves the caller's value alone.
 */
#include "numbers.h"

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
        // With max 65535 and v 6553, a 5 passes since 65530 / 10 is 6553, and a 6 is refused since
        // 65529 / 10 is 6552.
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
    // max is shifted down before v is shifted up, so nothing overflows: with max 2147483647, 2G
    // compares 2 with 1 and is refused.
    if (v > (max >> shift) || (v << shift) < min) {
        return -1;
    }
    *bytes = v << shift;
    return 0;
}
