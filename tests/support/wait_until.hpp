#pragma once

// A wait for a condition that another thread or process brings about, for tests that must never
// depend on how fast the machine is.

#include <chrono>
#include <thread>

namespace talvorn::testing {

// Waits until `ready` holds, polling every few milliseconds, and answers whether it does. The
// bound (two minutes) is there only so that a broken run cannot hang the suite.
template <typename Ready>
bool wait_until(Ready ready) {
    for (int attempt = 0; attempt < 24000; ++attempt) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

}  // namespace talvorn::testing
