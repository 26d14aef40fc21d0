#include "signal_flags.h"

std::atomic<int> stop_requested{0};

std::atomic<int> hup_requested{0};

std::atomic<int> status_requested{0};

extern "C" void stop_signal_handler(int)
{
    stop_requested.store(1, std::memory_order_relaxed);
}

extern "C" void hup_signal_handler(int)
{
    hup_requested.store(1, std::memory_order_relaxed);
}

extern "C" void status_signal_handler(int)
{
    status_requested.store(1, std::memory_order_relaxed);
}
