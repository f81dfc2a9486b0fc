#pragma once

// The records of the code mods that the launcher installed, kept in `code_mods_installed.json` in
// the data folder: a JSON object mapping each code-mod id to its `InstallRecord`.

#include <filesystem>
#include <map>
#include <string>

#include "talvorn/encoding/json/read.hpp"

namespace talvorn::hub {

// What one install of a code mod left behind.
struct InstallRecord {
    std::string version;
    // Tree hash of the mod's folder right after the install (lower-case hex); empty for records
    // from before tree hashes.
    std::string tree_sha256;
    // Every file the install wrote: path relative to the mod's folder -> lower-case hex SHA-256.
    std::map<std::string, std::string> shipped;

    friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// `code_mods_installed.json` in the data folder (not created).
std::filesystem::path code_mod_records_path();

// The records by code-mod id. A value is either a bare text (an older record: the version alone)
// or a record object. A missing, unreadable or unparsable file, a value of neither shape, or a
// key given twice anywhere gives an empty map; nothing is reported and nothing is created. Any
// thread.
std::map<std::string, InstallRecord> load_code_mod_records();

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::InstallRecord> {
    using T = talvorn::hub::InstallRecord;
    static constexpr std::string_view name = "InstallRecord";
    static constexpr auto fields() {
        return std::make_tuple(json::required("version", &T::version),
                               json::defaulted("tree_sha256", &T::tree_sha256),
                               json::defaulted("shipped", &T::shipped));
    }
};
