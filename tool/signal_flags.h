// The flags the signal handlers of receive mode set (mcgrab(1), STOP
// REQUESTS, HANG-UPS AND IDLE TIME-OUTS; SIGNALS).  Only these globals are
// shared between a handler and the recorder's threads.
#ifndef MCGRAB_SIGNAL_FLAGS_H
#define MCGRAB_SIGNAL_FLAGS_H

#include <atomic>

// Set by SIGINT/SIGTERM in receive mode, and by the recorder when the time
// of --duration is up; never cleared.  Atomic: the
// recorder's threads read it.
extern std::atomic<int> stop_requested;

// Set by SIGHUP in receive mode; cleared by the recorder's receiving
// thread when it has queued the request for the writer (which then
// finishes the file in progress with -f, or flushes standard output).
extern std::atomic<int> hup_requested;

// Set by SIGUSR1 in receive mode; cleared by the receiving thread when it
// has queued the request for the writer (which prints one status line).
extern std::atomic<int> status_requested;

// The handlers that set them: stop_signal_handler for SIGINT and SIGTERM,
// hup_signal_handler for SIGHUP, status_signal_handler for SIGUSR1.
extern "C" void stop_signal_handler(int);
extern "C" void hup_signal_handler(int);
extern "C" void status_signal_handler(int);

#endif
