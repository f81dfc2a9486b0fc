#pragma once

#include <filesystem>
#include <optional>

namespace talvorn::platform {

// An exclusive advisory lock on a folder (flock on the open folder), held while the object lives.
// Another holder, in this process or another, keeps `try_take` from getting it, so a folder that
// a running operation works in can be told from one left behind by an operation that ended.
class FolderLock {
  public:
    // Takes the lock without waiting. None when it is held elsewhere or the path cannot be opened
    // as a folder (a link is not followed).
    static std::optional<FolderLock> try_take(const std::filesystem::path& folder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

  private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Whether a process with this id exists (it may belong to another user).
bool process_exists(int pid);

}  // namespace talvorn::platform
