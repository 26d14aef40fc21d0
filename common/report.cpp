/*
 * Writes the two message forms to standard error; both save errno first, since the output calls
 * can change it: fatal prints the saved value and aborts, diag puts it back for its caller.
 */
#include "report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mcast_report {

void fatal(const char *module, int msg_no, const char *fmt, ...)
{
    int err = errno;
    std::fprintf(stderr, "err:%s:%d: %s (%d): ", module, msg_no, std::strerror(err), err);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
    std::abort();
}

void diag(const char *module, int msg_no, const char *fmt, ...)
{
    int err = errno;
    std::fprintf(stderr, "%s:%d: ", module, msg_no);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    errno = err;
}

}  // namespace mcast_report
