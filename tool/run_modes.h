// The run modes of mcgrab (mcgrab(1), RUN MODES).  Each takes checked
// settings and returns the exit status of the run (exit_status.h); what
// went wrong has been reported on standard error by then.
#ifndef MCGRAB_RUN_MODES_H
#define MCGRAB_RUN_MODES_H

#include "settings.h"

// Receive mode: records until the run ends.
int run_recorder(const mcgrab_settings *s);

// Send modes, to entry 0 of the group list, with the pacing, hop limit,
// count and header mode of s.
int send_stdin(const mcgrab_settings *s);
int send_random(const mcgrab_settings *s);

#endif
