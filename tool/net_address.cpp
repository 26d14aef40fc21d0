#include "net_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

address_text address_from_text(const char *text, net_address *a)
{
    *a = net_address{};
    a->sa.sa_family = AF_UNSPEC;
    if (inet_pton(AF_INET6, text, &a->in6.sin6_addr) == 1) {
        a->in6.sin6_family = AF_INET6;
        return address_text::address;
    }
    std::memset(&a->in6.sin6_addr, 0, sizeof a->in6.sin6_addr);
    const char *percent = std::strchr(text, '%');
    if (percent == nullptr) {
        return address_text::none;
    }
    const std::string before(text, static_cast<size_t>(percent - text));
    struct in6_addr ignored;
    return inet_pton(AF_INET6, before.c_str(), &ignored) == 1 ? address_text::zoned
                                                              : address_text::none;
}

socklen_t address_length(const net_address &a)
{
    switch (a.sa.sa_family) {
    case AF_INET6:
        return sizeof a.in6;
    case AF_INET:
        return sizeof a.in;
    default:
        return 0;
    }
}

bool address_is_multicast(const net_address &a)
{
    switch (a.sa.sa_family) {
    case AF_INET6:
        return a.in6.sin6_addr.s6_addr[0] == 0xff;
    case AF_INET:
        return (ntohl(a.in.sin_addr.s_addr) & 0xf0000000u) == 0xe0000000u;  // 224.0.0.0/4
    default:
        return false;
    }
}

bool address_is_unicast_source(const net_address &a)
{
    if (a.sa.sa_family != AF_INET6) {
        return false;  // the command line takes IPv6 sources only
    }
    const struct in6_addr &b = a.in6.sin6_addr;
    return b.s6_addr[0] != 0xff && !IN6_IS_ADDR_UNSPECIFIED(&b) && !IN6_IS_ADDR_V4MAPPED(&b);
}

bool address_same_host(const net_address &a, const struct sockaddr *b)
{
    if (b->sa_family != a.sa.sa_family) {
        return false;
    }
    switch (a.sa.sa_family) {
    case AF_INET6: {
        const auto *b6 = reinterpret_cast<const struct sockaddr_in6 *>(b);
        return std::memcmp(&a.in6.sin6_addr, &b6->sin6_addr, sizeof a.in6.sin6_addr) == 0;
    }
    case AF_INET: {
        const auto *b4 = reinterpret_cast<const struct sockaddr_in *>(b);
        return a.in.sin_addr.s_addr == b4->sin_addr.s_addr;
    }
    default:
        return false;
    }
}
