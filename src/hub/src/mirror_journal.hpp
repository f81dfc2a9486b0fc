#pragma once

// The journal of a change to the game's pak folder. A mirror deletes and copies many files, and a
// kill, a full disk or a running game can stop it half-way; an install that saved a new release
// under the same container names leaves a folder whose names all match the plan while the game
// loads the old release. So before the pak folder is touched (and, for an install, before the
// state that changes its content is saved), the change is written down in `hub_mirror.json` in the
// data folder, and it is removed once the folder matches. A journal left behind means "place
// again": the launch check runs the full mirror, and the headless map install places its mod's
// containers again even when their names are present.
//
// Every function here is called with the hub change lock held (hub_change_lock.hpp), so one
// process at a time reads and rewrites the journal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"

namespace talvorn::hub::detail {

struct MirrorJournal {
    // A full mirror of the active profile was being applied: every container is in doubt.
    bool whole = false;
    // Mods whose containers are in doubt: an install saved a new record for them, or the
    // headless mode was placing them.
    std::vector<std::string> mods;
    // The Paks names being placed, for a person looking at the folder.
    std::vector<std::string> plan;

    friend bool operator==(const MirrorJournal&, const MirrorJournal&) = default;
};

// The journal left behind, if any. One that cannot be read counts as a whole mirror in doubt.
std::optional<MirrorJournal> read_mirror_journal();

// Whether a journal puts the containers of `slug` in doubt.
bool mirror_pending(const std::optional<MirrorJournal>& journal, std::string_view slug);

// Records that a full mirror of these Paks names begins (replacing what was recorded: the full
// mirror places every mod).
tl::expected<void, std::string> begin_whole_mirror(std::vector<std::string> plan);

// Adds a mod whose containers are in doubt to the journal (created when missing).
tl::expected<void, std::string> mark_mod_pending(std::string_view slug,
                                                 const std::vector<std::string>& plan = {});

// Puts every container in doubt (a change of the state is about to be saved that may give names
// in the pak folder other contents), keeping what the journal named.
tl::expected<void, std::string> mark_all_pending();

// Writes back a journal as `read_mirror_journal` gave it, none removing it: for a change that
// marked the folder in doubt and then saved nothing.
tl::expected<void, std::string> restore_mirror_journal(const std::optional<MirrorJournal>& journal);

// The full mirror placed everything: the journal is removed.
tl::expected<void, std::string> finish_whole_mirror();

// The containers of `slug` are placed: the mod leaves the journal, which is removed when nothing
// is left in doubt. A whole mirror in doubt stays.
tl::expected<void, std::string> finish_mod(std::string_view slug);

}  // namespace talvorn::hub::detail

template <>
struct talvorn::json::Schema<talvorn::hub::detail::MirrorJournal> {
    using T = talvorn::hub::detail::MirrorJournal;
    static constexpr std::string_view name = "MirrorJournal";
    static constexpr auto fields() {
        return std::make_tuple(json::required("whole", &T::whole), json::required("mods", &T::mods),
                               json::required("plan", &T::plan));
    }
};
