// Source-specific recording (-s).
#include "sources.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "escape.h"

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
    // IPv6: the only family of the command line's groups.
    const int groups = s->received_group_count;
    udp_context *ctx = groups == 1 ? client_udp_open_ssm_group(&s->groups[0].addr.in6.sin6_addr,
                                                               s->port, s->ifname)
                                   : client_udp_open_ssm(s->port, s->ifname);
    if (ctx == nullptr) {
        // These opens only bind: the joins follow below.
        std::fprintf(stderr, "mcgrab: cannot bind %s: %s\n",
                     quoted(s->groups[0].text, QUOTE_MAX).c_str(), std::strerror(errno));
        return nullptr;
    }
    for (int g = 0; g < groups; g++) {
        const group_entry &group = s->groups[g];
        if (g > 0) {
            print_group_line(group.text);
        }
        for (int i = 0; i < s->source_count; i++) {
            const source_entry &source = s->sources[i];
            if (udp_join_source_group(ctx->sock, static_cast<int>(ctx->ifindex), &group.addr.sa,
                                      &source.addr.sa) < 0) {
                std::fprintf(stderr, "mcgrab: cannot join group %s from source %s: %s\n",
                             group.text, source.text, std::strerror(errno));
                udp_close(ctx);
                return nullptr;
            }
        }
    }
    return ctx;
}
