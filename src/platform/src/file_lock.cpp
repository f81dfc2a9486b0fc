/*
 * Takes exclusive flock locks on files and folders and ties each to a FileLock object that owns
 * the descriptor. acquire and hold_folder wait for the lock, the try_ functions return at once.
 * The locks are advisory: they hold off only those who also ask for them.
 */
#include "talvorn/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "talvorn/files/files.hpp"
#include "talvorn/files/open_no_link.hpp"
#include "talvorn/platform/environment.hpp"

namespace talvorn::platform {

tl::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path) {
    auto entry = files::open_no_link(path, O_RDWR | O_CREAT, files::private_mode);
    if (!entry) return tl::make_unexpected(std::move(entry.error()));
    const int fd = *entry;
    // A signal may interrupt the wait; that is no failure, so the call is repeated.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return tl::make_unexpected(os_error_text(e));
    }
    return FileLock(fd);
}

// Three outcomes: an error, an empty optional if another holder has the lock, or the lock itself.
tl::expected<std::optional<FileLock>, std::string> FileLock::try_take(
    const std::filesystem::path& path) {
    auto entry = files::open_no_link(path, O_RDWR | O_CREAT, files::private_mode);
    if (!entry) return tl::make_unexpected(std::move(entry.error()));
    const int fd = *entry;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return std::optional<FileLock>{};
        return tl::make_unexpected(os_error_text(e));
    }
    return std::optional<FileLock>{FileLock(fd)};
}

// Merges "held by another" and "could not be tried" into nullopt; use try_take to tell them apart.
std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    auto taken = try_take(path);
    if (!taken) return std::nullopt;
    return std::move(*taken);
}

tl::expected<FileLock, std::string> FileLock::hold_folder(const std::filesystem::path& path) {
    auto entry = files::open_no_link(path, O_RDONLY | O_DIRECTORY);
    if (!entry) return tl::make_unexpected(std::move(entry.error()));
    const int fd = *entry;
    // Owns the descriptor from here on, so the error returns below need no close.
    FileLock held(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return tl::make_unexpected(os_error_text(errno));
    }
    // The holder before us may have removed the folder: the lock is then on a folder that is
    // gone, and the path names another one or none.
    struct stat opened {
    }, now{};
    if (::fstat(fd, &opened) != 0) return tl::make_unexpected(os_error_text(errno));
    // Device and inode together identify a folder. If we opened inode 10 and the path now leads to
    // inode 12, the lock guards the wrong folder and the caller gets ENOENT.
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
        now.st_ino != opened.st_ino || opened.st_nlink == 0) {
        return tl::make_unexpected(os_error_text(ENOENT));
    }
    return held;
}

std::optional<FileLock> FileLock::try_hold_folder(const std::filesystem::path& path) {
    auto entry = files::open_no_link(path, O_RDONLY | O_DIRECTORY);
    if (!entry) return std::nullopt;
    const int fd = *entry;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return std::nullopt;
    }
    return FileLock(fd);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Assigning over a held lock releases that lock before the new one is taken over.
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
