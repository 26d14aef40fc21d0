// UDP endpoints over IPv6 and IPv4: senders, receivers, group membership, interface
// selection, reads with a time-out (one datagram, or a batch) and writes
// with retry.
#include "mcast.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mcast_internal.h"
#include "report.h"

using mcast_report::diag;
using mcast_report::fatal;

namespace {

using mcast_internal::module_name;

// The send and receive buffers and the senders' hop limit are documented
// values (mcast(3), DESCRIPTION, Senders and Receivers).
constexpr int kSocketBufferSize = 131072;
constexpr int kMulticastHops = 16;

// Message numbers of the plain endpoint opens, fixed by the documented
// messages (mcast(3), DIAGNOSTICS): they are not source lines.
constexpr int kMsgSenderNoMemory = 171;
constexpr int kMsgSenderNoSocket = 183;
constexpr int kMsgSenderSetIf = 190;
constexpr int kMsgSenderTtl = 194;
constexpr int kMsgSenderSndbuf = 200;
constexpr int kMsgSenderInit = 211;
constexpr int kMsgSenderBadText = 165;

constexpr mcast_internal::receiver_msg_nos kReceiverMsgNos = {
    240,  // no_memory
    258,  // no_socket
    271,  // reuseaddr
    280,  // bind_failed
    304,  // join_failed
    312,  // rcvbuf
    323,  // socket_error
};

// An IPv4 group is carried as its v4-mapped IPv6 address (::ffff:a.b.c.d)
// up to the socket, which is then an AF_INET one with dest a sockaddr_in.
void fill_dest(udp_context *ctx, const struct in6_addr *group, int port)
{
    std::memset(&ctx->dest, 0, sizeof ctx->dest);
    if (mcast_internal::is_ipv4_group(group)) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ctx->dest);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sin->sin_addr, &group->s6_addr[12], sizeof sin->sin_addr);
        ctx->dest_len = sizeof(struct sockaddr_in);
        return;
    }
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ctx->dest);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    sin6->sin6_addr = *group;
    ctx->dest_len = sizeof(struct sockaddr_in6);
}

const struct sockaddr_in6 *dest6(const udp_context *ctx)
{
    return reinterpret_cast<const struct sockaddr_in6 *>(&ctx->dest);
}

const struct sockaddr_in *dest4(const udp_context *ctx)
{
    return reinterpret_cast<const struct sockaddr_in *>(&ctx->dest);
}

bool is_ipv4(const udp_context *ctx)
{
    return ctx->dest.ss_family == AF_INET;
}

// The v4-mapped IPv6 address of an IPv4 address.
struct in6_addr mapped(struct in_addr a)
{
    struct in6_addr m;
    std::memset(&m, 0, sizeof m);
    m.s6_addr[10] = 0xff;
    m.s6_addr[11] = 0xff;
    std::memcpy(&m.s6_addr[12], &a, sizeof a);
    return m;
}

// Selects the outgoing interface of an IPv4 sender by name; ENXIO when no
// interface has it, as mcast_set_if for an IPv6 one.
int set_if4(int sock, const char *ifname)
{
    struct ip_mreqn mreq;
    std::memset(&mreq, 0, sizeof mreq);
    mreq.imr_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (mreq.imr_ifindex == 0) {
        errno = ENXIO;
        return -1;
    }
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
}

// IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP of an IPv4 group on an interface
// index (0: the system's choice).
int membership4(int sock, int ifindex, struct in_addr group, int option)
{
    struct ip_mreqn mreq;
    std::memset(&mreq, 0, sizeof mreq);
    mreq.imr_multiaddr = group;
    mreq.imr_ifindex = ifindex;
    return setsockopt(sock, IPPROTO_IP, option, &mreq, sizeof mreq);
}

bool has_name(const char *ifname)
{
    return ifname != nullptr && ifname[0] != '\0';
}

int set_int_option(int sock, int level, int name, int value)
{
    return setsockopt(sock, level, name, &value, sizeof value);
}

void disable_cancel()
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

void enable_cancel()
{
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
}

int membership(int sock, int ifindex, const struct sockaddr_in6 *addr, int option, const char *what)
{
    struct ipv6_mreq mreq;
    std::memset(&mreq, 0, sizeof mreq);
    mreq.ipv6mr_multiaddr = addr->sin6_addr;
    mreq.ipv6mr_interface = static_cast<unsigned>(ifindex);
    if (setsockopt(sock, IPPROTO_IPV6, option, &mreq, sizeof mreq) < 0) {
        std::perror(what);
        return -1;
    }
    return 0;
}

int read_one(udp_context *ctx, unsigned char *buf, int size, struct sockaddr_storage *from)
{
    struct sockaddr_storage local;
    struct sockaddr_storage *addr = from != nullptr ? from : &local;
    socklen_t addr_len = sizeof(struct sockaddr_storage);
    ssize_t n = recvfrom(ctx->sock, buf, static_cast<size_t>(size), 0,
                         reinterpret_cast<struct sockaddr *>(addr), &addr_len);
    return static_cast<int>(n);
}

// The socket's memory figures (SO_MEMINFO) into info, which holds
// SK_MEMINFO_VARS values; ENOPROTOOPT when the kernel does not tell the
// one at index last (mcast(3), ERRORS).
int read_meminfo(const udp_context *ctx, uint32_t *info, int last)
{
    socklen_t len = sizeof(uint32_t) * SK_MEMINFO_VARS;
    if (getsockopt(ctx->sock, SOL_SOCKET, SO_MEMINFO, info, &len) < 0) {
        return -1;
    }
    if (len < sizeof(uint32_t) * static_cast<unsigned>(last + 1)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return 0;
}

// Room for the IPV6_PKTINFO or IP_PKTINFO message of one datagram.
constexpr size_t kPktinfoSpace = CMSG_SPACE(sizeof(struct in6_pktinfo)) >
                                         CMSG_SPACE(sizeof(struct in_pktinfo))
                                     ? CMSG_SPACE(sizeof(struct in6_pktinfo))
                                     : CMSG_SPACE(sizeof(struct in_pktinfo));

// Room for that and for the UDP_GRO message of a coalesced buffer.
constexpr size_t kSegmentsSpace = kPktinfoSpace + CMSG_SPACE(sizeof(int));

// The segment size of a buffer, from its UDP_GRO message: the size of every
// datagram in it but the last, which may be shorter.  A buffer without the
// message is one datagram, of len bytes.
int take_segment_size(const struct msghdr *h, int len)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<struct msghdr *>(h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 && size < len ? size : len;
        }
    }
    return len;
}

// The option that asks for the destination of each datagram.
int pktinfo_level(const udp_context *ctx)
{
    return is_ipv4(ctx) ? IPPROTO_IP : IPPROTO_IPV6;
}

int pktinfo_option(const udp_context *ctx)
{
    return is_ipv4(ctx) ? IP_PKTINFO : IPV6_RECVPKTINFO;
}

// An IPv4 sender's address, as recvmmsg left it in from, made v4-mapped.
void map_from(struct sockaddr_in6 *from)
{
    struct sockaddr_in sin;
    std::memcpy(&sin, from, sizeof sin);
    std::memset(from, 0, sizeof *from);
    from->sin6_family = AF_INET6;
    from->sin6_port = sin.sin_port;
    from->sin6_addr = mapped(sin.sin_addr);
}

// Makes the socket's receive time-out timeout_us (0 = none), unless it is
// that already.  After udp_wake_batch_read (whose 1 us it replaces) it
// fails with EINTR, also when the wake comes while the time-out is set:
// the caller looks at what woke it before it waits.
int set_batch_timeout(udp_context *ctx, int timeout_us)
{
    const bool woken = __atomic_exchange_n(&ctx->batch_woken, 0, __ATOMIC_SEQ_CST) != 0;
    if (!woken && timeout_us == ctx->batch_timeout_us) {
        return 0;
    }
    struct timeval tv = {timeout_us / 1000000, timeout_us % 1000000};
    if (setsockopt(ctx->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        if (woken) {
            __atomic_store_n(&ctx->batch_woken, 1, __ATOMIC_SEQ_CST);  // still to be set again
        }
        return -1;
    }
    ctx->batch_timeout_us = timeout_us;
    if (woken || __atomic_load_n(&ctx->batch_woken, __ATOMIC_SEQ_CST) != 0) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

// The destination and interface of a received datagram, from its control
// messages; left as they are when there is no IPV6_PKTINFO.
void take_pktinfo(const struct msghdr *h, udp_datagram *d)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<struct msghdr *>(h), c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
            struct in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d->dest = info.ipi6_addr;
            d->ifindex = info.ipi6_ifindex;
            return;
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
            struct in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d->dest = mapped(info.ipi_addr);  // the header's destination
            d->ifindex = static_cast<unsigned>(info.ipi_ifindex);
            return;
        }
    }
}

// Builds a receiver with the plain opens' message numbers and the given
// cancellation discipline: the opens disable cancellation while they build
// and enable it before they return (mcast(3), ATTRIBUTES).  keep_ifindex
// stores the interface index for the channel joins of the SSM receivers,
// which join nothing themselves (mcast(3), Source-specific channels).
udp_context *open_receiver(const struct in6_addr *group, int port, const char *ifname,
                           bool bind_any, bool join = true, bool keep_ifindex = false)
{
    disable_cancel();
    udp_context *ctx = mcast_internal::build_receiver(group, port, ifname, kSocketBufferSize,
                                                      bind_any, kReceiverMsgNos, join);
    if (ctx != nullptr && keep_ifindex) {
        ctx->ifindex = ifname != nullptr ? if_nametoindex(ifname) : 0;
    }
    enable_cancel();
    return ctx;
}

}  // namespace

namespace mcast_internal {

bool parse_group(const char *text, struct in6_addr *addr)
{
    struct in_addr v4;
    if (text != nullptr && inet_pton(AF_INET, text, &v4) == 1) {
        if (!IN_MULTICAST(ntohl(v4.s_addr))) {
            errno = EINVAL;
            return false;
        }
        *addr = mapped(v4);
        return true;
    }
    if (text == nullptr || inet_pton(AF_INET6, text, addr) != 1) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool parse_source(const char *text, struct in6_addr *addr)
{
    struct in_addr v4;
    if (text != nullptr && inet_pton(AF_INET, text, &v4) == 1) {
        *addr = mapped(v4);
        return true;
    }
    if (text == nullptr || inet_pton(AF_INET6, text, addr) != 1) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool interface_index(const char *ifname, unsigned *index)
{
    *index = 0;
    if (!has_name(ifname)) {
        return true;
    }
    *index = if_nametoindex(ifname);
    if (*index == 0) {
        // Also for a name too long to be one (if_nametoindex may then
        // say otherwise).
        errno = ENODEV;
        return false;
    }
    return true;
}

int poll_timeout_ms(int timeout_us)
{
    // Arithmetic shift of a 64-bit sum: no overflow near INT_MAX, and the
    // result rounds towards minus infinity like the 32-bit shift would.
    long long ms = (static_cast<long long>(timeout_us) + 999) >> 10;
    return static_cast<int>(ms);
}

udp_context *build_receiver(const struct in6_addr *group, int port, const char *ifname, int rcvbuf,
                            bool bind_any, const receiver_msg_nos &msg_nos, bool join)
{
    // The texts of these messages, spelling and spacing included, are fixed
    // by mcast(3), DIAGNOSTICS.  "setsockopt rcvbuf" is printed without a
    // line break, as it always has been; it stays so.
    //
    // A name that no interface has ends the open before anything is
    // acquired, without a report: the receiver would otherwise join on the
    // system's choice of interface (mcast(3), ERRORS).
    unsigned ifindex = 0;
    if (!interface_index(ifname, &ifindex)) {
        return nullptr;
    }
    auto *ctx = static_cast<udp_context *>(std::calloc(1, sizeof(udp_context)));
    if (ctx == nullptr) {
        fatal(module_name, msg_nos.no_memory, "Cannot allocate memory !\n");
    }
    fill_dest(ctx, group, port);
    const bool v4 = is_ipv4(ctx);

    int sock = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0) {
        fatal(module_name, msg_nos.no_socket, "cannot get socket\n");
    }

    if (set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, 1) < 0) {
        diag(module_name, msg_nos.reuseaddr, "setsockopt REUSEADDR\n");
    }
    if (has_name(ifname) &&
        setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, ifname,
                   static_cast<socklen_t>(std::strlen(ifname) + 1)) < 0 &&
        errno == ENODEV) {
        // The interface went away since its index was read.  Any other
        // failure of the device binding is passed over: the join below
        // still takes the interface's index (mcast(3), DESCRIPTION,
        // Receivers).
        close(sock);
        std::free(ctx);
        errno = ENODEV;
        return nullptr;
    }

    struct sockaddr_storage bind_addr = ctx->dest;
    if (bind_any && v4) {
        reinterpret_cast<struct sockaddr_in *>(&bind_addr)->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (bind_any) {
        reinterpret_cast<struct sockaddr_in6 *>(&bind_addr)->sin6_addr = in6addr_any;
    }
    if (bind_any || !join) {
        // A wildcard-bound socket would otherwise also get every group
        // that any other socket of the host joined on the same port, and a
        // socket that joins its group source-specific would get that group
        // from every source another socket of the host let in.
        if (v4 ? set_int_option(sock, IPPROTO_IP, IP_MULTICAST_ALL, 0) < 0
               : set_int_option(sock, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0) < 0) {
            std::perror(v4 ? "setsockopt(IP_MULTICAST_ALL)" : "setsockopt(IPV6_MULTICAST_ALL)");
            goto failure;
        }
    }
    if (bind(sock, reinterpret_cast<const struct sockaddr *>(&bind_addr), ctx->dest_len) < 0) {
        diag(module_name, msg_nos.bind_failed, "bind failed\n");
        goto failure;
    }

    if (join && v4) {
        ctx->ifindex = ifindex;
        if (membership4(sock, static_cast<int>(ifindex), dest4(ctx)->sin_addr, IP_ADD_MEMBERSHIP) <
            0) {
            std::perror("setsockopt(IP_ADD_MEMBERSHIP)");
            diag(module_name, msg_nos.join_failed, "Cannot join multicast group !\n");
            goto failure;
        }
        ctx->is_multicast = 1;
    } else if (join && is_multicast_addr(group)) {
        ctx->ifindex = ifindex;
        if (udp_ipv6_join_multicast_group(sock, static_cast<int>(ctx->ifindex), dest6(ctx)) < 0) {
            diag(module_name, msg_nos.join_failed, "Cannot join multicast group !\n");
            goto failure;
        }
        ctx->is_multicast = 1;
    }

    if (set_int_option(sock, SOL_SOCKET, SO_RCVBUF, rcvbuf) < 0) {
        diag(module_name, msg_nos.rcvbuf, "setsockopt rcvbuf");
        goto failure;
    }

    // IPv4 notes a datagram's arrival interface for IP_PKTINFO only while
    // the option is on as the datagram is queued, so it is on from the
    // open, for udp_read_batch to find on the datagrams already waiting.
    if (v4 && set_int_option(sock, IPPROTO_IP, IP_PKTINFO, 1) == 0) {
        ctx->batch_pktinfo = 1;
    }

    ctx->sock = sock;
    ctx->local_port = port;
    return ctx;

failure:
    diag(module_name, msg_nos.socket_error, "socket error !\n");
    {
        int err = errno;
        close(sock);  // also ends a membership joined above
        std::free(ctx);
        errno = err;
    }
    return nullptr;
}

}  // namespace mcast_internal

extern "C" {

// Never returns NULL: what would prevent the sender ends the process
// (mcast(3), DESCRIPTION, Senders; the texts, "Cannot init udp_server  !"
// with its two spaces and the two texts without a line break included, are
// fixed by mcast(3), DIAGNOSTICS).
udp_context *server_udp_open(const struct in6_addr *group, int port, const char *ifname)
{
    disable_cancel();
    auto *ctx = static_cast<udp_context *>(std::calloc(1, sizeof(udp_context)));
    if (ctx == nullptr) {
        fatal(module_name, kMsgSenderNoMemory, "Cannot allocate memory !\n");
    }
    fill_dest(ctx, group, port);
    const bool v4 = is_ipv4(ctx);

    int sock = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0) {
        fatal(module_name, kMsgSenderNoSocket, "cannot get socket\n");
    }

    if (v4) {
        if (has_name(ifname) && set_if4(sock, ifname) < 0) {
            diag(module_name, kMsgSenderSetIf, "mcast_set_if error\n");
            fatal(module_name, kMsgSenderInit, "Cannot init udp_server  !\n");
        }
        if (set_int_option(sock, IPPROTO_IP, IP_MULTICAST_TTL, kMulticastHops) < 0) {
            std::perror("setsockopt(IP_MULTICAST_TTL)");
            diag(module_name, kMsgSenderTtl, "udp_ipv6_set_multicast_ttl");
        }
    } else if (mcast_internal::is_multicast_addr(group)) {
        if (has_name(ifname) && mcast_set_if(sock, ifname, 0) < 0) {
            diag(module_name, kMsgSenderSetIf, "mcast_set_if error\n");
            fatal(module_name, kMsgSenderInit, "Cannot init udp_server  !\n");
        }
        if (udp_ipv6_set_multicast_ttl(sock, kMulticastHops) < 0) {
            diag(module_name, kMsgSenderTtl, "udp_ipv6_set_multicast_ttl");
        }
    }

    if (set_int_option(sock, SOL_SOCKET, SO_SNDBUF, kSocketBufferSize) < 0) {
        diag(module_name, kMsgSenderSndbuf, "setsockopt sndbuf");
    }

    ctx->sock = sock;
    ctx->local_port = port;
    ctx->is_multicast = 0;
    enable_cancel();
    return ctx;
}

udp_context *server_udp_open_str(const char *group, int port, const char *ifname)
{
    // Unlike the receivers' text opens, a bad text is fatal here (mcast(3),
    // DESCRIPTION, Senders, and DIAGNOSTICS): an IPv4 text that is no
    // multicast group included.
    struct in6_addr addr;
    if (!mcast_internal::parse_group(group, &addr)) {
        fatal(module_name, kMsgSenderBadText, "not an IPv6 address: %s\n",
              group != nullptr ? group : "(null)");
    }
    return server_udp_open(&addr, port, ifname);
}

udp_context *client_udp_open(const struct in6_addr *group, int port, const char *ifname)
{
    return open_receiver(group, port, ifname, false);
}

udp_context *client_udp_open_any(const struct in6_addr *group, int port, const char *ifname)
{
    return open_receiver(group, port, ifname, true);
}

// The receivers' text opens print nothing for a bad text and return NULL
// with EINVAL (mcast(3), DESCRIPTION, Receivers).
udp_context *client_udp_open_str(const char *group, int port, const char *ifname)
{
    struct in6_addr addr;
    return mcast_internal::parse_group(group, &addr) ? client_udp_open(&addr, port, ifname)
                                                     : nullptr;
}

udp_context *client_udp_open_any_str(const char *group, int port, const char *ifname)
{
    struct in6_addr addr;
    return mcast_internal::parse_group(group, &addr) ? client_udp_open_any(&addr, port, ifname)
                                                     : nullptr;
}

int udp_read(udp_context *ctx, unsigned char *buf, int size, int timeout_us,
             struct sockaddr_storage *from)
{
    if (size < 0) {
        errno = EINVAL;  // refused before any wait
        return -1;
    }
    struct pollfd pfd;
    pfd.fd = ctx->sock;
    pfd.events = POLLIN;
    pfd.revents = 0;
    if (poll(&pfd, 1, mcast_internal::poll_timeout_ms(timeout_us)) <= 0) {
        return -1;
    }
    return read_one(ctx, buf, size, from);
}

}  // extern "C"

namespace {

// udp_read_batch, and with segment_size not null the segment size of each
// buffer taken (udp_read_batch_segments).
int read_batch(udp_context *ctx, udp_datagram *dgrams, int *segment_size, int count, int timeout_us)
{
    if (count < 1) {
        errno = EINVAL;
        return -1;
    }
    if (count > UDP_BATCH_MAX) {
        count = UDP_BATCH_MAX;
    }
    const bool addresses = ctx->batch_bare == 0;
    if (addresses && ctx->batch_pktinfo == 0 &&
        set_int_option(ctx->sock, pktinfo_level(ctx), pktinfo_option(ctx), 1) == 0) {
        ctx->batch_pktinfo = 1;  // without it the destinations stay unknown
    }
    int flags = MSG_WAITFORONE;
    if (timeout_us == 0) {
        flags |= MSG_DONTWAIT;
    } else if (set_batch_timeout(ctx, timeout_us < 0 ? 0 : timeout_us) < 0) {
        return -1;
    }

    // The segment sizes come in a control message, with or without the
    // addresses.
    const size_t space = segment_size != nullptr ? kSegmentsSpace : addresses ? kPktinfoSpace : 0;
    struct mmsghdr msgs[UDP_BATCH_MAX];
    alignas(struct cmsghdr) unsigned char control[UDP_BATCH_MAX][kSegmentsSpace];
    for (int i = 0; i < count; i++) {
        struct msghdr &h = msgs[i].msg_hdr;
        h.msg_name = addresses ? &dgrams[i].from : nullptr;
        h.msg_namelen = addresses ? sizeof dgrams[i].from : 0;
        h.msg_iov = dgrams[i].iov;
        h.msg_iovlen = static_cast<size_t>(dgrams[i].iovcnt < 0 ? 0 : dgrams[i].iovcnt);
        h.msg_control = space != 0 ? control[i] : nullptr;
        h.msg_controllen = space;
        h.msg_flags = 0;
        msgs[i].msg_len = 0;
    }
    int n = recvmmsg(ctx->sock, msgs, static_cast<unsigned>(count), flags, nullptr);
    if (n <= 0) {
        if (n == 0 || errno == EWOULDBLOCK) {
            errno = EAGAIN;  // nothing came in time
        }
        return -1;
    }
    for (int i = 0; i < n; i++) {
        udp_datagram *d = &dgrams[i];
        d->len = static_cast<int>(msgs[i].msg_len);
        d->truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ? 1 : 0;
        d->ifindex = 0;
        d->dest = in6addr_any;
        if (addresses) {
            take_pktinfo(&msgs[i].msg_hdr, d);
            if (d->from.sin6_family == AF_INET) {
                map_from(&d->from);
            }
        } else {
            std::memset(&d->from, 0, sizeof d->from);
        }
        if (segment_size != nullptr) {
            segment_size[i] = take_segment_size(&msgs[i].msg_hdr, d->len);
        }
    }
    return n;
}

}  // namespace

extern "C" {

int udp_read_batch(udp_context *ctx, udp_datagram *dgrams, int count, int timeout_us)
{
    return read_batch(ctx, dgrams, nullptr, count, timeout_us);
}

int udp_read_batch_segments(udp_context *ctx, udp_datagram *dgrams, int *segment_size, int count,
                            int timeout_us)
{
    if (segment_size == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return read_batch(ctx, dgrams, segment_size, count, timeout_us);
}

int udp_set_receive_offload(udp_context *ctx, int on)
{
    if (on != 0 && on != 1) {
        errno = EINVAL;
        return -1;
    }
    return set_int_option(ctx->sock, SOL_UDP, UDP_GRO, on);
}

int udp_wake_batch_read(udp_context *ctx)
{
    // The flag first: a receive that the time-out below misses (it set its
    // own after it) sees the flag once it has set it.
    __atomic_store_n(&ctx->batch_woken, 1, __ATOMIC_SEQ_CST);
    const int saved = errno;  // a signal handler's caller keeps its own
    struct timeval tv = {0, 1};
    if (setsockopt(ctx->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        return -1;
    }
    errno = saved;
    return 0;
}

int udp_set_batch_addresses(udp_context *ctx, int on)
{
    if (on != 0 && on != 1) {
        errno = EINVAL;
        return -1;
    }
    if (on == 0 && ctx->batch_pktinfo != 0) {
        // Else the kernel would still build the control message it then
        // has no room for.
        if (set_int_option(ctx->sock, pktinfo_level(ctx), pktinfo_option(ctx), 0) < 0) {
            return -1;
        }
        ctx->batch_pktinfo = 0;
    }
    ctx->batch_bare = on == 0 ? 1 : 0;
    return 0;
}

int udp_set_receive_buffer(udp_context *ctx, int bytes)
{
    if (bytes < 0) {
        errno = EINVAL;
        return -1;
    }
    if (set_int_option(ctx->sock, SOL_SOCKET, SO_RCVBUFFORCE, bytes) < 0 &&
        set_int_option(ctx->sock, SOL_SOCKET, SO_RCVBUF, bytes) < 0) {
        return -1;
    }
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(ctx->sock, SOL_SOCKET, SO_RCVBUF, &granted, &len) < 0) {
        return -1;
    }
    // Linux reports twice the value, its own overhead included; the half is
    // what the call returns (mcast(3), DESCRIPTION, Receivers).
    return granted / 2;
}

int udp_receive_drops(udp_context *ctx, uint32_t *drops)
{
    uint32_t info[SK_MEMINFO_VARS];
    if (read_meminfo(ctx, info, SK_MEMINFO_DROPS) < 0) {
        return -1;
    }
    *drops = info[SK_MEMINFO_DROPS];
    return 0;
}

int udp_receive_buffer_use(udp_context *ctx, uint32_t *used, uint32_t *size)
{
    uint32_t info[SK_MEMINFO_VARS];
    if (read_meminfo(ctx, info, SK_MEMINFO_RCVBUF) < 0) {
        return -1;
    }
    if (used != nullptr) {
        *used = info[SK_MEMINFO_RMEM_ALLOC];
    }
    if (size != nullptr) {
        *size = info[SK_MEMINFO_RCVBUF];
    }
    return 0;
}

int udp_write(udp_context *ctx, const unsigned char *data, int len)
{
    if (len < 0) {
        errno = EINVAL;  // nothing is sent
        return -1;
    }
    // Retried at once, without pause or limit, while the send fails with
    // EAGAIN or EINTR (mcast(3), DESCRIPTION, Senders).
    for (;;) {
        ssize_t n = sendto(ctx->sock, data, static_cast<size_t>(len), 0,
                           reinterpret_cast<const struct sockaddr *>(&ctx->dest), ctx->dest_len);
        if (n >= 0) {
            return len;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return -1;
        }
    }
}

int udp_close(udp_context *ctx)
{
    if (ctx == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (ctx->is_multicast != 0 && ctx->dest.ss_family == AF_INET6) {
        (void)udp_ipv6_leave_multicast_group(ctx->sock, static_cast<int>(ctx->ifindex), dest6(ctx));
    } else if (ctx->is_multicast != 0 && is_ipv4(ctx)) {
        (void)membership4(ctx->sock, static_cast<int>(ctx->ifindex), dest4(ctx)->sin_addr,
                          IP_DROP_MEMBERSHIP);
    }
    close(ctx->sock);
    std::free(ctx);
    return 0;
}

int udp_ipv6_join_multicast_group(int sock, int ifindex, const struct sockaddr_in6 *addr)
{
    return membership(sock, ifindex, addr, IPV6_ADD_MEMBERSHIP, "setsockopt(IPV6_ADD_MEMBERSHIP)");
}

int udp_ipv6_leave_multicast_group(int sock, int ifindex, const struct sockaddr_in6 *addr)
{
    return membership(sock, ifindex, addr, IPV6_DROP_MEMBERSHIP,
                      "setsockopt(IPV6_DROP_MEMBERSHIP)");
}

int udp_join_multicast_group(int sock, int ifindex, const struct sockaddr *addr)
{
    if (addr->sa_family != AF_INET6) {
        return 0;
    }
    return udp_ipv6_join_multicast_group(sock, ifindex,
                                         reinterpret_cast<const struct sockaddr_in6 *>(addr));
}

int udp_leave_multicast_group(int sock, int ifindex, const struct sockaddr *addr)
{
    if (addr->sa_family != AF_INET6) {
        return 0;
    }
    return udp_ipv6_leave_multicast_group(sock, ifindex,
                                          reinterpret_cast<const struct sockaddr_in6 *>(addr));
}

int mcast_set_if(int sock, const char *ifname, int ifindex)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) {
        return -1;
    }
    if (ss.ss_family != AF_INET6) {
        return -1;  // errno left as it is (mcast(3), ERRORS)
    }
    if (ifindex == 0) {
        if (ifname == nullptr) {
            errno = EINVAL;
            return -1;
        }
        ifindex = static_cast<int>(if_nametoindex(ifname));
        if (ifindex == 0) {
            errno = ENXIO;
            return -1;
        }
    }
    return set_int_option(sock, IPPROTO_IPV6, IPV6_MULTICAST_IF, ifindex);
}

int udp_ipv6_set_multicast_ttl(int sock, int ttl)
{
    if (set_int_option(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl) < 0) {
        std::perror("setsockopt(IPV6_MULTICAST_HOPS)");
        return -1;
    }
    return 0;
}

}  // extern "C"

// ---- Source-specific multicast ---------------------------------------------
// Channels (group, source) joined in include mode with the protocol-
// independent MCAST_*_SOURCE_GROUP options, and a receiver that joins no
// group any-source, so that only the channels joined on it are delivered.

namespace {

int source_membership(int sock, int ifindex, const struct sockaddr *group,
                      const struct sockaddr *source, int option, const char *what)
{
    // A channel of another family cannot be joined on an IPv6 socket, and
    // passing it over would leave the caller without the source filter it
    // asked for.
    if (group == nullptr || source == nullptr || group->sa_family != AF_INET6 ||
        source->sa_family != AF_INET6) {
        errno = EINVAL;
        return -1;
    }
    struct group_source_req req;
    std::memset(&req, 0, sizeof req);
    req.gsr_interface = static_cast<uint32_t>(ifindex);
    // Only the addresses count: port, flow information and scope id are
    // left out.
    auto *g = reinterpret_cast<struct sockaddr_in6 *>(&req.gsr_group);
    auto *s = reinterpret_cast<struct sockaddr_in6 *>(&req.gsr_source);
    g->sin6_family = AF_INET6;
    g->sin6_addr = reinterpret_cast<const struct sockaddr_in6 *>(group)->sin6_addr;
    s->sin6_family = AF_INET6;
    s->sin6_addr = reinterpret_cast<const struct sockaddr_in6 *>(source)->sin6_addr;
    if (setsockopt(sock, IPPROTO_IPV6, option, &req, sizeof req) < 0) {
        const int err = errno;
        std::perror(what);
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int udp_join_source_group(int sock, int ifindex, const struct sockaddr *group,
                          const struct sockaddr *source)
{
    return source_membership(sock, ifindex, group, source, MCAST_JOIN_SOURCE_GROUP,
                             "setsockopt(MCAST_JOIN_SOURCE_GROUP)");
}

int udp_leave_source_group(int sock, int ifindex, const struct sockaddr *group,
                           const struct sockaddr *source)
{
    return source_membership(sock, ifindex, group, source, MCAST_LEAVE_SOURCE_GROUP,
                             "setsockopt(MCAST_LEAVE_SOURCE_GROUP)");
}

udp_context *client_udp_open_ssm_group(const struct in6_addr *group, int port, const char *ifname)
{
    return open_receiver(group, port, ifname, false, false, true);
}

udp_context *client_udp_open_ssm(int port, const char *ifname)
{
    // Bound to the wildcard address with IPV6_MULTICAST_ALL off, and, as the
    // unspecified address is no group, joined to nothing.
    return open_receiver(&in6addr_any, port, ifname, true, true, true);
}

}  // extern "C"

// ---- Endpoint-level joins and hop limit ------------------------------------
// Further groups and channels joined on an endpoint's own socket, and the
// hop limit of a sender, for either family: the caller needs no socket
// options of its own.

namespace {

// addr in the family of the endpoint into *out (port and the rest left
// out): an IPv4 endpoint takes AF_INET or a v4-mapped AF_INET6 address, an
// IPv6 endpoint an AF_INET6 address that is not v4-mapped.  False with
// errno EINVAL for a null address, EAFNOSUPPORT for one of the other family.
bool endpoint_address(const udp_context *ctx, const struct sockaddr *addr,
                      struct sockaddr_storage *out)
{
    if (addr == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::memset(out, 0, sizeof *out);
    struct in_addr v4;
    bool is_v4 = false;
    if (addr->sa_family == AF_INET) {
        v4 = reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr;
        is_v4 = true;
    } else if (addr->sa_family == AF_INET6) {
        const auto *a6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            std::memcpy(&v4, &a6->sin6_addr.s6_addr[12], sizeof v4);
            is_v4 = true;
        } else if (!is_ipv4(ctx)) {
            auto *o6 = reinterpret_cast<struct sockaddr_in6 *>(out);
            o6->sin6_family = AF_INET6;
            o6->sin6_addr = a6->sin6_addr;
            return true;
        }
    } else {
        errno = EAFNOSUPPORT;
        return false;
    }
    if (!is_v4 || !is_ipv4(ctx)) {
        errno = EAFNOSUPPORT;
        return false;
    }
    auto *o4 = reinterpret_cast<struct sockaddr_in *>(out);
    o4->sin_family = AF_INET;
    o4->sin_addr = v4;
    return true;
}

int ip_level(const udp_context *ctx)
{
    return is_ipv4(ctx) ? IPPROTO_IP : IPPROTO_IPV6;
}

int group_membership(udp_context *ctx, const struct sockaddr *group, int option)
{
    if (ctx == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct group_req req;
    std::memset(&req, 0, sizeof req);
    if (!endpoint_address(ctx, group, &req.gr_group)) {
        return -1;
    }
    req.gr_interface = ctx->ifindex;
    return setsockopt(ctx->sock, ip_level(ctx), option, &req, sizeof req);
}

int channel_membership(udp_context *ctx, const struct sockaddr *group,
                       const struct sockaddr *source, int option)
{
    if (ctx == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct group_source_req req;
    std::memset(&req, 0, sizeof req);
    if (!endpoint_address(ctx, group, &req.gsr_group) ||
        !endpoint_address(ctx, source, &req.gsr_source)) {
        return -1;
    }
    req.gsr_interface = ctx->ifindex;
    return setsockopt(ctx->sock, ip_level(ctx), option, &req, sizeof req);
}

// A text address as an AF_INET6 socket address (IPv4 ones v4-mapped).
bool text_address(const char *text, bool group, struct sockaddr_in6 *out)
{
    std::memset(out, 0, sizeof *out);
    out->sin6_family = AF_INET6;
    return group ? mcast_internal::parse_group(text, &out->sin6_addr)
                 : mcast_internal::parse_source(text, &out->sin6_addr);
}

}  // namespace

extern "C" {

int udp_join_group(udp_context *ctx, const struct sockaddr *group)
{
    return group_membership(ctx, group, MCAST_JOIN_GROUP);
}

int udp_leave_group(udp_context *ctx, const struct sockaddr *group)
{
    return group_membership(ctx, group, MCAST_LEAVE_GROUP);
}

int udp_join_group_str(udp_context *ctx, const char *group)
{
    struct sockaddr_in6 g;
    if (!text_address(group, true, &g)) {
        return -1;
    }
    return udp_join_group(ctx, reinterpret_cast<const struct sockaddr *>(&g));
}

int udp_join_source(udp_context *ctx, const struct sockaddr *group, const struct sockaddr *source)
{
    return channel_membership(ctx, group, source, MCAST_JOIN_SOURCE_GROUP);
}

int udp_leave_source(udp_context *ctx, const struct sockaddr *group, const struct sockaddr *source)
{
    return channel_membership(ctx, group, source, MCAST_LEAVE_SOURCE_GROUP);
}

int udp_join_source_str(udp_context *ctx, const char *group, const char *source)
{
    struct sockaddr_in6 g, s;
    if (!text_address(group, true, &g) || !text_address(source, false, &s)) {
        return -1;
    }
    return udp_join_source(ctx, reinterpret_cast<const struct sockaddr *>(&g),
                           reinterpret_cast<const struct sockaddr *>(&s));
}

int udp_set_hops(udp_context *ctx, int hops)
{
    if (ctx == nullptr || hops < 0 || hops > 255) {
        errno = EINVAL;
        return -1;
    }
    return is_ipv4(ctx) ? set_int_option(ctx->sock, IPPROTO_IP, IP_MULTICAST_TTL, hops)
                        : set_int_option(ctx->sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

}  // extern "C"
