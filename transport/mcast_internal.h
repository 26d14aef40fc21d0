// Internals of module mcast shared by its source files (not installed).
#ifndef MCAST_INTERNAL_H
#define MCAST_INTERNAL_H

#include "mcast.h"

// Start function of the shared receiver thread (mcast_registry.cpp); never
// returns.  Started by the opens; not exported.
extern "C" void *udp_recv_thread(void *arg);

namespace mcast_internal {

// The module name that starts every message of the library.
constexpr const char *module_name = "mcast";

// Converts udp_read's time-out in microseconds to poll's milliseconds:
// floor((timeout_us + 999) / 1024), negative meaning no limit.  The
// division by 1024 (not 1000) is kept on purpose: the conversion and its
// consequences (0 to 24 do not wait, 50 waits 1 ms, -1000 or less waits
// without limit) are documented in mcast(3), DESCRIPTION, Receivers.
int poll_timeout_ms(int timeout_us);

// Message numbers of one receiver open.  Each kind of open has its own
// set; the numbers and the texts are fixed by the documented messages
// (mcast(3), DIAGNOSTICS), so they never follow the source.
struct receiver_msg_nos {
    int no_memory;     // fatal: record not allocated
    int no_socket;     // fatal: no socket
    int reuseaddr;     // diagnostic: SO_REUSEADDR failed, the open goes on
    int bind_failed;   // diagnostic: failure exit
    int join_failed;   // diagnostic: failure exit
    int rcvbuf;        // diagnostic without line break: failure exit
    int socket_error;  // diagnostic: last message of every failure exit
};

// Reads the group address of the functions named *_str: an IPv6 address,
// or an IPv4 multicast group in dotted-quad form, which is stored
// v4-mapped (::ffff:a.b.c.d).  Returns true with *addr set, or false with
// errno EINVAL for a null text or any other (mcast(3), ERRORS); prints
// nothing.
bool parse_group(const char *text, struct in6_addr *addr);

// As parse_group for a source address: any IPv4 address in dotted-quad
// form (v4-mapped) or IPv6 address.
bool parse_source(const char *text, struct in6_addr *addr);

// The index of the interface that a receiver open names in *index: 0 for a
// null or empty name.  False with errno ENODEV, printing nothing, when no
// interface has that name (mcast(3), ERRORS).
bool interface_index(const char *ifname, unsigned *index);

// Builds a receiver endpoint: allocate, socket, SO_REUSEADDR, device
// binding, bind (to the group, or the wildcard address when bind_any),
// join for a multicast group unless join is false, SO_RCVBUF = rcvbuf.
// IPV6_MULTICAST_ALL is off when bind_any or not join.  On success sock and
// local_port are stored and the record returned; on a failure exit the
// socket and record are released and null is returned.  A name that no
// interface has gives null with errno ENODEV before anything is acquired.  Does not touch the
// caller's cancellation state.
udp_context *build_receiver(const struct in6_addr *group, int port, const char *ifname, int rcvbuf,
                            bool bind_any, const receiver_msg_nos &msg_nos, bool join = true);

inline bool is_multicast_addr(const struct in6_addr *a)
{
    return a->s6_addr[0] == 0xff;
}

// True for the v4-mapped address of an IPv4 multicast group (224.0.0.0/4),
// which the opens serve with an IPv4 socket.
inline bool is_ipv4_group(const struct in6_addr *a)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    for (int i = 0; i < 12; i++) {
        if (a->s6_addr[i] != prefix[i]) {
            return false;
        }
    }
    return (a->s6_addr[12] & 0xf0) == 0xe0;
}

// The registry slot that holds a registered receiver, or -1 when it holds
// none (an unregistered receiver, or one the registry forgot).
int registry_slot_of(const udp_context *ctx);

// True while the shared receiver thread runs (started and not cancelled).
bool registry_running();

// Datagrams the shared receiver thread takes from one ready callback
// receiver in one turn.
constexpr int registry_batch = 16;

}  // namespace mcast_internal

#endif
