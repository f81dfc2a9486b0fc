#include "talvorn/platform/thread.hpp"

#include <pthread.h>

#include <memory>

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

}  // namespace talvorn::platform
