/*
 * Starts a helper process that takes a hold, then blocks until the helper creates a marker file in
 * a private temporary folder. The two factories differ only in the operation words they pass to
 * the shared constructor.
 */
#include "support/held_hub_change.hpp"

#include <utility>

#include "support/wait_until.hpp"

namespace talvorn::testing {

namespace fs = std::filesystem;

HeldHubChange HeldHubChange::lock(const fs::path& child) {
    return HeldHubChange(child, {"hold"});
}

HeldHubChange HeldHubChange::folder(const fs::path& child, const fs::path& folder) {
    return HeldHubChange(child, {"hold-folder", folder.string()});
}

HeldHubChange::HeldHubChange(const fs::path& child, std::vector<std::string> operation)
    : marker_dir_(std::make_unique<TempDir>()) {
    // The child creates the marker once it holds; the marker is its last argument.
    const fs::path marker = *marker_dir_ / "held";
    // For folder() the list becomes the child's path, "0", "hold-folder", the folder, and the
    // marker.
    std::vector<std::string> argv{child.string(), "0"};
    argv.insert(argv.end(), operation.begin(), operation.end());
    argv.push_back(marker.string());
    child_ = std::make_unique<ChildProcess>(child, std::move(argv));
    held_ = wait_until([&] { return fs::exists(marker); });
}

}  // namespace talvorn::testing
