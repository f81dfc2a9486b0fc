/*
 * Compares the signed mod set with what lies in the game's Mods folder and answers a row for each
 * entry: the recorded version, whether it differs from the set's, and an integrity verdict. The
 * verdict comes from a hash over the mod's files, held against the hash saved in the install
 * records or, when a matching record has none, against the set's own archive. That second way
 * downloads the archive, then saves the hash so later calls can do without it. A separate listing
 * of updates goes by version alone and hashes nothing.
 */
#include "talvorn/hub/code_mod_status.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "talvorn/common/hashing.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/hub/code_mod_install.hpp"
#include "talvorn/hub/code_mod_tree.hpp"
#include "talvorn/hub/releases.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;

// The mod's folder when it is one; an id that is not a plain folder name names no folder.
std::optional<fs::path> present_folder(const fs::path& mods_folder, const std::string& id) {
    // Tested before the join: an absolute id would replace `mods_folder` in the `/` below, and one
    // with parent steps would lead out of it.
    if (!is_plain_segment(id)) return std::nullopt;
    fs::path folder = mods_folder / id;
    if (!game::is_folder(folder)) return std::nullopt;
    return folder;
}

// Tries the cheapest evidence first. With a record of 1.2.0 and an entry of 1.3.0 the first test
// fails, `update_available` is true and the answer is `unverified` without hashing or downloading.
// With both at 1.3.0 and a saved hash, the folder's hash alone decides.
CodeModIntegrity judge(const CodeModEntry& entry, bool signature_verified, const fs::path& folder,
                       const InstallRecord* record, bool update_available) {
    if (record && !record->tree_sha256.empty() && record->version == entry.version) {
        auto tree = code_mod_tree_sha256(entry.id, folder);
        // A folder that cannot be hashed counts as modified here, because a recorded hash exists
        // that it fails to match. Further down, with no such hash, the same failure gives
        // `unverified`.
        return tree && *tree == record->tree_sha256 ? CodeModIntegrity::verified
                                                    : CodeModIntegrity::modified;
    }
    if (update_available) return CodeModIntegrity::unverified;
    // The installed version is the set's, but nothing recorded says which files it had: compare
    // the folder once with the set's own archive, which only a verified set may vouch for.
    if (!signature_verified) return CodeModIntegrity::unverified;
    auto tree = code_mod_tree_sha256(entry.id, folder);
    if (!tree) return CodeModIntegrity::unverified;
    // Downloads the whole archive, so a status call can take as long as the mods judged this way
    // need. A failed download leaves the verdict open and does not fail the status.
    auto expected = expected_tree_sha256(entry);
    if (!expected) return CodeModIntegrity::unverified;
    if (*tree != *expected) return CodeModIntegrity::modified;
    // The status stands without the saved hash: the next call compares with the archive again.
    (void)save_code_mod_record(entry.id, entry.version, *tree);
    return CodeModIntegrity::verified;
}

}  // namespace

std::string_view to_string(CodeModIntegrity integrity) {
    switch (integrity) {
        case CodeModIntegrity::not_installed:
            return "not_installed";
        case CodeModIntegrity::verified:
            return "verified";
        case CodeModIntegrity::modified:
            return "modified";
        case CodeModIntegrity::unverified:
            return "unverified";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator lacks its case.
    return "unverified";
}

std::vector<CodeModRow> build_code_mod_rows(const std::vector<CodeModEntry>& entries,
                                            bool signature_verified,
                                            const std::optional<fs::path>& mods_folder,
                                            const std::map<std::string, InstallRecord>& records) {
    std::vector<CodeModRow> rows;
    rows.reserve(entries.size());
    for (const CodeModEntry& entry : entries) {
        CodeModRow row{entry, std::nullopt, false, CodeModIntegrity::not_installed};
        auto folder = mods_folder ? present_folder(*mods_folder, entry.id) : std::nullopt;
        if (folder) {
            auto found = records.find(entry.id);
            const InstallRecord* record = found == records.end() ? nullptr : &found->second;
            // A present folder without a record gets an empty version, while an absent mod keeps
            // `nullopt`. The empty text differs from any non-empty version of the set, so such a
            // mod shows an update and is judged `unverified`.
            row.installed_version = record ? record->version : std::string();
            // Any difference counts, so a recorded version newer than the set's is flagged as
            // well; `list_code_mod_updates` compares by order instead.
            row.update_available = *row.installed_version != entry.version;
            row.integrity = judge(entry, signature_verified, *folder, record, row.update_available);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

tl::expected<CodeModsStatus, std::string> code_mods_status(const game::ReleaseServer& server,
                                                           const game::GameSearch& search) {
    auto set = fetch_signed_code_mod_set(server);
    if (!set) return Fail(set.error());
    std::optional<fs::path> mods_folder;
    // Without a detected game the folder stays empty and every row reads `not_installed`; the
    // status itself still succeeds.
    if (auto install = game::detect_install(search)) {
        mods_folder = game::binaries_dir(install->root) / game::ue4ss_mods_folder;
    }
    auto rows = build_code_mod_rows(set->manifest.mods, set->signature_verified, mods_folder,
                                    load_code_mod_records());
    return CodeModsStatus{std::move(set->manifest.set_version), set->signature_verified,
                          std::move(rows)};
}

tl::expected<std::string, std::string> expected_tree_sha256(const CodeModEntry& entry) {
    auto archive = download_code_mod_archive(entry, false);
    if (!archive) return Fail(archive.error());
    // The digest is checked before the archive is opened, so the tree hash is taken only from the
    // bytes the manifest names.
    const std::string digest = sha256_hex(*archive);
    if (digest != entry.sha256) {
        return Fail(
            fmt::format("Hash mismatch: manifest says {}, download is {}", entry.sha256, digest));
    }
    return archive_tree_sha256(*archive, entry.id);
}

tl::expected<std::string, std::string> archive_tree_sha256(std::span<const std::uint8_t> archive,
                                                           std::string_view id) {
    auto reader = zip::Reader::open(archive);
    if (!reader) return Fail(reader.error());
    const std::string prefix = std::string(id) + "/";
    const auto handover = code_mod_handover_files(id);
    const auto& entries = reader->entries();
    TreeFiles files;
    // The reader moves through the archive in step with `i`: each pass must take exactly one
    // member, by `skip` or `next`, or the names in `entries` would no longer belong to the bytes
    // read.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::Entry& entry = entries[i];
        // Only the mod's own files are read; the others are opened and passed over, as the
        // install does.
        if (entry.is_directory || entry.name.find("..") != std::string::npos ||
            !entry.name.starts_with(prefix) ||
            std::find(handover.begin(), handover.end(),
                      std::string_view(entry.name).substr(prefix.size())) != handover.end()) {
            auto skipped = reader->skip();
            if (!skipped) return Fail(skipped.error());
            if (!*skipped) break;
            continue;
        }
        auto member = reader->next(max_code_mod_member);
        if (!member) return Fail(member.error());
        if (!*member) break;
        files.emplace_back(entry.name.substr(prefix.size()), sha256_hex((*member)->bytes));
    }
    return tree_sha256(std::move(files));
}

// Answers none for a missing or unreadable file, a root that is not an object, and a `version`
// that is not a string, so the caller can fall back on the record.
std::optional<std::string> read_mod_version(const fs::path& mod_folder) {
    auto text = files::read_text(mod_folder / "mod.json");
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc) return std::nullopt;
    const json::Node& root = (*doc)->root;
    // A key given twice makes the document unreadable, as everywhere.
    if (root.kind != json::Node::Kind::Object || json::repeats_a_key(root)) return std::nullopt;
    for (const auto& member : root.members) {
        if (member.key == "version" && member.value.kind == json::Node::Kind::String) {
            return member.value.text;
        }
    }
    return std::nullopt;
}

std::vector<CodeModUpdate> list_code_mod_updates(
    const std::vector<CodeModEntry>& entries, const fs::path& mods_folder,
    const std::map<std::string, InstallRecord>& records) {
    std::vector<CodeModUpdate> updates;
    for (const CodeModEntry& entry : entries) {
        auto folder = present_folder(mods_folder, entry.id);
        if (!folder) continue;
        std::string installed;
        // The version in the mod's own folder goes before the recorded one, which is used only
        // when `mod.json` yields none.
        if (auto version = read_mod_version(*folder)) {
            installed = std::move(*version);
        } else if (auto record = records.find(entry.id); record != records.end()) {
            installed = record->second.version;
        }
        // An unknown installed version counts as an update. This must be worked out before the
        // next line moves `installed` away.
        const bool update = installed.empty() || compare_versions(entry.version, installed) > 0;
        updates.push_back({entry.id, std::move(installed), entry.version, update});
    }
    return updates;
}

}  // namespace talvorn::hub
