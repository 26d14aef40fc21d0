#include "escape.h"

#include <cstdio>

namespace {

// The length of the UTF-8 sequence at c (1 to 4), or 0 when the bytes there
// are not one (a stray continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF or a cut sequence).
size_t utf8_length(const unsigned char *c)
{
    size_t n = 0;
    unsigned lowest = 0;  // the smallest code point of that length
    if (c[0] < 0x80) {
        return 1;
    }
    if ((c[0] & 0xe0) == 0xc0) {
        n = 2;
        lowest = 0x80;
    } else if ((c[0] & 0xf0) == 0xe0) {
        n = 3;
        lowest = 0x800;
    } else if ((c[0] & 0xf8) == 0xf0) {
        n = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    unsigned cp = c[0] & (0x7fu >> n);
    for (size_t i = 1; i < n; i++) {
        if ((c[i] & 0xc0) != 0x80) {
            return 0;  // also the terminator of a cut sequence
        }
        cp = cp << 6 | (c[i] & 0x3fu);
    }
    if (cp < lowest || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return n;
}

}  // namespace

bool is_utf8(const char *text)
{
    for (const auto *c = reinterpret_cast<const unsigned char *>(text); *c != '\0';) {
        const size_t n = utf8_length(c);
        if (n == 0) {
            return false;
        }
        c += n;
    }
    return true;
}

std::string quoted(const char *word, size_t max)
{
    std::string q;
    size_t n = 0;
    const auto *c = reinterpret_cast<const unsigned char *>(word);
    while (*c != '\0') {
        if (n >= max) {
            q += "...";
            break;
        }
        const unsigned char b = *c;
        const size_t len = utf8_length(c);
        if (b == '\n') {
            q += "\\n";
        } else if (b == '\t') {
            q += "\\t";
        } else if (b < 0x20 || b == 0x7f || len == 0) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            q += hex;
        } else {
            q.append(reinterpret_cast<const char *>(c), len);
            c += len;
            n += len;
            continue;
        }
        c++;
        n++;
    }
    return q;
}
