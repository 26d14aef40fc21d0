// Message helpers shared by the library and the tool (not installed).
//
// Fatal:      "err:<module>:<msg_no>: <strerror(errno)> (<errno>): <text>", then abort.
// Diagnostic: "<module>:<msg_no>: <text>".
//
// Both forms are fixed by the documented messages (mcast(3), DIAGNOSTICS;
// mcgrab(1), DIAGNOSTICS).  msg_no is the number that identifies the
// message there; the man pages call it the line, but it is a fixed number
// of the message, not a line of the source, and it stays when code moves.
#ifndef MCAST_REPORT_H
#define MCAST_REPORT_H

namespace mcast_report {

[[noreturn]] void fatal(const char *module, int msg_no, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

void diag(const char *module, int msg_no, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace mcast_report

#endif
