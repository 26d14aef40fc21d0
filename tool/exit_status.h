// The exit statuses of mcgrab.  Every value is fixed by mcgrab(1), EXIT
// STATUS: scripts test for them, so none is renumbered, not even the odd
// -1 (seen by the shell as 255).
#ifndef MCGRAB_EXIT_STATUS_H
#define MCGRAB_EXIT_STATUS_H

constexpr int EXIT_STATUS_OK = 0;
// -h, and a temporary file that cannot be created: both 255, as documented
// in mcgrab(1), EXIT STATUS, although the second is a file error and not a
// usage error.
constexpr int EXIT_STATUS_USAGE = -1;
constexpr int EXIT_STATUS_FAILURE = 1;      // the run failed (see the message)
constexpr int EXIT_STATUS_BAD_COMMAND = 2;  // command line refused

#endif
