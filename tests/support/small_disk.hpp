#pragma once

// A full disk on demand: a small tmpfs mounted over a folder for the object's lifetime, so a test
// sees the real "No space left on device" of a write. Mounting needs root (as CI runs); where it
// is refused, `mounted()` is false and the test skips.

#include <cstdint>
#include <filesystem>

namespace talvorn::testing {

class SmallDisk {
  public:
    // Mounts a tmpfs of `bytes` over `folder` (which must exist); what the folder held is hidden
    // until the object is dropped, when it is unmounted.
    SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

}  // namespace talvorn::testing
