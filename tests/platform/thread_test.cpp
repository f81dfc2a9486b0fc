#include "talvorn/platform/thread.hpp"

#include <pthread.h>

#include <thread>

#include <gtest/gtest.h>

namespace talvorn::platform {
namespace {

TEST(Thread, RunsTheJobOnAThreadWithTheStackAskedFor) {
    std::size_t stack = 0;
    std::thread::id ran_on;
    auto ran = run_with_stack(16u << 20, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
        pthread_attr_destroy(&attr);
        ran_on = std::this_thread::get_id();
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GE(stack, 16u << 20);
}

TEST(Thread, AStackTheSystemRefusesIsAnErrorAndTheJobDoesNotRun) {
    bool ran_job = false;
    auto ran = run_with_stack(1, [&] { ran_job = true; });
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "Invalid argument (os error 22)");
    EXPECT_FALSE(ran_job);
}

}  // namespace
}  // namespace talvorn::platform
