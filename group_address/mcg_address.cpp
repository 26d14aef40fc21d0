#include "mcg.h"

#include <cstring>

extern "C" void mcg_base_group_init(struct in6_addr *addr, int streaming_group)
{
    std::memset(addr, 0, sizeof *addr);
    addr->s6_addr[0] = 0xff;
    addr->s6_addr[1] = 0x18;
    addr->s6_addr[2] = static_cast<unsigned char>(((streaming_group & 0xf) << 4) | 0x01);
}
