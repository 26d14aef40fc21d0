/*
 * mcast - IPv6 and IPv4 UDP multicast endpoints and registered receivers.
 *
 * Every endpoint is one udp_context.  Group addresses are IPv6 addresses;
 * an IPv4 multicast group (224.0.0.0/4) is given as text in dotted-quad
 * form, or as its v4-mapped IPv6 address (::ffff:a.b.c.d), and the endpoint
 * then works over an IPv4 socket with the same calls and semantics.  Opens return a new context or
 * null, operations return -1 on failure; the cause is in errno.  Functions whose group address
 * comes as text have the suffix _str.  Fatal failures (no memory, no socket, a sender that cannot
 * select its interface) print "err:mcast:<line>: <strerror> (<errno>): <text>" on standard error
 * and abort the process.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef MCAST_H
#define MCAST_H

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of registered receivers the shared receiver thread serves. */
#define UDP_REGISTRY_SLOTS 128

/* A registered receiver's callback: the datagram's bytes (valid only until
 * the callback returns), its length (at least 1) and the owner's argument.
 * Runs on the shared receiver thread, one callback at a time. */
typedef void (*udp_callback)(const unsigned char *data, int len, void *arg);

/* One UDP endpoint, over IPv6 or IPv4, sender or receiver.  Allocated zero-filled by
 * the open functions, owned by the caller, released only by udp_close (or
 * udp_close_buff for a registered receiver).  A caller may read sock,
 * ifindex, is_multicast, local_port, dest and dest_len; every other field
 * is the library's own, and no field is written by callers. */
typedef struct udp_context {
    struct udp_context *next;     /* registry list link (registered receivers) */
    int sock;                     /* socket descriptor */
    uint32_t ifindex;             /* interface index of the join; 0 = system's choice */
    int is_multicast;             /* 1 when the open joined the group */
    int local_port;               /* port given to the open, host byte order */
    struct sockaddr_storage dest; /* sockaddr_in6 (sockaddr_in over IPv4):
                                   * destination, or bound group */
    socklen_t dest_len;           /* sizeof that sockaddr */
    udp_callback callback;        /* registered callback receivers only */
    void *callback_arg;           /* handed back to callback */
    unsigned char *buff;          /* buffered registered receivers only; atomic */
    int buff_max;                 /* capacity of buff */
    int buff_len;                 /* bytes of the stored datagram; 0 = empty; atomic */
    pthread_mutex_t buff_lock;    /* guards the contents of buff and buff_len */
    struct pollfd *pfd;           /* registered receivers: entry in the registry
                                   * (events POLLIN while the thread watches the
                                   * socket, 0 while the receiver can take nothing) */
    /* Private to the library: what udp_read_batch has set on sock. */
    int batch_timeout_us; /* SO_RCVTIMEO in microseconds; 0 = none */
    int batch_pktinfo;    /* 1 once IPV6_RECVPKTINFO (IP_PKTINFO) is on */
    int batch_bare;       /* 1: udp_read_batch leaves out the addresses */
    int batch_woken;      /* 1: udp_wake_batch_read came since the last wait */
} udp_context;

/* ---- Endpoints ---------------------------------------------------------- */

/* Opens a sender to group:port (never bound).  For a multicast group a
 * non-empty ifname selects the outgoing interface and the hop limit is 16
 * (the TTL for an IPv4 group, given v4-mapped).  Never returns null: a
 * failure that prevents the endpoint aborts. */
udp_context *server_udp_open(const struct in6_addr *group, int port, const char *ifname);

/* As server_udp_open, with the group as text: an IPv6 address or an IPv4
 * multicast group.  Any other text is fatal. */
udp_context *server_udp_open_str(const char *group, int port, const char *ifname);

/* Opens a receiver bound to group:port; for a multicast group it joins the
 * group on ifname's index (0 without a name).  Returns null after reporting
 * on standard error when the endpoint cannot be built; null with errno
 * ENODEV, printing nothing, when no interface has the name ifname (it never
 * joins on another interface instead).  The same holds for every receiver
 * open below. */
udp_context *client_udp_open(const struct in6_addr *group, int port, const char *ifname);

/* As client_udp_open, with the group as text: an IPv6 address or an IPv4
 * multicast group.  Returns null with errno EINVAL, printing nothing, for
 * any other text (an IPv4 address that is not multicast included). */
udp_context *client_udp_open_str(const char *group, int port, const char *ifname);

/* As client_udp_open, but the socket is bound to the wildcard address on
 * port, so that further groups joined on it with udp_join_multicast_group
 * are received too.  Only groups joined on this socket are delivered
 * (IPV6_MULTICAST_ALL off).  Returns null after reporting on failure. */
udp_context *client_udp_open_any(const struct in6_addr *group, int port, const char *ifname);

/* As client_udp_open_any with the group as text; null with errno EINVAL for
 * a text that is neither an IPv6 address nor an IPv4 multicast group. */
udp_context *client_udp_open_any_str(const char *group, int port, const char *ifname);

/* Waits up to timeout_us microseconds (converted to floor((t + 999) / 1024)
 * milliseconds; negative after conversion = no limit) for a datagram, then
 * receives it into buf.  Returns its length (0 for an empty datagram, at most
 * size), or -1 on time-out, interrupted wait or failure.  from, if not null,
 * receives the sender's address (a sockaddr_in on an IPv4 endpoint).  A negative size gives -1 with
 * errno EINVAL at once, without a wait. */
int udp_read(udp_context *ctx, unsigned char *buf, int size, int timeout_us,
             struct sockaddr_storage *from);

/* Most datagrams one udp_read_batch call takes. */
#define UDP_BATCH_MAX 256

/* One datagram of udp_read_batch.  The caller sets iov and iovcnt, the
 * buffers of its own that the datagram's bytes go to, in order (as with
 * readv); the call fills in the rest. */
typedef struct udp_datagram {
    struct iovec *iov; /* in: where the bytes go */
    int iovcnt;        /* in: entries in iov (at least 1) */
    int len;           /* out: bytes received, at most the room in iov; 0 = empty datagram */
    int truncated;     /* out: 1 when the datagram was longer than that room (the rest is lost) */
    unsigned int ifindex;     /* out: interface it arrived on; 0 when not known */
    struct in6_addr dest;     /* out: the address it was sent to (a group, or a unicast
                               * address of this host); all zero when not known */
    struct sockaddr_in6 from; /* out: the sender's address and port */
} udp_datagram;
/* On an IPv4 endpoint dest and from hold v4-mapped addresses
 * (::ffff:a.b.c.d; from with sin6_family AF_INET6). */

/* Waits up to timeout_us microseconds (0: not at all; negative: without
 * limit) for a datagram on a receiver endpoint, then takes it and every
 * datagram already queued behind it, at most count (and at most
 * UDP_BATCH_MAX), into the caller's slots dgrams[0..]: one system call for
 * the whole batch.  For each datagram it gives the length, the destination
 * address and arrival interface (IPV6_PKTINFO) and the sender's address, so
 * that the caller can check where a datagram was sent.  Returns the number
 * of datagrams taken (at least 1), or -1 with errno: EAGAIN when none came
 * in time, EINTR when a signal ended the wait (never restarted), EINVAL for
 * a count below 1, or that of recvmmsg.  The wait is the receive itself
 * (the socket's receive time-out, set only when the time-out changes), so
 * the endpoint must not be read by anything else meanwhile; udp_read on it
 * is unaffected.  The waiting is as coarse as the kernel's timer tick. */
int udp_read_batch(udp_context *ctx, udp_datagram *dgrams, int count, int timeout_us);

/* Ends the wait of udp_read_batch on a receiver endpoint: meant for a
 * signal handler of the thread that reads it (it is async-signal-safe), so
 * that a signal that comes after the thread last looked at what its
 * handlers set, but before the receive begins, still ends the wait.  A
 * wait under way is ended by the signal itself (EINTR); a udp_read_batch
 * with a wait that begins later returns -1 with errno EINTR or EAGAIN at
 * once (within a tick of the kernel's timer, when the receive had begun
 * already), without a datagram or with those already queued.  The
 * endpoint's receive time-out is 1 microsecond until the next
 * udp_read_batch with a wait sets it again; that call returns -1 with
 * errno EINTR without receiving.  Returns 0 (errno as it was), or -1
 * with errno (that of setsockopt). */
int udp_wake_batch_read(udp_context *ctx);

/* Whether udp_read_batch on a receiver endpoint gives each datagram's
 * destination, arrival interface and sender (on = 1, as from the open) or
 * leaves dest and from all zero and ifindex 0 (on = 0).  Without them the
 * kernel has about a tenth less to do for each datagram: a receiver bound
 * to its one group (client_udp_open) gets nothing else, and one that checks
 * no sender needs neither.  Returns 0, or -1 with errno: EINVAL for an on
 * other than 0 or 1, or that of setsockopt. */
int udp_set_batch_addresses(udp_context *ctx, int on);

/* Receive offload (UDP_GRO): with on = 1 the kernel may hand the endpoint
 * datagrams of one sender that arrived back to back, all of one size (the
 * last may be shorter), as one coalesced buffer of up to 64 datagrams and
 * 65535 bytes, which costs it one receive instead of one per datagram.
 * Every read of the endpoint then takes such buffers: read it with
 * udp_read_batch_segments only, which tells where each buffer's datagrams
 * begin.  on = 0 (as from the open) delivers every datagram on its own
 * again.  Returns 0, or -1 with errno: EINVAL for an on other than 0 or 1,
 * ENOPROTOOPT where the kernel has no receive offload, or that of
 * setsockopt. */
int udp_set_receive_offload(udp_context *ctx, int on);

/* As udp_read_batch, and for each buffer taken, dgrams[i], it stores in
 * segment_size[i] the size of the datagrams coalesced in it: datagram k of
 * the buffer is its bytes from k * segment_size[i] on, segment_size[i] bytes
 * or, for the last one, what is left (1 to segment_size[i] bytes).  A buffer
 * that is one datagram has segment_size[i] = len (0 for an empty datagram);
 * without receive offload every buffer is one.  A buffer longer than its
 * slot's room is cut at its end, truncated = 1, as a datagram is: a slot of
 * 65535 bytes holds any.  Returns as udp_read_batch; -1 with errno EINVAL
 * also for a null segment_size. */
int udp_read_batch_segments(udp_context *ctx, udp_datagram *dgrams, int *segment_size, int count,
                            int timeout_us);

/* Sets the kernel receive buffer of a receiver endpoint to bytes (at least
 * 0): SO_RCVBUFFORCE where the process may exceed net.core.rmem_max, else
 * SO_RCVBUF, which the kernel caps there.  Returns the size granted, that
 * is what the kernel keeps for datagrams (half of what SO_RCVBUF reports,
 * the other half being its own overhead), or -1 with errno. */
int udp_set_receive_buffer(udp_context *ctx, int bytes);

/* Stores in *drops the number of datagrams the kernel dropped on the
 * endpoint's socket since it was opened because its receive buffer was
 * full (SO_MEMINFO); the count wraps at 2^32.  Returns 0, or -1 with errno
 * (ENOPROTOOPT where the kernel does not tell). */
int udp_receive_drops(udp_context *ctx, uint32_t *drops);

/* Stores in *used the bytes the datagrams waiting in the endpoint's socket
 * take of its receive buffer, and in *size what the buffer may hold, both
 * as the kernel counts them, overhead included (SO_MEMINFO): once used
 * comes near size, further datagrams are dropped.  Either pointer may be
 * null.  Returns 0, or -1 with errno (ENOPROTOOPT where the kernel does not
 * tell). */
int udp_receive_buffer_use(udp_context *ctx, uint32_t *used, uint32_t *size);

/* Sends one datagram to the endpoint's destination, retrying at once while
 * the send fails with EAGAIN or EINTR.  Returns len, or -1 with errno; a
 * negative len gives -1 with errno EINVAL, and nothing is sent. */
int udp_write(udp_context *ctx, const unsigned char *data, int len);

/* Leaves the endpoint's own group (if it joined one), closes the socket and
 * releases the context.  Returns 0; -1 with errno EINVAL for a null ctx. */
int udp_close(udp_context *ctx);

/* Join or leave the group in addr (any family; only AF_INET6 acts, others
 * return 0) on sock with interface index ifindex.  0 or -1. */
int udp_join_multicast_group(int sock, int ifindex, const struct sockaddr *addr);
int udp_leave_multicast_group(int sock, int ifindex, const struct sockaddr *addr);
int udp_ipv6_join_multicast_group(int sock, int ifindex, const struct sockaddr_in6 *addr);
int udp_ipv6_leave_multicast_group(int sock, int ifindex, const struct sockaddr_in6 *addr);

/* ---- Source-specific multicast ------------------------------------------
 *
 * A channel is a group together with one source: a socket that joined
 * (group, source) in include mode gets the group's datagrams from that
 * source only, and the host asks its routers (MLDv2) for that source only.
 * One group may be joined with several sources, one call each. */

/* Join or leave the channel (group, source) on sock with interface index
 * ifindex (0: the system's choice, by the route to the group), with
 * MCAST_JOIN_SOURCE_GROUP / MCAST_LEAVE_SOURCE_GROUP.  Only the addresses
 * of group and source are used; both must be AF_INET6.  Leaving the last
 * source of a group leaves the group.  A source joined on a group that sock
 * joined any-source (udp_join_multicast_group) narrows that membership to
 * the sources joined.  Returns 0, or -1 with errno: EINVAL for a null
 * address or one of another family, printing nothing; otherwise after a
 * perror line naming the option, with the errno of setsockopt: EINVAL for
 * a group that is not multicast or, when leaving, not joined on sock;
 * EADDRNOTAVAIL for leaving a source the group was not joined with; ENODEV
 * for an interface index that names no interface. */
int udp_join_source_group(int sock, int ifindex, const struct sockaddr *group,
                          const struct sockaddr *source);
int udp_leave_source_group(int sock, int ifindex, const struct sockaddr *group,
                           const struct sockaddr *source);

/* Opens a receiver for source-specific channels: bound to the wildcard
 * address on port, to the device ifname when one is given, with
 * IPV6_MULTICAST_ALL off, and joined to no group, so that it receives only
 * the channels joined on its sock with udp_join_source_group (and unicast
 * datagrams to port).  ifindex holds the index of ifname (0 without a name)
 * for those joins; is_multicast is 0.
 * udp_close closes the socket, which ends every channel joined on it.
 * Returns null after reporting on standard error, as client_udp_open. */
udp_context *client_udp_open_ssm(int port, const char *ifname);

/* As client_udp_open_ssm, for the channels of one group: bound to group (a
 * multicast group) instead of the wildcard address, so that no unicast
 * datagram to port reaches it.  It joins nothing; the caller joins the
 * channels of that group with udp_join_source_group (udp_join_source for
 * an IPv4 group, given v4-mapped). */
udp_context *client_udp_open_ssm_group(const struct in6_addr *group, int port, const char *ifname);

/* ---- Endpoint-level joins and hop limit (IPv6 and IPv4) -----------------
 *
 * These act on the endpoint's own socket and interface index (ctx->ifindex)
 * for either family, and print nothing.  An address may be AF_INET or
 * AF_INET6 (an IPv4 one also v4-mapped); only its address counts.  Each
 * returns 0, or -1 with errno: EINVAL for a null ctx or address, or a text
 * that is not one; EAFNOSUPPORT for an address of the other family than the
 * endpoint's; otherwise that of setsockopt (EINVAL for a group that is not
 * multicast, EADDRINUSE for a group joined already,
 * EADDRNOTAVAIL for leaving one not joined, ENODEV for no interface). */

/* Join (MCAST_JOIN_GROUP) or leave a further group any-source.  A receiver
 * bound to the wildcard address (client_udp_open_any) receives it. */
int udp_join_group(udp_context *ctx, const struct sockaddr *group);
int udp_leave_group(udp_context *ctx, const struct sockaddr *group);

/* udp_join_group with the group as text (as client_udp_open_str). */
int udp_join_group_str(udp_context *ctx, const char *group);

/* Join (MCAST_JOIN_SOURCE_GROUP, include mode: IGMPv3 / MLDv2) or leave the
 * channel (group, source); as udp_join_source_group, on the endpoint. */
int udp_join_source(udp_context *ctx, const struct sockaddr *group, const struct sockaddr *source);
int udp_leave_source(udp_context *ctx, const struct sockaddr *group, const struct sockaddr *source);

/* udp_join_source with the group as for udp_join_group_str and the source
 * as an IPv6 or dotted-quad IPv4 address. */
int udp_join_source_str(udp_context *ctx, const char *group, const char *source);

/* Sets the hop limit of the endpoint's multicast datagrams, hops 0 to 255
 * (IPV6_MULTICAST_HOPS, or IP_MULTICAST_TTL over IPv4); EINVAL otherwise. */
int udp_set_hops(udp_context *ctx, int hops);

/* Selects the outgoing multicast interface of an IPv6 socket: ifindex, or
 * when 0 the index of ifname.  Returns 0, or -1 with errno EINVAL (no name),
 * ENXIO (no such interface) or that of getsockname/setsockopt; -1 without
 * errno for a socket that is not IPv6. */
int mcast_set_if(int sock, const char *ifname, int ifindex);

/* Sets IPV6_MULTICAST_HOPS.  0, or -1 after a perror line. */
int udp_ipv6_set_multicast_ttl(int sock, int ttl);

/* ---- Registered receivers (served by one shared background thread) ------
 *
 * One thread of the process, started by the first open, waits with epoll
 * on every registered receiver (at most UDP_REGISTRY_SLOTS at a time).  In
 * each turn it serves every ready receiver once, the most recently
 * registered first: a callback receiver gets up to a batch of datagrams
 * (16) in that turn, a buffered receiver one, into its empty buffer; the
 * rest waits in the socket for the next turn, so that no receiver starves
 * the others.  A new receiver is served at once, also while the thread
 * waits.  A receiver that can take nothing (its buffer still holds a
 * datagram) costs no CPU: its socket leaves the wait set until the buffer
 * is read, and it is served again as soon as it is.  Empty datagrams reach
 * no one.  From its start on, the thread holds two descriptors of its own
 * (close-on-exec): its epoll set and an eventfd that wakes it.
 *
 * Callbacks run on that thread, one at a time, while it holds the registry
 * lock: a callback must not open or close registered receivers, and must
 * return normally.  Release a registered receiver only with udp_close_buff,
 * never with udp_close, and do not read it with udp_read. */

/* Opens a receiver like client_udp_open (kernel receive buffer 1 MiB with a
 * callback, 128 KiB without) and registers it with the shared receiver
 * thread, which it starts on first use.  The thread calls cb with every
 * datagram; with a null cb it takes nothing (until client_udp_open_buff
 * attaches a buffer).  Returns the registered receiver; the receiver open
 * but never served (after "No slot found!" on standard error) when all
 * UDP_REGISTRY_SLOTS slots are taken; or null when the thread cannot be
 * started (errno from pthread_create, epoll_create1 or eventfd), the
 * endpoint cannot be built, no interface has the name ifname (errno ENODEV;
 * the thread is then not started for it), or the thread cannot watch its
 * socket (errno from epoll_ctl). */
udp_context *client_udp_open_cb(const struct in6_addr *group, int port, const char *ifname,
                                udp_callback cb, void *arg);

/* Opens a registered receiver that stores one datagram of at most size
 * bytes at a time (the rest of a longer one is lost), to be taken with
 * udp_read_buff.  While the buffer holds a datagram, further datagrams wait
 * in the socket.  Null as client_udp_open_cb; null with errno EINVAL, with
 * nothing opened or allocated, for a negative size. */
udp_context *client_udp_open_buff(const struct in6_addr *group, int port, const char *ifname,
                                  int size);

/* As client_udp_open_buff with the group as text; null with errno EINVAL for
 * a text that is neither an IPv6 address nor an IPv4 multicast group, or a
 * negative size. */
udp_context *client_udp_open_buff_str(const char *group, int port, const char *ifname, int size);

/* Copies at most len bytes of the stored datagram to dst without waiting for
 * data, and empties the buffer: as with recv, a read shorter than the
 * datagram gets its first len bytes and the rest is discarded.  Returns the
 * number of bytes copied; 0 when no datagram is waiting, for len 0 (the
 * buffer is then left as it is) and for a callback receiver; -1 with errno
 * EINVAL for a negative len (the buffer left as it is). */
int udp_read_buff(udp_context *ctx, unsigned char *dst, int len);

/* Unregisters a receiver of client_udp_open_cb/_buff (registered or not),
 * leaves its group, closes its socket and releases it.  A callback that is
 * running for it ends before the receiver is unregistered and is never
 * called again.  Returns 0; -1 with errno EINVAL for a null ctx. */
int udp_close_buff(udp_context *ctx);

#ifdef __cplusplus
}
#endif

#endif /* MCAST_H */
