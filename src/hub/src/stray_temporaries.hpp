#pragma once

// Temporaries that a stopped write left beside its target, shared by the hub state, the map
// registration and the headless map install.

#include <filesystem>
#include <functional>
#include <string_view>

namespace talvorn::hub::detail {

// Deletes the temporaries in `folder` whose names `matches` accepts and whose writing process
// is gone (files::temporary_writer): such a one is never renamed over its target. A live
// writer, this process among them, may still rename its one, so those stay. A folder that
// cannot be listed, or a temporary that cannot be deleted, is left for a later run.
void remove_stopped_temporaries(const std::filesystem::path& folder,
                                const std::function<bool(std::string_view)>& matches);

}  // namespace talvorn::hub::detail
