/*
 * Refuses to delete or use a file while the caller's test says it is held, with the same text the
 * system gives for EBUSY. It also hands out a process list that can be replaced through one
 * mutex-guarded slot; an empty slot means the real list.
 */
#include "talvorn/platform/held_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "talvorn/platform/environment.hpp"

namespace talvorn::platform {

namespace {

std::mutex& list_mutex() {
    static std::mutex mutex;
    return mutex;
}

ProcessList& held_list() {
    static ProcessList list;
    return list;
}

}  // namespace

std::string held_file_text() {
    return os_error_text(EBUSY);
}

tl::expected<void, std::string> remove_unless_held(const std::filesystem::path& path,
                                                   const HeldTest& held) {
    // Asked first because unlink succeeds on POSIX even while a process has the file open.
    if (held()) return tl::make_unexpected(held_file_text());
    if (::unlink(path.c_str()) != 0) return tl::make_unexpected(os_error_text(errno));
    return {};
}

tl::expected<void, std::string> check_not_held(const std::filesystem::path& path,
                                               const HeldTest& held) {
    if (held()) return tl::make_unexpected(held_file_text());
    // O_NONBLOCK keeps the open of a FIFO from waiting.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    ::close(fd);
    return {};
}

std::vector<ProcessEntry> held_test_processes() {
    ProcessList list;
    {
        // Copied under the lock but called after it, so a slow list blocks nobody.
        std::lock_guard guard(list_mutex());
        list = held_list();
    }
    return list ? list() : list_processes();
}

ProcessList set_held_test_processes(ProcessList list) {
    std::lock_guard guard(list_mutex());
    // The previous list is returned so that the caller can put it back.
    return std::exchange(held_list(), std::move(list));
}

}  // namespace talvorn::platform
