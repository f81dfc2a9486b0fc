#pragma once

// The signed set of code mods (UE4SS script mods) that the maker reviews and publishes together on
// the release server: one JSON manifest under "{root}/mods/latest/manifest.json" with a detached
// Ed25519 signature beside it ("….sig"). The fetch answers the manifest together with the outcome
// of the signature check and refuses nothing itself: the status shows the outcome, and every
// installer refuses a set whose signature did not verify.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/runtime_install.hpp"

namespace talvorn::hub {

// The largest manifest and signature file the fetch reads.
inline constexpr std::uint64_t max_code_mod_manifest = 16ull << 20;
inline constexpr std::uint64_t max_code_mod_signature = 64ull << 10;

// One mod of the set.
struct CodeModEntry {
    // The mod's name: its folder under `ue4ss/Mods`, the prefix ("{id}/") of its members in the
    // archive, its name in `mods.txt` and the key of its install record.
    std::string id;
    // The archive's file name; passed to the page only.
    std::string file;
    // Lower-case hex SHA-256 of the archive's bytes, compared as exact text.
    std::string sha256;
    // The archive's size; passed to the page only (not checked).
    std::uint64_t size = 0;
    // Absolute address of the archive (a ZIP archive).
    std::string url;
    std::string version;
    std::string summary;
    std::string category;
    // Part of the default install.
    bool is_default = false;

    friend bool operator==(const CodeModEntry&, const CodeModEntry&) = default;
};

// The document `manifest.json` of the set.
struct CodeModsManifest {
    // Read, not otherwise used.
    std::uint32_t schema_version = 0;
    std::string set_version;
    // In the set's order: the order of status rows and of default installs.
    std::vector<CodeModEntry> mods;

    friend bool operator==(const CodeModsManifest&, const CodeModsManifest&) = default;
};

// The answer of a fetch.
struct SignedCodeModSet {
    CodeModsManifest manifest;
    // True only when the detached signature verified strictly over the manifest's exact bytes.
    bool signature_verified = false;
};

// "{root}/mods": the root of the set on the release server.
std::string code_mods_root(const game::ReleaseServer& server);

// Downloads the manifest and its signature (both, without authorisation, whatever their status),
// checks the signature against the server's key over the bytes exactly as received, then parses
// the manifest. Errors: `hub_client`'s text; the HTTP client's send or body-read text; the
// texts of `verify_detached_signature` ("Signature is not valid base64", "Signature is not 64
// bytes", the key's text); "Bad manifest: {}" with the JSON reader's text. A well-formed
// signature that does not verify is no error. Touches no file and keeps nothing; any blocking
// thread.
tl::expected<SignedCodeModSet, std::string> fetch_signed_code_mod_set(
    const game::ReleaseServer& server = game::default_release_server());

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::CodeModEntry> {
    using T = talvorn::hub::CodeModEntry;
    static constexpr std::string_view name = "CodeModEntry";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("id", &T::id), json::required("file", &T::file),
            json::required("sha256", &T::sha256), json::required("size", &T::size),
            json::required("url", &T::url), json::defaulted("version", &T::version),
            json::defaulted("summary", &T::summary), json::defaulted("category", &T::category),
            json::defaulted("default", &T::is_default));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::CodeModsManifest> {
    using T = talvorn::hub::CodeModsManifest;
    static constexpr std::string_view name = "CodeModsManifest";
    static constexpr auto fields() {
        return std::make_tuple(json::required("schema_version", &T::schema_version),
                               json::required("set_version", &T::set_version),
                               json::required("mods", &T::mods));
    }
};
