// Source-specific recording (-s).
#include "sources.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dual_stack.h"
#include "escape.h"

// With no sources the loop finds nothing and the answer is false, so the result is meaningful only
// for a run that was given -s.
bool source_filter_allows(const mcgrab_settings *s, const struct sockaddr *from)
{
    for (int i = 0; i < s->source_count; i++) {
        if (address_same_host(s->sources[i].addr, from)) {
            return true;
        }
    }
    return false;
}

void print_group_line(const char *group)
{
    std::fprintf(stderr, "mcg: [%s]\n", group);
}

udp_context *open_source_receiver(const mcgrab_settings *s)
{
    const int groups = s->received_group_count;
    const bool dual = receiver_is_dual_stack(s);
    const struct in6_addr first = address_in6(s->groups[0].addr);
    udp_context *ctx = groups == 1 ? client_udp_open_ssm_group(&first, s->port, s->ifname)
                                   : client_udp_open_ssm(s->port, s->ifname);
    if (ctx == nullptr) {
        // These opens only bind: the joins follow below.
        std::fprintf(stderr, "mcgrab: cannot bind %s: %s\n",
                     quoted(s->groups[0].text, QUOTE_MAX).c_str(), std::strerror(errno));
        return nullptr;
    }
    // Has to come before the loop, whose dual_stack_join calls need the prepared socket. The
    // report takes errno before udp_close can change it.
    if (dual && dual_stack_prepare(ctx) != 0) {
        report_dual_stack_failure(errno);
        udp_close(ctx);
        return nullptr;
    }
    for (int g = 0; g < groups; g++) {
        const group_entry &group = s->groups[g];
        // Entry 0 gets no line here: with three groups, two lines are printed, for entries 1 and
        // 2.
        if (g > 0) {
            print_group_line(group.text);
        }
        for (int i = 0; i < s->source_count; i++) {
            const source_entry &source = s->sources[i];
            // One IPv6 and two IPv4 sources with one group of each family make three joins, not
            // six. A group without a source of its family is joined for none, with no error.
            if (source.addr.sa.sa_family != group.addr.sa.sa_family) {
                continue;  // each group is joined for the sources of its family
            }
            const int rc = dual && group.addr.sa.sa_family == AF_INET
                               ? dual_stack_join(ctx, group.addr, &source.addr)
                               : udp_join_source(ctx, &group.addr.sa, &source.addr.sa);
            if (rc < 0) {
                // Kept because the first fprintf may change errno, and both lines give the same
                // reason.
                const int error = errno;
                std::fprintf(stderr, "setsockopt(MCAST_JOIN_SOURCE_GROUP): %s\n",
                             std::strerror(error));
                std::fprintf(stderr, "mcgrab: cannot join group %s from source %s: %s\n",
                             group.text, source.text, std::strerror(error));
                // One failed join gives up the whole receiver, earlier joins included.
                udp_close(ctx);
                return nullptr;
            }
        }
    }
    return ctx;
}

void report_dual_stack_failure(int error)
{
    std::fprintf(stderr, "mcgrab: cannot receive IPv4 groups on the IPv6 socket: %s\n",
                 std::strerror(error));
}
