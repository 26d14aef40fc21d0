// Notification of the service manager (systemd, Type=notify) by sd_notify(3):
// only when NOTIFY_SOCKET is set, else nothing is ever sent.  "READY=1" once
// every group is joined, "STATUS=..." about once a second, "WATCHDOG=1" at
// half of WATCHDOG_USEC when the watchdog is on for this process, and
// "STOPPING=1" when the run begins to end.  The recorder's writer thread,
// which has timers anyway, sends STATUS and WATCHDOG; READY and STOPPING
// come from the receiving thread, once each.
#ifndef MCGRAB_NOTIFY_H
#define MCGRAB_NOTIFY_H

#include <cstdint>
#include <string>

class service_notifier {
public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
    service_notifier();

    bool enabled() const { return enabled_; }
    // Milliseconds between two WATCHDOG=1, or 0 without the watchdog.
    int64_t watchdog_ms() const { return watchdog_ms_; }

    // Any thread: "READY=1" (and a first "WATCHDOG=1"); "STOPPING=1".
    void ready() const;
    void stopping() const;

    // The writer thread: when the next STATUS or WATCHDOG is due (-1:
    // never), and sends what is due at now_ms, STATUS with the text
    // status() gives.
    int64_t next_ms() const;
    template <typename Status>
    void tick(int64_t now_ms, Status status)
    {
        if (!enabled_) {
            return;
        }
        if (status_ms_ < 0 || now_ms - status_ms_ >= kStatusMs) {
            status_ms_ = now_ms;
            send_status(status());
        }
        if (watchdog_ms_ > 0 && (watchdog_at_ms_ < 0 || now_ms - watchdog_at_ms_ >= watchdog_ms_)) {
            watchdog_at_ms_ = now_ms;
            send("WATCHDOG=1");
        }
    }

    static constexpr int64_t kStatusMs = 1000;

private:
    void send(const char *text) const;
    void send_status(const std::string &text) const;

    bool enabled_ = false;
    int64_t watchdog_ms_ = 0;
    int64_t status_ms_ = -1;
    int64_t watchdog_at_ms_ = -1;
};

#endif
