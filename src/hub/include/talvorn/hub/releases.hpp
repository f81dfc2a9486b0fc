#pragma once

// A hub mod's releases, the choice of the release to install, and the version rules the hub
// code shares: how a version text is split, how two versions are ordered, whether an installed
// version meets a dependency's range. Stateless; any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"

namespace talvorn::hub {

// One entry of a mod's release list.
struct HubRelease {
    // Used in later hub paths and as the release's cache folder name (see release_cache_dir).
    std::string id;
    std::string version;
    // "beta" marks a pre-release channel; other values are not interpreted. Empty when absent.
    std::string channel;
    // Base64 Ed25519 signature of the release archive's SHA-256 hex text.
    std::optional<std::string> signature;

    friend bool operator==(const HubRelease&, const HubRelease&) = default;
};

// The hub's record of one release as the installer fetches it; only read.
struct HubReleaseStatus {
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
    // The review state; the installer requires "published".
    std::string status;
    std::optional<std::string> published_by;
    std::optional<std::string> signer_fingerprint;
    std::optional<bool> signer_key_revoked;

    friend bool operator==(const HubReleaseStatus&, const HubReleaseStatus&) = default;
};

// The releases of a mod in the hub's order, from GET {root}/mods/{slug}/releases (the slug as one
// path segment). Errors: the texts of `hub_get_json`, "duplicate field `releases`", or the JSON
// reader's text for the list under `releases` (a reply that is no object or has no `releases`
// reads as null there: "invalid type: null, expected a sequence").
tl::expected<std::vector<HubRelease>, std::string> fetch_releases(std::string_view slug);

// The release to install when the player names none: the greatest version among the releases
// whose channel is not exactly "beta" (all releases when every one is), the later one among
// equal versions. None for an empty list.
std::optional<HubRelease> pick_latest_release(const std::vector<HubRelease>& releases);

// The split form of a version text.
struct ParsedVersion {
    // The "."-separated pieces before the first "-", every piece kept (an empty text gives one
    // piece). A piece is its unsigned 64-bit decimal value, one leading "+" allowed; an empty
    // piece, one with any other character, or one past the 64-bit range counts as 0.
    std::vector<std::uint64_t> numbers;
    // Whether the part after the first "-" is empty (or there is no "-").
    bool is_release = true;
    // Everything after the first "-".
    std::string suffix;

    friend bool operator==(const ParsedVersion&, const ParsedVersion&) = default;
};

ParsedVersion parse_version(std::string_view version);

// Orders two versions: the numbers pairwise from the left; a list that is a prefix of the other
// is the smaller (1.0 < 1.0.0: missing pieces are not zeros); then a release above a
// pre-release; then the suffixes byte by byte, a prefix being the smaller. Never fails.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Whether `a` comes after `b` by `compare_versions` (equal versions: false). Not the
// self-updater's test, which pads missing pieces with zeros.
bool is_newer_version(std::string_view a, std::string_view b);

// Whether an installed version meets a dependency's range. Only a minimum is ever checked: the
// range is trimmed, stripped in front of every "^", "~", "=", ">" and blank, and its first word
// is the minimum when it begins with an ASCII digit. No range, or one without such a minimum
// ("<2.0", "*", "v1.3"), is always met.
bool version_satisfies(std::string_view installed, std::optional<std::string_view> range);

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::HubRelease> {
    using T = talvorn::hub::HubRelease;
    static constexpr std::string_view name = "HubRelease";
    static constexpr auto fields() {
        return std::make_tuple(json::required("id", &T::id), json::required("version", &T::version),
                               json::defaulted("channel", &T::channel),
                               json::optional("signature", &T::signature));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::HubReleaseStatus> {
    using T = talvorn::hub::HubReleaseStatus;
    static constexpr std::string_view name = "HubReleaseStatus";
    static constexpr auto fields() {
        return std::make_tuple(
            json::optional("sha256", &T::sha256), json::optional("signature", &T::signature),
            json::required("status", &T::status), json::optional("published_by", &T::published_by),
            json::optional("signer_fingerprint", &T::signer_fingerprint),
            json::optional("signer_key_revoked", &T::signer_key_revoked));
    }
};
