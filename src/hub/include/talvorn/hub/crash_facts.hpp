#pragma once

// Read-only facts about the installed hub mods and code mods for crash reports. Neither touches
// the network or writes anything; both read the documents afresh. Any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvorn::hub {

// {"code_mods": {id: version, …}, "hub_mods": [{enabled, map_code, release_id, slug, version},
// …]} with keys in ascending byte order: one row per installed record in the state's order,
// `enabled` true when the active profile has an enabled entry with that slug, `map_code` null
// when the record has none; the code mods from `load_code_mod_records`. An unreadable state
// or record file counts as empty. Never fails.
nlohmann::json hub_mods_snapshot();

// The `name` of the first installed hub mod whose `map_code` equals the code with ASCII letters
// compared without regard to case (other bytes exactly), or none. Never fails.
std::optional<std::string> find_mod_by_map_code(std::string_view code);

}  // namespace talvorn::hub
