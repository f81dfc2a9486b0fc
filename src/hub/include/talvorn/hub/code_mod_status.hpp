#pragma once

// The status of the signed code-mod set: for every mod of the set, whether it is installed, which
// version, whether the set offers another one, and whether its folder is still as installed.
// The integrity rests on the tree hashes of the install records: a recorded tree hash is compared
// with the folder as it is now; a record from before tree hashes is checked once against the
// set's own archive (only for a verified set) and then completed. Also the installed versions and
// updates that the pre-play checks list.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/code_mod_set.hpp"

namespace talvorn::hub {

enum class CodeModIntegrity {
    not_installed,  // "not_installed": no folder (or no game)
    verified,       // "verified": the folder is the recorded tree or the set's archive
    modified,       // "modified": it differs, or a recorded tree could not be checked
    unverified,     // "unverified": another version, or the check could not be made
};

std::string_view to_string(CodeModIntegrity integrity);

// One status row: the set's entry followed by what is on disk.
struct CodeModRow : CodeModEntry {
    // None without a folder; the recorded version; an empty text for a folder without a record.
    std::optional<std::string> installed_version;
    // The folder exists and `installed_version` differs from the entry's version as text.
    bool update_available = false;
    CodeModIntegrity integrity = CodeModIntegrity::not_installed;

    friend bool operator==(const CodeModRow&, const CodeModRow&) = default;
};

// The answer of `code_mods_status`.
struct CodeModsStatus {
    std::string set_version;
    bool signature_verified = false;
    std::vector<CodeModRow> mods;

    friend bool operator==(const CodeModsStatus&, const CodeModsStatus&) = default;
};

// An item of the update list of the pre-play checks.
struct CodeModUpdate {
    std::string id;
    // Empty when unknown.
    std::string installed;
    std::string latest;
    bool update = false;

    friend bool operator==(const CodeModUpdate&, const CodeModUpdate&) = default;
};

// Command body of `code_mods_status`: fetches the set (its error is the only failure), finds the
// game's Mods folder (used whether or not it exists; none without a game), loads the records and
// builds the rows, also for a set whose signature did not verify. Runs on a blocking worker.
tl::expected<CodeModsStatus, std::string> code_mods_status(
    const game::ReleaseServer& server = game::default_release_server(),
    const game::GameSearch& search = game::default_game_search());

// The rows in the set's order. A mod is present when its folder in the Mods folder is a folder
// (an id that is not a plain folder name is never present). For a present mod with a record of
// the set's version and a tree hash, the folder is hashed: "verified" when it matches, else
// "modified". Otherwise another installed version is "unverified". Otherwise, only for a
// verified set, the folder is compared with the tree of the set's archive: "verified" when they
// match (and the record is saved with that tree hash, any failure ignored), "modified" when they
// differ, "unverified" when either cannot be had; an unverified set gives "unverified" and
// downloads nothing.
std::vector<CodeModRow> build_code_mod_rows(const std::vector<CodeModEntry>& entries,
                                            bool signature_verified,
                                            const std::optional<std::filesystem::path>& mods_folder,
                                            const std::map<std::string, InstallRecord>& records);

// The tree hash that the entry's archive gives when installed: the archive downloaded without
// transfer progress, its hash checked ("Hash mismatch: manifest says {}, download is {}"), then
// `archive_tree_sha256`. Errors: `hub_client`'s, the HTTP client's, "Download failed: {}".
tl::expected<std::string, std::string> expected_tree_sha256(const CodeModEntry& entry);

// The tree hash of the archive's file members under "{id}/" (folders and names with ".." left
// out), by their names without the prefix. No game-variant screening. Errors: the archive
// reader's texts.
tl::expected<std::string, std::string> archive_tree_sha256(std::span<const std::uint8_t> archive,
                                                           std::string_view id);

// The text under `version` of the folder's `mod.json`, or none (no file, not UTF-8, not JSON,
// not an object, no such key, not a string).
std::optional<std::string> read_mod_version(const std::filesystem::path& mod_folder);

// For each entry of the set whose folder is a folder, in order: the installed version (from
// `mod.json`, else the record, else empty) and whether the set's version orders above it by
// `compare_versions` (always when it is empty).
std::vector<CodeModUpdate> list_code_mod_updates(
    const std::vector<CodeModEntry>& entries, const std::filesystem::path& mods_folder,
    const std::map<std::string, InstallRecord>& records);

}  // namespace talvorn::hub

template <>
struct talvorn::json::Traits<talvorn::hub::CodeModIntegrity> {
    static std::string_view expecting() { return "a code-mod integrity"; }
    static Result<talvorn::hub::CodeModIntegrity> read(const Node& node, const Document& doc) {
        using talvorn::hub::CodeModIntegrity;
        if (node.kind != Node::Kind::String) {
            return tl::make_unexpected(invalid_type(doc, node, expecting()));
        }
        for (auto value : {CodeModIntegrity::not_installed, CodeModIntegrity::verified,
                           CodeModIntegrity::modified, CodeModIntegrity::unverified}) {
            if (node.text == talvorn::hub::to_string(value)) return value;
        }
        return tl::make_unexpected(
            unknown_variant(doc, node, {"not_installed", "verified", "modified", "unverified"}));
    }
    static void write(Writer& w, talvorn::hub::CodeModIntegrity value) {
        w.string(talvorn::hub::to_string(value));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::CodeModRow> {
    using T = talvorn::hub::CodeModRow;
    using E = talvorn::hub::CodeModEntry;
    static constexpr std::string_view name = "CodeModRow";
    static constexpr auto fields() {
        return std::tuple_cat(
            Schema<E>::fields(),
            std::make_tuple(json::optional("installed_version", &T::installed_version),
                            json::required("update_available", &T::update_available),
                            json::required("integrity", &T::integrity)));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::CodeModsStatus> {
    using T = talvorn::hub::CodeModsStatus;
    static constexpr std::string_view name = "CodeModsStatus";
    static constexpr auto fields() {
        return std::make_tuple(json::required("set_version", &T::set_version),
                               json::required("signature_verified", &T::signature_verified),
                               json::required("mods", &T::mods));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::CodeModUpdate> {
    using T = talvorn::hub::CodeModUpdate;
    static constexpr std::string_view name = "CodeModUpdate";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("id", &T::id), json::required("installed", &T::installed),
            json::required("latest", &T::latest), json::required("update", &T::update));
    }
};
