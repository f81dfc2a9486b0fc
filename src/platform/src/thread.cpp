/*
 * Runs jobs on threads of their own, either with a chosen stack size while the caller waits, or
 * detached from the caller. Failure to start a thread comes back as text; what a job throws is
 * caught and written to standard error only for background jobs.
 */
#include "talvorn/platform/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "talvorn/encoding/os_error.hpp"

namespace talvorn::platform {

tl::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                               const std::function<void()>& job) {
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) return tl::make_unexpected(os_error_text(err));
    err = pthread_attr_setstacksize(&attr, stack_bytes);
    if (err != 0) {
        pthread_attr_destroy(&attr);
        return tl::make_unexpected(os_error_text(err));
    }
    pthread_t thread;
    // The new thread takes over this copy and frees it through owned; only when no thread was made
    // is it deleted below.
    auto* run = new std::function<void()>(job);
    err = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
            (*owned)();
            return nullptr;
        },
        run);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete run;
        return tl::make_unexpected(os_error_text(err));
    }
    pthread_join(thread, nullptr);
    return {};
}

namespace {

// Writes the line of a background job that ended by an exception; never throws, so reporting
// cannot itself end the process.
void report_stopped(const std::string& name, const char* what) noexcept {
    try {
        std::string text = name + " stopped";
        if (what != nullptr) text.append(": ").append(what);
        text += '\n';
        std::fputs(text.c_str(), stderr);
    } catch (...) {
    }
}

}  // namespace

tl::expected<void, std::string> spawn_background(std::string name, std::function<void()> job) {
    try {
        // The thread owns name and job until it ends. Nothing waits for it, so whatever job refers
        // to must live as long.
        std::thread([name = std::move(name), job = std::move(job)] {
            // An exception leaving the thread's function would end the whole process.
            try {
                job();
            } catch (const std::exception& e) {
                report_stopped(name, e.what());
            } catch (...) {
                report_stopped(name, nullptr);
            }
        }).detach();
    } catch (const std::system_error& e) {
        return tl::make_unexpected(os_error_text(e.code()));
    }
    return {};
}

}  // namespace talvorn::platform
