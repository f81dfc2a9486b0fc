/*
 * Takes an exclusive flock on the folder's own descriptor, so no lock file is needed; the object
 * owns that descriptor, moves hand it on, and closing it lets the lock go.
 */
#include "talvorn/platform/folder_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talvorn::platform {

std::optional<FolderLock> FolderLock::try_take(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // LOCK_NB makes a folder that is already locked fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool process_exists(int pid) {
    // kill reads zero and negative ids as process groups.
    if (pid <= 0) return false;
    // Signal 0 sends nothing; EPERM still proves that the process exists.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace talvorn::platform
