// A receiver for groups of both families on one socket.  The library's
// endpoints are of one family each; a run whose groups are IPv6 and IPv4
// (or, with sources, several groups of which an IPv4 one: the library's
// wildcard receiver for channels is an IPv6 one) receives on an IPv6
// endpoint bound to the port on every address, which with IPV6_V6ONLY off
// also gets the IPv4 datagrams to the port, their addresses v4-mapped.  The
// IPv4 groups are joined on it at the IPv4 level, which the library's
// endpoint-level joins do not do on an IPv6 endpoint: that is the one place
// where the tool sets socket options of the receiver itself.
#ifndef MCGRAB_DUAL_STACK_H
#define MCGRAB_DUAL_STACK_H

#include "mcast.h"
#include "settings.h"

// True when the receiver of the run s gets groups of both families on one
// IPv6 endpoint.
bool receiver_is_dual_stack(const mcgrab_settings *s);

// The entry of the group list the receiver is opened on (bound to it, or
// with several groups joined by the open): 0, and for a dual-stack
// receiver the first IPv6 group.
int opened_group(const mcgrab_settings *s);

// Makes the IPv6 endpoint ctx ready for IPv4 groups: IPV6_V6ONLY must be
// off, and IPv4 groups that other sockets of the host joined are not
// delivered to it (IP_MULTICAST_ALL off).  Returns 0, or -1 with errno
// (EAFNOSUPPORT when IPV6_V6ONLY is on, as net.ipv6.bindv6only sets it).
int dual_stack_prepare(udp_context *ctx);

// Joins the IPv4 group on the IPv6 endpoint ctx, on its interface
// (ctx->ifindex): any-source without source (MCAST_JOIN_GROUP), else the
// channel (group, source) in include mode (MCAST_JOIN_SOURCE_GROUP).
// Returns 0, or -1 with errno; prints nothing.
int dual_stack_join(udp_context *ctx, const net_address &group, const net_address *source);

#endif
