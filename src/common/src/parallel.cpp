/*
 * Runs a job over the indexes 0 to count - 1 on a few threads that draw from one shared counter,
 * so a slow index does not hold up the rest. The calling thread works too and returns only after
 * the helpers are joined. The first exception caught stops further draws and is rethrown to the
 * caller.
 */
#include "talvorn/common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace talvorn {

void for_each_index_in_parallel(std::size_t count, unsigned threads,
                                const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&] {
        for (;;) {
            if (stopped.load(std::memory_order_relaxed)) return;
            // Relaxed order is enough: the atomic add alone hands out each index once, and join
            // makes the jobs' results visible.
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) return;
            try {
                job(index);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };

    // The caller is a worker as well, so threads = 4 starts at most 3 helpers, and 0 or 1 starts
    // none.
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u) - 1, count);
    std::vector<std::thread> started;
    started.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            started.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones started, and this one, do the rest
        }
    }
    work();
    for (auto& thread : started)
        thread.join();
    if (failure) std::rethrow_exception(failure);
}

unsigned file_hashing_threads() {
    // hardware_concurrency may return 0 when the number is unknown; the clamp makes that 1.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

}  // namespace talvorn
