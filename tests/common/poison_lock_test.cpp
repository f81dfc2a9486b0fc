#include "talvorn/common/poison_lock.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace talvorn {
namespace {

TEST(PoisonLock, AHolderThatUnwindsPoisonsItForGood) {
    PoisonLock<std::optional<std::string>> slot;
    {
        auto held = slot.lock();
        ASSERT_TRUE(held);
        **held = "code";
    }
    // Exceptions that started before the lock was taken, or that were caught inside, do not
    // count: only a holder that leaves by an exception does.
    try {
        throw std::runtime_error("earlier");
    } catch (...) {
        auto held = slot.lock();
        ASSERT_TRUE(held);
        try {
            throw std::runtime_error("handled inside");
        } catch (...) {
        }
    }
    EXPECT_FALSE(slot.poisoned());
    EXPECT_EQ(**slot.lock(), "code");

    std::thread([&] {
        try {
            auto held = slot.lock();
            (*held)->reset();
            throw std::runtime_error("failed inside");
        } catch (...) {
        }
    }).join();
    EXPECT_TRUE(slot.poisoned());
    for (int i = 0; i < 2; ++i) {
        auto again = slot.lock();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
    }
}

}  // namespace
}  // namespace talvorn
