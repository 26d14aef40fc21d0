#include "receiver_failure.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mcgrab.h"

namespace {

// True when a socket set up as the library sets up a receiver (address
// reuse, bound to the interface of -i) can be bound where the receiver
// was to be.  The library tells only that its open failed; a bind that
// works here leaves the join as the step that failed.
bool bind_works(const mcgrab_settings *s, const net_address &group, bool bound_to_any)
{
    const int family = group.sa.sa_family == AF_INET ? AF_INET : AF_INET6;
    const int sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) {
        return false;
    }
    const int on = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (s->ifname != nullptr && s->ifname[0] != '\0') {
        (void)setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, s->ifname,
                         static_cast<socklen_t>(std::strlen(s->ifname) + 1));
    }
    net_address addr = group;
    if (family == AF_INET) {
        addr.in.sin_port = htons(static_cast<uint16_t>(s->port));
        addr.in.sin_addr.s_addr = bound_to_any ? htonl(INADDR_ANY) : group.in.sin_addr.s_addr;
    } else {
        addr.in6.sin6_port = htons(static_cast<uint16_t>(s->port));
        addr.in6.sin6_addr = bound_to_any ? in6addr_any : group.in6.sin6_addr;
    }
    const bool bound = bind(sock, &addr.sa, address_length(addr)) == 0;
    close(sock);
    return bound;
}

}  // namespace

void report_receiver_failure(const mcgrab_settings *s, int opened, bool bound_to_any, int error)
{
    const group_entry &first = s->groups[opened];
    // A unicast first group is only bound, never joined.
    const bool join_failed =
        address_is_multicast(first.addr) && bind_works(s, first.addr, bound_to_any);
    std::fprintf(stderr, "mcgrab: cannot %s %s: %s\n", join_failed ? "join" : "bind",
                 quoted(first.text, QUOTE_MAX).c_str(), std::strerror(error));
}
