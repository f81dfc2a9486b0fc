#include "talvorn/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "talvorn/platform/environment.hpp"

namespace talvorn::platform {

tl::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return tl::make_unexpected(os_error_text(e));
    }
    return FileLock(fd);
}

tl::expected<std::optional<FileLock>, std::string> FileLock::try_take(
    const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return std::optional<FileLock>{};
        return tl::make_unexpected(os_error_text(e));
    }
    return std::optional<FileLock>{FileLock(fd)};
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    auto taken = try_take(path);
    if (!taken) return std::nullopt;
    return std::move(*taken);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the only descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace talvorn::platform
