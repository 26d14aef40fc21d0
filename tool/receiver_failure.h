// The tool's line after a receiver that did not open: which step failed,
// the bind or the join of the first group, and why.
#ifndef MCGRAB_RECEIVER_FAILURE_H
#define MCGRAB_RECEIVER_FAILURE_H

#include "settings.h"

// Prints "mcgrab: cannot bind GROUP: REASON" or "mcgrab: cannot join GROUP:
// REASON" for the entry opened of the group list (the one the receiver was
// opened on), after the library's own lines.  error is the errno the
// library's open left; bound_to_any tells that the receiver was to be bound
// to the port on every address (several groups).
void report_receiver_failure(const mcgrab_settings *s, int opened, bool bound_to_any, int error);

#endif
