// Word and field access shared by the accessors, the codec and the printers.
#ifndef MCG_WORDS_H
#define MCG_WORDS_H

#include "mcg.h"

#include <cstdint>
#include <cstring>

namespace mcg_detail {

constexpr int WORD_COUNT = 8;

// Word i of the address (0-7), most significant byte first.
inline std::uint32_t word_get(const struct in6_addr *addr, int i)
{
    return static_cast<std::uint32_t>(addr->s6_addr[2 * i]) << 8 | addr->s6_addr[2 * i + 1];
}

// Stores the low 16 bits of value as word i, most significant byte first.
inline void word_put(struct in6_addr *addr, int i, std::uint32_t value)
{
    addr->s6_addr[2 * i] = static_cast<unsigned char>(value >> 8 & 0xff);
    addr->s6_addr[2 * i + 1] = static_cast<unsigned char>(value & 0xff);
}

// The DVB records hold their codes in enum-typed 32-bit fields, yet carry
// values that no enumerator names (a modulation code in bits 23-16 of
// fec_inner, future codes).  These read and write such a field as a plain
// 32-bit number.
template <typename Field>
inline std::uint32_t field_get(const Field &field)
{
    static_assert(sizeof(Field) == sizeof(std::uint32_t), "32-bit field expected");
    std::uint32_t v;
    std::memcpy(&v, &field, sizeof v);
    return v;
}

template <typename Field>
inline void field_put(Field &field, std::uint32_t value)
{
    static_assert(sizeof(Field) == sizeof(std::uint32_t), "32-bit field expected");
    std::memcpy(&field, &value, sizeof value);
}

}  // namespace mcg_detail

#endif
