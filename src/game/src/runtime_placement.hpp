#pragma once

// Placing the staged runtime files into the binaries folder so that an interruption never leaves
// a mixed runtime: before the first file is placed, a journal in the data folder names the
// staging folder (which then holds exactly the verified files not yet placed, and the record to
// save) and the version. A later start, or the next install, finishes what the journal names;
// the journal goes once the record is saved. Staging folders and record temporaries that no
// running install uses are removed at the same points.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"

namespace talvorn::game::detail {

// `runtime_placement.json` in the data folder: the placement in progress.
struct PlacementJournal {
    std::string version;   // of the runtime being placed
    std::string binaries;  // the binaries folder it is placed into
    std::string staging;   // the staging folder's name in it

    friend bool operator==(const PlacementJournal&, const PlacementJournal&) = default;
};

// Serialises, process-wide, the placements of installs and the recovery: from the journal's
// writing to its removal. Never held during a download or while members are staged.
std::mutex& placement_mutex();

// A path below the binaries folder as texts show it: the folder's path, then the name with its
// control characters and bytes that are not UTF-8 escaped.
std::string target_text(const std::filesystem::path& binaries, std::string_view name);

// Checks every target before anything is placed: no folder on a target's way below the binaries
// folder may be a symbolic link (the binaries folder itself and what lies above it may), no file
// may stand where a folder must be made, and no folder where a file goes. Errors: "The game
// folder holds a symbolic link at {}. The runtime is never placed through links. Refusing to
// install.", "Failed to create directory {}: {}", "Failed to create {}: {}".
tl::expected<void, std::string> check_targets(const std::filesystem::path& binaries,
                                              const std::vector<std::string>& names);

// Moves one staged file to `binaries / name`, making its missing parent folders and replacing
// what is there; across file systems it is copied to a sibling that is then renamed over the
// target. The staged file is gone afterwards. `made`, when given, remembers the folders made so
// far, so a folder is made once. Errors: "Failed to create directory {}: {}", "Failed to create
// {}: {}".
tl::expected<void, std::string> place_staged(const std::filesystem::path& staged,
                                             const std::filesystem::path& binaries,
                                             std::string_view name,
                                             std::set<std::filesystem::path>* made = nullptr);

// Writes the journal (through a temporary, flushed) and removes it; the bare I/O error text.
tl::expected<void, std::string> write_journal(const PlacementJournal& journal);
tl::expected<void, std::string> remove_journal();

// Forgets an unfinished placement (the runtime is being removed): the journal goes, so no later
// start places its files; its staging folder is then stale. Never fails.
void discard_placement();

// Finishes a placement that a journal names and cleans up; see `recover_runtime_install`.
tl::expected<void, std::string> recover_placement(
    const std::optional<std::filesystem::path>& binaries);

}  // namespace talvorn::game::detail

template <>
struct talvorn::json::Schema<talvorn::game::detail::PlacementJournal> {
    using T = talvorn::game::detail::PlacementJournal;
    static constexpr std::string_view name = "PlacementJournal";
    static constexpr auto fields() {
        return std::make_tuple(json::required("version", &T::version),
                               json::required("binaries", &T::binaries),
                               json::required("staging", &T::staging));
    }
};
