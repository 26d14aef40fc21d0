/*
 * Decides from the group list whether one IPv6 socket has to serve IPv4 groups too, then prepares
 * that socket and joins the groups on it. opened_group builds on the answer of
 * receiver_is_dual_stack, so both need the same settings. dual_stack_join does not check that
 * dual_stack_prepare has run, so the caller keeps that order.
 */
#include "dual_stack.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

bool has_family(const mcgrab_settings *s, int family)
{
    for (int i = 0; i < s->received_group_count; i++) {
        if (s->groups[i].addr.sa.sa_family == family) {
            return true;
        }
    }
    return false;
}

// addr as the IPv4 socket address the IPv4 level takes.
void ipv4_address(const net_address &addr, struct sockaddr_storage *out)
{
    std::memset(out, 0, sizeof *out);
    auto *in = reinterpret_cast<struct sockaddr_in *>(out);
    in->sin_family = AF_INET;
    in->sin_addr = addr.in.sin_addr;
}

}  // namespace

bool receiver_is_dual_stack(const mcgrab_settings *s)
{
    if (!has_family(s, AF_INET)) {
        return false;
    }
    // Two IPv4 groups with a source count as dual-stack even without an IPv6 group; one IPv4 group
    // with a source does not.
    return has_family(s, AF_INET6) || (s->source_count > 0 && s->received_group_count > 1);
}

int opened_group(const mcgrab_settings *s)
{
    if (!receiver_is_dual_stack(s)) {
        return 0;
    }
    for (int i = 0; i < s->received_group_count; i++) {
        if (s->groups[i].addr.sa.sa_family == AF_INET6) {
            return i;
        }
    }
    // Reached when the groups are all IPv4 and have sources: no IPv6 entry exists to prefer.
    return 0;
}

int dual_stack_prepare(udp_context *ctx)
{
    int v6only = 1;
    socklen_t len = sizeof v6only;
    if (getsockopt(ctx->sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) != 0) {
        return -1;
    }
    if (v6only != 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int off = 0;
    return setsockopt(ctx->sock, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
}

int dual_stack_join(udp_context *ctx, const net_address &group, const net_address *source)
{
    // ipv4_address reads the IPv4 member without looking at the family, so both addresses are
    // checked first.
    if (group.sa.sa_family != AF_INET || (source != nullptr && source->sa.sa_family != AF_INET)) {
        errno = EINVAL;
        return -1;
    }
    if (source == nullptr) {
        struct group_req req;
        std::memset(&req, 0, sizeof req);
        req.gr_interface = ctx->ifindex;
        ipv4_address(group, &req.gr_group);
        return setsockopt(ctx->sock, IPPROTO_IP, MCAST_JOIN_GROUP, &req, sizeof req);
    }
    struct group_source_req req;
    std::memset(&req, 0, sizeof req);
    req.gsr_interface = ctx->ifindex;
    ipv4_address(group, &req.gsr_group);
    ipv4_address(*source, &req.gsr_source);
    return setsockopt(ctx->sock, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &req, sizeof req);
}
