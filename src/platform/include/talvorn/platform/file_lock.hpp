#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace talvorn::platform {

// An exclusive advisory lock (flock) on a lock file, shared by every process that locks the same
// file: held from `acquire` until the object is dropped. Two holders never overlap, also within
// one process. The lock file is created (mode 0600) when missing and left in place afterwards.
class FileLock {
  public:
    // Waits until the lock is free and takes it. The parent folder must exist. The error is the
    // I/O error text of the failed open or lock; a link at the path is refused, never followed
    // ("Too many levels of symbolic links (os error 40)"), as by every lock here.
    static tl::expected<FileLock, std::string> acquire(const std::filesystem::path& path);

    // Takes the lock only when it is free at once, without waiting: none while another holder
    // has it or when the lock file cannot be opened or created. Lets a caller tell a folder that a
    // running operation works in (it holds a lock file there) from one left behind.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

    // Takes the lock only when it is free at once: none while another holder has it; the I/O
    // error text when the lock file cannot be opened or created (a folder at the path, say).
    static tl::expected<std::optional<FileLock>, std::string> try_take(
        const std::filesystem::path& path);

    // The same lock taken on a folder itself (not a file in it), for an operation that fills
    // the folder: another process or thread that would clear the folder away takes it with
    // `try_hold_folder` first and leaves a held one alone. `hold_folder` waits, and answers once
    // it holds the folder that is at the path then; a folder removed or replaced while it waited
    // fails with "No such file or directory (os error 2)". A link at the path is refused.
    static tl::expected<FileLock, std::string> hold_folder(const std::filesystem::path& path);
    static std::optional<FileLock> try_hold_folder(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace talvorn::platform
