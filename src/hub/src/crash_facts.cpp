/*
 * Gathers facts about installed mods from the hub state and the code mod records, without changing
 * either: one function builds a JSON snapshot, the other turns a map code into a mod name.
 */
#include "talvorn/hub/crash_facts.hpp"

#include <algorithm>

#include "talvorn/encoding/text.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub {

nlohmann::json hub_mods_snapshot() {
    const HubState state = hub_state();
    const auto active =
        std::find_if(state.profiles.begin(), state.profiles.end(),
                     [&](const Profile& profile) { return profile.name == state.active; });

    nlohmann::json hub_mods = nlohmann::json::array();
    for (const InstalledHubMod& mod : state.installed) {
        // The end check must come first, since `active` is dereferenced after it. With no profile
        // of the active name, every mod is reported as not enabled, as is a mod the profile does
        // not list.
        const bool enabled =
            active != state.profiles.end() &&
            std::any_of(active->entries.begin(), active->entries.end(),
                        [&](const ProfileEntry& e) { return e.enabled && e.slug == mod.slug; });
        hub_mods.push_back(nlohmann::json{
            {"slug", mod.slug},
            {"version", mod.version},
            {"release_id", mod.release_id},
            {"enabled", enabled},
            {"map_code", mod.map_code ? nlohmann::json(*mod.map_code) : nlohmann::json(nullptr)},
        });
    }
    // Starts as an object so that having no records yields `{}` rather than null.
    nlohmann::json code_mods = nlohmann::json::object();
    for (const auto& [id, record] : load_code_mod_records())
        code_mods[id] = record.version;
    return nlohmann::json{{"hub_mods", std::move(hub_mods)}, {"code_mods", std::move(code_mods)}};
}

std::optional<std::string> find_mod_by_map_code(std::string_view code) {
    for (const InstalledHubMod& mod : hub_state().installed) {
        // ASCII case is ignored, so `ab-1` finds `AB-1`; the first match in installed order wins.
        if (mod.map_code && text::ascii_iequals(*mod.map_code, code)) return mod.name;
    }
    return std::nullopt;
}

}  // namespace talvorn::hub
