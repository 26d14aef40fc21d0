// The tool's line after a receiver that did not open: which step failed,
// the bind or the join of the first group, and why.
#ifndef MCGRAB_RECEIVER_FAILURE_H
#define MCGRAB_RECEIVER_FAILURE_H

#include "settings.h"

// Prints "mcgrab: cannot bind GROUP: REASON" or "mcgrab: cannot join GROUP:
// REASON" for entry 0 of the group list, after the library's own lines.
// error is the errno the library's open left; bound_to_any tells that the
// receiver was to be bound to the port on every address (several groups).
void report_receiver_failure(const mcgrab_settings *s, bool bound_to_any, int error);

#endif
