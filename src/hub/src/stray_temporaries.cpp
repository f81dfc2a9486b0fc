/*
 * Gathers the matching temporaries whose writer has ended, then deletes them once the listing is
 * done, so the folder does not change while it is being read.
 */
#include "stray_temporaries.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "talvorn/files/files.hpp"
#include "talvorn/platform/folder_listing.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::hub::detail {

void remove_stopped_temporaries(const std::filesystem::path& folder,
                                const std::function<bool(std::string_view)>& matches) {
    auto listing = platform::FolderListing::open(folder);
    if (!listing) return;
    std::vector<std::filesystem::path> stray;
    while (auto entry = listing->next()) {
        if (!matches(entry->name)) continue;
        const auto writer = files::temporary_writer(entry->name);
        // A name that yields no writer is kept, as nothing shows that its write has stopped.
        if (writer && !platform::process_exists(*writer)) {
            stray.push_back(folder / std::string(entry->name));
        }
    }
    for (const auto& file : stray) {
        // The error_code overload does not throw on a failed delete, so the remaining files still
        // get their turn.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

}  // namespace talvorn::hub::detail
