// Message helpers shared by the library and the tool (not installed).
//
// Fatal:      "err:<module>:<line>: <strerror(errno)> (<errno>): <text>", then abort.
// Diagnostic: "<module>:<line>: <text>".
#ifndef MCAST_REPORT_H
#define MCAST_REPORT_H

namespace mcast_report {

[[noreturn]] void fatal(const char *module, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

void diag(const char *module, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace mcast_report

#endif
