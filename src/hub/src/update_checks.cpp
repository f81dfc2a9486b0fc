#include "talvorn/hub/update_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "talvorn/hub/hub_client.hpp"
#include "talvorn/hub/map_pack_files.hpp"
#include "talvorn/hub/releases.hpp"

namespace talvorn::hub {

namespace {

// The release's `changelog_md` when its detail can be had and holds it as text (once); none
// otherwise, silently: the update is offered either way.
std::optional<std::string> release_changelog(const HubRelease& release) {
    auto reply =
        hub_get_json(fmt::format("{}/releases/{}", hub_base_url(), hub_path_segment(release.id)));
    if (!reply) return std::nullopt;
    const json::Node& root = (*reply)->root;
    if (root.kind != json::Node::Kind::Object) return std::nullopt;
    const json::Node* found = nullptr;
    for (const auto& member : root.members) {
        if (member.key != "changelog_md") continue;
        if (found != nullptr) return std::nullopt;  // given twice: read strictly, as no text
        found = &member.value;
    }
    if (found == nullptr || found->kind != json::Node::Kind::String) return std::nullopt;
    return found->text;
}

std::string repair_sentence(const std::vector<std::string>& missing, const std::string& version) {
    constexpr std::size_t named = 3;
    const std::vector<std::string> first(missing.begin(),
                                         missing.begin() + std::min(missing.size(), named));
    const std::string more =
        missing.size() > named ? fmt::format(" and {} more", missing.size() - named) : "";
    return fmt::format(
        "This install is missing {}{}, so the map plays without its grass or decals. "
        "Downloading v{} again puts them back.",
        fmt::join(first, ", "), more, version);
}

}  // namespace

tl::expected<std::optional<UpdateItem>, std::string> check_mod_update(
    const InstalledHubMod& record) {
    auto releases = fetch_releases(record.slug);
    if (!releases) return tl::make_unexpected(releases.error());
    const std::optional<HubRelease> latest = pick_latest_release(*releases);
    if (!latest) return std::nullopt;

    if (is_newer_version(latest->version, record.version)) {
        return UpdateItem{record.slug,
                          record.name,
                          record.version,
                          latest->version,
                          latest->id,
                          latest->channel,
                          release_changelog(*latest),
                          std::nullopt};
    }

    const std::vector<std::string> missing = missing_map_files(record);
    if (missing.empty()) return std::nullopt;
    // Download the installed release again; failing that, one of the same version.
    const auto installed =
        std::find_if(releases->begin(), releases->end(),
                     [&](const HubRelease& release) { return release.id == record.release_id; });
    const HubRelease* chosen = nullptr;
    if (installed != releases->end()) {
        chosen = &*installed;
    } else if (latest->version == record.version) {
        chosen = &*latest;
    } else {
        return std::nullopt;
    }
    return UpdateItem{
        record.slug, record.name,     record.version, chosen->version,
        chosen->id,  chosen->channel, std::nullopt,   repair_sentence(missing, chosen->version)};
}

std::vector<UpdateItem> hub_check_updates() {
    std::vector<UpdateItem> items;
    for (const InstalledHubMod& record : hub_state().installed) {
        // A mod whose releases cannot be had is left out without a word: the answer lists what
        // can be offered, and a mod gone from the hub would otherwise say so on every check.
        auto item = check_mod_update(record);
        if (item && *item) items.push_back(std::move(**item));
    }
    return items;
}

}  // namespace talvorn::hub
