#pragma once

// The update checks before a play (`preflight_check`): the core runtime against the release
// server, the installed code mods against the signed code-mod set and every installed hub mod
// against the hub, run at the same time, then the scan for mods the launcher did not install.
// Each check reports its state as rows (check_rows.hpp) and turns every failure into a "fail" row
// and, for the update checks, an entry of the report's `unreachable` list: the run as a whole
// never fails. It keeps nothing and writes nothing to disk.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/game/runtime_install.hpp"
#include "talvorn/game/unsupported_mods.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/update_checks.hpp"
#include "talvorn/platform/app_handle.hpp"
#include "talvorn/preflight/check_rows.hpp"

namespace talvorn::preflight {

// One update found.
struct PreflightItem {
    std::string kind;  // "core", "code" or "content"
    // "modpack" for the core; the code mod's id; the hub mod's slug.
    std::string id;
    std::string name;
    // None when a code mod's installed version is unknown.
    std::optional<std::string> installed;
    std::string latest;
    // The hub release to install (content only).
    std::optional<std::string> release_id;
    // The hub asks to download the installed release again because files are missing.
    bool repair = false;

    friend bool operator==(const PreflightItem&, const PreflightItem&) = default;
};

// The answer of the checks.
struct PreflightReport {
    // Seconds since the Unix epoch when the checks finished; 0 for a clock before 1970.
    std::uint64_t checked_at = 0;
    // Core, then code mods in the set's order, then hub mods in the installed order.
    std::vector<PreflightItem> items;
    // One text per source that could not be checked, in the order the checks finished.
    std::vector<std::string> unreachable;
    std::vector<game::UnsupportedMod> unsupported;

    friend bool operator==(const PreflightReport&, const PreflightReport&) = default;
};

// Append one element to the run's shared lists; safe from several threads at once.
using ItemSink = std::function<void(PreflightItem)>;
using UnreachableSink = std::function<void(std::string)>;

// The check of one installed hub mod against the hub.
using ModUpdateCheck = std::function<tl::expected<std::optional<hub::UpdateItem>, std::string>(
    const hub::InstalledHubMod&)>;

// Where the checks look; tests hand in fakes.
struct PreflightSources {
    game::ReleaseServer release_server = game::default_release_server();
    game::GameSearch search = game::default_game_search();
    // `hub::check_mod_update` when empty.
    ModUpdateCheck check_mod_update;
};

// The number of workers that check hub mods, and so the most hub requests at once.
inline constexpr unsigned content_workers = 4;

// Row "core": the installed runtime against the release server (`check_modpack_update`).
void check_core_update(const ProgressCallback& progress, const ItemSink& add_item,
                       const UnreachableSink& add_unreachable, const PreflightSources& sources);

// Row "code" and one settled row "code:{id}" per installed mod of the signed set.
void check_code_mods_updates(const ProgressCallback& progress, const ItemSink& add_item,
                             const UnreachableSink& add_unreachable,
                             const PreflightSources& sources);

// One row "content:{slug}" per installed hub mod, checked by exactly `content_workers` threads
// that take the mods in list order; all are joined before it returns. The failed checks are
// counted into one unreachable entry "the hub, for {n} mod(s)".
void check_content_updates(const ProgressCallback& progress, const ItemSink& add_item,
                           const UnreachableSink& add_unreachable,
                           const std::vector<hub::InstalledHubMod>& mods,
                           const PreflightSources& sources);

// The whole run: pending rows, the three checks on three threads (all joined), the unsupported
// scan, items sorted by rank. Never fails; runs on a blocking thread.
PreflightReport run_preflight_checks(const ProgressCallback& progress,
                                     const PreflightSources& sources = {});

// Command body of `preflight_check`: the run with its rows sent to the window.
PreflightReport preflight_check(AppHandlePtr app, const PreflightSources& sources = {});

}  // namespace talvorn::preflight

template <>
struct talvorn::json::Schema<talvorn::preflight::PreflightItem> {
    using T = talvorn::preflight::PreflightItem;
    static constexpr std::string_view name = "PreflightItem";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("kind", &T::kind), json::required("id", &T::id),
            json::required("name", &T::name), json::optional("installed", &T::installed),
            json::required("latest", &T::latest), json::optional("release_id", &T::release_id),
            json::required("repair", &T::repair));
    }
};

template <>
struct talvorn::json::Schema<talvorn::preflight::PreflightReport> {
    using T = talvorn::preflight::PreflightReport;
    static constexpr std::string_view name = "PreflightReport";
    static constexpr auto fields() {
        return std::make_tuple(json::required("checked_at", &T::checked_at),
                               json::required("items", &T::items),
                               json::required("unreachable", &T::unreachable),
                               json::required("unsupported", &T::unsupported));
    }
};
