// Waiting on a condition instead of a fixed sleep: polls pred until it holds
// or timeout_ms pass.  Returns whether it held (checked once more at the end,
// so a condition that comes true just at the time-out still counts).
#ifndef MCGRAB_TEST_WAIT_UNTIL_H
#define MCGRAB_TEST_WAIT_UNTIL_H

#include <chrono>
#include <thread>

namespace testproc {

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms, int poll_ms = 2)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return true;
}

}  // namespace testproc

#endif
