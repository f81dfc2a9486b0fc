#pragma once

// A second process that holds what a hub change of the launcher holds, as a headless map install
// running beside the window does: the helper program `hub_change_child` (tests/hub/child) with its
// `hold` or `hold-folder` operation. The hold lasts until `release` or the object's end.

#include <filesystem>
#include <memory>

#include "support/child_process.hpp"
#include "support/temp_env.hpp"

namespace talvorn::testing {

class HeldHubChange {
  public:
    // The hub change lock of the data folder that the environment names.
    static HeldHubChange lock(const std::filesystem::path& child);
    // `folder`, made first, as an install holds the staging folder it fills.
    static HeldHubChange folder(const std::filesystem::path& child,
                                const std::filesystem::path& folder);

    // Whether the child said that it holds before the wait for it gave up (a broken run).
    bool held() const { return held_; }
    // Ends the child, and with it the hold.
    void release() { child_.reset(); }

  private:
    HeldHubChange(const std::filesystem::path& child, std::vector<std::string> operation);

    std::unique_ptr<TempDir> marker_dir_;
    std::unique_ptr<ChildProcess> child_;
    bool held_ = false;
};

}  // namespace talvorn::testing
