// Source-specific recording (-s): the receiver joins every group for each
// source alone, and each datagram's source is checked once more.
#ifndef MCGRAB_SOURCES_H
#define MCGRAB_SOURCES_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "mcast.h"
#include "settings.h"

// True when from, a sender's socket address, is the address of one of the
// sources of s (the port aside).
bool source_filter_allows(const mcgrab_settings *s, const struct sockaddr *from);

// The line before the joins of each further group, "mcg: [GROUP]", as in
// mcgrab(1), RUN MODES, with or without sources.
void print_group_line(const char *group);

// Opens the receiver of a run with sources: bound to the group and the
// port (with several groups to the port on every address), joined to no
// group any-source, and joined to each group in use (entry 0 when the list
// is empty) for each source of the group's family, on the interface of -i
// or the system's choice.  Before the joins of each further group it prints its
// print_group_line.  Returns the endpoint, or null after the reports of
// the failure (the endpoint then closed).
udp_context *open_source_receiver(const mcgrab_settings *s);

// The line of a receiver whose IPv6 socket cannot get IPv4 groups too
// (dual_stack.h): "mcgrab: cannot receive IPv4 groups on the IPv6 socket:
// REASON".
void report_dual_stack_failure(int error);

#endif
