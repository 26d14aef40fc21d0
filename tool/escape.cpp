#include "escape.h"

#include <cstdio>

std::string quoted(const char *word, size_t max)
{
    std::string q;
    size_t n = 0;
    for (const char *c = word; *c != '\0'; c++, n++) {
        if (n == max) {
            q += "...";
            break;
        }
        auto b = static_cast<unsigned char>(*c);
        if (b == '\n') {
            q += "\\n";
        } else if (b == '\t') {
            q += "\\t";
        } else if (b < 0x20 || b == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            q += hex;
        } else {
            q += static_cast<char>(b);
        }
    }
    return q;
}
