// Helpers for the group address tests: addresses as words, 32-bit code
// fields, captured standard output.
#ifndef MCG_TEST_UTIL_H
#define MCG_TEST_UTIL_H

#include "mcg.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace mcgtest {

using words = std::array<std::uint16_t, 8>;

// The address whose eight big-endian words are w.
inline in6_addr from_words(const words &w)
{
    in6_addr a;
    for (int i = 0; i < 8; ++i) {
        a.s6_addr[2 * i] = static_cast<unsigned char>(w[i] >> 8);
        a.s6_addr[2 * i + 1] = static_cast<unsigned char>(w[i] & 0xff);
    }
    return a;
}

inline words to_words(const in6_addr &a)
{
    words w{};
    for (int i = 0; i < 8; ++i) {
        w[i] = static_cast<std::uint16_t>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
    }
    return w;
}

inline in6_addr from_text(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

inline std::string to_text(const in6_addr &a)
{
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

// The DVB records keep their codes in enum-typed fields that also carry
// values no enumerator names; these treat such a field as a plain number.
template <typename Field>
void put(Field &field, std::uint32_t value)
{
    static_assert(sizeof(Field) == 4);
    std::memcpy(&field, &value, 4);
}

template <typename Field>
std::uint32_t get(const Field &field)
{
    static_assert(sizeof(Field) == 4);
    std::uint32_t v;
    std::memcpy(&v, &field, 4);
    return v;
}

// Everything fn writes to standard output (file descriptor 1).
inline std::string capture_stdout(const std::function<void()> &fn)
{
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    if (!tmp) {
        ADD_FAILURE() << "tmpfile failed";
        return {};
    }
    const int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);

    std::string out;
    std::rewind(tmp);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
        out.append(buf, n);
    }
    std::fclose(tmp);
    return out;
}

}  // namespace mcgtest

#endif
