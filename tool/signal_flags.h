// The flags the signal handlers of receive mode set (mcgrab(1), STOP
// REQUESTS, HANG-UPS AND IDLE TIME-OUTS; SIGNALS), and the endpoint whose
// wait they end.  Only these globals are shared between a handler and the
// recorder's threads.
#ifndef MCGRAB_SIGNAL_FLAGS_H
#define MCGRAB_SIGNAL_FLAGS_H

#include <atomic>

struct udp_context;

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

// The endpoint the receiving thread waits on (null while there is none):
// every handler below ends its wait (udp_wake_batch_read), also one that
// begins just after the handler ran, so that a signal that comes after a
// check of its flag and before the wait ends the wait at once.  The
// signals reach the receiving thread only: the others block them.
extern std::atomic<udp_context *> woken_endpoint;

// The handlers that set them: stop_signal_handler for SIGINT and SIGTERM,
// hup_signal_handler for SIGHUP, status_signal_handler for SIGUSR1;
// wake_signal_handler, which sets no flag, for the signal with which the
// writer thread wakes the receiving one.
extern "C" void stop_signal_handler(int);
extern "C" void hup_signal_handler(int);
extern "C" void status_signal_handler(int);
extern "C" void wake_signal_handler(int);

#endif
