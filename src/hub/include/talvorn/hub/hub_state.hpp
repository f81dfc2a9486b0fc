#pragma once

// The hub's per-user data and its state document `hub_state.json`: which hub mods are installed,
// the named profiles with their ordered mod lists, and which profile is active. The document is
// read afresh by every operation; nothing of it is held in memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/platform/file_lock.hpp"

namespace talvorn::hub {

// One installed hub mod. Every key is always written; absent optional values as null.
struct InstalledHubMod {
    std::string slug;
    std::string name;
    // Id of the installed release; also the name of the mod's folder in the hub cache (used as a
    // path only through `release_cache_dir`).
    std::string release_id;
    std::string version;
    // The hub's lower-case hexadecimal SHA-256 of the downloaded archive.
    std::string sha256;
    // The mod's cached containers, in the order in which they are numbered in the pak folder.
    std::vector<std::string> containers;
    std::optional<std::string> summary;
    std::optional<std::string> author;
    std::optional<std::string> category;
    // Install time in seconds since the Unix epoch.
    std::optional<std::uint64_t> installed_at;
    bool signature_verified = false;
    // File name in the mod's cache folder (a map pack's files as "map/…") -> lower-case hex
    // SHA-256 of that file; written in ascending byte order of the names.
    std::map<std::string, std::string> container_hashes;
    std::optional<std::string> signer_fingerprint;
    std::optional<std::string> published_by;
    std::optional<std::string> signature_notice;
    std::optional<std::string> map_code;
    // Whether a map pack's files are kept in the cache folder; false only in older records.
    bool map_files_kept = false;

    friend bool operator==(const InstalledHubMod&, const InstalledHubMod&) = default;
};

struct ProfileEntry {
    std::string slug;
    // Whether the mod is mirrored into the game while this profile is active.
    bool enabled = false;

    friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
};

struct Profile {
    std::string name;
    // The load order.
    std::vector<ProfileEntry> entries;

    friend bool operator==(const Profile&, const Profile&) = default;
};

// The document's top level. The reader checks none of the invariants the commands keep (a
// profile exists, names are unique, `active` names a profile, one record per slug): a document
// that breaks them is read unchanged, and the operations that depend on them report it.
struct HubState {
    std::vector<InstalledHubMod> installed;
    std::vector<Profile> profiles;
    std::string active;

    friend bool operator==(const HubState&, const HubState&) = default;
};

// The launcher's data folder (talvorn::data_dir), worked out afresh; not created.
std::filesystem::path app_data_dir();
// `hub-cache` in the data folder: one folder per installed mod, named after its release id.
// Not created.
std::filesystem::path hub_cache_dir();
// `hub_state.json` in the data folder.
std::filesystem::path hub_state_path();

// The cache folder of one release, `hub_cache_dir()/release_id`, when the id is one plain path
// segment (not empty, not "." or "..", no "/", "\", ":" or NUL); otherwise "{id} is not a release
// id" with the id quoted. Ids come from the hub and from the document, so every use of a release
// id as a path goes through here. Creates nothing.
tl::expected<std::filesystem::path, std::string> release_cache_dir(std::string_view release_id);
tl::expected<std::filesystem::path, std::string> release_cache_dir(const InstalledHubMod& record);

// No mods; one profile "Default" without entries; active "Default".
HubState default_hub_state();

// The current state. Never fails and creates nothing: a missing, unreadable or unparsable
// document (not UTF-8, a byte-order mark, trailing text, a missing required key, a key given
// twice anywhere, a value of the wrong kind, null where a value is needed) reads as
// `default_hub_state()`, and the file is left as it is. Takes no lock, so it never waits for a
// change in progress; it sees the document before or after that change, never a torn one. Any
// thread.
HubState hub_state();

// Replaces the document whole with the state written pretty (two-space indent, keys in
// declared order, no newline after the closing brace), creating the data folder when needed. The
// bytes go to a temporary sibling that is renamed over the document. The error is the bare I/O
// error text. Callers that read, change and save go through `update_hub_state` instead.
tl::expected<void, std::string> save_hub_state(const HubState& state);

// Removes what stopped hub changes left in the data folder: temporaries of `hub_state.json`
// (`hub_state.json.tmp<pid>-<n>`) whose writing process is gone, and folders of the hub cache
// that no installed record names and no running install holds (`hold_cache_folder`). Nothing of
// the cache is removed while the document is there but unreadable. Failures are passed over.
// Any thread; run before a hub change.
void clear_stray_hub_files();

// Creates a release's cache folder (with its missing parents) and holds it for an install that
// fills it, so `clear_stray_hub_files` leaves it alone until the state names it: keep the hold
// until the record is saved. The error is the I/O text of the creation or the hold.
tl::expected<platform::FileLock, std::string> hold_cache_folder(
    const std::filesystem::path& folder);

// The `installed` list of the current state. Never fails.
std::vector<InstalledHubMod> installed_hub_mods();

// A change to the state: fails with the text for the player to leave the document unchanged.
using HubStateChange = std::function<tl::expected<void, std::string>(HubState& state)>;

// One read-change-save cycle of the document, serialised against every other cycle: of this
// process (a process-wide mutex) and of other launcher processes on the same data folder (an
// flock on `hub_state.json.lock` beside the document). Under the lock: reads `hub_state()`, calls
// `change` on it, and saves the result with `save_hub_state`. Answers the state as saved.
//
// Errors: the data folder's creation text, "{lock file}: {I/O text}" when the lock cannot be
// taken, the change's own text (nothing is saved), or the save's text. An exception from
// `change` propagates; the lock is released and nothing is saved.
//
// The lock is held for the whole of `change`, so the change must be quick and local: it must
// not download, mirror the state into the game, or wait for another operation that takes this
// lock. Calling `update_hub_state` from inside a change is a programming error
// (std::logic_error), not a deadlock. Any thread; readers (`hub_state`) never wait for it.
tl::expected<HubState, std::string> update_hub_state(const HubStateChange& change);

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::InstalledHubMod> {
    using T = talvorn::hub::InstalledHubMod;
    static constexpr std::string_view name = "InstalledHubMod";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("slug", &T::slug), json::required("name", &T::name),
            json::required("release_id", &T::release_id), json::required("version", &T::version),
            json::required("sha256", &T::sha256), json::required("containers", &T::containers),
            json::optional("summary", &T::summary), json::optional("author", &T::author),
            json::optional("category", &T::category),
            json::optional("installed_at", &T::installed_at),
            json::defaulted("signature_verified", &T::signature_verified),
            json::defaulted("container_hashes", &T::container_hashes),
            json::optional("signer_fingerprint", &T::signer_fingerprint),
            json::optional("published_by", &T::published_by),
            json::optional("signature_notice", &T::signature_notice),
            json::optional("map_code", &T::map_code),
            json::defaulted("map_files_kept", &T::map_files_kept));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::ProfileEntry> {
    using T = talvorn::hub::ProfileEntry;
    static constexpr std::string_view name = "ProfileEntry";
    static constexpr auto fields() {
        return std::make_tuple(json::required("slug", &T::slug),
                               json::required("enabled", &T::enabled));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::Profile> {
    using T = talvorn::hub::Profile;
    static constexpr std::string_view name = "Profile";
    static constexpr auto fields() {
        return std::make_tuple(json::required("name", &T::name),
                               json::required("entries", &T::entries));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::HubState> {
    using T = talvorn::hub::HubState;
    static constexpr std::string_view name = "HubState";
    static constexpr auto fields() {
        return std::make_tuple(json::required("installed", &T::installed),
                               json::required("profiles", &T::profiles),
                               json::required("active", &T::active));
    }
};
