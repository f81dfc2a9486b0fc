/*
 * Tests two ways of running a job on another thread: run_with_stack, which waits for a job on a
 * stack of a chosen size, and spawn_background, which returns at once and logs a job that throws.
 * The log goes to standard error, so a pipe takes its place while the test waits for the line.
 */
#include "talvorn/platform/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace talvorn::platform {
namespace {

TEST(Thread, RunsTheJobOnAThreadWithTheStackAskedFor) {
    std::size_t stack = 0;
    std::thread::id ran_on;
    // The job writes to locals by reference, and they are read once run_with_stack has returned. A
    // failed ASSERT leaves only the lambda; ran_on then stays empty and fails the checks below.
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
    // One byte is below the smallest stack a thread may have, so the size is refused before any
    // thread exists.
    auto ran = run_with_stack(1, [&] { ran_job = true; });
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "Invalid argument (os error 22)");
    EXPECT_FALSE(ran_job);
}

// Points standard error at a pipe for the object's lifetime, so a test can wait for the line a
// background thread writes there.
class StderrPipe {
  public:
    StderrPipe() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        read_end_ = fds[0];
        // Text still buffered belongs to the old standard error and must leave before the switch.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // Descriptor 2 is now the write end, so this copy is not needed.
        close(fds[1]);
    }
    ~StderrPipe() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(read_end_);
    }

    // Blocks until a whole line has been written; answers it with its newline.
    std::string next_line() {
        std::string line;
        char c = 0;
        // Reading one byte at a time takes nothing from the line after. At the end of the pipe or
        // on an error, the text so far is returned.
        while (read(read_end_, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }

  private:
    int read_end_ = -1;
    int saved_ = -1;
};

TEST(Thread, ABackgroundJobThatThrowsIsLoggedAndTheProcessLives) {
    struct Case {
        std::function<void()> job;
        const char* line;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("the disk is full"); },
         "crash watcher stopped: the disk is full\n"},
        {[] { throw 7; }, "crash watcher stopped\n"},
    };
    for (const Case& c : cases) {
        StderrPipe err;
        ASSERT_TRUE(spawn_background("crash watcher", c.job));
        // Waiting here also keeps the pipe in place until the job's thread has logged. The thrown
        // 7 is no std::exception, so its line has no message.
        EXPECT_EQ(err.next_line(), c.line);
    }
    // Background work goes on after the failures.
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    std::future<std::thread::id> ran_on = ran->get_future();
    ASSERT_TRUE(spawn_background("next", [ran] { ran->set_value(std::this_thread::get_id()); }));
    EXPECT_NE(ran_on.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace talvorn::platform
