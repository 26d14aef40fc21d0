/*
 * Turns address texts into socket addresses and back, and classifies and compares them. The family
 * field decides which member of the union is valid: parsing sets it to a real family only after a
 * conversion succeeds, and the functions that read address bytes branch on it first. A v4-mapped
 * IPv6 address is folded to IPv4 both when parsed and when compared, so either spelling gives the
 * same result.
 */
#include "net_address.h"

#include <cstring>
#include <string>

namespace {

// An IPv6 socket address that holds a v4-mapped address, as the IPv4 one.
void unmap(net_address *a)
{
    if (a->sa.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a->in6.sin6_addr)) {
        return;
    }
    struct in_addr v4;
    // Copied out first: the assignment below clears the union these bytes lie in.
    std::memcpy(&v4, &a->in6.sin6_addr.s6_addr[12], sizeof v4);
    *a = net_address{};
    a->in.sin_family = AF_INET;
    a->in.sin_addr = v4;
}

}  // namespace

address_text address_from_text(const char *text, net_address *a)
{
    *a = net_address{};
    a->sa.sa_family = AF_UNSPEC;
    if (inet_pton(AF_INET, text, &a->in.sin_addr) == 1) {
        a->in.sin_family = AF_INET;
        return address_text::address;
    }
    // The IPv6 view shares this storage, so whatever the IPv4 attempt left must not show up in its
    // other fields.
    std::memset(&a->in.sin_addr, 0, sizeof a->in.sin_addr);
    if (inet_pton(AF_INET6, text, &a->in6.sin6_addr) == 1) {
        a->in6.sin6_family = AF_INET6;
        unmap(a);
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

void address_canonical(const net_address &a, char *out)
{
    out[0] = '\0';
    if (a.sa.sa_family == AF_INET) {
        (void)inet_ntop(AF_INET, &a.in.sin_addr, out, ADDRESS_TEXT_SIZE);
    } else if (a.sa.sa_family == AF_INET6) {
        (void)inet_ntop(AF_INET6, &a.in6.sin6_addr, out, ADDRESS_TEXT_SIZE);
    }
}

struct in6_addr address_in6(const net_address &a)
{
    struct in6_addr m = in6addr_any;
    if (a.sa.sa_family == AF_INET6) {
        m = a.in6.sin6_addr;
    } else if (a.sa.sa_family == AF_INET) {
        m.s6_addr[10] = 0xff;
        m.s6_addr[11] = 0xff;
        std::memcpy(&m.s6_addr[12], &a.in.sin_addr, sizeof a.in.sin_addr);
    }
    return m;
}

const char *address_family_name(const net_address &a)
{
    // AF_UNSPEC also reads as "IPv6" here.
    return a.sa.sa_family == AF_INET ? "IPv4" : "IPv6";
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
    switch (a.sa.sa_family) {
    case AF_INET6: {
        const struct in6_addr &b = a.in6.sin6_addr;
        return b.s6_addr[0] != 0xff && !IN6_IS_ADDR_UNSPECIFIED(&b);
    }
    case AF_INET: {
        // The INADDR_ constants are in host order, hence the conversion.
        const uint32_t b = ntohl(a.in.sin_addr.s_addr);
        return !address_is_multicast(a) && b != INADDR_ANY && b != INADDR_BROADCAST;
    }
    default:
        return false;
    }
}

bool address_same_host(const net_address &a, const struct sockaddr *b)
{
    net_address other{};
    if (b->sa_family == AF_INET6) {
        // b must point to a whole socket address of its family, as that many bytes are read.
        std::memcpy(&other.in6, b, sizeof other.in6);
    } else if (b->sa_family == AF_INET) {
        std::memcpy(&other.in, b, sizeof other.in);
    } else {
        return false;
    }
    unmap(&other);
    net_address mine = a;
    unmap(&mine);
    // An AF_UNSPEC a ends here, since other is IPv4 or IPv6 by now.
    if (mine.sa.sa_family != other.sa.sa_family) {
        return false;
    }
    switch (mine.sa.sa_family) {
    case AF_INET6:
        // Only the address bytes count; scope and flow label are ignored.
        return std::memcmp(&mine.in6.sin6_addr, &other.in6.sin6_addr, sizeof mine.in6.sin6_addr) ==
               0;
    case AF_INET:
        return mine.in.sin_addr.s_addr == other.in.sin_addr.s_addr;
    default:
        return false;
    }
}
