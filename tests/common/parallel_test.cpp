/*
 * Checks the helper that spreads a range of indices over several threads: that each index is
 * handed out once, how many threads take part, and what the caller sees when a call throws. The
 * tests count calls through atomics, since the callback can run on several threads at once, and
 * read the counts only after the helper has returned.
 */
#include "talvorn/common/parallel.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvorn {
namespace {

TEST(ForEachIndexInParallel, CallsEveryIndexOnceWhateverTheThreads) {
    for (const unsigned threads : {0u, 1u, 2u, 4u, 16u}) {
        for (const std::size_t count :
             {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
            std::vector<std::atomic<int>> calls(count);
            std::mutex mutex;
            std::set<std::thread::id> seen;
            for_each_index_in_parallel(count, threads, [&](std::size_t i) {
                calls[i].fetch_add(1);
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
            });
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(calls[i].load(), 1)
                    << threads << " threads, index " << i << " of " << count;
            EXPECT_LE(seen.size(), std::max<std::size_t>(threads, 1)) << threads << " threads";
            // With a count of 0 no call is made, so the set has no first element to read. A thread
            // count of 0 behaves as 1, as in the bound above.
            if (threads <= 1 && count > 0) {
                EXPECT_EQ(*seen.begin(), std::this_thread::get_id())
                    << "one thread is the caller's";
            }
        }
    }
}

TEST(ForEachIndexInParallel, AThrowingCallStopsTheWorkAndIsRethrownToTheCaller) {
    std::atomic<std::size_t> calls{0};
    EXPECT_THROW(for_each_index_in_parallel(100000, 4,
                                            [&](std::size_t i) {
                                                calls.fetch_add(1);
                                                // The failing call is counted before it throws, and
                                                // nearly all of the 100000 indices are still untaken
                                                // at index 10, which leaves the other threads plenty
                                                // to skip.
                                                if (i == 10) throw std::runtime_error("bad file");
                                            }),
                 std::runtime_error);
    // The other threads stop taking indices once one has failed, rather than finishing them all.
    EXPECT_LT(calls.load(), 100000u);
    EXPECT_GE(file_hashing_threads(), 1u);
    EXPECT_LE(file_hashing_threads(), 4u);
}

}  // namespace
}  // namespace talvorn
