// Internals of module mcast shared by its source files (not installed).
#ifndef MCAST_INTERNAL_H
#define MCAST_INTERNAL_H

#include "mcast.h"

namespace mcast_internal {

// Converts udp_read's time-out in microseconds to poll's milliseconds:
// floor((timeout_us + 999) / 1024), negative meaning no limit.
int poll_timeout_ms(int timeout_us);

// Line numbers of the messages of one receiver open.
struct receiver_lines {
    int no_memory;      // fatal: record not allocated
    int no_socket;      // fatal: no socket
    int reuseaddr;      // diagnostic: SO_REUSEADDR failed, the open goes on
    int bind_failed;    // diagnostic: failure exit
    int join_failed;    // diagnostic: failure exit
    int rcvbuf;         // diagnostic without line break: failure exit
    int socket_error;   // diagnostic: last line of every failure exit
};

// Builds a receiver endpoint: allocate, socket, SO_REUSEADDR, device
// binding, bind (to the group, or the wildcard address when bind_any),
// join for a multicast group unless join is false, SO_RCVBUF = rcvbuf.
// IPV6_MULTICAST_ALL is off when bind_any or not join.  On success sock and
// local_port are stored and the record returned; on a failure exit the
// socket and record are released and null is returned.  Does not touch the
// caller's cancellation state.
udp_context *build_receiver(const struct in6_addr *group, int port, const char *ifname,
                            int rcvbuf, bool bind_any, const receiver_lines &lines,
                            bool join = true);

inline bool is_multicast_addr(const struct in6_addr *a)
{
    return a->s6_addr[0] == 0xff;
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
