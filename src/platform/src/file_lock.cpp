#include "talvorn/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return std::nullopt;
    }
    return FileLock(fd);
}

tl::expected<FileLock, std::string> FileLock::hold_folder(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    FileLock held(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return tl::make_unexpected(os_error_text(errno));
    }
    // The holder before us may have removed the folder: the lock is then on a folder that is
    // gone, and the path names another one or none.
    struct stat opened {
    }, now{};
    if (::fstat(fd, &opened) != 0) return tl::make_unexpected(os_error_text(errno));
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
        now.st_ino != opened.st_ino || opened.st_nlink == 0) {
        return tl::make_unexpected(os_error_text(ENOENT));
    }
    return held;
}

std::optional<FileLock> FileLock::try_hold_folder(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return std::nullopt;
    }
    return FileLock(fd);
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

tl::expected<void, std::string> remove_unless_locked(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting; O_NOFOLLOW fails on a link, which is
    // then deleted without a probe.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            return tl::make_unexpected(os_error_text(EBUSY));
        }
    }
    int removed = ::unlink(path.c_str());
    int e = errno;
    if (fd >= 0) ::close(fd);
    if (removed != 0) return tl::make_unexpected(os_error_text(e));
    return {};
}

tl::expected<void, std::string> check_not_locked(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    const int e = errno;
    // Closing the descriptor also releases the probe's own lock.
    ::close(fd);
    if (locked != 0) return tl::make_unexpected(os_error_text(e == EWOULDBLOCK ? EBUSY : e));
    return {};
}

}  // namespace talvorn::platform
