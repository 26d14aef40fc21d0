#include "signal_flags.h"

#include <cerrno>

#include "mcast.h"

std::atomic<int> stop_requested{0};

std::atomic<int> hup_requested{0};

std::atomic<int> status_requested{0};

std::atomic<udp_context *> woken_endpoint{nullptr};

namespace {

// After the flag is set: a wait that begins after this sees the flag
// before it waits, or returns at once.
void end_the_wait()
{
    udp_context *ctx = woken_endpoint.load(std::memory_order_relaxed);
    if (ctx != nullptr) {
        const int saved = errno;  // also when it fails
        (void)udp_wake_batch_read(ctx);
        errno = saved;
    }
}

}  // namespace

extern "C" void stop_signal_handler(int)
{
    stop_requested.store(1, std::memory_order_relaxed);
    end_the_wait();
}

extern "C" void hup_signal_handler(int)
{
    hup_requested.store(1, std::memory_order_relaxed);
    end_the_wait();
}

extern "C" void wake_signal_handler(int)
{
    end_the_wait();
}

extern "C" void status_signal_handler(int)
{
    status_requested.store(1, std::memory_order_relaxed);
    end_the_wait();
}
