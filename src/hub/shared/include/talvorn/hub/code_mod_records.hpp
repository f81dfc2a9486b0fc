#pragma once

// The records of the code mods that the launcher installed, kept in `code_mods_installed.json` in
// the data folder: a JSON object mapping each code-mod id to its `InstallRecord`.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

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

// As `load_code_mod_records`, but telling a missing file (no records) from one that exists and
// cannot be used: the error is "{path}: {reason}" with the read or parse failure.
tl::expected<std::map<std::string, InstallRecord>, std::string> read_code_mod_records();

// Adds or replaces the record of `id`: `version`, `tree_sha256` and the `shipped` map given, or,
// when none is given, the `shipped` map of the existing record of that id if it has the same
// version (else none). The file is rewritten whole through a temporary sibling, pretty-printed,
// each record's keys in the order version, tree_sha256, shipped, and `shipped` left out when
// empty; the data folder is created when missing. A records file that exists but cannot be read
// or parsed is never replaced: the save fails with the text of `read_code_mod_records`. Other
// errors are the I/O error texts. Every save of the process is serialised, so concurrent saves
// of different ids all land. Any thread.
tl::expected<void, std::string> save_code_mod_record(
    std::string_view id, std::string_view version, std::string_view tree_sha256,
    std::optional<std::map<std::string, std::string>> shipped = std::nullopt);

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
