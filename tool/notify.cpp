/*
 * Sends the service manager its state lines, all through send(), which stays silent unless the
 * constructor found a socket name.
 */
#include "notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

service_notifier::service_notifier()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    enabled_ = socket != nullptr && socket[0] != '\0';
    uint64_t usec = 0;
    if (enabled_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Half the interval in milliseconds: 30000000 microseconds give 15000. Below 2000 the
        // result is 0, which would read as no watchdog, so it becomes 1.
        watchdog_ms_ = static_cast<int64_t>(usec / 2000);
        if (watchdog_ms_ < 1) {
            watchdog_ms_ = 1;
        }
    }
}

void service_notifier::send(const char *text) const
{
    if (enabled_) {
        (void)sd_notify(0, text);  // a manager that is gone is not the recording's concern
    }
}

void service_notifier::send_status(const std::string &text) const
{
    send(("STATUS=" + text).c_str());
}

void service_notifier::ready() const
{
    send(watchdog_ms_ > 0 ? "READY=1\nWATCHDOG=1" : "READY=1");
}

void service_notifier::stopping() const
{
    send("STOPPING=1");
}

int64_t service_notifier::next_ms() const
{
    if (!enabled_) {
        return -1;
    }
    // A negative time means nothing was sent yet, so 0 makes it due at once.
    int64_t next = status_ms_ < 0 ? 0 : status_ms_ + kStatusMs;
    if (watchdog_ms_ > 0) {
        const int64_t w = watchdog_at_ms_ < 0 ? 0 : watchdog_at_ms_ + watchdog_ms_;
        next = w < next ? w : next;
    }
    return next;
}
