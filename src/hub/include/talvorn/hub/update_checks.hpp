#pragma once

// Which installed hub mods the hub can update: a newer release, or, for a map pack that is
// current but whose cached map files were lost, a repair (the installed release downloaded
// again). The page's Updates view and the pre-play update checks both ask here. Stateless: the
// hub state is only read, nothing is stored or cached, and the sign-in key is never sent.

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub {

// One mod with something to offer. Every key is always written; absent values as null.
struct UpdateItem {
    // From the installed record.
    std::string slug;
    std::string name;
    std::string installed_version;
    // From the offered release; `channel` as the hub sent it (empty when it sent none).
    std::string latest_version;
    std::string latest_release_id;
    std::string channel;
    // The offered release's `changelog_md` (updates only).
    std::optional<std::string> changelog;
    // None for an update; for a repair, the sentence that names the lost files.
    std::optional<std::string> repair;

    friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// Asks the hub about one installed mod: its release list (`fetch_releases`), and, only when
// `pick_latest_release` offers a version newer than the installed one, that release's detail
// (GET {root}/releases/{id}) for its changelog; a detail that cannot be had leaves the changelog
// null. A mod that is not behind is offered a repair when `missing_map_files` lists lost files
// and the hub still lists the installed release id (else a release of exactly the installed
// version): "This install is missing {first three}{ and N more}, so the map plays without its
// grass or decals. Downloading v{version} again puts them back." None when there is nothing to
// offer (also for an empty release list). Error: the text of `fetch_releases`. Any thread, any
// number at once.
tl::expected<std::optional<UpdateItem>, std::string> check_mod_update(
    const InstalledHubMod& record);

// Command body: `check_mod_update` of every installed mod, one after another in the state's
// order, keeping the items. A mod whose check fails is left out, with the line
// "hub mods: {slug}: {text}" on standard error. Never fails.
std::vector<UpdateItem> hub_check_updates();

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::UpdateItem> {
    using T = talvorn::hub::UpdateItem;
    static constexpr std::string_view name = "UpdateItem";
    static constexpr auto fields() {
        return std::make_tuple(json::required("slug", &T::slug), json::required("name", &T::name),
                               json::required("installed_version", &T::installed_version),
                               json::required("latest_version", &T::latest_version),
                               json::required("latest_release_id", &T::latest_release_id),
                               json::required("channel", &T::channel),
                               json::optional("changelog", &T::changelog),
                               json::optional("repair", &T::repair));
    }
};
