// Source-specific recording (-s).
#include "sources.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

void source_filter_init(source_filter *f, const mcgrab_settings *s)
{
    f->count = 0;
    for (int i = 0; i < s->source_count && i < SOURCE_LIST_MAX; i++) {
        if (inet_pton(AF_INET6, s->source_list[i], &f->addr[f->count]) == 1) {
            f->count++;
        }
    }
}

bool source_filter_allows(const source_filter *f, const struct sockaddr_storage *from)
{
    if (from->ss_family != AF_INET6) {
        return false;
    }
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(from);
    for (int i = 0; i < f->count; i++) {
        if (std::memcmp(&sin6->sin6_addr, &f->addr[i], sizeof f->addr[i]) == 0) {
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
    const int groups = s->mcg_count > 0 ? s->mcg_count : 1;
    udp_context *ctx = nullptr;
    if (groups == 1) {
        struct in6_addr group;
        (void)inet_pton(AF_INET6, s->mcg_list[0], &group);  // checked by main
        ctx = client_udp_open_ssm_group(&group, s->port, s->ifname);
    } else {
        ctx = client_udp_open_ssm(s->port, s->ifname);
    }
    if (ctx == nullptr) {
        return nullptr;
    }
    for (int g = 0; g < groups; g++) {
        if (g > 0) {
            print_group_line(s->mcg_list[g]);
        }
        struct sockaddr_in6 group {};
        group.sin6_family = AF_INET6;
        (void)inet_pton(AF_INET6, s->mcg_list[g], &group.sin6_addr);  // checked by main
        for (int i = 0; i < s->source_count; i++) {
            struct sockaddr_in6 source {};
            source.sin6_family = AF_INET6;
            (void)inet_pton(AF_INET6, s->source_list[i], &source.sin6_addr);
            if (udp_join_source_group(ctx->sock, static_cast<int>(ctx->ifindex),
                                      reinterpret_cast<const struct sockaddr *>(&group),
                                      reinterpret_cast<const struct sockaddr *>(&source)) < 0) {
                std::fprintf(stderr, "mcgrab: cannot join group %s from source %s: %s\n",
                             s->mcg_list[g], s->source_list[i], std::strerror(errno));
                udp_close(ctx);
                return nullptr;
            }
        }
    }
    return ctx;
}
